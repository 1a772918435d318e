#!/usr/bin/env python3
"""The SQLite store's faults while serving, over real sockets.

    sqlite_faults_test.py path/to/quorbel-service WORK_DIR

- A file-size limit (RLIMIT_FSIZE) reached while writing: the write that
  meets it is 503 and absent, /status stays 200 with store_writable false,
  reads go on; the limit raised on the running server (prlimit), writes
  land again and store_writable is true.
- A full disk (a tmpfs of its own, mounted in a mount namespace of the
  server's own with unshare -m): the same, with writers racing on the full
  disk (each answer 200 and whole, or 503 and absent) and a batch refused
  whole; skipped when mounting is refused.
- kill -9 under 64 writers on keep-alive connections, some keyed, and a
  follower of the change feed: after a restart on the same file every
  acknowledged write is there at its version or later (the same ETag at
  the same version), every record is whole, the file passes
  integrity_check, the keyed answers replay, and the follower resumes at
  its position with no gap.
- A write's commit is on disk before its answer: read back by a
  connection of the test's own at once, the file in WAL mode, and (under
  strace, when installed) an fdatasync or fsync of the -wal between the
  write's frames and the answer's send.
Every server listens on 127.0.0.1 on a store file in WORK and is killed on
exit.
"""
import http.client
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import launcher
from checks import check, finish

SERVER, WORK = sys.argv[1:3]
os.makedirs(WORK, exist_ok=True)
JSON = {"Content-Type": "application/json"}


def folder(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Server(launcher.Server):
    def __init__(self, name, store, *args, binary=SERVER, **popen):
        super().__init__(binary, WORK, name, "--store", "sqlite:" + store, "--threads", "4",
                         *args, **popen)

    def put(self, rid, body, version=0, headers=None):
        return self.call("PUT", f"/recipients/{rid}?expected_version={version}",
                         json.dumps(body).encode(), dict(JSON, **(headers or {})))

    def status_body(self):
        a = self.call("GET", "/status")
        return a.status, json.loads(a.body) if a.body else None


def record(token, size=0):
    """A recipient whose every field carries `token`, so that a record with
    fields of two writes shows; `size` pads one field."""
    return {"display_name": token + "x" * size, "detail_1": token, "detail_2": token,
            "short_code": token, "quality_flags": [token, token],
            "marked_detail": {"text": token, "marked": True}}


def whole(stored):
    """The token of a stored recipient when all its fields carry one, else None."""
    token = stored.get("detail_1")
    same = (stored.get("detail_2") == token and stored.get("short_code") == token
            and stored.get("quality_flags") == [token, token]
            and stored.get("marked_detail") == {"text": token, "marked": True}
            and (stored.get("display_name") or "").startswith(token or "\0"))
    return token if same else None


def write_until_refused(name, server, prefix, size, most=3000, seconds=60):
    """First writes of new ids until one is answered 503: the ids acknowledged,
    and the refused id (None when none was refused within the bounds)."""
    acked, deadline = [], time.monotonic() + seconds
    for n in range(most):
        if time.monotonic() > deadline:
            break
        rid = f"{prefix}{n}"
        a = server.put(rid, record(rid, size))
        if a.status == 503:
            return acked, rid, a
        check(f"{name}: a write with room lands", 200, a.status)
        if a.status != 200:
            break
        acked.append(rid)
    return acked, None, None


def writable_gauge(server):
    """The values of quorbel_store_writable in /metrics."""
    return re.findall(r"^quorbel_store_writable (\S+)$", server.call("GET", "/metrics").body.decode(),
                      re.M)


def held_off(name, server, acked, refused, answer):
    """While writes are refused: the refusal, /status, reads, the write absent."""
    check(f"{name}: a write is refused at last", True, refused is not None)
    if refused is None:
        return
    check(f"{name}: the refusal is a problem", "application/problem+json",
          answer.headers.get("Content-Type"))
    check(f"{name}: the refusal says when to retry", "1", answer.headers.get("Retry-After"))
    status, body = server.status_body()
    check(f"{name}: /status stays 200", 200, status)
    check(f"{name}: /status names the store", "sqlite", (body or {}).get("store_kind"))
    check(f"{name}: /status says the store cannot write", False,
          (body or {}).get("store_writable"))
    check(f"{name}: so does /metrics", ["0"], writable_gauge(server))
    first = server.call("GET", f"/recipients/{acked[0]}")
    check(f"{name}: reads go on", (200, acked[0]),
          (first.status, whole(json.loads(first.body)) if first.status == 200 else None))
    check(f"{name}: a listing goes on", 200, server.call("GET", "/recipients?limit=5").status)
    check(f"{name}: the refused write is not there", 404,
          server.call("GET", f"/recipients/{refused}").status)


def writes_again(name, server, refused):
    """Once there is room: the refused write lands whole at version 1."""
    a = server.put(refused, record(refused))
    check(f"{name}: with room again the refused write lands at version 1",
          (200, {"new_version": 1}), (a.status, json.loads(a.body) if a.status == 200 else None))
    status, body = server.status_body()
    check(f"{name}: /status says the store writes again", (200, True),
          (status, (body or {}).get("store_writable")))
    check(f"{name}: so does /metrics", ["1"], writable_gauge(server))
    got = server.call("GET", f"/recipients/{refused}")
    check(f"{name}: it reads back whole", refused,
          whole(json.loads(got.body)) if got.status == 200 else None)


# --- A file-size limit -------------------------------------------------------

def file_size_limit():
    work = folder("fsize")
    limit = 256 * 1024

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    server = Server("fsize", os.path.join(work, "store.sqlite"), preexec_fn=limited)
    status, body = server.status_body()
    check("fsize: /status before", (200, "sqlite", True),
          (status, (body or {}).get("store_kind"), (body or {}).get("store_writable")))
    acked, refused, answer = write_until_refused("fsize", server, "f", 2000)
    check("fsize: the server outlives the limit (SIGXFSZ ignored)", None, server.proc.poll())
    held_off("fsize", server, acked, refused, answer)
    if refused is None or server.proc.poll() is not None:
        return
    subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--fsize=unlimited"], check=True,
                   timeout=30)
    writes_again("fsize", server, refused)
    after = server.call("GET", f"/recipients/{acked[-1]}")
    check("fsize: the last write before the limit is whole", acked[-1],
          whole(json.loads(after.body)) if after.status == 200 else None)
    server.stop()


