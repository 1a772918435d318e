#!/usr/bin/env python3
"""quorbel-service over TLS, as curl, Python's ssl, openssl s_client and
hostile clients meet it.

    tls_test.py path/to/quorbel-service WORK_DIR

A throwaway certificate authority signs the server's certificates. Then:
requests through curl --cacert and http.client on kept-alive connections;
the versions and the server's cipher order; plain HTTP and other bytes on
the TLS port, closed unanswered; clients that stall in the handshake, cut
at the request timeout and made room for at the connection cap; the
hostile table replayed through openssl s_client; a watch and the change
feed over TLS; the files the server refuses at start; and SIGHUP, which
replaces the certificate for new connections and keeps it when the new
files are bad. Every server listens on 127.0.0.1 and is killed on exit.
"""
import json
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from checks import check, finish, hold_change, hold_event
from framing import closed_after, replay
from launcher import Process, Server
from sse import EventReader

SERVER, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)


def path(name):
    return os.path.join(WORK, name)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


# --- the certificates ---------------------------------------------------------------
openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=test CA")
with open(path("san.ext"), "w") as f:
    f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")


def issue(name, key_type="ec"):
    """NAME.pem signed by the CA, for localhost and 127.0.0.1, its key NAME.key."""
    key_args = (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"] if key_type == "ec"
                else ["-newkey", "rsa:2048"])
    openssl("req", "-new", *key_args, "-nodes", "-keyout", path(name + ".key"), "-out",
            path(name + ".csr"), "-subj", "/CN=" + name)
    openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("san.ext"), "-out",
            path(name + ".pem"))
    os.chmod(path(name + ".key"), 0o600)


issue("first")
issue("second")
issue("other", "rsa")
issue("spare")
context = ssl.create_default_context(cafile=path("ca.pem"))


def cert_args(name):
    return ["--tls-cert-file", path(name + ".pem"), "--tls-key-file", path(name + ".key")]


def peer_name(sock):
    """The common name of the certificate `sock` was shown."""
    subject = dict(field for rdn in sock.getpeercert()["subject"] for field in rdn)
    return subject["commonName"]


TIMEOUT = 2.0  # the main server's request timeout, in seconds
main = Server(SERVER, WORK, "main", *cert_args("first"), "--request-timeout-ms",
              str(int(TIMEOUT * 1000)),
              "--max-connections", "8", "--access-log", "--watch-heartbeat-ms", "200",
              context=context)
check("the listening line says https", True,
      f"listening on https://127.0.0.1:{main.port}" in main.stdout())
check("the log names the certificate", True,
      "TLS: the certificate's subject /CN=first, valid until" in main.stderr())

# --- real clients -----------------------------------------------------------------
url = f"https://127.0.0.1:{main.port}"


def curl(*args):
    r = subprocess.run(["curl", "-sS", "--cacert", path("ca.pem"), "-o", "-", "-w",
                        "\n%{http_code}", *args], capture_output=True, timeout=30)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body, r.stderr.decode()


status, body, _ = curl(url + "/health")
check("curl: /health", (200, b'{"status":"ok","service":"quorbel-service"}'), (status, body))
status, _, _ = curl("-X", "PUT", "-H", "Content-Type: application/json", "--data",
                    '{"display_name":"Ada"}', url + "/recipients/r1?expected_version=0")
check("curl: a write", 200, status)
status, body, _ = curl(url + "/recipients/r1/snapshot")
check("curl: the snapshot", (200, "Ada"), (status, json.loads(body or b"{}").get("display_name")))
unknown = subprocess.run(["curl", "-sS", "-o", "/dev/null", f"{url}/health"], capture_output=True)
check("curl without the CA refuses the certificate (60)", 60, unknown.returncode)

conn = main.connection()
statuses = []
for k in range(20):
    conn.request("PUT", f"/items/i{k}?expected_version=0",
                 body=json.dumps({"package_id": "p1", "name": f"item {k}", "active": True}))
    r = conn.getresponse()
    r.read()
    statuses.append(r.status)
