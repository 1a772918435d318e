#!/usr/bin/env python3
"""The operator's commands, backup and export, over real files and servers.

    commands_test.py path/to/quorbel-service WORK_DIR [PG_DIR]

A backup of a SQLite store taken while writers PUT to it: a server started
on the backup holds every record acknowledged before the backup began, under
an identity of its own (new tags, the source's feed positions gone), and a
backup of a store no server holds leaves its file byte for byte. An export
of a SQLite store (and, given PG_DIR, of a PostgreSQL one) seeded into a
fresh memory store and a fresh SQLite store gives the same listings and
snapshots, versions aside. A table of bad inputs: status 2, one line on
stderr, no file left behind. Progress: redrawn on a terminal, a final line
otherwise. Every server listens on 127.0.0.1 and is killed on exit.
"""
import hashlib
import json
import os
import pty
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import launcher
from checks import check, finish

SERVER, WORK = sys.argv[1:3]
PG_DIR = sys.argv[3] if len(sys.argv) > 3 else None
shutil.rmtree(WORK, ignore_errors=True)  # a run before left its files
os.makedirs(WORK)
TMP = os.path.join(WORK, "tmp")  # the exports' TMPDIR, to see that they leave nothing there
os.makedirs(TMP, exist_ok=True)


def path(name):
    return os.path.join(WORK, name)


def fresh(name):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path(name) + suffix):
            os.remove(path(name) + suffix)
    return path(name)


def command(*args, timeout=120):
    env = dict(os.environ, TMPDIR=TMP)
    return subprocess.run([SERVER, *args], capture_output=True, timeout=timeout, env=env, cwd=WORK)


class Server(launcher.Server):
    def __init__(self, name, *args):
        super().__init__(SERVER, WORK, name, "--threads", "2", *args)

    def put(self, where, body, version=0):
        return self.call("PUT", f"{where}?expected_version={version}", json.dumps(body))

    def json(self, where):
        a = self.call("GET", where)
        return a.status, (json.loads(a.body) if a.body else None)

    def listing(self, where):
        """Every record of a paged listing, in order."""
        records, cursor = [], None
        for _ in range(10_000):
            status, page = self.json(where + ("?limit=7" + (f"&cursor={cursor}" if cursor else "")))
            if status != 200:
                return status
            records += page["items"]
            cursor = page["next_cursor"]
            if cursor is None:
                return records
        return None


def unversioned(value):
    if isinstance(value, dict):
        return {k: unversioned(v) for k, v in value.items() if k != "version"}
    if isinstance(value, list):
        return [unversioned(v) for v in value]
    return value


# --- backup under concurrent writers -------------------------------------
live = fresh("live.db")
a = Server("live", "--store", f"sqlite:{live}")
acked = []  # (monotonic time of the answer, item id, name)
acked_lock = threading.Lock()
stop_writers = threading.Event()


def writer(n):
    for k in range(2_000):  # bounded in count, and in time below
        if stop_writers.is_set():
            return
        item = f"i-{n}-{k}"
        body = {"package_id": f"p{n}", "name": f"n{k}", "active": True}
        if a.put(f"/items/{item}", body).status == 200:
            with acked_lock:
                acked.append((time.monotonic(), item, body["name"]))


writers = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
for w in writers:
    w.start()
deadline = time.monotonic() + 30
while len(acked) < 200 and time.monotonic() < deadline:
    time.sleep(0.01)
began = time.monotonic()
taken = command("backup", "--store", f"sqlite:{live}", "--output", path("backup.db"))
ended = time.monotonic()
with acked_lock:
    during = sum(1 for t, _, _ in acked if began <= t <= ended)
time.sleep(0.2)
stop_writers.set()
for w in writers:
    w.join(timeout=60)
before = [(item, name) for t, item, name in acked if t < began]
check("backup under writers: status 0", (0, b""), (taken.returncode, taken.stdout))
check("... its final line: the records and the time", True, re.search(
    rb"info quorbel-service: backup: \S+ copied to \S+: \d+ records \(.*\), [\d.]+ MiB in [\d.]+ s\n$",
    taken.stderr) is not None)
print(f"backup: {len(before)} writes acknowledged before it began, {during} while it ran, "
      f"{ended - began:.2f} s", flush=True)
check("... no temporary file beside it", ["backup.db"],
      sorted(f for f in os.listdir(WORK) if f.startswith(("backup", ".backup"))))
