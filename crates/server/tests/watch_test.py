#!/usr/bin/env python3
"""Watching a recipient (server-sent events) over real sockets.

    watch_test.py path/to/quorbel-service WORK_DIR PG_FIXTURE PG_DIR

On the memory store: the first event is the snapshot route's body under its
ETag, revisions only grow along a stream and the last event is the current
state, Last-Event-ID resumes, heartbeats, 404, the cap on streams, a reader
that stops reading, and SIGTERM. On PostgreSQL, two servers on one database:
a write through one reaches a watcher of the other, also after the
database cut the watcher's LISTEN connection. Every server listens on
127.0.0.1 and is killed on exit.
"""
import os
import json
import re
import subprocess
import sys
import time

import launcher
from checks import check, hold_event, finish
from sse import EventReader

SERVER, WORK, FIXTURE, PG_DIR = sys.argv[1:5]
os.makedirs(WORK, exist_ok=True)
ADMIN = f"postgresql:///postgres?host={PG_DIR}&user=quorbel"


# Under AddressSanitizer, freed memory is kept back (its quarantine) and
# would count as held: this test measures memory, so none is.
ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")


class Server(launcher.Server):
    def __init__(self, name, *args):
        super().__init__(SERVER, WORK, name, "--threads", "2", *args, must_start=False, env=ENV)

    def put(self, path, body):
        return self.call("PUT", path, body).status

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Watcher(EventReader):
    """A watch stream; events are (arrival time, id, data), and the data of
    "removed" events are kept apart."""

    def __init__(self, server, recipient, last_event_id=None, read=True, rcvbuf=None,
                 accept=None):
        self.removed = []
        self.unavailable = []
        fields = [] if last_event_id is None else [("Last-Event-ID", last_event_id)]
        if accept is not None:
            fields.append(("Accept", accept))
        super().__init__(server, f"/recipients/{recipient}/watch", fields, read, rcvbuf)

    def on_event(self, fields):
        if fields.get("event") == "removed":
            self.removed.append(fields.get("data"))
            return
        if fields.get("event") == "unavailable":
            self.unavailable.append(json.loads(fields.get("data")))
            return
        hold_event(fields.get("data", ""))
        self.events.append((time.monotonic(), fields.get("id"), fields.get("data")))


def revision(tag):
    return int(tag.strip('"').rsplit(".", 1)[1])


def current(server, recipient):
    answer = server.call("GET", f"/recipients/{recipient}/snapshot")
    return answer.headers.get("ETag"), answer.body.decode()


def one_event(w):
    return len(w.events) >= 1


# --- the memory store ----------------------------------------------------
memory = Server("memory", "--watch-heartbeat-ms", "200", "--max-watchers", "4")
check("memory server up", True, memory.port is not None)
memory.put("/recipients/r1?expected_version=0", '{"display_name":"A"}')

w = Watcher(memory, "r1")
check("first event", True, w.wait(one_event))
check("stream head", (200, True, True),
      (w.status, "Content-Type: text/event-stream" in w.head, "Cache-Control: no-cache" in w.head))
tag, body = current(memory, "r1")
check("first event: the snapshot and its tag", (tag, body), w.events[0][1:])
check("retry: 2000 before the first event", (2000, 0), getattr(w, "retry", None))

version = 1
for n in range(30):
    memory.put(f"/recipients/r1?expected_version={version}", f'{{"display_name":"A{n}"}}')
    version += 1
tag, body = current(memory, "r1")
w.wait(lambda w: w.events[-1][1:] == (tag, body))
check("the last event is the current state", (tag, body), w.events[-1][1:])
revisions = [revision(e[1]) for e in w.events]
check("revisions strictly increase along the stream", True,
      all(a < b for a, b in zip(revisions, revisions[1:])))
check("heartbeats on an idle stream", True, w.wait(lambda w: w.comments >= 2, 2))

