#!/usr/bin/env python3
"""quorbel-service on SQLite files it must refuse, and on one that another
server holds.

    sqlite_files_test.py path/to/quorbel-service WORK_DIR

A table of bad files (not a database, truncated at several points, with
and without a WAL, of a newer schema version in the file and in its WAL,
another program's tables, an empty file beside a WAL, a folder that does
not exist or cannot be written): each ends the server with status 2 within
a few seconds and one error line that names the file and the reason, and
the file, its -wal and its -shm are byte for byte as they were (or still
absent). Files a server left behind when killed (a WAL, with and without
its -shm) open, with their records. A second server on a file that one
holds is refused with a line naming the holder's process, while a reader
of the file's own runs beside it; once the first stops, another starts.
Every server listens on 127.0.0.1 and is killed on exit.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys

from checks import check, finish
from launcher import Server

SERVER, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# A run cut short may have left its sealed folder sealed.
subprocess.run(["chattr", "-i", os.path.join(WORK, "sealed")], capture_output=True)
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
EXIT_WITHIN = 10  # seconds: a refusal reads a header and a few rows
PAGE_NAME = "x" * 600  # a few records a page, so that the files span many pages


def path(*names):
    return os.path.join(WORK, *names)


def fingerprint(db):
    """sha256 of the file, its -wal and its -shm (None for one that is absent)."""
    out = {}
    for suffix in ("", "-wal", "-shm"):
        try:
            if stat.S_ISFIFO(os.stat(db + suffix).st_mode):
                out[suffix] = "a FIFO"  # (opening it would wait for a writer)
                continue
            with open(db + suffix, "rb") as f:
                out[suffix] = hashlib.sha256(f.read()).hexdigest()
        except (FileNotFoundError, NotADirectoryError):
            out[suffix] = None
    return out


def seed(records):
    name = path(f"seed-{records}.jsonl")
    with open(name, "w") as f:
        for n in range(records):
            f.write(json.dumps({"recipient": {"id": f"r{n}", "display_name": PAGE_NAME}}) + "\n")
    return name


def served(db, name, *args):
    return Server(SERVER, WORK, name, "--store", f"sqlite:{db}", *args)


def stopped_file(name, records=200):
    """A file a server made, seeded and stopped: no WAL left."""
    db = path(name)
    server = served(db, name, "--seed", seed(records))
    check(f"{name}: stopped", 0, server.stop())
    return db


def killed_file(name, writes=3):
    """A file a server was killed on after a few writes: its -wal and -shm
    hold them, the file itself the seed."""
    db = stopped_file(name)
    server = served(db, name + "-killed")
    for n in range(writes):
        r = server.call("PUT", f"/recipients/late{n}?expected_version=0",
                        json.dumps({"display_name": "late"}))
        check(f"{name}: write {n}", 200, r.status)
    server.stop(signal.SIGKILL)
    return db


def crashed_sql(db, sql):
    """`sql` run on `db` by a process that dies before it closes: the change
    stays in the WAL, beside the -shm."""
    code = ("import os, sqlite3, sys\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('PRAGMA wal_autocheckpoint = 0')\n"
            "c.executescript(sys.argv[2])\n"
            "os._exit(0)\n")
    subprocess.run([sys.executable, "-c", code, db, sql], check=True)


def truncate(db, size):
    os.truncate(db, size)
    return db


def start(db):
    """The exit status (None past EXIT_WITHIN) and stderr of a server on `db`."""
    try:
        r = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--store", f"sqlite:{db}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=EXIT_WITHIN, cwd=WORK)
        return r.returncode, r.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.stderr or b"").decode(errors="replace")


def error_lines(stderr):
    return [line for line in stderr.splitlines() if re.search(r"Z error ", line)]


def page_size(db):
    with open(db, "rb") as f:
        head = f.read(18)
    size = int.from_bytes(head[16:18], "big")
    return 65536 if size == 1 else size


# Each maker returns the path of a file (made under WORK) to refuse.
def not_a_database():
    with open(path("notes.txt"), "w") as f:
        f.write("a shopping list, not a database\n" * 100)
    return path("notes.txt")


def newer_version(name):
    db = stopped_file(name)
    with sqlite3.connect(db) as c:
        c.execute("UPDATE quorbel_schema SET version = version + 1")
    c.close()
    return db


def newer_version_in_wal(name, keep_shm):
    db = killed_file(name)
    crashed_sql(db, "UPDATE quorbel_schema SET version = version + 1")
    if not keep_shm:
        os.remove(db + "-shm")
    return db


def other_program():
    db = path("other.sqlite")
    with sqlite3.connect(db) as c:
        c.executescript("CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES ('mine');")
    c.close()
    return db


def empty_beside_wal():
    db = killed_file("empty-beside-wal.sqlite")
    truncate(db, 0)
    return db


def under_a_file():
    with open(path("plain"), "w") as f:
        f.write("a file, not a folder\n")
    return path("plain", "store.sqlite")


def immutable_folder():
    """A folder even root may not write to, or None where chattr cannot."""
    folder = path("sealed")
    os.makedirs(folder)
    db = os.path.join(folder, "store.sqlite")
    os.rename(stopped_file("sealed.sqlite"), db)
    if subprocess.run(["chattr", "+i", folder], capture_output=True).returncode != 0:
        return None
    return db


# what, the maker, a text the line must hold.
BAD = [
    ("not a database", not_a_database, "it is not a SQLite database"),
    ("truncated within the header", lambda: truncate(stopped_file("cut-50.sqlite"), 50),
     "it is truncated: 50 bytes"),
    ("truncated after the header", lambda: truncate(stopped_file("cut-100.sqlite"), 100),
     "it is truncated: 100 bytes, but its header says"),
    ("truncated at a page's end",
     lambda: truncate(stopped_file("cut-page.sqlite"),
                      os.path.getsize(path("cut-page.sqlite")) - page_size(path("cut-page.sqlite"))),
     "it is truncated"),
    ("truncated within a page",
     lambda: truncate(stopped_file("cut-mid.sqlite"), os.path.getsize(path("cut-mid.sqlite")) - 700),
     "it is truncated"),
    ("truncated beyond what its WAL holds",
     lambda: truncate(killed_file("cut-wal.sqlite"), 2 * page_size(path("cut-wal.sqlite"))),
     "and its -wal holds"),
    ("a newer schema version", lambda: newer_version("newer.sqlite"),
     "the file's schema version is 2"),
    ("a newer schema version in the WAL, beside its -shm",
     lambda: newer_version_in_wal("newer-wal.sqlite", True), "the file's schema version is 2"),
    ("a newer schema version in the WAL, no -shm",
     lambda: newer_version_in_wal("newer-wal-alone.sqlite", False),
     "the file's schema version is 2"),
    ("another program's tables", other_program, "the file holds tables of another program"),
    ("an empty file beside a WAL", empty_beside_wal, "it is empty, but its -wal holds"),
    ("a folder that does not exist", lambda: path("missing", "store.sqlite"),
     "its folder " + path("missing") + " does not exist"),
    ("a folder that is a file", under_a_file, "its folder " + path("plain") + " is no folder"),
    ("a folder that cannot be written", immutable_folder, "cannot be written"),
    ("a FIFO", lambda: (os.mkfifo(path("fifo.sqlite")), path("fifo.sqlite"))[1],
     "it is not a regular file"),
]

for what, make, reason in BAD:
    db = make()
    if db is None:
        print(f"SKIP {what}: chattr +i is refused here (no file system attributes)")
        continue
    before = fingerprint(db)
    status, stderr = start(db)
    check(f"{what}: status 2", 2, status)
    lines = error_lines(stderr)
    check(f"{what}: one error line", 1, len(lines))
    line = lines[0] if lines else stderr
    print(f"{what}: {line}")
    check(f"{what}: the line names the file ({line})", True,
          f"cannot use the store: {db}: " in line)
    check(f"{what}: the line says why ({line})", True, reason in line)
    check(f"{what}: the file, its -wal and -shm as they were", before, fingerprint(db))
    if what == "truncated beyond what its WAL holds":
        check(f"{what}: there was a WAL", True, before["-wal"] is not None)
subprocess.run(["chattr", "-i", path("sealed")], capture_output=True)

# Files a killed server left open as they are, records and all.
for what, keep_shm in (("a WAL and its -shm", True), ("a WAL without its -shm", False)):
    db = killed_file(f"left-{keep_shm}.sqlite")
    if not keep_shm:
        os.remove(db + "-shm")
    check(f"{what}: there is a WAL", True, os.path.getsize(db + "-wal") > 0)
    server = served(db, f"left-{keep_shm}")
    check(f"{what}: a record of the seed", 200, server.call("GET", "/recipients/r7").status)
    check(f"{what}: a record of the WAL", 200, server.call("GET", "/recipients/late2").status)
    check(f"{what}: stopped", 0, server.stop())

# A second server on a file the first holds (by another name for it, too).
db = stopped_file("held.sqlite", records=10)
os.symlink(db, path("held-link.sqlite"))
first = served(db, "held-first")
for name in (db, path("held-link.sqlite")):
    status, stderr = start(name)
    check(f"second server on {name}: status 2", 2, status)
    lines = error_lines(stderr)
    check(f"second server on {name}: one error line", 1, len(lines))
    check(f"second server on {name}: names the file and the holder ({lines})",
          [f"cannot use the store: {name}: another server holds it (process {first.proc.pid})"],
          [line.split(" quorbel-service: ", 1)[-1] for line in lines])
check("the first still answers", 200, first.call("GET", "/recipients/r3").status)
# A tool that only reads the file runs beside the server.
reader = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
check("a reader beside the server", [(10,)],
      reader.execute("SELECT count(*) FROM recipients").fetchall())
reader.close()
check("the first stopped", 0, first.stop())
after = served(db, "held-after")
check("after the first stopped, another starts", 200, after.call("GET", "/recipients/r3").status)
check("the second stopped", 0, after.stop())

finish("sqlite_files_test")
