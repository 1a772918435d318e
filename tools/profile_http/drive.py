"""Sends one kind of request to a server under callgrind and prints its
instructions per request, with the functions that cost the most.

    drive.py PORT KIND N PID

After a warm-up of 200 requests, the counters are zeroed (callgrind_control
-z), N requests go on one keep-alive connection, each answer read whole and
its status checked, and the counters dumped (callgrind_control -d); then
the functions whose own instructions (not their callees') cost the most,
per request."""
import glob
import os
import re
import socket
import subprocess
import sys
import time

PORT, KIND, N, PID = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sock = socket.create_connection(("127.0.0.1", PORT), timeout=120)
buffered = b""


def answer():
    """The status, head and body of the next answer."""
    global buffered
    while b"\r\n\r\n" not in buffered:
        buffered += sock.recv(65536)
    head, buffered = buffered.split(b"\r\n\r\n", 1)
    field = re.search(rb"(?i)content-length: *(\d+)", head)
    length = int(field.group(1)) if field else 0  # none on a 304
    while len(buffered) < length:
        buffered += sock.recv(65536)
    body, buffered = buffered[:length], buffered[length:]
    return int(head.split(b" ", 2)[1]), head, body


def call(request, want):
    sock.sendall(request)
    status, head, _ = answer()
    if status != want:
        sys.exit(f"{KIND}: {status} where {want} was wanted")
    return head


# Started: the seed loaded (under valgrind, a while).
for _ in range(6000):
    sock.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
    if answer()[0] == 200:
        break
    time.sleep(0.1)
snapshot = b"GET /recipients/r1/snapshot HTTP/1.1\r\nHost: x\r\n\r\n"
tag = re.search(rb"(?i)etag: *(\S+)", call(snapshot, 200)).group(1)
made = 0


def request():
    """The next request of KIND and the status it gets."""
    global made
    made += 1
    if KIND == "health":
        return b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200
    if KIND == "snapshot":
        return snapshot, 200
    if KIND == "not_modified":
        return (b"GET /recipients/r1/snapshot HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag +
                b"\r\n\r\n"), 304
    if KIND == "record":
        return b"GET /items/i1-1-1 HTTP/1.1\r\nHost: x\r\n\r\n", 200
    if KIND == "put":
        # Each seeded item once, at version 1, one recipient after another.
        r, p, i = made % 1000, made // 1000 % 10, made // 10000
        body = b'{"package_id":"p%d-%d","name":"item %d again","active":true}' % (r, p, i)
        return (b"PUT /items/i%d-%d-%d?expected_version=1 HTTP/1.1\r\nHost: x\r\n"
                b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (r, p, i, len(body))
                + body), 200
    sys.exit(f"unknown kind {KIND}")


for _ in range(200):
    call(*request())
subprocess.run(["callgrind_control", "-z", PID], check=True, capture_output=True)
for _ in range(N):
    call(*request())
OUT = os.environ.get("PROFILE_OUT", "build/profile-http")
before = set(glob.glob(f"{OUT}/{KIND}.callgrind*"))
subprocess.run(["callgrind_control", "-d", PID], check=True, capture_output=True)
dump = sorted(set(glob.glob(f"{OUT}/{KIND}.callgrind*")) - before)[-1]
text = open(dump).read()
total = int(re.search(r"^(?:summary|totals): *(\d+)", text, re.M).group(1))
print(f"{KIND}: {total / N:,.0f} instructions a request")
top = subprocess.run(["callgrind_annotate", "--threshold=100", dump],
                     capture_output=True, text=True).stdout
rows = [line for line in top.splitlines() if re.match(r"^\s*[\d,]+ \(", line)]
for line in rows[1:16]:
    count, rest = line.strip().split(" ", 1)
    name = re.sub(r"^\([^)]*\)\s*", "", rest)
    print(f"    {int(count.replace(',', '')) / N:>10,.0f}  {name[:140]}")