# Resuming: the current tag sends nothing until the next change; another sends at once.
resumed = Watcher(memory, "r1", last_event_id=tag)
resumed.wait(lambda w: hasattr(w, "status"))
time.sleep(0.6)
check("resumed with the current tag: no event yet", (200, 0),
      (getattr(resumed, "status", None), len(resumed.events)))
memory.put(f"/recipients/r1?expected_version={version}", '{"display_name":"after"}')
version += 1
check("resumed: the next change", True, resumed.wait(one_event))
check("resumed: its data", current(memory, "r1"), resumed.events[0][1:])
stale = Watcher(memory, "r1", last_event_id='"old.1"')
check("resumed with another tag: the snapshot at once", True, stale.wait(one_event, 1))

for x in (w, resumed, stale):
    x.close()
time.sleep(0.3)  # the server sees them go

status, headers = memory.call("GET", "/recipients/nobody/watch")[:2]
check("unknown recipient", (404, "application/problem+json"), (status, headers.get("Content-Type")))

# A removed recipient: its stream says so, with no snapshot after, and ends;
# one that comes back is told 404.
memory.put("/recipients/gone?expected_version=0", "{}")
gone = Watcher(memory, "gone")
gone.wait(one_event)
check("removed", 204, memory.call("DELETE", "/recipients/gone").status)
check("a removal ends its streams with an event", (True, ['{"recipient_id":"gone"}'], 1),
      (gone.wait(lambda x: x.closed, 3), gone.removed, len(gone.events)))
check("and a stream asked for again is refused", 404,
      memory.call("GET", "/recipients/gone/watch").status)

# The cap: four streams at once, the fifth is refused.
open_ones = [Watcher(memory, "r1") for _ in range(4)]
for x in open_ones:
    x.wait(one_event)
status, headers = memory.call("GET", "/recipients/r1/watch")[:2]
check("beyond --max-watchers", (503, "1"), (status, headers.get("Retry-After")))
# To a reader of events: a 200 that says when to come back, tells why, and
# ends, so that an EventSource comes back by itself; the 404 stays a 404.
crowded = Watcher(memory, "r1", accept="text/event-stream")
check("beyond --max-watchers, asking for events: 200, retry: 1000, unavailable, the end",
      (200, (1000, 0), 503, True),
      (crowded.wait(lambda x: x.closed) and crowded.status, getattr(crowded, "retry", None),
       crowded.unavailable[0]["status"] if crowded.unavailable else None, crowded.closed))
crowded.close()
for x in open_ones:
    x.close()
time.sleep(0.3)
missing = Watcher(memory, "nobody", accept="text/event-stream")
check("a recipient not stored, asking for events: 404", 404,
      missing.wait(lambda x: hasattr(x, "status")) and missing.status)
missing.close()

# Watch streams never take the last connections: under --max-connections 24
# (which leaves 3 for the rest, and is said at start-up) the probes answer
# while every stream that can open is open.
small = Server("small", "--max-connections", "24")
small.put("/recipients/r1?expected_version=0", "{}")
crowd = [Watcher(small, "r1") for _ in range(24)]
for x in crowd:
    x.wait(lambda x: hasattr(x, "status"))
check("streams at the cap: 21 open, the rest refused", (21, 3),
      (sum(getattr(x, "status", 0) == 200 for x in crowd),
       sum(getattr(x, "status", 0) == 503 for x in crowd)))
check("and the probes answered beside them", [200] * 6,
      [small.call("GET", p).status for p in ["/health", "/status"] * 3])
check("the limits' contradiction said at start-up", True,
      "watch streams are held to 21" in small.stderr())
for x in crowd:
    x.close()
small.stop()

# A reader that stops reading: the server holds one snapshot for it, not a
# queue; once it reads again, its last event is the current state. Its cost
# is what the same writes grow the server by beyond the same writes with
# nobody watching (so that an allocator that keeps freed memory, as a
# sanitizer's does, counts the same on both sides).
big = "x" * 20000