source_tag = a.call("GET", f"/items/{before[0][0]}").headers.get("ETag")
source_position = a.json("/changes?since=now")[1]["next"]
b = Server("restored", "--store", f"sqlite:{path('backup.db')}")
missing = [item for item, name in before if (b.json(f"/items/{item}")[1] or {}).get("name") != name]
check("a server on the backup has every write acknowledged before the backup began", [], missing)
restored_tag = b.call("GET", f"/items/{before[0][0]}").headers.get("ETag")
check("... under an identity of its own (the same record's tag is new)", True,
      restored_tag is not None and source_tag is not None and
      restored_tag.split(".")[0] != source_tag.split(".")[0])
check("... and a follower of the source is told 410", 410,
      b.call("GET", f"/changes?since={source_position}").status)
a.stop()
b.stop()

# A store no server holds: the file is read, never written.
before_bytes = hashlib.sha256(open(live, "rb").read()).hexdigest()
left = sorted(os.listdir(WORK))
quiet = command("backup", "--store", f"sqlite:{live}", "--output", path("quiet.db"))
check("backup of a store no server holds", 0, quiet.returncode)
check("... leaves its file byte for byte", before_bytes,
      hashlib.sha256(open(live, "rb").read()).hexdigest())
made = sorted(set(os.listdir(WORK)) - set(left))
check("... and makes nothing but the backup (no -wal, no -shm beside it)", ["quiet.db"], made)

# On a terminal the progress is redrawn in place; the final line stays.
leader, follower = pty.openpty()
proc = subprocess.Popen([SERVER, "backup", "--store", f"sqlite:{live}", "--output", path("tty.db")],
                        stderr=follower, stdout=subprocess.DEVNULL, cwd=WORK)
os.close(follower)
seen = b""
while True:
    try:
        chunk = os.read(leader, 65536)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
os.close(leader)
check("backup on a terminal: status 0", 0, proc.wait(timeout=60))
check("... the progress drawn in place, then cleared", True, b"\r\x1b[Kbackup: " in seen)
check("... and the final line", True, b"info quorbel-service: backup: " in seen)
check("... none drawn when stderr is a file", False, b"\r" in quiet.stderr)


# --- export, then seed -----------------------------------------------------
def fill(server):
    """Records with every kind of history: every field set, orphans, moves,
    a removal, an item inactive, one turned inactive and active again."""
    full = {"external_ref": "x", "detail_1": "d1", "detail_2": "", "display_name": "Ada ✓",
            "short_code": "9", "quality_flags": ["stale", "q"],
            "marked_detail": {"text": "m", "marked": True}, "extra_detail": {"text": "e"},
            "detail_3": "3", "detail_4": None, "detail_5": "5", "extra_list_1": ["a"],
            "extra_list_2": []}
    writes = [
        ("/recipients/r1", full), ("/recipients/r2", {"display_name": "Bo"}),
        ("/recipients/r3", {}),
        ("/packages/p1", {"recipient_id": "r1", "shipping_status": "Shipped", "note": "n",
                          "extra_list": ["l"]}),
        ("/packages/p2", {"recipient_id": "r2"}), ("/packages/p3", {"recipient_id": "r1"}),
        ("/packages/p4", {"recipient_id": "gone"}),  # an orphan
        ("/items/i1", {"package_id": "p1", "name": "one", "active": True, "detail_1": "x"}),
        ("/items/i2", {"package_id": "p1", "name": "two", "active": True}),
        ("/items/i3", {"package_id": "p1", "name": "three", "active": False}),
        ("/items/i4", {"package_id": "p1", "name": "four", "active": True}),
        ("/items/i5", {"package_id": "p2", "name": "five", "active": True}),
        ("/items/i6", {"package_id": "nowhere", "name": "six", "active": True}),  # an orphan
        ("/items/i7", {"package_id": "p3", "name": "seven", "active": True}),
        ("/items/i8", {"package_id": "p4", "name": "eight", "active": True}),
    ]
    for where, body in writes:
        check(f"fill {where}", 200, server.put(where, body).status)
    # i1 inactive and active again: the snapshot has it last in p1.
    check("i1 off", 200, server.put("/items/i1", {"package_id": "p1", "name": "one",
                                                  "active": False}, 1).status)
    check("i1 on", 200, server.put("/items/i1", {"package_id": "p1", "name": "one",
                                                 "active": True, "detail_2": "y"}, 2).status)
    check("p3 moves to r2", 200, server.put("/packages/p3", {"recipient_id": "r2"}, 1).status)
    check("i7 moves to p2", 200, server.put("/items/i7", {"package_id": "p2", "name": "seven",
                                                          "active": True}, 1).status)
    check("r3 removed", 204, server.call("DELETE", "/recipients/r3").status)


