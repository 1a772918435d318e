#!/usr/bin/env python3
"""quorbel-service against hostile and careless clients, over real sockets.

    hostile_test.py path/to/quorbel-service WORK_DIR

One table of raw requests, each row with the status it must get, whether the
connection must close after it, and the store checked unchanged after all of
them; then the same limits through http.client and curl, the connection cap
under a low descriptor limit, the command line's ranges, and SIGTERM while
clients write. Every server listens on 127.0.0.1 and is killed on exit.
"""
import http.client
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

from checks import check, finish
from framing import closed_after, head, read_response, replay
from launcher import Server

SERVER, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
REQUEST_TIMEOUT_MS = 3000

# --- the table of raw requests ---------------------------------------------------
main = Server(SERVER, WORK, "main", "--request-timeout-ms", str(REQUEST_TIMEOUT_MS), "--access-log")
replay(main, main.connect)

# HEAD then GET on one kept-alive connection: no stray body between them.
conn = http.client.HTTPConnection("127.0.0.1", main.port, timeout=10)
conn.request("HEAD", "/health")
r = conn.getresponse()
check("HEAD then GET: HEAD", (200, b""), (r.status, r.read()))
conn.request("GET", "/health")
r = conn.getresponse()
check("HEAD then GET: GET", (200, b'{"status":"ok","service":"quorbel-service"}'),
      (r.status, r.read()))
conn.close()

# Expect: 100-continue: the interim answer comes before the body is sent; a head
# that decides the answer gets it at once, without the body.
sock = main.connect()
sock.sendall(head("PUT", "/recipients/r3?expected_version=0", "Expect: 100-continue",
                  "Content-Length: 2"))
sock.settimeout(2)
interim = sock.recv(100)
check("100 Continue before the body", b"HTTP/1.1 100 Continue\r\n\r\n", interim)
sock.sendall(b"{}")
check("then the final answer", 200, read_response(sock, "PUT", "/recipients/r3")[0])
sock.close()
sock = main.connect()
sock.sendall(head("PUT", "/nowhere", "Expect: 100-continue", "Content-Length: 2"))
check("a decided head: final answer without 100", 404, read_response(sock, "PUT", "/nowhere")[0])
check("and the connection closes", True, closed_after(sock))
sock.close()
sock = main.connect()
sock.sendall(head("PUT", "/recipients/r3", "Expect: 100-continue", "Content-Length: 2"))
check("a write without expected_version: 400 without 100", 400,
      read_response(sock, "PUT", "/recipients/r3")[0])
check("and the connection closes", True, closed_after(sock))
sock.close()

# The same through real clients: http.client and curl see the 413 and meet Expect.
big = b" " * 5000000
seen = []
for _ in range(10):
    try:
        seen.append(main.request("PUT", "/recipients/r1?expected_version=1", body=big).status)
    except OSError as e:
        seen.append(repr(e))
check("http.client reads the 413, 10 of 10", [413] * 10, seen)
with open(os.path.join(WORK, "big"), "wb") as f:
    f.write(big)
curl = [subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                        "--data-binary", "@" + os.path.join(WORK, "big"),
                        f"http://127.0.0.1:{main.port}/recipients/r1?expected_version=1"],
                       capture_output=True, text=True).stdout for _ in range(10)]
check("curl reads the 413, 10 of 10", ["413"] * 10, curl)
started = time.monotonic()
out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                      "-H", "Expect: 100-continue", "-d", "{}",
                      f"http://127.0.0.1:{main.port}/recipients/r4?expected_version=0"],
                     capture_output=True, text=True).stdout
waited = time.monotonic() - started
check("curl with Expect: 200", "200", out)
check("http.client with Expect: 200", 200,
      main.request("PUT", "/recipients/r5?expected_version=0", body=b"{}",
                   headers={"Expect": "100-continue"}).status)
check("http.client with Expect, 413", 413,
      main.request("PUT", "/recipients/r5?expected_version=1", body=big,
                   headers={"Expect": "100-continue"}).status)
# curl waits 1 s for a 100 that never comes; the answer comes at once here.
check("curl with Expect does not wait out its 1 s", True, waited < 0.9)

# X-Request-Id: a sane one sent is echoed, any other replaced by one of the
# server's own; a watch stream is logged when it ends.
GENERATED = re.compile(r"[0-9a-f]{16}")
for name, sent, echoed in [("a sane id", "req-1.A_b:c/d", "req-1.A_b:c/d"),
                           ("128 characters", "i" * 128, "i" * 128),
                           ("129 characters", "i" * 129, None), ("a space", "a b", None),
                           ("a byte beyond ASCII", "caf\xe9", None)]:
    got = main.request("GET", "/health", headers={"X-Request-Id": sent}).headers.get("X-Request-Id")
    check(f"X-Request-Id, {name}", True,
          got == echoed if echoed else bool(got and GENERATED.fullmatch(got)))
