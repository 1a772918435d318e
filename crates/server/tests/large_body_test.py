#!/usr/bin/env python3
"""Large cached snapshots over plain TCP, which go out from a sealed file
by sendfile: the same bytes as over TLS (which writes them as text), in
identity and in gzip, on the first answer and on the kept one; the
connection goes on after them; a client that reads slowly gets the whole
body, one that closes mid-body leaves the server serving, one that never
reads is cut at the request timeout; /metrics and the access log count
the bytes as for any answer.

    large_body_test.py path/to/quorbel-service WORK_DIR

Both servers listen on 127.0.0.1 and are killed on exit.
"""
import gzip
import hashlib
import json
import os
import random
import re
import socket
import ssl
import struct
import subprocess
import sys
import time

from checks import check, finish
from launcher import Server

BINARY, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
TIMEOUT_MS = 2000
PATH = "/recipients/big/snapshot"
HUGE = "/recipients/huge/snapshot"
MIN_FILE_BYTES = 64 << 10  # BodyFile::kMinBytes: smaller bodies go as text


def path(name):
    return os.path.join(WORK, name)


# One recipient of 6,000 items with names of random letters, so that its
# snapshot (some 700 KB) stays above the file threshold in gzip too.
rng = random.Random(7)
with open(path("seed.jsonl"), "w") as f:
    f.write(json.dumps({"recipient": {"id": "big", "display_name": "Big"}}) + "\n")
    f.write(json.dumps({"package": {"id": "p", "recipient_id": "big"}}) + "\n")
    for n in range(6000):
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(24))
        f.write(json.dumps({"item": {"id": f"i{n}", "package_id": "p", "name": name,
                                     "active": True}}) + "\n")
    # And one of some 10 MB (5 MB in gzip), more than the kernel takes of an
    # answer that is not read: its sending waits for the socket again and again.
    f.write(json.dumps({"recipient": {"id": "huge", "display_name": "Huge"}}) + "\n")
    f.write(json.dumps({"package": {"id": "hp", "recipient_id": "huge"}}) + "\n")
    for n in range(20000):
        f.write(json.dumps({"item": {"id": f"h{n}", "package_id": "hp",
                                     "name": rng.randbytes(100).hex(), "active": True}}) + "\n")

subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:P-256", "-nodes", "-keyout", path("tls.key"), "-out",
                path("tls.pem"), "-days", "2", "-subj", "/CN=localhost", "-addext",
                "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
os.chmod(path("tls.key"), 0o600)
context = ssl.create_default_context(cafile=path("tls.pem"))

args = ("--store", "memory", "--seed", path("seed.jsonl"), "--request-timeout-ms",
        str(TIMEOUT_MS), "--access-log", "--snapshot-cache-mb", "256")
plain = Server(BINARY, WORK, "plain", *args)
tls = Server(BINARY, WORK, "tls", *args, "--tls-cert-file", path("tls.pem"), "--tls-key-file",
             path("tls.key"), context=context)

CODINGS = {"identity": {}, "gzip": {"Accept-Encoding": "gzip"}}


def digest(body):
    """A body as a failure shows it: its length and a hash."""
    return len(body), hashlib.sha256(body).hexdigest()[:16]


def get(headers, request_id, target=PATH):
    fields = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    return (f"GET {target} HTTP/1.1\r\nHost: t\r\nX-Request-Id: {request_id}\r\n{fields}"
            "\r\n").encode()


def read_answer(sock, chunk=1 << 16, pause=0.0):
    """One answer off `sock`, `chunk` bytes a read with `pause` s between
    reads: (status, head bytes, fields, body); status 0 when cut short."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = sock.recv(chunk)
        if not more:
            return 0, 0, {}, data
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {k.lower(): v for k, _, v in (line.partition(": ") for line in lines[1:])}
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        if pause:
            time.sleep(pause)
        more = sock.recv(min(chunk, length - len(body)))
        if not more:
            return 0, len(head) + 4, fields, body
        body += more
    return int(lines[0].split()[1]), len(head) + 4, fields, body


def connect(rcvbuf=None, server=plain):
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", server.port))
    return server.wrap(sock)


def metric(server, name):
    """The sample `name` of /metrics, and the bytes of that answer (which
    the identity count takes in after it)."""
    text = server.call("GET", "/metrics").body.decode()
    m = re.search(rf"^{re.escape(name)} (\d+)$", text, re.M)
    return (int(m.group(1)) if m else None), len(text)


def file_count(pid):
    """The sealed body files the process `pid` holds open."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += "memfd:quorbel-body" in os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            pass
    return count