PARENTS = {"recipients": ["r1", "r2", "r3", "gone"], "packages": ["p1", "p2", "p3", "p4", "nowhere"]}


def state(server):
    """Every listing and snapshot, versions left out."""
    out = {kind: unversioned(server.listing(f"/{kind}")) for kind in ("recipients", "packages",
                                                                        "items")}
    for r in PARENTS["recipients"]:
        out[f"/recipients/{r}/packages"] = unversioned(server.listing(f"/recipients/{r}/packages"))
        out[f"/recipients/{r}/snapshot"] = unversioned(server.json(f"/recipients/{r}/snapshot"))
    for p in PARENTS["packages"]:
        out[f"/packages/{p}/items"] = unversioned(server.listing(f"/packages/{p}/items"))
    return out


def expected_after_seed(source):
    """The source's state, but for p1's listing, which follows its snapshot:
    i1, turned inactive and active again, last among the active items, and
    the inactive i3 after i2, which it followed."""
    out = dict(source)
    by_id = {i["id"]: i for i in source["/packages/p1/items"]}
    check("the source lists i1 first under p1", ["i1", "i2", "i3", "i4"],
          [i["id"] for i in source["/packages/p1/items"]])
    out["/packages/p1/items"] = [by_id[i] for i in ("i2", "i3", "i4", "i1")]
    return out


def export_and_seed(label, uri):
    exported = command("export", "--store", uri, "--output", path(f"{label}.jsonl"))
    check(f"{label}: export status", 0, exported.returncode)
    check(f"{label}: its final line", True, re.search(
        rb"info quorbel-service: export: 14 records \(2 recipients, 4 packages, 8 items\) written "
        rb"to \S+ in [\d.]+ s\n$", exported.stderr) is not None)
    to_stdout = command("export", "--store", uri)
    check(f"{label}: to standard output, the same lines", open(path(f"{label}.jsonl"), "rb").read(),
          to_stdout.stdout)
    check(f"{label}: nothing left in TMPDIR", [], os.listdir(TMP))
    return path(f"{label}.jsonl")


def compare_seeded(label, source, lines):
    expected = expected_after_seed(source)
    for kind, store in (("memory", "memory"), ("sqlite", f"sqlite:{fresh(label + '-seeded.db')}")):
        seeded = Server(f"{label}-{kind}", "--store", store, "--seed", lines)
        got = state(seeded)
        for key in expected:
            check(f"{label} seeded into {kind}: {key}", expected[key], got[key])
        check(f"{label} seeded into {kind}: the seed's final line", True, re.search(
            r"info quorbel-service: seed \S+: 14 records read, 14 written, 0 already stored in "
            r"[\d.]+ s", seeded.stderr()) is not None)
        seeded.stop()


src = Server("source", "--store", f"sqlite:{fresh('source.db')}")
fill(src)
source_state = state(src)
lines = export_and_seed("sqlite", f"sqlite:{path('source.db')}")  # while its server runs
src.stop()
compare_seeded("sqlite", source_state, lines)

if PG_DIR:
    admin = f"postgresql:///postgres?host={PG_DIR}&user=quorbel"

    def psql(uri, *commands):
        args = ["psql", "-q", "-X", "-t", "-A", "-v", "ON_ERROR_STOP=1", uri]
        for c in commands:
            args += ["-c", c]
        subprocess.run(args, check=True, capture_output=True, timeout=60)

    psql(admin, "DROP DATABASE IF EXISTS quorbel_export WITH (FORCE)",
         "DROP DATABASE IF EXISTS quorbel_empty WITH (FORCE)",
         "CREATE DATABASE quorbel_export", "CREATE DATABASE quorbel_empty")
    pg_uri = f"postgresql:///quorbel_export?host={PG_DIR}&user=quorbel"
    pg = Server("pg-source", "--store", pg_uri)
    fill(pg)
    pg_state = state(pg)
    pg.stop()
    compare_seeded("postgresql", pg_state, export_and_seed("postgresql", pg_uri))
    empty = command("export", "--store", f"postgresql:///quorbel_empty?host={PG_DIR}&user=quorbel")
    check("export of a database with no store: status 2, one line",
          (2, 1, b"holds no store of this service"),
          (empty.returncode, empty.stderr.count(b"\n"),
           b"holds no store of this service" if b"holds no store" in empty.stderr else empty.stderr))
    psql(admin, "DROP DATABASE quorbel_export WITH (FORCE)", "DROP DATABASE quorbel_empty WITH (FORCE)")