none = main.request("GET", "/health").headers.get("X-Request-Id", "")
check("X-Request-Id made when none is sent", True, bool(GENERATED.fullmatch(none)))
watch = main.connect()
watch.sendall(b"GET /recipients/r1/watch HTTP/1.1\r\nHost: t\r\nX-Request-Id: watch-1\r\n\r\n")
watch.settimeout(10)
seen = b""
while b"event: snapshot" not in seen:
    seen += watch.recv(65536)
watch.close()
time.sleep(0.5)

# The access log: one line per answer with what was written, targets escaped.
main.stop()
log = main.stdout()
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1:\d+ (\S+) (\S+) (\d+) "
                  r"(.+) (\d+\.\d{3})ms (\S+)$", re.M)
check("an access line: time, client, request, status, bytes, duration, request id", True,
      any(m.groups()[:4] == ("GET", "/health", "200", m.group(4)) and m.group(6) == "req-1.A_b:c/d"
          for m in LINE.finditer(log)))
check("a watch stream is logged when it ends", True, bool(re.search(
    r" GET /recipients/r1/watch 200 stream of 1 events, \d+ bytes \d+\.\d{3}ms watch-1$", log,
    re.M)))
check("the access log escapes the target", True, "GET /caf\\xC3\\xA9 400 " in log)
check("the access log is ASCII", True, log.isascii())
check("the access log names a request the parser refused", True,
      "PUT /recipients/r1?expected_version=1 431 " in log and "HEAD /health 413 " in log)

# --- the command line's ranges ---------------------------------------------------
for option, value in [("--threads", "-1"), ("--threads", "0"), ("--threads", "100000"),
                      ("--request-timeout-ms", "0"), ("--request-timeout-ms", "-1"),
                      ("--store-timeout-ms", "0"), ("--store-connections", "0"),
                      ("--max-connections", "-1")]:
    run = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--store", "memory", option, value],
                         capture_output=True, text=True, timeout=10)
    check(f"{option} {value}: status 2", 2, run.returncode)
    check(f"{option} {value}: says why", True, option[2:] in run.stderr and "must be" in run.stderr)

# --- the connection cap at its value and one past it ----------------------------------
# ready=False: no connection but the ones below
cap = Server(SERVER, WORK, "cap4", "--max-connections", "4", "--threads", "1", ready=False)
held = [cap.connect() for _ in range(4)]
for s in held:
    s.settimeout(0.3)
check("four idle connections at --max-connections 4 all stay", [False] * 4,
      [closed_after(s, 0.3) for s in held])
check("a fifth is served", 200, cap.call("GET", "/health").status)
check("and the longest-idle one closed for it, the others kept", [True, False, False, False],
      [closed_after(s, 1) for s in held])
for s in held:
    s.close()
# Clients that send half a head hold no better claim to a place.
held = []
for _ in range(4):
    held.append(cap.connect())
    held[-1].sendall(b"GET /health HTTP/1.1\r\nHo")
check("a half head at the cap: the newcomer is served", 200, cap.call("GET", "/health").status)
check("and the oldest half head closed for it", [True, False, False, False],
      [closed_after(s, 1) for s in held])
for s in held:
    s.close()
cap.stop()

# --- descriptors: a low limit and idle connections do not lock /health out ------------


def low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (300, 300))


capped = Server(SERVER, WORK, "capped", preexec_fn=low_limit)
idle = []
for _ in range(400):
    try:
        idle.append(capped.connect())
    except OSError:
        break
started = time.monotonic()
status = capped.call("GET", "/health").status
check("health beside 400 idle connections at ulimit -n 300", 200, status)
check("and at once", True, time.monotonic() - started < 2)
for s in idle:
    s.close()
capped.stop()
err = capped.stderr()
check("the cap is said once", 1, err.count("the longest-idle"))
check("no accept failure lines", 0, err.count("accept failed"))

# --- Tokens: several a file, read tokens, and rotation by SIGHUP ---------------------
def token_file_of(name, text):
    path = os.path.join(WORK, name)
    if os.path.exists(path):
        os.remove(path)
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(text)
    return path


token_file = token_file_of("write-token", "first\n")
read_file = token_file_of("read-token", "# the readers' tokens\n\nreader-1\r\nreader-2\n")
hup = Server(SERVER, WORK, "hup", "--write-token-file", token_file, "--read-token-file", read_file)


hup_writes = iter(range(1000))


def put_with(token):  # a first write, of an id of its own
    return hup.call("PUT", f"/recipients/h{next(hup_writes)}?expected_version=0", "{}",
                    {"Authorization": f"Bearer {token}"}).status


def get_with(path, token=None):
    return hup.call("GET", path, headers={"Authorization": f"Bearer {token}"} if token else {}).status


def hang_up(expect_line):
    before = hup.stderr().count(expect_line)
    hup.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 5
    while hup.stderr().count(expect_line) == before and time.monotonic() < deadline:
        time.sleep(0.02)
    return hup.stderr().count(expect_line) > before


