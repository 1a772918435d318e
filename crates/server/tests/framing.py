"""The hostile table: raw requests that test the framing and the limits of
the server, each with the status it must get and whether the connection
must close after it, and the store checked unchanged after all of them.
hostile_test.py replays it over TCP, tls_test.py over TLS."""
import http.client
import json
import socket
import threading

from checks import check, hold_answer

BODY_LIMIT = 1 << 20
HEAD_LIMIT = 16 << 10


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


hidden = head("PUT", "/recipients/hidden?expected_version=0", "Content-Length: 2") + b"{}"
exact_body = b'{"display_name":"' + b"a" * (BODY_LIMIT - 19) + b'"}'
assert len(exact_body) == BODY_LIMIT
exact_head = head("GET", "/health", "X-Pad: ")
exact_head = head("GET", "/health", "X-Pad: " + "p" * (HEAD_LIMIT - len(exact_head)))
assert len(exact_head) == HEAD_LIMIT

# name, bytes, status, closes
ROWS = [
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


def replay(server, connect, label=""):
    """Every row on a connection of its own from `connect()` (a socket, or
    what reads and writes as one), against `server` (launcher.Server, with
    the default limits and an empty store); `label` goes before each check's
    name."""
    put_ok = server.request("PUT", "/recipients/r1?expected_version=0",
                            body=b'{"display_name":"Ada"}')
    check(f"{label}seed write", 200, put_ok.status)
    snapshot_before = server.call("GET", "/recipients/r1/snapshot").body

    for name, data, status, closes in ROWS:
        sock = connect()
        sender = threading.Thread(target=send_all, args=(sock, data))
        sender.start()
        try:
            method, target = data.split(b" ", 2)[:2]
            got, body, r = read_response(sock, method.decode(), target.decode("latin-1"))
        except (OSError, http.client.HTTPException) as e:
            got, body, r = f"no answer: {e!r}", b"", None
        sender.join(30)
        check(f"{label}{name}: status", status, got)
        if r is not None:
            check(f"{label}{name}: Date", True, bool(r.getheader("Date")))
            if got == 204:
                check(f"{label}{name}: Allow", "GET, HEAD, PUT, PATCH, DELETE, OPTIONS",
                      r.getheader("Allow"))
            if data.startswith(b"HEAD"):
                check(f"{label}{name}: no body", b"", body)
                if got == 200 and r.getheader("Content-Type") != "text/event-stream":
                    check(f"{label}{name}: the GET's length", str(len(snapshot_before)),
                          r.getheader("Content-Length"))
        check(f"{label}{name}: closes", closes, closed_after(sock))
        sock.close()

    check(f"{label}the smuggled PUTs did not land", 404,
          server.call("GET", "/recipients/hidden/snapshot").status)
    big_snapshot = server.call("GET", "/recipients/big/snapshot")
    check(f"{label}the big record landed whole", (200, BODY_LIMIT - 19),
          (big_snapshot.status, len(json.loads(big_snapshot.body).get("display_name") or "")))
    check(f"{label}the store is unchanged", snapshot_before,
          server.call("GET", "/recipients/r1/snapshot").body)
