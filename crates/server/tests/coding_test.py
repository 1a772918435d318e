#!/usr/bin/env python3
"""Answers and request bodies in gzip or zstd. Real clients (curl
--compressed, Python's requests, Node's fetch) read compressed answers as
the identity body; request bodies are decoded before they are judged, held
to the body limit as they are decoded, refused when they do not decode or
come in another coding; every answer held to the API document.

    coding_test.py path/to/quorbel-service WORK_DIR

The server listens on 127.0.0.1 and is killed on exit.
"""
import gzip
import json
import os
import re
import subprocess
import sys
import zlib

from checks import check, finish
from launcher import Server

SERVER, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
LIMIT = 1 << 20


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True,
                          check=True).stdout


def gz(data):
    return gzip.compress(data, mtime=0)


server = Server(SERVER, WORK, "coding", "--store", "memory")


def send(method, path, body, coding, extra=None):
    headers = {"Content-Type": "application/json"}
    if coding is not None:
        headers["Content-Encoding"] = coding
    headers.update(extra or {})
    return server.call(method, path, body, headers)


def record(path):
    answer = server.call("GET", path)
    return json.loads(answer.body) if answer.status == 200 else None


recipient = json.dumps({"display_name": "Ada"}).encode()
bomb = gz(b"0" * (20 * LIMIT))  # about 20 KB, 20 MiB decoded
cases = [
    # what, method, path, body, Content-Encoding, status, detail (or None)
    ("a PUT in gzip", "PUT", "/recipients/g?expected_version=0", gz(recipient), "gzip", 200, None),
    ("a PUT in zstd", "PUT", "/recipients/z?expected_version=0", zstd(recipient), "zstd", 200,
     None),
    ("the coding's name in any case", "PUT", "/recipients/c?expected_version=0", gz(recipient),
     "GZip", 200, None),
    ("identity named", "PUT", "/recipients/i?expected_version=0", recipient, "identity", 200, None),
    ("a batch in zstd", "POST", "/batch",
     zstd(json.dumps({"writes": [{"op": "put", "kind": "package", "id": "p", "expected_version": 0,
                                  "record": {"recipient_id": "g"}}]}).encode()), "zstd", 200, None),
    ("a body that decodes past the limit", "PUT", "/recipients/bomb?expected_version=0", bomb,
     "gzip", 413, f"the body decodes to more than {LIMIT} bytes"),
    ("zstd that decodes past the limit", "PUT", "/recipients/bomb?expected_version=0",
     zstd(b" " * (3 * LIMIT)), "zstd", 413, f"the body decodes to more than {LIMIT} bytes"),
    ("bytes that are not gzip", "PUT", "/recipients/bad?expected_version=0", recipient, "gzip",
     400, "the body does not decode as gzip"),
    ("gzip cut short", "PUT", "/recipients/bad?expected_version=0", gz(recipient)[:-6], "gzip",
     400, "the body does not decode as gzip"),
    ("gzip with bytes after its end", "PUT", "/recipients/bad?expected_version=0",
     gz(recipient) + b"junk", "gzip", 400, "the body does not decode as gzip"),
    ("bytes that are not zstd", "PUT", "/recipients/bad?expected_version=0", recipient, "zstd",
     400, "the body does not decode as zstd"),
    ("zstd cut short", "PUT", "/recipients/bad?expected_version=0", zstd(recipient)[:-3], "zstd",
     400, "the body does not decode as zstd"),
    ("an empty gzip body", "PUT", "/recipients/bad?expected_version=0", b"", "gzip", 400,
     "the body does not decode as gzip"),
    ("deflate, not taken", "PUT", "/recipients/bad?expected_version=0",
     zlib.compress(recipient), "deflate", 415, "a body's Content-Encoding is gzip or zstd, or none"),
    ("a list of codings", "PUT", "/recipients/bad?expected_version=0", gz(gz(recipient)),
     "gzip, gzip", 415, "a body's Content-Encoding is gzip or zstd, or none"),
]
for what, method, path, body, coding, status, detail in cases:
    answer = send(method, path, body, coding)
    check(what, status, answer.status)
    if detail is not None:
        got = json.loads(answer.body).get("detail") if answer.body else None
        check(what + ": why", detail, got)
    if status == 415:
        check(what + ": Accept-Encoding names what is taken", "gzip, zstd",
              answer.headers.get("Accept-Encoding"))
