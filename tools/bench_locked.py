#!/usr/bin/env python3
"""Reads beside writers that wait on a locked row, on PostgreSQL.

    python3 tools/bench_locked.py SERVER POSTGRESQL_URI [READS]

For --store-connections 8 and 1: another session holds FOR UPDATE on one
recipient's row while ten PUTs to it wait (each up to the 5 s store
timeout, then 503, then sent again), and READS (default 500) GETs of an
unrelated recipient's snapshot go out one after another, each on a
connection of its own; prints their p50, p99 and max, and how many were
not 200. The database is the caller's (a throwaway one: it is written).
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "crates",
                                "server", "tests"))
from launcher import Server  # noqa: E402

SERVER, URI = sys.argv[1], sys.argv[2]
READS = int(sys.argv[3]) if len(sys.argv) > 3 else 500
WORK = os.path.join("build", "bench-locked")
os.makedirs(WORK, exist_ok=True)


def run(connections):
    server = Server(SERVER, WORK, f"locked{connections}", "--store", URI,
                    "--store-connections", str(connections))
    for rid in ("locked", "other"):
        server.call("PUT", f"/recipients/{rid}?expected_version=0", b"{}")
    locker = subprocess.Popen(["psql", "-q", "-X", "-t", "-A", URI], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    locker.stdin.write("BEGIN;\nSELECT 1 FROM recipients WHERE id = 'locked'::bytea FOR UPDATE;\n"
                       "\\echo locked\n")
    locker.stdin.flush()
    while locker.stdout.readline().strip() != "locked":
        pass
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            server.call("PUT", "/recipients/locked?expected_version=1", b"{}", timeout=30)

    writers = [threading.Thread(target=writer, daemon=True) for _ in range(10)]
    for t in writers:
        t.start()
    time.sleep(0.5)
    seconds, failed = [], 0
    for _ in range(READS):
        answer = server.call("GET", "/recipients/other/snapshot")
        seconds.append(answer.seconds)
        failed += answer.status != 200
    stop.set()
    locker.stdin.write("ROLLBACK;\n")
    locker.stdin.close()
    locker.wait(timeout=30)
    for t in writers:
        t.join(30)
    server.stop()
    seconds.sort()
    pick = lambda p: 1000 * seconds[min(len(seconds) - 1, int(len(seconds) * p))]  # noqa: E731
    return {"store_connections": connections, "reads": READS, "not_200": failed,
            "p50_ms": round(pick(0.5), 2), "p99_ms": round(pick(0.99), 2),
            "max_ms": round(1000 * seconds[-1], 2)}


for n in (8, 1):
    print(json.dumps(run(n)), flush=True)