def logged(server, request_id):
    """The access log's line of the request named `request_id`."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        for line in server.stdout().splitlines():
            if line.endswith(" " + request_id):
                return line
        time.sleep(0.05)
    return None


# --- 1. The bytes: as over TLS, the first answer and the kept one ---------------
ANSWERS = [(target, coding) for target in (PATH, HUGE) for coding in CODINGS]
reference = {}
sock = connect(server=tls)
for target, coding in ANSWERS:
    sock.sendall(get(CODINGS[coding], f"tls-{coding}", target))
    status, _, fields, reference[target, coding] = read_answer(sock)
    check(f"TLS: {target} in {coding}", (200, coding == "gzip"),
          (status, fields.get("content-encoding") == "gzip"))
sock.close()
for target in (PATH, HUGE):
    check(f"{target}: the gzip body is the identity body", digest(reference[target, "identity"]),
          digest(gzip.decompress(reference[target, "gzip"])))
check("every body is large enough to be sent from a file", [True] * 4,
      [len(body) >= MIN_FILE_BYTES for body in reference.values()])

for target, coding in ANSWERS:
    for n, which in enumerate(("the first (rendered)", "the kept")):
        what = f"plain, {which} answer of {target} in {coding}"
        counted = f'quorbel_response_bytes_total{{coding="{coding}"}}'
        before, metrics_bytes = metric(plain, counted)
        request_id = f"bytes-{target[12:16]}-{coding}-{n}"
        with connect() as sock:
            sock.sendall(get(CODINGS[coding], request_id, target))
            status, head_bytes, _, body = read_answer(sock)
        check(f"{what}: the bytes over TLS", (200, digest(reference[target, coding])),
              (status, digest(body)))
        check(f"{what}: counted in /metrics", len(body),
              metric(plain, counted)[0] - before - (metrics_bytes if coding == "identity" else 0))
        line = logged(plain, request_id)
        check(f"{what}: the access log's bytes, head and body", True,
              line is not None and f" 200 {head_bytes + len(body)} " in line)
# HEAD (its head alone), a large answer, then a probe, pipelined on one connection.
sock = connect()
sock.sendall(get({}, "pipelined-0").replace(b"GET", b"HEAD", 1) + get({}, "pipelined-1") +
             b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head and (byte := sock.recv(1)):
    head += byte
first, second = read_answer(sock), read_answer(sock)
check("keep-alive: HEAD's Content-Length, a large answer, then the next request's",
      [True, 200, digest(reference[PATH, "identity"]), 200],
      [f"Content-Length: {len(reference[PATH, 'identity'])}\r\n".encode() in head, first[0],
       digest(first[3]), second[0]])
sock.close()
check("the server keeps a file for each of the four bodies", 4, file_count(plain.proc.pid))

# --- 2. A client that reads slowly gets the exact body ----------------------------
for coding in CODINGS:
    sock = connect()
    sock.sendall(get(CODINGS[coding], f"slow-{coding}", HUGE))
    status, _, _, body = read_answer(sock, chunk=64 << 10, pause=0.002)
    check(f"a slow reader in {coding} gets the exact body",
          (200, digest(reference[HUGE, coding])), (status, digest(body)))
    sock.close()

# --- 3. Clients that close mid-body leave the server serving ----------------------
def close_mid_body(n):
    """Reads 32 KiB of an answer, then closes (every third with a reset);
    whether it got them."""
    try:
        sock = connect(rcvbuf=4096)
        sock.sendall(get(CODINGS["gzip" if n % 2 else "identity"], f"gone-{n}", HUGE))
        got = 0
        while got < 32 << 10 and (more := sock.recv(4096)):
            got += len(more)
    except OSError:  # the server gone
        return False
    if n % 3 == 0:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    return got >= 32 << 10


check("clients that close mid-body got their first bytes", [True] * 12,
      [close_mid_body(n) for n in range(12)])
time.sleep(0.3)
check("after clients closed mid-body, the server lives", None, plain.proc.poll())
check("... answers its probes", 200, plain.call("GET", "/health").status)
check("... and sends the large snapshot whole", digest(reference[PATH, "identity"]),
      digest(plain.call("GET", PATH, timeout=30).body))

# --- 4. A reader that never reads is cut at the request timeout ------------------
stalled = []
for n in range(3):
    try:
        sock = connect(rcvbuf=4096)
        sock.sendall(get({}, f"stalled-{n}", HUGE))
        stalled.append(sock)
    except OSError:  # the server gone
        pass
time.sleep(TIMEOUT_MS / 1000 + 1.5)
cut = []
for sock in stalled:
    sock.settimeout(2)
    data = b""
    try:
        while more := sock.recv(1 << 16):
            data += more
        cut.append(len(data) < len(reference[HUGE, "identity"]))
    except ConnectionResetError:
        cut.append(True)
    except socket.timeout:
        cut.append(False)
    sock.close()
check("readers that never read are cut at the request timeout", [True] * 3, cut)
lines = [logged(plain, f"stalled-{n}") or "" for n in range(3)]
check("... and logged as cut by the timeout", [True] * 3,
      [bool(re.search(r" 200 cut after \d+ bytes: The socket was closed due to a timeout ", line))
       for line in lines])
check("... while the server answers", 200, plain.call("GET", "/health").status)

check("SIGTERM ends the plain server", 0, plain.stop())
check("SIGTERM ends the TLS server", 0, tls.stop())
finish("large_body_test")