def grow(recipient, watcher_for=None):
    memory.put(f"/recipients/{recipient}?expected_version=0", '{"display_name":"s"}')
    stalled = Watcher(memory, recipient, read=False, rcvbuf=4096) if watcher_for else None
    time.sleep(0.3)
    before = memory.rss_kib()
    for n in range(400):
        memory.put(f"/recipients/{recipient}?expected_version={n + 1}",
                   f'{{"display_name":"s{n}","detail_1":"{big}"}}')
    return memory.rss_kib() - before, stalled


# Snapshots are rendered on the store's threads, and sent from the
# connections' threads: a first round of the same writes and the same
# stalled watcher, not measured, leaves what each thread's allocator keeps
# for itself in place before either side is measured.
_, first = grow("warm", watcher_for=True)
first.close()
unwatched, _ = grow("alone")
watched, slow = grow("slow", watcher_for=True)
check("a reader that stops reading holds under 6 MiB more than nobody watching (KiB)", True,
      watched - unwatched < 6144)
check("the server goes on serving meanwhile", 200, memory.call("GET", "/health").status)
slow.start()
final = current(memory, "slow")
check("the slow reader's last event is the current state", True,
      slow.wait(lambda w: w.events and w.events[-1][1:] == final, 10))
check("... and it got fewer events than writes", True, len(slow.events) < 400)
slow.close()

# SIGTERM ends every stream at once.
streams = [Watcher(memory, "r1") for _ in range(3)]
for x in streams:
    x.wait(one_event)
started = time.monotonic()
status = memory.stop()
check("SIGTERM with streams open: exit status", 0, status)
check("... within a second", True, time.monotonic() - started < 1.0)
check("... every stream ended", True, all(x.wait(lambda w: w.closed, 2) for x in streams))


# --- PostgreSQL: two instances on one database ---------------------------
def psql(uri, *commands):
    args = ["psql", "-q", "-X", "-t", "-A", "-v", "ON_ERROR_STOP=1", uri]
    for c in commands:
        args += ["-c", c]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


psql(ADMIN, "DROP DATABASE IF EXISTS quorbel_watch WITH (FORCE)", "CREATE DATABASE quorbel_watch")
uri = f"postgresql:///quorbel_watch?host={PG_DIR}&user=quorbel"
a = Server("pg-a", "--store", uri)
b = Server("pg-b", "--store", uri)
check("two PostgreSQL servers up", True, a.port is not None and b.port is not None)
a.put("/recipients/pr?expected_version=0", '{"display_name":"first"}')
watcher = Watcher(b, "pr")
check("PostgreSQL: first event", True, watcher.wait(one_event))
a.put("/packages/pp?expected_version=0", '{"recipient_id":"pr","shipping_status":"Shipped"}')
check("a write through the other instance reaches the watcher", True,
      watcher.wait(lambda w: len(w.events) >= 2))
check("... with the state that write made", current(b, "pr"), watcher.events[-1][1:])

# The database cuts b's LISTEN connection; the next change still arrives.
cut = psql(uri, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                " WHERE application_name = 'quorbel-service listener'")
check("listener connections cut", True, int(cut.strip() or 0) >= 1)
# At once, while b is not listening: only its re-check after reconnecting finds it.
a.put("/packages/pp?expected_version=1", '{"recipient_id":"pr","shipping_status":"Delivered"}')
check("after the cut, the change still arrives", True,
      watcher.wait(lambda w: w.events and '"Delivered"' in w.events[-1][2], 15))
watcher.close()

# Many streams at once on one store connection: more first fetches than the
# store's queue holds wait their turn; none is refused.
c = Server("pg-c", "--store", uri, "--store-connections", "1")
crowd = [Watcher(c, "pr") for _ in range(400)]
check("400 streams at once on one store connection: every one gets its first event", True,
      all(x.wait(one_event, 20) for x in crowd))
for x in crowd:
    x.close()
for s in (c, a, b):
    s.stop()

finish("watch_test")
