#!/usr/bin/env python3
"""quorbel-service on a PostgreSQL that hangs, locks, restarts or is not there.

    pg_faults_test.py path/to/quorbel-service WORK_DIR PG_FIXTURE PG_DIR

Against the tests' throwaway PostgreSQL (pg_fixture.sh): frozen by SIGSTOP for
longer than the store timeout (and at SIGTERM), a row locked by another
session, a restart, a server started before its database, a dump restored, a
listener frozen alone, four servers started at once on an empty database. Every server listens on 127.0.0.1 and is killed on exit; the
database is always thawed.
"""
import concurrent.futures
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from checks import check, finish
from launcher import Server

SERVER, WORK, FIXTURE, PG_DIR = sys.argv[1:5]
os.makedirs(WORK, exist_ok=True)
STORE_TIMEOUT_MS = 1000
ADMIN = f"postgresql:///postgres?host={PG_DIR}&user=quorbel"


def psql(uri, *commands):
    """What the commands print, unaligned and without headers."""
    args = ["psql", "-q", "-X", "-t", "-A", "-v", "ON_ERROR_STOP=1", uri]
    for c in commands:
        args += ["-c", c]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


def waiting_for_standby(uri):
    return int(psql(uri, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")) > 0


def fresh_database(name):
    psql(ADMIN, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)", f"CREATE DATABASE {name}")
    return f"postgresql:///{name}?host={PG_DIR}&user=quorbel"


def fixture(command):
    subprocess.run(["bash", FIXTURE, command, PG_DIR], check=True, timeout=120)


def postgres_pids():
    with open(os.path.join(PG_DIR, "data", "postmaster.pid")) as f:
        postmaster = f.readline().strip()
    children = subprocess.run(["pgrep", "-P", postmaster], capture_output=True,
                              text=True).stdout.split()
    return [int(postmaster)] + [int(c) for c in children]


def freeze(sig):
    for pid in postgres_pids():
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def start(name, uri, *args, ready=True):
    return Server(SERVER, WORK, name, "--threads", "2", "--store", uri, "--store-timeout-ms",
                  str(STORE_TIMEOUT_MS), *args, ready=ready, must_start=False)


def burst(server, calls):
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        return list(pool.map(lambda c: server.call(*c), calls))


def snapshot_calls(n):
    return [("GET", "/recipients/r1/snapshot")] * n


try:
    uri = fresh_database("quorbel_faults")
    s = start("main", uri, "--store-connections", "4")
    check("write", 200,
          s.call("PUT", "/recipients/r1?expected_version=0", b'{"display_name":"A"}').status)
    check("all four connections open", [200] * 16, [c.status for c in burst(s, snapshot_calls(16))])

    # --- frozen for four times the store timeout -----------------------------------
    probes = []
    probing = threading.Event()

    def probe():
        while not probing.is_set():
            for path in ("/health", "/status"):
                probes.append(s.call("GET", path, timeout=5))
            time.sleep(0.02)

    prober = threading.Thread(target=probe)
    freeze(signal.SIGSTOP)
    try:
        prober.start()
        data = burst(s, snapshot_calls(12) + [
            ("PUT", f"/recipients/f{k}?expected_version=0", b"{}") for k in range(4)])
        later = burst(s, snapshot_calls(4))
        status_body = json.loads(s.call("GET", "/status").body)
        time.sleep(max(0.0, 4 * STORE_TIMEOUT_MS / 1000 - 2))
    finally:
        probing.set()
        freeze(signal.SIGCONT)
    prober.join()
    bound = STORE_TIMEOUT_MS / 1000 + 1
    check("frozen: every data request 503", [503] * 20, [c.status for c in data + later])
    check("frozen: each within the deadline + 1 s", [],
          [c.seconds for c in data + later if c.seconds > bound])
    latencies = sorted(p.seconds for p in probes)
    check("frozen: every probe answered", [], [p for p in probes if p.status not in (200,)])
    p99 = latencies[int(len(latencies) * 0.99) - 1] if latencies else None
    check("frozen: probes p99 within 100 ms", True, p99 is not None and p99 <= 0.1)
    check("frozen: /status says the store is unreachable", "unreachable", status_body.get("store"))
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and s.call("GET", "/recipients/r1/snapshot").status != 200:
        time.sleep(0.05)
    check("thawed: served again without a restart", [200] * 8,
          [c.status for c in burst(s, snapshot_calls(8))])
    check("thawed: the writes can land", 200,
          s.call("PUT", "/recipients/after?expected_version=0", b"{}").status)
    check("thawed: /status says reachable", "reachable",
          json.loads(s.call("GET", "/status").body).get("store"))
    err = s.stderr()
    failed_lines = err.count("store unavailable")
    check("an outage is logged in a few lines, not one per request", True, 1 <= failed_lines <= 6)
    check("and its end once", 1, err.count("store reachable again"))
    check("no raw libpq notices", False, "NOTICE" in err or "WARNING" in err)

    # --- one row locked by another session ------------------------------------------
    for k in range(4):
        check(f"unlocked record o{k}", 200,
              s.call("PUT", f"/recipients/o{k}?expected_version=0", b"{}").status)
    locker = subprocess.Popen(["psql", "-q", "-X", "-t", "-A", uri], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    locker.stdin.write("BEGIN;\nSELECT 1 FROM recipients WHERE id = 'r1'::bytea FOR UPDATE;\n"
                       "\\echo locked\n")
    locker.stdin.flush()
    lines = [locker.stdout.readline().strip() for _ in range(2)]  # "1", then "locked"
    check("the lock is held", "locked", lines[-1])
    try:
        locked = burst(s, [("PUT", "/recipients/r1?expected_version=1", b"{}")] * 2 + [
            ("PUT", f"/recipients/o{k}?expected_version=1", b"{}") for k in range(4)] +
                       snapshot_calls(4))
    finally:
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        locker.wait(timeout=30)
    check("locked: the locked record's writes 503", [503, 503], [c.status for c in locked[:2]])
    check("locked: within the deadline + 1 s", [],
          [c.seconds for c in locked[:2] if c.seconds > bound])
    check("locked: other records' writes land", [200] * 4, [c.status for c in locked[2:6]])
    check("locked: reads of the locked record still answer", [200] * 4,
          [c.status for c in locked[6:]])
    check("locked: others were not held up", [], [c.seconds for c in locked[2:] if c.seconds > 0.5])
    check("unlocked: the write lands", 200,
          s.call("PUT", "/recipients/r1?expected_version=1", b"{}").status)

    # --- writers waiting on a locked row leave reads a lane -------------------------------
    # Ten PUTs to a row another session holds, on one store connection:
    # reads of another recipient are answered while the writes still wait
    # (they were answered 503 behind them). Writes never take the last of
    # the store's threads or connections.
    lanes = start("lanes", uri, "--store-connections", "1")
    locker = subprocess.Popen(["psql", "-q", "-X", "-t", "-A", uri], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    locker.stdin.write("BEGIN;\nSELECT 1 FROM recipients WHERE id = 'r1'::bytea FOR UPDATE;\n"
                       "\\echo locked\n")
    locker.stdin.flush()
    check("lanes: the lock is held", "locked",
          [locker.stdout.readline().strip() for _ in range(2)][-1])
    answered = []  # (what, status, when)

    def timed(what, method, path, body=None):
        answer = lanes.call(method, path, body)
        answered.append((what, answer.status, time.monotonic()))

    try:
        writers = [threading.Thread(target=timed, args=(
            "write", "PUT", "/recipients/r1?expected_version=2", b"{}")) for _ in range(10)]
        for t in writers:
            t.start()
        time.sleep(0.2)
        for _ in range(5):
            timed("read", "GET", "/recipients/o1/snapshot")
        for t in writers:
            t.join()
    finally:
        locker.stdin.write("ROLLBACK;\n")
        locker.stdin.close()
        locker.wait(timeout=30)
    reads = [a for a in answered if a[0] == "read"]
    writes = [a for a in answered if a[0] == "write"]
    check("lanes: every read of another recipient answered 200", [200] * 5,
          [a[1] for a in reads])
    check("lanes: ... while the locked row's writes still waited", True,
          max(a[2] for a in reads) < min(a[2] for a in writes))
    check("lanes: the locked row's writes 503", [503] * 10, [a[1] for a in writes])
    lanes.stop()

    # --- a restart of the database: no 503 once it accepts connections -------------------
    check("before the restart", [200] * 16, [c.status for c in burst(s, snapshot_calls(16))])
    fixture("stop")
    fixture("start")
    check("after the restart: reads", [200] * 16, [c.status for c in burst(s, snapshot_calls(16))])
    check("after the restart: writes", [200] * 4, [c.status for c in burst(s, [
        ("PUT", f"/recipients/w{k}?expected_version=0", b"{}") for k in range(4)])])
    check("exit 0 after SIGTERM", 0, s.stop())

    # --- a write whose answer is lost, retried with its key ---------------------------------
    def keyed_put(server, key, path, body):
        return server.call("PUT", path, body, {"Idempotency-Key": key})

    def version_of(server, path):
        answer = server.call("GET", path)
        return json.loads(answer.body)["version"] if answer.status == 200 else 0

    # (The fixture runs without synchronous commits; this database's
    # sessions commit synchronously, so that they wait for the standby.)
    psql(uri, "ALTER DATABASE quorbel_faults SET synchronous_commit = on")
    k = start("keys", uri)
    # The commit waits for a standby that is not there, and the server dies
    # meanwhile: its client has no answer, and the write lands in the
    # database after (when the wait is given up).
    psql(uri, "ALTER SYSTEM SET synchronous_standby_names = 'nobody'", "SELECT pg_reload_conf()")
    try:
        lost = []
        sender = threading.Thread(target=lambda: lost.append(
            keyed_put(k, "k-commit", "/recipients/idem1?expected_version=0", b'{"short_code":"1"}')))
        sender.start()
        # Killed once the commit waits for the standby (well within the
        # store's timeout, which would end the wait).
        deadline = time.monotonic() + STORE_TIMEOUT_MS / 2000
        while time.monotonic() < deadline and not waiting_for_standby(uri):
            time.sleep(0.01)
        k.stop(signal.SIGKILL)
        sender.join()
    finally:
        psql(uri, "ALTER SYSTEM RESET synchronous_standby_names", "SELECT pg_reload_conf()")
    check("keys: the commit's answer is lost", [0], [a.status for a in lost])
    k = start("keys_after_kill", uri)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and version_of(k, "/recipients/idem1") == 0:
        time.sleep(0.05)
    check("keys: ... and it landed", 1, version_of(k, "/recipients/idem1"))
    retried = keyed_put(k, "k-commit", "/recipients/idem1?expected_version=0", b'{"short_code":"1"}')
    check("keys: the retry gets the first answer", (200, "true", b'{"new_version":1}'),
          (retried.status, retried.headers.get("Idempotent-Replayed"), retried.body))
    check("keys: ... with the tag of the record stored",
          k.call("GET", "/recipients/idem1").headers.get("ETag"), retried.headers.get("ETag"))
    check("keys: the version advanced once", 1, version_of(k, "/recipients/idem1"))

    # Frozen past the deadline: whether or not the write landed, the retry
    # lands it exactly once.
    freeze(signal.SIGSTOP)
    try:
        frozen = keyed_put(k, "k-frozen", "/recipients/idem2?expected_version=0", b"{}")
    finally:
        freeze(signal.SIGCONT)
    check("keys: frozen: 503", 503, frozen.status)
    deadline = time.monotonic() + 15
    retried = frozen
    while time.monotonic() < deadline and retried.status == 503:
        retried = keyed_put(k, "k-frozen", "/recipients/idem2?expected_version=0", b"{}")
        time.sleep(0.05)
    check("keys: frozen: the retry lands", (200, b'{"new_version":1}'), (retried.status, retried.body))
    again = keyed_put(k, "k-frozen", "/recipients/idem2?expected_version=0", b"{}")
    check("keys: frozen: and is replayed after", (200, "true"),
          (again.status, again.headers.get("Idempotent-Replayed")))
    check("keys: frozen: the version advanced once", 1, version_of(k, "/recipients/idem2"))

    # The client goes before the answer arrives; then the server restarts.
    with socket.create_connection(("127.0.0.1", k.port)) as raw:
        raw.sendall(b"PUT /recipients/idem3?expected_version=0 HTTP/1.1\r\nHost: x\r\n"
                    b"Idempotency-Key: k-cut\r\nContent-Length: 2\r\n\r\n{}")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and version_of(k, "/recipients/idem3") == 0:
        time.sleep(0.05)
    check("keys: cut: the write landed", 1, version_of(k, "/recipients/idem3"))
    check("keys: exit 0", 0, k.stop())
    k = start("keys_again", uri)
    for key, path, body in (("k-cut", "/recipients/idem3?expected_version=0", b"{}"),
                            ("k-commit", "/recipients/idem1?expected_version=0",
                             b'{"short_code":"1"}')):
        replayed = keyed_put(k, key, path, body)
        check(f"keys: after a restart, {key} is replayed", (200, "true"),
              (replayed.status, replayed.headers.get("Idempotent-Replayed")))
    check("keys: the same key elsewhere: 422", 422,
          keyed_put(k, "k-cut", "/recipients/idem4?expected_version=0", b"{}").status)
    check("keys: no version advanced twice", [1, 1, 1, 0],
          [version_of(k, f"/recipients/idem{n}") for n in range(1, 5)])
    check("keys: exit 0 again", 0, k.stop())

    # --- started before its database ----------------------------------------------------
    fixture("stop")
    try:
        early = start("early", uri, ready=False)
        check("listens without its database", True, early.port is not None)
        check("health without the database", 200, early.call("GET", "/health").status)
        answer = early.call("GET", "/status")
        body = json.loads(answer.body or b"{}")
        check("status without the database", (503, "starting", "unreachable"),
              (answer.status, body.get("status"), body.get("store")))
        check("data without the database", 503, early.call("GET", "/recipients/r1/snapshot").status)
        # SIGTERM while the store is still out of reach ends the start-up at once.
        doomed = start("stopped_early", uri, ready=False)
        time.sleep(0.5)  # into the open-with-backoff loop
        began = time.monotonic()
        check("stopped before its database: exit 0", 0, doomed.stop())
        check("stopped before its database: within the grace", True,
              time.monotonic() - began < 5)
        check("stopped before its database: says so", True,
              "stopped during start-up" in doomed.stderr())
    finally:
        fixture("start")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and early.call("GET", "/status").status != 200:
        time.sleep(0.05)
    check("ready once the database is", 200, early.call("GET", "/status").status)
    check("and serves it", 200, early.call("GET", "/recipients/r1/snapshot").status)
    check("retries are not logged one by one", True,
          early.stderr().count("store unavailable") <= 20)
    early.stop()

    # --- a schema it must refuse still ends it --------------------------------------------
    old = fresh_database("quorbel_schema_zero")
    psql(old, "CREATE TABLE quorbel_schema (version integer NOT NULL)",
         "INSERT INTO quorbel_schema VALUES (0)")
    refused = start("refused", old, ready=False)
    code = refused.proc.wait(timeout=30)
    check("schema version 0: exit 1", 1, code)
    check("schema version 0: the version message", True,
          "holds quorbel schema version 0" in refused.stderr())

    # --- SIGTERM while a store call hangs on a frozen database ----------------------------
    # A GET in flight on a frozen database whose store timeout is 20 s:
    # the server ends soon after its 5 s grace (a second for the loops, and
    # room for a sanitizer's slower exit), status 0, not at the timeout.
    db = fresh_database("quorbel_frozen_stop")
    slow = Server(SERVER, WORK, "frozen_stop", "--threads", "2", "--store", db,
                  "--store-timeout-ms", "20000", must_start=False)
    check("frozen stop: write", 200,
          slow.call("PUT", "/recipients/r1?expected_version=0", b"{}").status)
    freeze(signal.SIGSTOP)
    try:
        in_flight = threading.Thread(
            target=lambda: slow.call("GET", "/recipients/r1/snapshot", timeout=30))
        in_flight.start()
        time.sleep(0.5)
        began = time.monotonic()
        code = slow.stop()
        check("frozen stop: exit 0 soon after the grace", (0, True),
              (code, time.monotonic() - began < 10))
    finally:
        freeze(signal.SIGCONT)
    in_flight.join()

    # --- a dump restored: no tag stands for two bodies -------------------------------------
    # pg_dump, another write, pg_restore --clean of the dump (its revisions go
    # back), then another write through a fresh instance: its tag was the
    # tag of the lost body. An instance that ran through the restore serves
    # the lost body no more once it notices (within its listener's check).
    db = fresh_database("quorbel_restore")
    through = start("restore_through", db)
    etag = lambda answer: answer.headers.get("ETag")  # noqa: E731
    snap = "/recipients/r1/snapshot"
    check("restore: first write", 200,
          through.call("PUT", "/recipients/r1?expected_version=0", b'{"display_name":"One"}').status)
    dump = os.path.join(WORK, "restore.dump")
    bindir = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True).stdout.strip()
    subprocess.run([f"{bindir}/pg_dump", "-Fc", "-f", dump, db], check=True, timeout=60)
    check("restore: a write after the dump", 200,
          through.call("PUT", "/recipients/r1?expected_version=1", b'{"display_name":"Lost"}').status)
    lost = through.call("GET", snap)
    subprocess.run([f"{bindir}/pg_restore", "--clean", "--if-exists", "-d", db, dump], check=True,
                   timeout=60, capture_output=True)
    fresh = start("restore_fresh", db)
    check("restore: the restored state is served", True,
          b'"One"' in fresh.call("GET", snap).body)
    check("restore: a write after the restore", 200,
          fresh.call("PUT", "/recipients/r1?expected_version=1", b'{"display_name":"Three"}').status)
    now = fresh.call("GET", snap)
    check("restore: the new body's tag is not the lost body's", True, etag(now) != etag(lost))
    check("restore: the lost body's tag is not current", 200,
          fresh.call("GET", snap, headers={"If-None-Match": etag(lost)}).status)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and b'"Three"' not in through.call("GET", snap).body:
        time.sleep(0.1)
    seen = through.call("GET", snap)
    check("restore: the instance that ran through it serves the current body",
          (True, etag(now)), (b'"Three"' in seen.body, etag(seen)))
    through.stop()
    fresh.stop()

    # --- a listener that stalls is replaced ------------------------------------------------
    # Only the watching instance's LISTEN backend frozen, writes through the
    # other: its round trip has no answer within the store timeout, so it is
    # replaced and every watched recipient re-checked, while the freeze lasts.
    db = fresh_database("quorbel_listener")
    writer = start("listener_writer", db)
    check("listener: write", 200,
          writer.call("PUT", "/recipients/r1?expected_version=0", b'{"display_name":"A"}').status)
    listeners = lambda: set(subprocess.run(  # noqa: E731
        ["psql", "-X", "-Atq", db, "-c", "SELECT pid FROM pg_stat_activity WHERE "
         "application_name = 'quorbel-service listener' AND datname = current_database()"],
        capture_output=True, text=True, timeout=30).stdout.split())
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(listeners()) != 1:
        time.sleep(0.05)  # the writer's own listener connects after it is ready
    before = listeners()
    watching = start("listener_watching", db)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not listeners() - before:
        time.sleep(0.05)
    frozen = listeners() - before
    check("listener: the watching instance's listener found", 1, len(frozen))
    stream = watching.connect(timeout=20)
    stream.sendall(b"GET /recipients/r1/watch HTTP/1.1\r\nHost: t\r\n\r\n")
    got = b""
    while got.count(b"\nid: ") < 1:
        got += stream.recv(65536)
    for pid in frozen:
        os.kill(int(pid), signal.SIGSTOP)
    try:
        time.sleep(0.3)
        check("listener: write while it is frozen", 200,
              writer.call("PUT", "/recipients/r1?expected_version=1", b'{"display_name":"B"}').status)
        stream.settimeout(1)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and b'"B"' not in got:
            try:
                got += stream.recv(65536)
            except socket.timeout:
                pass
        check("listener: the watcher hears the write while the freeze lasts", True, b'"B"' in got)
    finally:
        for pid in frozen:
            os.kill(int(pid), signal.SIGCONT)
    stream.close()
    watching.stop()
    writer.stop()

    # --- four servers at once on an empty database, eight rounds ---------------------------
    started = []
    for round_ in range(8):
        db = fresh_database("quorbel_race")
        four = [threading.Thread(target=lambda i=i: started.append(
            start(f"race{round_}-{i}", db))) for i in range(4)]
        for t in four:
            t.start()
        for t in four:
            t.join()
        ready = [x for x in started[-4:] if x.port and x.call("GET", "/status").status == 200]
        check(f"four at once, round {round_}: all four ready", 4, len(ready))
        for x in started[-4:]:
            if x.proc.poll() is not None:
                print(x.stderr())
            x.stop()
finally:
    freeze(signal.SIGCONT)  # the servers go at exit (checks.py)

finish("pg_faults")