first_socket = conn.sock
conn.request("GET", "/packages/p1/items?limit=100")
r = conn.getresponse()
listed = json.loads(r.read())
check("http.client: 20 writes on one kept-alive connection", [200] * 20, statuses)
check("http.client: the same connection throughout", True, conn.sock is first_socket)
check("http.client: the listing", 20, len(listed.get("items", [])))
conn.close()

# The versions, and the server's order of TLS 1.2's suites.
for name, version, expected in [("TLS 1.3", ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
                                ("TLS 1.2", ssl.TLSVersion.TLSv1_2, "TLSv1.2")]:
    ctx = ssl.create_default_context(cafile=path("ca.pem"))
    ctx.minimum_version = ctx.maximum_version = version
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", main.port), timeout=10),
                         server_hostname="localhost") as s:
        check(f"{name} is spoken", expected, s.version())
ctx = ssl.create_default_context(cafile=path("ca.pem"))
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.set_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256")
with ctx.wrap_socket(socket.create_connection(("127.0.0.1", main.port), timeout=10),
                     server_hostname="localhost") as s:
    check("TLS 1.2: the server's first choice of the client's suites", "ECDHE-ECDSA-AES128-GCM-SHA256",
          s.cipher()[0])


def s_client(port, *args):
    """What openssl s_client ARGS gets back for a GET of /health."""
    r = subprocess.run(["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile",
                        path("ca.pem"), "-connect", f"127.0.0.1:{port}", *args],
                       input=b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                       capture_output=True, timeout=30)
    return r.stdout


