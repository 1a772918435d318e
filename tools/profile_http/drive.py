"""Sends one kind of request to a server under callgrind and prints its
instructions per request, with the functions that cost the most.

    drive.py PORT KIND N PID

KIND conditional_put is put under If-Match with each item's tag (read
before the warm-up) in place of expected_version.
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


def item_of(n):
    """The recipient, package and item numbers of the n-th item written."""
    return n % 1000, n // 1000 % 10, n // 10000


# conditional_put: the tag of every item it writes, read before the counting.
tags = {}
if KIND == "conditional_put":
    for n in range(1, N + 201):
        read = b"GET /items/i%d-%d-%d HTTP/1.1\r\nHost: x\r\n\r\n" % item_of(n)
        tags[n] = re.search(rb"(?i)etag: *(\S+)", call(read, 200)).group(1)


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
    if KIND in ("put", "conditional_put"):
        # Each seeded item once, at version 1, one recipient after another;
        # conditional_put: under If-Match with the tag read before (tags).
        r, p, i = item_of(made)
        body = b'{"package_id":"p%d-%d","name":"item %d again","active":true}' % (r, p, i)
        query, condition = b"?expected_version=1", b""
        if KIND == "conditional_put":
            query, condition = b"", b"If-Match: " + tags[made] + b"\r\n"
        return (b"PUT /items/i%d-%d-%d%s HTTP/1.1\r\nHost: x\r\n%s"
                b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (r, p, i, query, condition, len(body)) + body), 200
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
