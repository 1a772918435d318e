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
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

from checks import check, hold_answer, finish
from launcher import Server

SERVER, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
BODY_LIMIT = 1 << 20
HEAD_LIMIT = 16 << 10
REQUEST_TIMEOUT_MS = 3000


def read_response(sock, method="GET", target=None):
    """The next response on `sock` as http.client reads it, 100s skipped;
    held to the API document when the target is given."""
    r = http.client.HTTPResponse(sock, method=method)
    r.begin()
    data = r.read()
    if target is not None:
        hold_answer(method, target, r.status, r.getheaders(), data)
    return r.status, data, r


def closed_after(sock, seconds=2):
    """True when the server closes the connection (EOF or reset) within `seconds`."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def send_all(sock, data):
    """Sends what the server takes; it may stop reading once it has answered."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def head(method, target, *fields, version="1.1", host=True):
    lines = [f"{method} {target} HTTP/{version}"] + (["Host: t"] if host else []) + list(fields)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunked(method, target, *fields):
    return head(method, target, "Transfer-Encoding: chunked", *fields)


# --- the table of raw requests ---------------------------------------------------
main = Server(SERVER, WORK, "main", "--request-timeout-ms", str(REQUEST_TIMEOUT_MS), "--access-log")
put_ok = main.request("PUT", "/recipients/r1?expected_version=0", body=b'{"display_name":"Ada"}')
check("seed write", 200, put_ok.status)
snapshot_before = main.call("GET", "/recipients/r1/snapshot").body

hidden = head("PUT", "/recipients/hidden?expected_version=0", "Content-Length: 2") + b"{}"
huge = b"a" * (10 * 1000 * 1000)
exact_body = b'{"display_name":"' + b"a" * (BODY_LIMIT - 19) + b'"}'
assert len(exact_body) == BODY_LIMIT
exact_head = head("GET", "/health", "X-Pad: ")
exact_head = head("GET", "/health", "X-Pad: " + "p" * (HEAD_LIMIT - len(exact_head)))
assert len(exact_head) == HEAD_LIMIT