for name, args, answered in [
    ("s_client, TLS 1.3", ["-tls1_3"], True),
    ("s_client, TLS 1.2", ["-tls1_2"], True),
    ("s_client, TLS 1.1", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
    ("s_client, TLS 1.0", ["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
    ("s_client, TLS 1.2 and CBC", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"], False),
]:
    check(f"{name}: answered", answered,
          s_client(main.port, *args).startswith(b"HTTP/1.1 200 OK\r\n"))


# --- bytes that are no TLS, and clients that stall ------------------------------------
def raw_exchange(data, wait=5):
    """What the server sends back to `data` on a plain socket, until it closes
    (or `wait` s pass: then None), and after how long."""
    sock = socket.create_connection(("127.0.0.1", main.port), timeout=10)
    started = time.monotonic()
    if data:
        sock.sendall(data)
    got = b""
    sock.settimeout(0.2)
    while time.monotonic() - started < wait:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            sock.close()
            return got, time.monotonic() - started
        got += chunk
    sock.close()
    return None, wait


for name, data in [
    ("plain GET", b"GET /health HTTP/1.1\r\nHost: t\r\n\r\n"),
    ("plain PUT", b"PUT /recipients/plain?expected_version=0 HTTP/1.1\r\nHost: t\r\n"
                  b"Content-Length: 2\r\n\r\n{}"),
    ("plain HTTP/1.0", b"GET /health HTTP/1.0\r\n\r\n"),
    ("random bytes", os.urandom(600)),
    ("a TLS record of 16 KiB of zeros", b"\x16\x03\x01\x40\x00" + bytes(16384)),
]:
    got, seconds = raw_exchange(data)
    check(f"{name}: closed", True, got is not None)
    check(f"{name}: nothing in the clear", False, got is not None and b"HTTP" in got)
check("a plain PUT wrote nothing", 404, main.call("GET", "/recipients/plain/snapshot").status)

for name, data in [("nothing sent", b""),
                   ("half a ClientHello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")]:
    got, seconds = raw_exchange(data, wait=3 * TIMEOUT)
    check(f"a handshake stalled, {name}: cut", True, got is not None)
    check(f"a handshake stalled, {name}: at the request timeout", True,
          TIMEOUT * 0.9 <= seconds < TIMEOUT * 2)

# Handshakes stalled at the connection cap: the longest stalled makes room
# for a real client at once, long before the request timeout.
stalled = [socket.create_connection(("127.0.0.1", main.port)) for _ in range(8)]
time.sleep(0.1)
check("a client at a cap of stalled handshakes is answered", 200, main.call("GET", "/health").status)
readable = select.select(stalled, [], [], TIMEOUT / 4)[0]
check("a stalled one made room at once", True, any(s.recv(1) == b"" for s in readable))
for s in stalled:
    s.close()

# A reader that never reads a large snapshot is cut; the server goes on.
big = {"display_name": "b" * 900_000}
check("a large record", 200, main.request("PUT", "/recipients/big?expected_version=0",
                                          body=json.dumps(big)).status)
readers = []
for _ in range(4):
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.connect(("127.0.0.1", main.port))
    s = main.wrap(raw)
    s.sendall(b"GET /recipients/big/snapshot HTTP/1.1\r\nHost: t\r\n\r\n")
    readers.append(s)
time.sleep(TIMEOUT + 1.5)
cut = 0
for s in readers:
    s.settimeout(0.5)
    try:
        while s.recv(65536):
            pass
        cut += 1
    except (ssl.SSLError, ConnectionResetError):
        cut += 1
    except socket.timeout:
        pass
    s.close()
check("readers that never read are cut at the request timeout", 4, cut)
check("the server still answers", 200, main.call("GET", "/health").status)


# --- the hostile table, through openssl s_client ------------------------------------
class SClient:
    """A TLS connection as a socket: openssl s_client, whose stdin and stdout
    carry the plain bytes."""

    def __init__(self, port):
        self.proc = subprocess.Popen(
            ["openssl", "s_client", "-quiet", "-verify_return_error", "-CAfile", path("ca.pem"),
             "-connect", f"127.0.0.1:{port}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, bufsize=0)
        self.timeout = 10

    def sendall(self, data):
        for at in range(0, len(data), 1 << 20):
            self.proc.stdin.write(data[at:at + (1 << 20)])
            self.proc.stdin.flush()

    def makefile(self, mode):
        return open(os.dup(self.proc.stdout.fileno()), mode)

    def settimeout(self, seconds):
        self.timeout = seconds

    def recv(self, n):
        if not select.select([self.proc.stdout], [], [], self.timeout)[0]:
            raise socket.timeout()
        return os.read(self.proc.stdout.fileno(), n)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass


hostile = Server(SERVER, WORK, "hostile", *cert_args("first"), "--request-timeout-ms", "3000",
                 context=context)
replay(hostile, lambda: SClient(hostile.port), "over TLS: ")
hostile.stop()


# --- a watch and the change feed ------------------------------------------------------
class Collector(EventReader):
    """A stream's events as their fields, each held to the API document."""

    def on_event(self, fields):
        if fields.get("event") == "change":
            hold_change(fields["data"])
        elif "data" in fields:
            hold_event(fields["data"])
        self.events.append(fields)


watch = Collector(main, "/recipients/r1/watch", [("Accept", "text/event-stream")])
feed = Collector(main, "/changes?since=now", [("Accept", "text/event-stream")])
check("a watch over TLS: its first event", True,
      watch.wait(lambda w: len(w.events) >= 1 and "Ada" in w.events[0].get("data", "")))
check("the feed over TLS: retry before the first event", True,
      feed.wait(lambda f: getattr(f, "retry", None) == (2000, 0)))
check("a write", 200, main.request("PUT", "/recipients/r1?expected_version=1",
                                   body=b'{"display_name":"Grace"}').status)
check("a watch over TLS: the change", True,
      watch.wait(lambda w: any("Grace" in e.get("data", "") for e in w.events)))
check("the feed over TLS: the change", True,
      feed.wait(lambda f: [(c["id"], c["version"]) for c in map(json.loads, (
          e["data"] for e in f.events))] == [("r1", 2)]))
check("streams over TLS get heartbeats", True, watch.wait(lambda w: w.comments >= 2))
watch.close()
feed.close()


# --- SIGHUP: a new certificate for new connections ------------------------------------
def fresh_name():
    with context.wrap_socket(socket.create_connection(("127.0.0.1", main.port), timeout=10),
                             server_hostname="localhost") as s:
        return peer_name(s)


def hang_up(expect):
    """SIGHUP, then waits for a stderr line that holds `expect`."""
    before = main.stderr().count(expect)
    main.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and main.stderr().count(expect) == before:
        time.sleep(0.02)
    return main.stderr().count(expect) > before


kept = main.connection()
kept.request("GET", "/health")
kept.getresponse().read()
check("before the reload", "first", fresh_name())
for ext in ("pem", "key"):
    os.replace(path(f"second.{ext}"), path(f"first.{ext}"))
check("SIGHUP reloads the certificate", True,
      hang_up("SIGHUP: reloaded the TLS certificate from " + path("first.pem")))
check("new connections get the new certificate", "second", fresh_name())
kept.request("GET", "/health")
r = kept.getresponse()
check("an open connection goes on with the old one", (200, "first"),
      (r.status, peer_name(kept.sock)))
r.read()
kept.close()

with open(path("first.pem"), "w") as f:
    f.write("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n")
check("SIGHUP with a broken certificate keeps the old one", True,
      hang_up("SIGHUP: kept the TLS certificate and key: the TLS certificate file"))
check("new connections still get it", "second", fresh_name())
check("the server goes on", None, main.proc.poll())
check("SIGTERM: a clean stop", 0, main.stop())
check("the access log has the TLS requests", True,
      " GET /health 200 " in main.stdout() and " PUT /items/i19" in main.stdout())

# --- what the server refuses at start ------------------------------------------------
with open(path("garbage.pem"), "w") as f:
    f.write("not a certificate\n")
with open(path("open.key"), "w") as f:
    f.write(open(path("other.key")).read())
os.chmod(path("open.key"), 0o644)
openssl("pkey", "-in", path("other.key"), "-aes256", "-passout", "pass:secret", "-out",
        path("locked.key"))
os.chmod(path("locked.key"), 0o600)
for name, args, says in [
    ("an EC key that is not the EC certificate's",
     ["--tls-cert-file", path("spare.pem"), "--tls-key-file", path("ca.key")],
     "is not the key of the certificate in"),
    ("an EC key beside an RSA certificate",
     ["--tls-cert-file", path("other.pem"), "--tls-key-file", path("ca.key")],
     "is not the key of the certificate in"),
    ("a certificate file that is not there",
     ["--tls-cert-file", path("missing.pem"), "--tls-key-file", path("other.key")],
     "cannot read the TLS certificate file " + path("missing.pem") + ": No such file"),
    ("a certificate file of no PEM", ["--tls-cert-file", path("garbage.pem"), "--tls-key-file",
                                      path("other.key")], "holds no usable PEM certificate"),
    ("a key readable by others", ["--tls-cert-file", path("other.pem"), "--tls-key-file",
                                  path("open.key")], "is readable by other users (mode 0644)"),
    ("an encrypted key", ["--tls-cert-file", path("other.pem"), "--tls-key-file",
                          path("locked.key")], "holds no usable PEM key"),
    ("a key file that is a directory", ["--tls-cert-file", path("other.pem"), "--tls-key-file",
                                        WORK], "is a directory"),
    ("a certificate without a key", ["--tls-cert-file", path("other.pem")],
     "--tls-cert-file and --tls-key-file go together"),
]:
    p = Process(WORK, "refused", [SERVER, "--listen", "127.0.0.1:0", "--store", "memory", *args],
                stdin=subprocess.DEVNULL)
    code = p.proc.wait(timeout=30)
    check(f"{name}: status 2", 2, code)
    check(f"{name}: the message", True, says in p.stderr())

# An RSA certificate serves as well as an EC one.
rsa = Server(SERVER, WORK, "rsa", *cert_args("other"), context=context)
check("an RSA certificate", 200, rsa.call("GET", "/health").status)
for name, args, answered in [
    ("RSA, TLS 1.2", ["-tls1_2"], True),
    ("RSA, TLS 1.2 with no forward secrecy", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),
]:
    check(f"s_client, {name}: answered", answered,
          s_client(rsa.port, *args).startswith(b"HTTP/1.1 200 OK\r\n"))
rsa.stop()

finish("tls_test")