check("the first token writes", 200, put_with("first"))
# Who may read what, with read tokens: (path, token, status).
for path, token, status in [
        ("/recipients/h0", None, 401), ("/recipients/h0", "reader-1", 200),
        ("/recipients/h0", "reader-2", 200), ("/recipients/h0", "first", 200),
        ("/recipients/h0", "nobody", 401), ("/recipients/h0/snapshot", None, 401),
        ("/recipients/h0/snapshot", "reader-2", 200), ("/recipients", None, 401),
        ("/changes", None, 401), ("/changes", "reader-1", 200), ("/metrics", None, 401),
        ("/metrics", "reader-1", 200), ("/health", None, 200), ("/status", None, 200),
        ("/openapi.yaml", None, 200)]:
    check(f"GET {path} with {token}", status, get_with(path, token))
check("a read token does not write", 401, put_with("reader-1"))
check("a read refused says why", b'"reads need the header Authorization: Bearer <token>"',
      re.search(rb'"reads need[^"]*"', hup.call("GET", "/recipients").body).group(0))
# Rotation: the new token added, clients moved, the old one removed; a
# SIGHUP each, no restart.
with open(token_file, "w") as f:
    f.write("first\nsecond\n")
check("SIGHUP: logged", True, hang_up(f"SIGHUP: reloaded 2 write tokens from {token_file}"))
check("SIGHUP: both tokens write", (200, 200), (put_with("first"), put_with("second")))
with open(token_file, "w") as f:
    f.write("second\n")
with open(read_file, "w") as f:
    f.write("reader-3\n")
check("SIGHUP: the read tokens too", True, hang_up(f"SIGHUP: reloaded 1 read token from {read_file}"))
check("SIGHUP: the server goes on", (None, 200), (hup.proc.poll(), hup.call("GET", "/status").status))
check("SIGHUP: the old token no longer writes, the new one does", (401, 200),
      (put_with("first"), put_with("second")))
check("SIGHUP: the old read token no longer reads, the new one does", (401, 200),
      (get_with("/recipients", "reader-1"), get_with("/recipients", "reader-3")))
os.chmod(token_file, 0o644)  # readable by others: refused, as at start
check("SIGHUP: a token file that does not read well is logged", True,
      hang_up("SIGHUP: kept the write tokens: the write token file"))
check("SIGHUP: and the tokens in use stay", (None, 200), (hup.proc.poll(), put_with("second")))
check("no token is ever logged", True,
      not any(t in hup.stderr() + hup.stdout() for t in ("second", "reader-3", "first\n")))
hup.stop()
os.chmod(token_file, 0o600)
empty = token_file_of("no-token", "# none\n\n")
run = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--store", "memory", "--read-token-file", empty],
                     capture_output=True, text=True, timeout=10)
check("a token file with no token stops the server", (2, True),
      (run.returncode, "holds no token" in run.stderr))

# --- SIGTERM while 16 clients write on kept-alive connections ------------------------
writer = Server(SERVER, WORK, "writers", "--access-log")
answered = []
stop_writing = threading.Event()


def write_loop(k):
    conn = http.client.HTTPConnection("127.0.0.1", writer.port, timeout=10)
    version = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            conn.request("PUT", f"/recipients/c{k}?expected_version={version}", body=b"{}")
            r = conn.getresponse()
            r.read()
        except (OSError, http.client.HTTPException):
            return  # the connection closed: the server is stopping
        if r.status != 200:
            answered.append(("unexpected", r.status))
            return
        version += 1
        answered.append(k)
        if r.getheader("Connection", "").lower() == "close":
            return


threads = [threading.Thread(target=write_loop, args=(k,)) for k in range(16)]
for t in threads:
    t.start()
# Stopped once writes are under way, however slow the build.
deadline = time.monotonic() + 20
while time.monotonic() < deadline and len(answered) <= 100 and any(t.is_alive() for t in threads):
    time.sleep(0.01)
started = time.monotonic()
code = writer.stop()
took = time.monotonic() - started
for t in threads:
    t.join(30)
log = writer.stdout()
logged_ok = len(re.findall(r" PUT \S+ 200 \d+ [\d.]+ms \S+$", log, re.M))
check("SIGTERM under writes: exit 0", 0, code)
check("SIGTERM under writes: within the grace", True, took < 5.5)
check("no answer cut", 0, log.count(" cut after "))
check("writes were under way", True, len(answered) > 100)
check("every write answered 200 reached its client", logged_ok, len(answered))

# --- SIGTERM while a large seed loads: it stops within the grace ------------------
seed = os.path.join(WORK, "seed.jsonl")
with open(seed, "w") as f:
    for r in range(300000):
        f.write('{"recipient":{"id":"s%d"}}\n' % r)
seeding = Server(SERVER, WORK, "seeding", "--seed", seed, ready=False)
time.sleep(0.3)
check("health while seeding", 200, seeding.call("GET", "/health").status)
started = time.monotonic()
code = seeding.stop()
took = time.monotonic() - started
check("SIGTERM while seeding: exit 0", 0, code)
check("SIGTERM while seeding: within the grace", True, took < 5.5)
check("and it says so", True, "stopped during start-up" in seeding.stderr())

finish("hostile")