for path in ("/recipients/bomb", "/recipients/bad"):
    check(f"nothing refused was written: {path}", None, record(path))
check("the gzip PUT's record", "Ada", (record("/recipients/g") or {}).get("display_name"))
check("the zstd PUT's record", "Ada", (record("/recipients/z") or {}).get("display_name"))
check("the batch's package", "g", (record("/packages/p") or {}).get("recipient_id"))

# A PATCH in zstd merges as a plain one does.
patched = send("PATCH", "/recipients/g", zstd(b'{"short_code":"7"}'), "zstd",
               {"Content-Type": "application/merge-patch+json"})
check("a PATCH in zstd", 200, patched.status)
check("... merged", ("Ada", "7"), ((record("/recipients/g") or {}).get("display_name"),
                                   (record("/recipients/g") or {}).get("short_code")))

# A key's fingerprint is over the decoded body: the same request sent plain
# after gzip is a replay, not another request.
keyed = {"Idempotency-Key": "k1"}
first = send("PUT", "/recipients/k?expected_version=0", gz(recipient), "gzip", keyed)
again = send("PUT", "/recipients/k?expected_version=0", recipient, None, keyed)
check("a keyed PUT in gzip, then plain: one write, replayed", (200, 200, "true"),
      (first.status, again.status, again.headers.get("Idempotent-Replayed")))

# Real clients read compressed answers transparently, byte for byte.
big = {"display_name": "Ada " * 2000, "quality_flags": [f"flag-{n}" for n in range(200)]}
check("a large recipient", 200, send("PUT", "/recipients/big?expected_version=0",
                                     json.dumps(big).encode(), None).status)
base = f"http://127.0.0.1:{server.port}"
for path in ("/recipients/big", "/recipients/big/snapshot", "/recipients?limit=10"):
    plain = server.call("GET", path)
    check(f"{path}: identity without Accept-Encoding", (200, None),
          (plain.status, plain.headers.get("Content-Encoding")))
    curl = subprocess.run(["curl", "-s", "--compressed", "-D", "-", "-o",
                           os.path.join(WORK, "curl.body"), base + path],
                          capture_output=True, text=True, timeout=30)
    with open(os.path.join(WORK, "curl.body"), "rb") as f:
        check(f"{path}: curl --compressed reads the identity body", plain.body, f.read())
    check(f"{path}: ... sent compressed", True,
          "content-encoding: zstd" in curl.stdout.lower() or
          "content-encoding: gzip" in curl.stdout.lower())
    try:
        import requests
        r = requests.get(base + path, timeout=10)
        check(f"{path}: Python's requests reads it as gzip", ("gzip", plain.body),
              (r.headers.get("Content-Encoding"), r.content))
    except ImportError:
        print("coding: python3-requests is not installed here; not run")
    node = subprocess.run(
        ["node", "-e", "fetch(process.argv[1]).then(async r => process.stdout.write("
         "JSON.stringify({coding: r.headers.get('content-encoding'), body: await r.text()})))",
         base + path], capture_output=True, text=True, timeout=30)
    got = json.loads(node.stdout or "{}")
    check(f"{path}: Node's fetch reads it as gzip", ("gzip", plain.body.decode()),
          (got.get("coding"), got.get("body")))

# The bytes sent, by coding.
metrics = server.call("GET", "/metrics").body.decode()
sent = {}
for c in ("identity", "gzip", "zstd"):
    m = re.search(rf'^quorbel_response_bytes_total\{{coding="{c}"\}} (\d+)$', metrics, re.M)
    sent[c] = int(m.group(1)) if m else None
check("the bytes sent in each coding are counted", (True, True, True),
      tuple((sent[c] or 0) > 0 for c in ("identity", "gzip", "zstd")))

# A browser may send a compressed body across origins: its preflight allows it.
cors = Server(SERVER, WORK, "coding-cors", "--store", "memory", "--cors-origin",
              "http://app.example")
preflight = cors.call("OPTIONS", "/recipients/r", None,
                      {"Origin": "http://app.example", "Access-Control-Request-Method": "PUT",
                       "Access-Control-Request-Headers": "content-encoding"})
check("a preflight allows Content-Encoding", True,
      "content-encoding" in preflight.headers.get("Access-Control-Allow-Headers", "").lower())
check("SIGTERM ends them", (0, 0), (server.stop(), cors.stop()))
finish("coding")