# name, bytes, status, closes
rows = [
    ("trailers of 10 MB", chunked("GET", "/health") + b"0\r\n" +
     b"".join(b"X-T: " + b"a" * 1000 + b"\r\n" for _ in range(10000)) + b"\r\n", 431, True),
    ("trailers within the head limit", chunked("GET", "/health") + b"0\r\nX-T: a\r\n\r\n", 200,
     False),
    ("chunk extension of 60 MB", chunked("PUT", "/recipients/r1?expected_version=1") + b"2;e=" +
     b"a" * (60 * 1000 * 1000) + b"\r\n{}\r\n0\r\n\r\n", 431, True),
    ("chunk extension over 256 bytes", chunked("PUT", "/recipients/r1?expected_version=1") +
     b"2;e=" + b"a" * 300 + b"\r\n{}\r\n0\r\n\r\n", 400, True),
    ("chunk extension within bounds", chunked("GET", "/health") + b"0;e=1\r\n\r\n", 200, False),
    ("chunk extension of exactly 256 bytes", chunked("GET", "/health") + b"1;e=" + b"a" * 253 +
     b"\r\nx\r\n0\r\n\r\n", 200, False),
    ("chunk extension of 257 bytes", chunked("GET", "/health") + b"1;e=" + b"a" * 254 +
     b"\r\nx\r\n0\r\n\r\n", 400, True),
    ("last chunk and trailers of exactly the head limit", chunked("GET", "/health") + b"0\r\n" +
     b"X-T: " + b"t" * (HEAD_LIMIT - 3 - 5 - 4) + b"\r\n\r\n", 200, False),
    ("last chunk and trailers one byte over", chunked("GET", "/health") + b"0\r\n" +
     b"X-T: " + b"t" * (HEAD_LIMIT - 3 - 5 - 3) + b"\r\n\r\n", 431, True),
    ("chunked, gzip smuggles a PUT", chunked("GET", "/health").replace(
        b"chunked", b"chunked, gzip") + hidden, 400, True),
    ("gzip smuggles a PUT", chunked("GET", "/health").replace(b"chunked", b"gzip") + hidden, 400,
     True),
    ("xchunked smuggles a PUT", chunked("GET", "/health").replace(b"chunked", b"xchunked") +
     hidden, 501, True),
    ("chunked over two lines", head("GET", "/health", "Transfer-Encoding: gzip",
                                    "Transfer-Encoding: chunked") + b"0\r\n\r\n", 400, True),
    ("Transfer-Encoding in HTTP/1.0", head("GET", "/health", "Transfer-Encoding: chunked",
                                           version="1.0") + b"0\r\n\r\n" + hidden, 400, True),
    ("Transfer-Encoding with Content-Length", head("GET", "/health", "Transfer-Encoding: chunked",
                                                   "Content-Length: 5") + b"0\r\n\r\n", 400, True),
    ("a body of exactly the limit", head("PUT", "/recipients/big?expected_version=0",
                                         f"Content-Length: {BODY_LIMIT}") + exact_body, 200, False),
    ("a body one byte over the limit", head("PUT", "/recipients/r1?expected_version=1",
                                            f"Content-Length: {BODY_LIMIT + 1}") + exact_body +
     b" ", 413, True),
    ("a head of exactly the limit", exact_head, 200, False),
    ("a head one byte over the limit", exact_head.replace(b"X-Pad: ", b"X-Pad: p"), 431, True),
    ("413 announced, 5 MB sent", head("PUT", "/recipients/r1?expected_version=1",
                                      "Content-Length: 5000000") + b" " * 5000000, 413, True),
    ("404 with a body unread", head("PUT", "/nowhere", "Content-Length: 4") + b"abcd", 404, True),
    ("405 with a body unread", head("POST", "/health", "Content-Length: 4") + b"abcd", 405, True),
    ("404 without a body", head("GET", "/nowhere"), 404, False),
    ("HEAD", head("HEAD", "/recipients/r1/snapshot"), 200, False),
    ("HEAD announcing a body over the limit", head("HEAD", "/health",
                                                   f"Content-Length: {BODY_LIMIT + 1}"), 413, True),
    ("HEAD with a head over the limit", exact_head.replace(b"GET", b"HEAD"), 431, True),
    ("OPTIONS", head("OPTIONS", "/recipients/r1"), 204, False),
    ("DELETE with a cascade that is neither", head("DELETE", "/recipients/r1?cascade=maybe"), 400,
     False),
    ("DELETE under a stale tag", head("DELETE", "/recipients/r1", 'If-Match: "x.1"'), 412, False),
    ("DELETE of nothing, with a body read and dropped",
     head("DELETE", "/recipients/nobody", "Content-Length: 4") + b"abcd", 404, False),
    ("a listing's limit over the largest page", head("GET", "/recipients?limit=1001"), 400, False),
    ("a batch that is no JSON", head("POST", "/batch", "Content-Length: 5") + b"[[[[[", 400,
     False),
    ("a batch as a GET", head("GET", "/batch"), 405, False),
    ("a batch of one byte over the limit", head("POST", "/batch",
                                                f"Content-Length: {BODY_LIMIT + 1}") +
     b" " * (BODY_LIMIT + 1), 413, True),
    ("an Idempotency-Key of 256 characters", head("PUT", "/recipients/r9?expected_version=0",
                                                  "Idempotency-Key: " + "k" * 256,
                                                  "Content-Length: 2") + b"{}", 400, True),
    ("two Idempotency-Key fields", head("DELETE", "/recipients/r9", "Idempotency-Key: a",
                                        "Idempotency-Key: b"), 400, False),
    ("an Idempotency-Key with a control byte", head("DELETE", "/recipients/r9",
                                                    "Idempotency-Key: a\x01b"), 400, True),
    ("a cursor of raw bytes", head("GET", "/recipients?cursor=%00%FF"), 400, False),
    ("a listing of a package", head("GET", "/packages/p1/items?limit=1000"), 200, False),
    ("the feed from a position of raw bytes", head("GET", "/changes?since=%00%FF.x"), 400, False),
    ("the feed from a position past any number", head(
        "GET", "/changes?since=99999999999999999999999.0123456789abcdef"), 400, False),
    ("the feed from a position of another store", head(
        "GET", "/changes?since=1.0123456789abcdef"), 410, False),
    ("the feed as a stream, HEAD", head("HEAD", "/changes", "Accept: text/event-stream"), 200,
     True),
    ("no Host", head("GET", "/health", host=False), 400, False),
    ("two Hosts", head("GET", "/health", "Host: u"), 400, False),
    ("Host with user info", head("GET", "/health", host=False).replace(
        b"\r\n\r\n", b"\r\nHost: a@b\r\n\r\n"), 400, False),
    ("absolute form", head("GET", "http://t/recipients/r1/snapshot"), 200, False),
    ("an unknown expectation", head("PUT", "/recipients/r1?expected_version=1", "Expect: teapot",
                                    "Content-Length: 2") + b"{}", 417, True),
    ("duplicate key", head("PUT", "/recipients/r1?expected_version=1", "Content-Length: 39") +
     b'{"display_name":"a","display_name":"b"}', 400, False),
    ("an empty id", head("PUT", "/recipients/?expected_version=0", "Content-Length: 2") + b"{}",
     400, True),
    ("an empty id, no body", head("GET", "/recipients//snapshot"), 400, False),
    ("Bearer with spaces, no token set", head("PUT", "/recipients/r2?expected_version=0",
                                              "Authorization: Bearer    x",
                                              "Content-Length: 2") + b"{}", 200, False),
    ("non-ASCII bytes in the target", b"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     False),
    ("two Authorization fields", head("PUT", "/recipients/r2?expected_version=0",
                                      "Authorization: Bearer a", "Authorization: Bearer b",
                                      "Content-Length: 2") + b"{}", 400, True),
]
for name, data, status, closes in rows:
    sock = main.connect()
    sender = threading.Thread(target=send_all, args=(sock, data))
    sender.start()
    try:
        method, target = data.split(b" ", 2)[:2]
        got, body, r = read_response(sock, method.decode(), target.decode("latin-1"))
    except (OSError, http.client.HTTPException) as e:
        got, body, r = f"no answer: {e!r}", b"", None
    sender.join(30)
    check(f"{name}: status", status, got)
    if r is not None:
        check(f"{name}: Date", True, bool(r.getheader("Date")))
        if got == 204:
            check(f"{name}: Allow", "GET, HEAD, PUT, PATCH, DELETE, OPTIONS", r.getheader("Allow"))
        if data.startswith(b"HEAD"):
            check(f"{name}: no body", b"", body)
            if got == 200 and r.getheader("Content-Type") != "text/event-stream":
                check(f"{name}: the GET's length", str(len(snapshot_before)),
                      r.getheader("Content-Length"))
    check(f"{name}: closes", closes, closed_after(sock))
    sock.close()

check("the smuggled PUTs did not land", 404, main.call("GET", "/recipients/hidden/snapshot").status)
big_snapshot = main.call("GET", "/recipients/big/snapshot")
check("the big record landed whole", (200, BODY_LIMIT - 19),
      (big_snapshot.status, len(json.loads(big_snapshot.body).get("display_name") or "")))
check("the store is unchanged", snapshot_before, main.call("GET", "/recipients/r1/snapshot").body)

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
    run = subprocess.run([SERVER, "--listen", "127.0.0.1:0", option, value], capture_output=True,
                         text=True, timeout=10)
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
run = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--read-token-file", empty],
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
time.sleep(0.5)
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