# --- A full disk -------------------------------------------------------------

def full_disk():
    work = folder("full")
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=64k tmpfs {mnt}"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        print(f"SKIP full disk: mounting a tmpfs is refused here ({probe.stderr.strip()})",
              flush=True)
        return
    # The server, in a mount namespace of its own (the tmpfs goes with it),
    # execs in the same process: its pid is the one started.
    wrapper = os.path.join(work, "mounted.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && "
                "exec \"$@\"' " f"'{mnt}' '{SERVER}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    server = Server("full", os.path.join(mnt, "store.sqlite"), binary=wrapper)
    seen = f"/proc/{server.proc.pid}/root{mnt}"
    check("full: the store is on the server's tmpfs", True,
          os.path.exists(os.path.join(seen, "store.sqlite")))
    check("full: the tmpfs is the server's alone", False,
          os.path.exists(os.path.join(mnt, "store.sqlite")))
    acked = []
    for n in range(5):
        if server.put(f"d{n}", record(f"d{n}", 500)).status == 200:
            acked.append(f"d{n}")
    check("full: writes land with room", 5, len(acked))
    # The disk filled by a file beside the store, to its last byte.
    filler = os.path.join(seen, "filler")
    with open(filler, "wb", buffering=0) as f:
        for chunk in (65536, 4096, 512, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError:
                pass
    more, refused, answer = write_until_refused("full", server, "e", 500, most=500)
    held_off("full", server, acked + more, refused, answer)
    if refused is None:
        return
    # Writers at once on the full disk share commits: each is 200 and
    # whole, or 503 and absent; a batch is refused whole.
    answers = {}

    def racer(k):
        rid = f"race{k}"
        answers[rid] = server.put(rid, record(rid, 200)).status
    threads = [threading.Thread(target=racer, args=(k,), daemon=True) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    bad = []
    for rid, status in sorted(answers.items()):
        got = server.call("GET", f"/recipients/{rid}")
        found = whole(json.loads(got.body)) if got.status == 200 else None
        if not ((status == 200 and found == rid) or (status == 503 and got.status == 404)):
            bad.append((rid, status, got.status))
    check("full: racing writers are each landed whole or 503 and absent", [], bad)
    check("full: the racing writers were refused", True, 503 in answers.values())
    batch = {"writes": [{"op": "put", "kind": "recipient", "id": f"b{k}", "expected_version": 0,
                         "record": record(f"b{k}", 300)} for k in range(3)]}
    a = server.call("POST", "/batch", json.dumps(batch).encode(), JSON)
    check("full: a batch on the full disk is 503", 503, a.status)
    check("full: nothing of it is there", [404, 404, 404],
          [server.call("GET", f"/recipients/b{k}").status for k in range(3)])
    os.unlink(filler)
    writes_again("full", server, refused)
    a = server.call("POST", "/batch", json.dumps(batch).encode(), JSON)
    check("full: the batch lands once there is room", 200, a.status)
    server.stop()


# --- kill -9 under load ------------------------------------------------------

WRITERS = 64
MOST_WRITES = 20_000
LOAD_SECONDS = 2.0


class Follower(threading.Thread):
    """Follows /changes page by page; the last position read."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.position, self.stopping, self.refused = server, None, False, []

    def run(self):
        conn = self.server.connection(5)
        while not self.stopping:
            target = "/changes?limit=200" + (f"&since={self.position}" if self.position else "")
            try:
                conn.request("GET", target)
                r = conn.getresponse()
                body = r.read()
            except (OSError, http.client.HTTPException):
                return  # the server is gone
            if r.status != 200:
                self.refused.append(r.status)
                return
            page = json.loads(body)
            self.position = page["next"]
            if not page["changes"]:
                time.sleep(0.01)


def kill_nine():
    work = folder("kill")
    store = os.path.join(work, "store.sqlite")
    server = Server("kill-1", store, "--store-connections", "4")
    acked = {}      # id -> (version, etag), the latest acknowledged
    keyed = []      # (method, target, body, key, status, body) answered
    lock, stop = threading.Lock(), threading.Event()
    count = [0]

    def writer(k):
        conn = server.connection(5)
        use_key = k % 4 == 0
        n, rid, version = 0, None, 0
        while not stop.is_set():
            with lock:
                if count[0] >= MOST_WRITES:
                    return
                count[0] += 1
            if rid is None or version >= 3:
                rid, version, n = f"k{k}-{n}", 0, n + 1
            token = f"{rid}-v{version + 1}"
            target = f"/recipients/{rid}?expected_version={version}"
            body = json.dumps(record(token, 64)).encode()
            headers = dict(JSON)
            if use_key:
                headers["Idempotency-Key"] = f"key-{token}"
            try:
                conn.request("PUT", target, body, headers)
                r = conn.getresponse()
                data = r.read()
            except (OSError, http.client.HTTPException):
                return  # the server is gone
            if r.status == 200:
                version = json.loads(data)["new_version"]
                with lock:
                    acked[rid] = (version, r.getheader("ETag"))
            if use_key and r.status < 500:
                with lock:
                    keyed.append(("PUT", target, body, headers["Idempotency-Key"], r.status, data))
            if r.status != 200:
                rid = None  # a 503 leaves the write unknown: start another id

    follower = Follower(server)
    follower.start()
    threads = [threading.Thread(target=writer, args=(k,), daemon=True) for k in range(WRITERS)]
    for t in threads:
        t.start()
    time.sleep(LOAD_SECONDS)
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(30)
    stop.set()
    for t in threads:
        t.join(30)
    follower.stopping = True
    follower.join(30)
    print(f"kill: {count[0]} writes sent, {len(acked)} ids acknowledged, {len(keyed)} keyed "
          f"answers, the follower at {follower.position}", flush=True)
    check("kill: writes were acknowledged before the kill", True, len(acked) > 100)
    check("kill: the follower was never refused", [], follower.refused)

    # The crashed file, as a copy: sound.
    copy = folder("kill-copy")
    for suffix in ("", "-wal"):
        if os.path.exists(store + suffix):
            shutil.copy(store + suffix, os.path.join(copy, "store.sqlite" + suffix))
    c = sqlite3.connect(os.path.join(copy, "store.sqlite"))
    check("kill: the crashed file passes integrity_check", [("ok",)],
          c.execute("PRAGMA integrity_check").fetchall())
    c.close()

    again = Server("kill-2", store, "--store-connections", "4")
    lost, older, retagged = [], [], []
    for rid, (version, etag) in sorted(acked.items()):
        got = again.call("GET", f"/recipients/{rid}")
        if got.status != 200:
            lost.append(rid)
            continue
        now = json.loads(got.body)["version"]
        if now < version:
            older.append((rid, version, now))
        elif now == version and got.headers.get("ETag") != etag:
            retagged.append((rid, etag, got.headers.get("ETag")))
    check("kill: every acknowledged write is there", [], lost)
    check("kill: none at an older version", [], older)
    check("kill: the same ETag at the same version", [], retagged)

    # Every record stored, acknowledged or not, is whole: one write's fields.
    broken, cursor, listed = [], None, 0
    while True:
        page = json.loads(again.call(
            "GET", "/recipients?limit=1000" + (f"&cursor={cursor}" if cursor else "")).body)
        for r in page["items"]:
            listed += 1
            if whole(r) != f"{r['id']}-v{r['version']}":
                broken.append(r["id"])
        cursor = page.get("next_cursor")
        if not cursor:
            break
    check("kill: every record stored is whole", [], broken)
    check("kill: the acknowledged are listed", True, listed >= len(acked))

    differ = []
    for method, target, body, key, status, data in keyed:
        r = again.call(method, target, body, dict(JSON, **{"Idempotency-Key": key}))
        if (r.status, r.body) != (status, data) or r.headers.get("Idempotent-Replayed") != "true":
            differ.append((target, key, status, r.status))
    check("kill: keyed answers replay after the crash", [], differ[:5])
    check("kill: there were keyed answers to replay", True, len(keyed) > 10)

    if follower.position is not None:
        a = again.call("GET", f"/changes?since={follower.position}&limit=1000")
        check("kill: the follower resumes at its position", 200, a.status)
        if a.status == 200:
            page = json.loads(a.body)
            numbers = [int(c["position"].split(".")[0]) for c in page["changes"]]
            start = int(follower.position.split(".")[0])
            check("kill: with no gap", list(range(start + 1, start + 1 + len(numbers))), numbers)
    again.stop()
    c = sqlite3.connect(store)
    check("kill: the file passes integrity_check after the restart", [("ok",)],
          c.execute("PRAGMA integrity_check").fetchall())
    c.close()


# --- The commit on disk before the answer ------------------------------------

def read_back(store, rid):
    c = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
    try:
        return (c.execute("PRAGMA journal_mode").fetchone()[0],
                c.execute("SELECT version FROM recipients WHERE id = ?",
                          (rid.encode(),)).fetchall())
    finally:
        c.close()


def synced_before_answer():
    work = folder("sync")
    store = os.path.join(work, "store.sqlite")
    server = Server("sync", store)
    missing = []
    for n in range(20):
        a = server.put(f"s{n}", record(f"s{n}"))
        if a.status != 200 or read_back(store, f"s{n}") != ("wal", [(1,)]):
            missing.append(n)
    check("sync: each acknowledged write is in the WAL file, read by another connection", [],
          missing)
    server.stop()

    if shutil.which("strace") is None:
        print("SKIP the sync's order: strace is not installed", flush=True)
        return
    trace = os.path.join(work, "trace")
    wrapper = os.path.join(work, "traced.sh")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec strace -f -qq -y -s 4096 -o '{trace}' -e trace=read,recvfrom,"
                "recvmsg,write,writev,sendto,sendmsg,pwrite64,fsync,fdatasync "
                f"'{SERVER}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    server = Server("sync-traced", os.path.join(work, "traced.sqlite"), binary=wrapper)
    a = server.put("traced", record("traced"))
    check("sync: a write under strace", 200, a.status)
    # strace ends once the server it runs does.
    with open(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children") as f:
        traced = [int(pid) for pid in f.read().split()]
    for pid in traced:
        os.kill(pid, signal.SIGTERM)
    server.proc.wait(30)
    lines = open(trace).read().splitlines()
    # Each call's completion: its line, or its "resumed" line.
    done, pending = [], {}
    for line in lines:
        m = re.match(r"(\d+)\s+(.*)", line)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
            continue
        r = re.match(r"<\.\.\. (\w+) resumed>(.*)", rest)
        if r:
            rest = pending.pop(pid, r.group(1) + "(") + r.group(2)
        done.append(rest)
    asked = next((i for i, l in enumerate(done) if "PUT /recipients/traced" in l), None)
    answered = next((i for i, l in enumerate(done) if asked is not None and i > asked
                     and "new_version" in l
                     and l.startswith(("write", "sendmsg", "sendto"))), None)
    check("sync: the trace holds the request and its answer", True,
          asked is not None and answered is not None)
    if asked is None or answered is None:
        return
    between = done[asked:answered]
    frames = [i for i, l in enumerate(between) if l.startswith("pwrite64(") and "-wal>" in l]
    syncs = [i for i, l in enumerate(between)
             if re.match(r"f(data)?sync\(\d+</.*-wal>\) = 0", l)]
    check("sync: the write's frames go to the -wal before the answer", True, bool(frames))
    check("sync: the -wal is synced after its frames and before the answer", True,
          bool(frames) and any(s > frames[-1] for s in syncs))


file_size_limit()
full_disk()
kill_nine()
synced_before_answer()
finish("sqlite_faults_test")
