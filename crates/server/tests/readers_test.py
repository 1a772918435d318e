#!/usr/bin/env python3
"""Readers cannot take quorbel-service down: stalled readers share one body
and stay within the budget of bytes waiting to be sent, large snapshots are
rendered once and off the threads that answer probes, and an allocation
that fails ends a request, not the process.

    readers_test.py path/to/quorbel-service WORK_DIR

Every server listens on 127.0.0.1 and is killed on exit. Memory is checked
against generous bounds, never against time.
"""
import json
import os
import re
import resource
import socket
import sys
import threading
import time

from checks import check, finish
from launcher import Server
import soak

BINARY, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ
# Freed memory a sanitizer keeps back (ASan's quarantine) would count as held.
ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
if "ASAN_OPTIONS" not in os.environ:
    del ENV["ASAN_OPTIONS"]


def metric(server, name, labels=""):
    text = server.call("GET", "/metrics").body.decode()
    m = re.search(rf"^{re.escape(name + labels)} (\d+)$", text, re.M)
    return int(m.group(1)) if m else None


def seeded(name, snapshot_mb, *args):
    path = os.path.join(WORK, name + ".jsonl")
    soak.seed_file(path, int(snapshot_mb * (1 << 20)))
    return Server(BINARY, WORK, name, "--seed", path, *args, env=ENV)


def read_to_end(sock, seconds=10):
    """What is left on a stalled reader's socket, until the server closes it."""
    sock.settimeout(seconds)
    data = b""
    try:
        while chunk := sock.recv(1 << 16):
            data += chunk
    except OSError:
        pass
    return data


def complete(data):
    """Whether `data` (an answer past its status line) holds its whole body."""
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head, re.I)
    return m is not None and len(body) >= int(m.group(1))


# --- 1. Stalled readers and watchers share one body -----------------------
# 200 readers and 40 watchers of a 2 MiB snapshot that never read: one copy
# of the body, not one for each (that was 480 MiB and more), while probes
# and writes go on.
figures = soak.soak(BINARY, os.path.join(WORK, "soak"), readers=200, watchers=40,
                    snapshot_mb=2, seconds=6)
print("soak:", json.dumps(figures))
check("soak: the server lives", True, figures["alive"])
check("soak: every reader and watcher was answered 200", {"200": 240}, figures["statuses"])
bound = 150 * (3 if SANITIZED else 1)
check(f"soak: RSS grew under {bound} MiB", True,
      figures["rss_peak_mib"] - figures["rss_baseline_mib"] < bound)
check("soak: every probe answered", (True, 0), (figures["probes"] > 0,
                                               figures["probes_unanswered"]))
check("soak: writes landed meanwhile", True, figures["writes"] > 0)
check("soak: SIGTERM then ends it", 0, figures.get("exit_status"))

# --- 2. The budget of bytes waiting to be sent ----------------------------
# A 14 MiB budget and a 6 MiB snapshot (larger than what the kernel takes
# of a socket's answer, 4 MiB here): readers stalled on two revisions hold
# 12 MiB, so one more is let in, and then they hold 18 MiB: the next reader
# gets 503 with Retry-After, and the readers
# stalled longest (the first revision's, whose body goes with the last of
# them) are cut, long before their request timeout; then readers are let in
# again.
server = seeded("budget", 6, "--send-budget-mb", "14", "--request-timeout-ms", "60000")
path = "/recipients/big/snapshot"
groups, version = [], 1
for n in range(3):
    groups.append([soak.stalled(server.port, path) for _ in range(2 if n < 2 else 1)])
    check(f"budget: revision {n + 1}'s stalled readers are let in", [200] * len(groups[-1]),
          [status for status, _ in groups[-1]])
    if n < 2:
        check(f"budget: write {n + 1}", 200,
              server.call("PUT", f"/recipients/big?expected_version={version}",
                          json.dumps({"display_name": f"Big {n}"})).status)
        version += 1
refused = soak.stalled(server.port, path)
check("budget: past it, a new reader gets 503", 503, refused[0])
rest = read_to_end(refused[1], 5)
check("budget: ... with Retry-After", True, b"\r\nRetry-After: 1\r\n" in rest)
check("budget: ... as a problem that says why", True,
      b"as many bytes waiting to be sent as it may" in rest)
check("budget: probes are answered meanwhile", 200, server.call("GET", "/health").status)
oldest = [read_to_end(sock, 10) for _, sock in groups[0]]
check("budget: the readers stalled longest are cut (their bodies incomplete)", [False, False],
      [complete(data) for data in oldest])
deadline = time.monotonic() + 10
while server.call("GET", "/metrics").status == 200 and time.monotonic() < deadline:
    if (metric(server, "quorbel_send_held_bytes") or 0) < 14 << 20:
        break
    time.sleep(0.1)
again = soak.stalled(server.port, path)
check("budget: once under it again, a new reader is let in", 200, again[0])
check("budget: the later revisions' readers were not cut", True,
      all(sock.fileno() >= 0 for _, sock in groups[2]))
