#!/usr/bin/env python3
"""quorbel-service through a failover of PostgreSQL, in the two ways a
primary goes away: killed (kill -9 of every process of it) and fenced
(turned read-only while alive, as failover tools do before they promote).

    failover_test.py path/to/quorbel-service WORK_DIR PG_FIXTURE

Each case has two throwaway clusters of its own (pg_fixture.sh): a primary,
and a synchronous streaming standby made with pg_basebackup -R, both with
PostgreSQL's default durability. Two servers reach them through one URI
that names both hosts with target_session_attrs=read-write. Four writers
on one server make first writes of ids of their own, each retried with its
Idempotency-Key until it is answered; a follower of the change feed and a
watch run on the other; probes ask /health all along. The primary goes away
mid-load and the standby is promoted; then every acknowledged write is
found on the new primary, the first write accepted after the promotion is
timed, and the follower's and the watcher's final states are the store's.
Every server listens on 127.0.0.1 and is killed on exit; the clusters are
destroyed. They live in a folder of their own under /tmp, removed at the
end: a Unix socket's path takes 107 bytes at most, which a checkout's build
tree may pass.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from checks import check, finish
from launcher import Server
from sse import EventReader

SERVER, WORK, FIXTURE = sys.argv[1:4]
os.makedirs(WORK, exist_ok=True)
CLUSTERS = tempfile.mkdtemp(prefix="quorbel-failover-", dir="/tmp")
os.chmod(CLUSTERS, 0o755)  # the clusters' folders within are PostgreSQL's own
WRITERS = 4


def fixture(*args):
    env = dict(os.environ, PG_FIXTURE_DURABLE="1")
    subprocess.run(["bash", FIXTURE, *args], check=True, timeout=120, env=env)


def psql(host, *commands):
    args = ["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1",
            f"postgresql:///postgres?host={host}&user=quorbel"]
    for c in commands:
        args += ["-c", c]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


def kill_cluster(host):
    with open(os.path.join(host, "data", "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True,
                              text=True).stdout.split()
    for pid in [postmaster, *map(int, children)]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Gone(EventReader):
    """A stream of the change feed: whether it said gone."""

    def on_event(self, fields):
        if fields.get("event") == "gone":
            self.gone = True


class Watcher(EventReader):
    """A watch stream; the data of its last snapshot event."""

    def on_event(self, fields):
        if fields.get("event") in (None, "snapshot") and "data" in fields:
            self.last = fields["data"]


def listing(server):
    """The recipients stored, id -> record, and the listing's position."""
    records, position, cursor = {}, None, None
    while True:
        a = server.call("GET", "/recipients?limit=1000" + (f"&cursor={cursor}" if cursor else ""))
        if a.status != 200:
            return None, None
        page = json.loads(a.body)
        position = position or page.get("position")
        records.update((r["id"], r) for r in page["items"])
        cursor = page.get("next_cursor")
        if not cursor:
            return records, position