else:
    print("PostgreSQL: no PG_DIR given, its export not tried", flush=True)

# --- bad inputs --------------------------------------------------------------
with open(path("notdb.txt"), "w") as f:
    f.write("not a database\n" * 100)
other = sqlite3.connect(fresh("other.db"))
other.execute("CREATE TABLE t(x)")
other.commit()
other.close()
open(path("taken.db"), "w").close()
open(path("walled.db-wal"), "w").close()
good = f"sqlite:{path('quiet.db')}"
rows = [
    # (args, what the line says, the output that must not appear)
    (["backup", "--output", "b1.db"], "--store is required", "b1.db"),
    (["backup", "--store", good], "--output is required", None),
    (["backup", "--store", "memory", "--output", "b2.db"], "takes sqlite:PATH", "b2.db"),
    (["backup", "--store", "sqlite:missing.db", "--output", "b3.db"], "No such file", "b3.db"),
    (["backup", "--store", "sqlite:notdb.txt", "--output", "b4.db"], "is not a store", "b4.db"),
    (["backup", "--store", "sqlite:other.db", "--output", "b5.db"], "is not a store", "b5.db"),
    (["backup", "--store", good, "--output", "taken.db"], "exists", None),
    (["backup", "--store", good, "--output", "walled.db"], "walled.db-wal exists", "walled.db"),
    (["backup", "--store", good, "--output", "nofolder/b6.db"], "No such file", "nofolder"),
    (["backup", "--store", good, "--output", "notdb.txt/b7.db"], "is no folder", None),
    (["backup", "--store", good, "--output", "/proc/b8.db"], "cannot write in /proc", None),
    (["backup", "--store", good, "--output", "b9.db", "--bogus"], "unrecognised option", "b9.db"),
    (["backup", "--store", good, "--output", "b10.db", "--store-timeout-ms", "0"], "1 to 600,000",
     "b10.db"),
    (["export"], "--store is required", None),
    (["export", "--store", "memory", "--output", "e1.jsonl"], "memory store", "e1.jsonl"),
    (["export", "--store", "mysql://x", "--output", "e2.jsonl"], "takes sqlite:PATH", "e2.jsonl"),
    (["export", "--store", "sqlite:missing.db", "--output", "e3.jsonl"], "No such file",
     "e3.jsonl"),
    (["export", "--store", "sqlite:notdb.txt", "--output", "e4.jsonl"], "is not a store",
     "e4.jsonl"),
    (["export", "--store", "sqlite:other.db"], "is not a store", None),
    (["export", "--store", good, "--output", "taken.db"], "exists", None),
    (["export", "--store", good, "--output", "nofolder/e5.jsonl"], "No such file", "nofolder"),
    (["export", "--store", "postgresql://[bad", "--output", "e6.jsonl"], "not a connection URI",
     "e6.jsonl"),
]
for args, says, absent in rows:
    left = sorted(os.listdir(WORK))
    r = command(*args)
    what = " ".join(args)
    check(f"{what}: status 2, one line on stderr that says why", (2, 1, True),
          (r.returncode, r.stderr.count(b"\n"), says.encode() in r.stderr))
    check(f"{what}: nothing left behind", left, sorted(os.listdir(WORK)))
    check(f"{what}: nothing left in TMPDIR", [], os.listdir(TMP))
    if absent:
        check(f"{what}: no {absent}", False, os.path.exists(path(absent)))
for name in ("backup", "export"):
    helped = command(name, "--help")
    check(f"{name} --help", (0, True, True), (helped.returncode, b"Usage: quorbel-service " +
                                              name.encode() in helped.stdout,
                                              b"--store" in helped.stdout))
finish("commands_test")
