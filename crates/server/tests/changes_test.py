#!/usr/bin/env python3
"""The change feed over real sockets.

    changes_test.py path/to/quorbel-service WORK_DIR PG_DIR

On the memory store: pages and their positions, the refusals (a table),
a listing's position followed to the store's state, streams that resume by
Last-Event-ID, a history too short for a follower (410), and a follower
that never reads (cut, the server unharmed). On PostgreSQL, two servers on
one database: a follower of one sees the writes and batches made through
the other, and resumes on a restarted server with nothing missed. Every
server listens on 127.0.0.1 and is killed on exit.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

import launcher
from checks import check, hold_change, finish
from sse import EventReader

SERVER, WORK, PG_DIR = sys.argv[1:4]
os.makedirs(WORK, exist_ok=True)
ADMIN = f"postgresql:///postgres?host={PG_DIR}&user=quorbel"


class Server(launcher.Server):
    def __init__(self, name, *args):
        super().__init__(SERVER, WORK, name, "--threads", "2", *args)

    def put(self, path, body):
        return self.call("PUT", path, json.dumps(body), {"Content-Type": "application/json"})

    def json(self, path):
        a = self.call("GET", path)
        return a.status, (json.loads(a.body) if a.body else None)


class Follower(EventReader):
    """A stream of /changes; events are the changes, and the data of "gone"
    events are kept apart."""
    patience = 10

    def __init__(self, server, query="", last_event_id=None, read=True, rcvbuf=None):
        self.gone = []
        fields = [("Accept", "text/event-stream")]
        if last_event_id is not None:
            fields.append(("Last-Event-ID", last_event_id))
        super().__init__(server, "/changes" + query, fields, read, rcvbuf, timeout=20)

    def on_event(self, fields):
        if fields.get("event") == "gone":
            self.gone.append(fields.get("data"))
            return
        hold_change(fields["data"])
        change = json.loads(fields["data"])
        check("an event's id is its change's position", change["position"], fields["id"])
        self.events.append(change)


def number(position):
    return int(position.split(".")[0])


def all_changes(server, since=None):
    """Every change after `since`, page by page."""
    out, query = [], "" if since is None else f"?since={since}"
    while True:
        status, page = server.json("/changes" + query + ("&" if query else "?") + "limit=3")
        check("a page", 200, status)
        if status != 200 or not page["changes"]:
            return out, (page or {}).get("next")
        out += page["changes"]
        check("next is the page's last position", page["changes"][-1]["position"], page["next"])
        query = f"?since={page['next']}"


def replay(state, changes):
    for c in changes:
        key = (c["kind"], c["id"])
        if c["op"] == "put":
            state[key] = c["record"]
        elif c["op"] == "delete":
            state.pop(key, None)


def listed(server):
    state = {}
    for kind, path in (("recipient", "/recipients"), ("package", "/recipients/r1/packages"),
                       ("item", "/packages/p1/items")):
        status, page = server.json(path + "?limit=1000")
        for record in page["items"]:
            state[(kind, record["id"])] = record
    return state


# --- the memory store --------------------------------------------------------
m = Server("memory", "--store", "memory")
m.put("/recipients/r1?expected_version=0", {"display_name": "A"})
m.put("/packages/p1?expected_version=0", {"recipient_id": "r1"})
m.put("/items/i1?expected_version=0", {"package_id": "p1", "name": "n", "active": True})
m.put("/recipients/r1?expected_version=1", {"display_name": "B"})
changes, last = all_changes(m)
check("every write one change", [("recipient", "r1", "put", 1), ("package", "p1", "put", 1),
                                 ("item", "i1", "put", 1), ("recipient", "r1", "put", 2)],
      [(c["kind"], c["id"], c["op"], c["version"]) for c in changes])
check("positions one after another", [1, 2, 3, 4], [number(c["position"]) for c in changes])
check("a put's record is the record's read", json.loads(m.call("GET", "/recipients/r1").body),
      changes[-1]["record"])
check("nothing after the last", ([], last), all_changes(m, last))
status, now = m.json("/changes?since=now")
check("since=now: nothing, and the head", (200, [], last), (status, now["changes"], now["next"]))
status, two = m.json(f"/changes?since={changes[0]['position']}&limit=2")
check("since and limit", [c["position"] for c in changes[1:3]],
      [c["position"] for c in two["changes"]])

tag = last.split(".")[1]
other = "0123456789abcdef" if tag != "0123456789abcdef" else "fedcba9876543210"
for query, status in [
        ("?since=zz", 400), ("?since=1", 400), ("?since=-1." + tag, 400),
        ("?since=1." + tag.upper(), 400), (f"?since=1.{tag}&since=1.{tag}", 400),
        ("?limit=0", 400), ("?limit=1001", 400), ("?limit=1&limit=2", 400), ("?cursor=x", 400),
        (f"?since=1.{other}", 410), (f"?since=99.{tag}", 410)]:
    check(f"GET /changes{query}", status, m.call("GET", "/changes" + query).status)
check("POST /changes", 405, m.call("POST", "/changes", "{}").status)
check("HEAD /changes", 200, m.call("HEAD", "/changes").status)

# A listing's position, then the changes after it: the store's state.
status, page = m.json("/recipients")
position = page["position"]
state = {("recipient", r["id"]): r for r in page["items"]}
for kind, path in (("package", "/recipients/r1/packages"), ("item", "/packages/p1/items")):
    state.update({(kind, r["id"]): r for r in m.json(path)[1]["items"]})
m.put("/items/i2?expected_version=0", {"package_id": "p1", "name": "m", "active": True})
check("a removal", 204, m.call("DELETE", "/items/i1").status)
replay(state, all_changes(m, position)[0])
check("list, then follow: the store's state", listed(m), state)

# A paged listing while writes go on: every page carries the first page's
# position, and the pages, then the changes after it, give the store's state.
stop_writing = threading.Event()


def keep_writing():
    n = 0
    while not stop_writing.is_set():
        m.put(f"/recipients/c{n}?expected_version=0", {"display_name": str(n)})
        m.put("/recipients/r1?expected_version=" + str(m.json("/recipients/r1")[1]["version"]),
              {"display_name": f"r1 at {n}"})
        if n >= 3:
            m.call("DELETE", f"/recipients/c{n - 3}")
        n += 1


writing = threading.Thread(target=keep_writing)
writing.start()
time.sleep(0.2)
listed_now, positions, cursor = {}, set(), None
while True:
    status, page = m.json("/recipients?limit=2" + (f"&cursor={cursor}" if cursor else ""))
    positions.add(page["position"])
    listed_now.update({("recipient", r["id"]): r for r in page["items"]})
    cursor = page["next_cursor"]
    if cursor is None:
        break
    time.sleep(0.01)
stop_writing.set()
writing.join()
check("every page of a listing carries one position", 1, len(positions))
replay(listed_now, [c for c in all_changes(m, positions.pop())[0] if c["kind"] == "recipient"])
check("list while writing, then follow: the store's recipients",
      {k: v for k, v in listed(m).items() if k[0] == "recipient"}, listed_now)

# Streams: from the oldest, then live; resumed by Last-Event-ID; from now.
f = Follower(m)
check("the stream has every change kept", True, f.wait(lambda f: len(f.events) >= 6))
check("retry: 2000 before the first event", (2000, 0), getattr(f, "retry", None))
check("the stream's head has a request id", True, len(f.fields.get("X-Request-Id", "")) == 16)
m.put("/recipients/r2?expected_version=0", {})
every = all_changes(m)[0]
check("a new change reaches it", True, f.wait(lambda f: len(f.events) >= len(every)))
check("... as the page tells it", every, f.events)
f.close()
resumed = Follower(m, last_event_id=f.events[4]["position"])
check("Last-Event-ID resumes after it", True, resumed.wait(lambda f: len(f.events) >= 2))
check("... with nothing missed or repeated", f.events[5:7], resumed.events[:2])
check("... its start named first, as the last event id", [(f.events[4]["position"], 0)],
      getattr(resumed, "bare_ids", None))
head = m.json("/changes?since=now")[1]["next"]
live = Follower(m, "?since=now")
check("since=now: the stream's head, then its start as the last event id", True,
      live.wait(lambda f: getattr(f, "last_id", None) is not None))
check("... the head it started at", [(head, 0)], live.bare_ids)
# An EventSource that drops before any change comes back with that id and
# misses nothing written meanwhile.
live.close()
m.put("/recipients/r3?expected_version=0", {})
back = Follower(m, last_event_id=live.last_id)
check("since=now, dropped and resumed: the write made meanwhile", True,
      back.wait(lambda f: [c["id"] for c in f.events] == ["r3"]))
back.close()
live = Follower(m, "?since=now")
check("since=now: the stream's head", True, live.wait(lambda f: hasattr(f, "last_id")))
m.put("/recipients/r4?expected_version=0", {})
check("since=now streams what follows only", True,
      live.wait(lambda f: [c["id"] for c in f.events] == ["r4"]))
# A position gone, to a reader of events: a 200 whose one event is gone,
# with the problem, then the end; without Accept: text/event-stream, 410.
lost = Follower(m, last_event_id=f"1.{other}")
check("a stream from a position of another store: 200, the event gone, then the end", True,
      lost.wait(lambda f: f.closed and len(f.gone) == 1))
check("... the problem as its data", (200, 410, "no-cache"),
      (lost.status, json.loads(lost.gone[0])["status"], lost.fields.get("Cache-Control")))
check("... the same without Accept: 410", 410, m.call("GET", f"/changes?since=1.{other}").status)
for w in (resumed, live, lost):
    w.close()

# A history shorter than a follower is behind.
h = Server("history", "--store", "memory", "--change-history", "5")
for v in range(30):
    h.put(f"/recipients/h?expected_version={v}", {})
time.sleep(0.2)
check("a position older than the history: 410", 410, h.call("GET", "/changes?since=1." +
      h.json("/changes?since=now")[1]["next"].split(".")[1]).status)
kept, _ = all_changes(h)
check("at least the history is kept", True, len(kept) >= 5 and number(kept[-1]["position"]) == 30)

# A follower that never reads: cut, and the server goes on.
s = Server("slow", "--store", "memory", "--request-timeout-ms", "1000")
big = "x" * 60000
for n in range(200):
    s.put(f"/recipients/s{n}?expected_version=0", {"display_name": big})
slow = Follower(s, read=False, rcvbuf=4096)
time.sleep(3)
check("the server answers beside a follower that never reads", 200, s.call("GET", "/health").status)
slow.sock.settimeout(10)
received, cut = 0, False
try:
    while True:
        chunk = slow.sock.recv(1 << 20)
        if not chunk:
            cut = True
            break
        received += len(chunk)
except ConnectionResetError:
    cut = True
except socket.timeout:
    pass  # a stream that neither ends nor sends: not cut
check("... which is cut before it had everything", (True, True), (cut, received < 200 * 60000))

# --- PostgreSQL: two servers on one database ---------------------------------
def psql(uri, *commands):
    args = ["psql", "-q", "-X", "-t", "-A", "-v", "ON_ERROR_STOP=1", uri]
    for c in commands:
        args += ["-c", c]
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=60).stdout


psql(ADMIN, "DROP DATABASE IF EXISTS quorbel_changes WITH (FORCE)",
     "CREATE DATABASE quorbel_changes")
uri = f"postgresql:///quorbel_changes?host={PG_DIR}&user=quorbel"
a = Server("pg-a", "--store", uri)
b = Server("pg-b", "--store", uri)
follower = Follower(b)
a.put("/recipients/r1?expected_version=0", {})
check("PostgreSQL: a write through one reaches a follower of the other", True,
      follower.wait(lambda f: len(f.events) >= 1))
batch = {"writes": [{"op": "put", "kind": "package", "id": "p1", "expected_version": 0,
                     "record": {"recipient_id": "r1"}},
                    {"op": "put", "kind": "item", "id": "i1", "expected_version": 0,
                     "record": {"package_id": "p1", "name": "n", "active": True}},
                    {"op": "put", "kind": "recipient", "id": "r1", "expected_version": 1,
                     "record": {"display_name": "batched"}}]}
check("a batch", 200, a.call("POST", "/batch", json.dumps(batch)).status)
check("... its changes together and in order", True, follower.wait(
    lambda f: [(c["kind"], c["id"]) for c in f.events[1:4]] ==
    [("package", "p1"), ("item", "i1"), ("recipient", "r1")]))
seen = follower.events[-1]["position"]
follower.close()
b.stop()
a.put("/items/i2?expected_version=0", {"package_id": "p1", "name": "m", "active": True})
check("a removal through the other", 204, a.call("DELETE", "/items/i1").status)
b = Server("pg-b2", "--store", uri)
back = Follower(b, last_event_id=seen)
pg_tag = seen.split(".")[1]
check("PostgreSQL: a position past any there is, near the largest number: 410", 410,
      a.call("GET", f"/changes?since=9223372036854775807.{pg_tag}").status)
check("a follower resumes on a restarted server", True, back.wait(lambda f: len(f.events) >= 2))
check("... with nothing missed", [("item", "i2", "put"), ("item", "i1", "delete")],
      [(c["kind"], c["id"], c["op"]) for c in back.events])
state = {}
replay(state, all_changes(a)[0])
check("PostgreSQL: replaying the feed gives the store's state", listed(b), state)
back.close()

finish("changes")