class Follower(threading.Thread):
    """Follows /changes page by page into a state of the recipients; lists
    again when told 410 (a feed of another store: the promoted one)."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.state, self.position = server, {}, None
        self.relisted, self.stopping = 0, False

    def relist(self):
        records, position = listing(self.server)
        if records is not None:
            self.state, self.position = records, position
            self.relisted += 1

    def run(self):
        while not self.stopping:
            if self.position is None:
                self.relist()
                time.sleep(0.05)
                continue
            a = self.server.call("GET", f"/changes?since={self.position}&limit=500")
            if a.status == 410:
                self.position = None
                continue
            if a.status != 200:
                time.sleep(0.05)
                continue
            page = json.loads(a.body)
            for c in page["changes"]:
                if c["kind"] == "recipient" and c["op"] == "put":
                    self.state[c["id"]] = c["record"]
                elif c["kind"] == "recipient" and c["op"] == "delete":
                    self.state.pop(c["id"], None)
                elif c["op"] == "reset":
                    self.position = None
                    break
            else:
                self.position = page["next"]
            if not page["changes"]:
                time.sleep(0.02)


def run_case(case):
    a, b = os.path.join(CLUSTERS, case + "-a"), os.path.join(CLUSTERS, case + "-b")
    for host in (a, b):
        fixture("destroy", host)
    fixture("start", a)
    fixture("standby", a, b)
    uri = f"postgresql:///postgres?host={a},{b}&user=quorbel&target_session_attrs=read-write"
    servers = [Server(SERVER, WORK, f"{case}-{k}", "--store", uri, "--store-connections", "4",
                      "--store-timeout-ms", "1000", "--watch-heartbeat-ms", "500")
               for k in range(2)]
    writer, reader = servers
    check(f"{case}: a first write", 200, writer.call(
        "PUT", "/recipients/watched?expected_version=0", b'{"display_name":"v1"}').status)
    watcher = Watcher(reader, "/recipients/watched/watch")
    follower = Follower(reader)
    follower.start()
    stream = Gone(reader, "/changes?since=now", [("Accept", "text/event-stream")])

    acked, lock, stop = [], threading.Lock(), threading.Event()
    unanswered = [0]

    def write_loop(k):
        n = 0
        while not stop.is_set():
            rid = f"{case}-w{k}-{n}"
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                r = writer.call("PUT", f"/recipients/{rid}?expected_version=0",
                                json.dumps({"display_name": rid}).encode(),
                                {"Idempotency-Key": rid}, timeout=5)
                if r.status == 200:
                    with lock:
                        acked.append((time.monotonic(), rid))
                    break
                with lock:
                    unanswered[0] += 1
                time.sleep(0.02)
            n += 1

    probes = {"asked": 0, "failed": 0}

    def probe_loop():
        while not stop.is_set():
            probes["asked"] += 1
            if reader.call("GET", "/health", timeout=2).status != 200:
                probes["failed"] += 1
            time.sleep(0.05)

    # Daemons, so that an exit of the main thread (the runner's SIGTERM) is
    # not held up by them.
    threads = [threading.Thread(target=write_loop, args=(k,), daemon=True) for k in range(WRITERS)]
    threads.append(threading.Thread(target=probe_loop, daemon=True))
    for t in threads:
        t.start()
    time.sleep(2)
    if case == "killed":
        kill_cluster(a)
    else:
        psql(a, "ALTER SYSTEM SET default_transaction_read_only = on", "SELECT pg_reload_conf()")
    gone_at = time.monotonic()
    fixture("promote", b)
    promoted_at = time.monotonic()
    # The load goes on for a while on the new primary.
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with lock:
            if sum(1 for at, _ in acked if at > promoted_at) >= 50:
                break
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(60)
    with lock:
        after = [at for at, _ in acked if at > promoted_at]
        ids = [rid for _, rid in acked]
    first = min(after) - promoted_at if after else None
    print(f"{case}: {len(ids)} writes acknowledged ({len(after)} after the promotion), "
          f"{unanswered[0]} answers of 503 retried; the promotion took "
          f"{promoted_at - gone_at:.2f} s; the first write accepted "
          f"{'never' if first is None else f'{first:.2f} s'} after it; "
          f"{probes['failed']} of {probes['asked']} probes failed", flush=True)
    check(f"{case}: writes accepted within 5 s of the promotion", True,
          first is not None and first <= 5)
    check(f"{case}: probes answered throughout", 0, probes["failed"])

    # Every acknowledged write is on the new primary.
    stored = set(psql(b, "SELECT convert_from(id, 'UTF8') FROM recipients").split())
    lost = [rid for rid in ids if rid not in stored]
    check(f"{case}: no acknowledged write lost", [], lost)
    check(f"{case}: the new primary takes writes", "f",
          psql(b, "SELECT pg_is_in_recovery()").strip())

    # Watchers and followers end where the store is.
    check(f"{case}: a write after the failover", 200, writer.call(
        "PUT", "/recipients/watched?expected_version=1", b'{"display_name":"v2"}').status)
    # The store as the new primary holds it, read through the writer; the
    # reading instance, which writes nothing, finds the primary gone by its
    # listener's check (every 2 s), so its answers may come a little later.
    current = writer.call("GET", "/recipients/watched/snapshot").body.decode()
    check(f"{case}: the watch ends on the current snapshot", True,
          watcher.wait(lambda w: getattr(w, "last", None) == current, 10))

    def caught_up(records):
        return (records is not None and follower.state == records and follower.relisted >= 2
                and all(rid in records for rid in ids))
    records, _ = listing(reader)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not caught_up(records):
        time.sleep(0.1)
        records, _ = listing(reader)
    follower.stopping = True
    follower.join(30)
    same = records is not None and follower.state == records
    check(f"{case}: the follower's state is the store's", True, same)
    if not same and records is not None:
        missing = sorted(set(records) - set(follower.state))
        extra = sorted(set(follower.state) - set(records))
        differ = sorted(k for k in set(records) & set(follower.state)
                        if records[k] != follower.state[k])
        print(f"  the follower misses {len(missing)} ({missing[:5]}), has {len(extra)} more "
              f"({extra[:5]}), differs in {len(differ)} ({differ[:3]}); at {follower.position}",
              flush=True)
    check(f"{case}: every acknowledged write in the listing", True,
          records is not None and all(rid in records for rid in ids))
    check(f"{case}: the follower was told 410 and listed again", True, follower.relisted >= 2)
    check(f"{case}: a stream of the feed was told gone", True,
          stream.wait(lambda g: getattr(g, "gone", False) and g.closed, 10))
    stream.close()
    watcher.close()
    for s in servers:
        check(f"{case}: the server stops cleanly", 0, s.stop())
    for host in (a, b):
        fixture("destroy", host)


try:
    for case in ("killed", "fenced"):
        run_case(case)
finally:
    # However the cases end (a failure, or the runner's SIGTERM, which
    # launcher.py turns into an exit): no cluster is left running, and the
    # folder goes.
    for host in sorted(os.listdir(CLUSTERS)):
        fixture("destroy", os.path.join(CLUSTERS, host))
    shutil.rmtree(CLUSTERS, ignore_errors=True)
finish("failover_test")