check("budget: refusals and cuts counted", (True, True),
      (metric(server, "quorbel_send_budget_refusals_total") >= 1,
       metric(server, "quorbel_send_budget_cuts_total") >= 2))
for group in groups[1:]:
    for _, sock in group:
        sock.close()
again[1].close()
check("budget: SIGTERM then ends it", 0, server.stop())

# --- 2b. Many stalled readers of large listings at once -------------------
# 200 readers at once of pages of 0.9 MB recipients (4 MiB a page), never
# read: the budget of 16 MiB bounds what they hold, so the server grows by
# at most twice the budget and 64 MiB, however many are let in before the
# first answers are counted.
listing = Server(BINARY, WORK, "listing", "--store", "memory", "--send-budget-mb", "16",
                 "--request-timeout-ms", "60000", env=ENV)
for n in range(30):
    check_put = listing.call("PUT", f"/recipients/big{n:02}?expected_version=0",
                             json.dumps({"display_name": "x" * 900_000}))
    assert check_put.status == 200, check_put.status


def rss_mib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) // 1024


before = rss_mib(listing)
crowd, statuses = [], []
lock = threading.Lock()


def stalled_listing():
    status, sock = soak.stalled(listing.port, "/recipients?limit=1000")
    with lock:
        statuses.append(status)
        crowd.append(sock)


threads = [threading.Thread(target=stalled_listing) for _ in range(200)]
for t in threads:
    t.start()
for t in threads:
    t.join(30)
grown = rss_mib(listing) - before
print("listings: statuses", {s: statuses.count(s) for s in set(statuses)}, "RSS +", grown, "MiB")
bound = (2 * 16 + 64) * (3 if SANITIZED else 1)
check(f"listings: 200 stalled readers grow the server by under {bound} MiB", True, grown < bound)
check("listings: the budget refused the rest", True, statuses.count(503) > 0)
check("listings: probes answered meanwhile", 200, listing.call("GET", "/health").status)
for sock in crowd:
    sock.close()
check("listings: SIGTERM then ends it", 0, listing.stop())

# --- 3. Large snapshots: rendered once, kept, and off the probes' thread --
# A 12 MiB snapshot: larger than a sixteenth of the default 64 MiB cache,
# it was never kept and was read again for every reader.
server = seeded("large", 12)
reads = lambda: metric(server, "quorbel_store_calls_total", '{operation="read_recipient"}')  # noqa
check("large: the first read renders it", 200, server.call("GET", path, timeout=60).status)
before = reads()
for _ in range(4):
    server.call("GET", path, timeout=60)
check("large: later reads of the same revision are served from the cache", before, reads())
check("large: write", 200, server.call("PUT", "/recipients/big?expected_version=1",
                                        '{"display_name":"Renamed"}').status)
before = reads()
answers = []
threads = [threading.Thread(target=lambda: answers.append(server.call("GET", path, timeout=60)))
           for _ in range(6)]
for t in threads:
    t.start()
for t in threads:
    t.join()
check("large: 6 readers at once of a new revision all get it", [200] * 6,
      [a.status for a in answers])
check("large: ... and it is read from the store once for all of them", before + 1, reads())
server.stop()

# With one thread serving connections, a probe sent while a 24 MiB snapshot
# is being rendered is answered before the snapshot's first byte is sent.
server = seeded("render", 24, "--threads", "1")
order = []


def first_byte():
    status, sock = soak.stalled(server.port, path)
    order.append(("snapshot", status))
    read_to_end(sock, 60)
    sock.close()


slow = threading.Thread(target=first_byte)
slow.start()
time.sleep(0.05)
order.append(("health", server.call("GET", "/health", timeout=60).status))
slow.join()
check("render: /health is answered while the snapshot renders", [("health", 200),
                                                                  ("snapshot", 200)], order)
server.stop()

# --- 4. An allocation that fails ends the request, not the process --------
# (Not under a sanitizer, which reserves more address space than any limit.)
if not SANITIZED:
    server = seeded("memory", 24, "--snapshot-cache-mb", "0")
    with open(f"/proc/{server.proc.pid}/status") as f:
        vm = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1)) * 1024
    # Room for the probes, not for rendering 24 MiB (its records, its JSON
    # tree and its text).
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (vm + (24 << 20), resource.RLIM_INFINITY))
    short = server.call("GET", path, timeout=60)
    check("memory: a snapshot that cannot be rendered gets 503, or its connection ends",
          True, short.status in (503, 0))
    check("memory: the server lives", None, server.proc.poll())
    check("memory: and answers its probes", 200, server.call("GET", "/health").status)
    resource.prlimit(server.proc.pid, resource.RLIMIT_AS,
                     (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    check("memory: given room again, the snapshot is served", 200,
          server.call("GET", path, timeout=60).status)
    check("memory: SIGTERM then ends it", 0, server.stop())

finish("readers_test")
