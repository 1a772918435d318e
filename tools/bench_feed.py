#!/usr/bin/env python3
"""The change feed benchmark: how long a change takes to reach a streaming
follower, and what a follower costs the writers.

    python3 tools/bench_feed.py SERVER [STORE_URI]

1. Latency: 500 writes, one every 10 ms; for each, the time from sending it
   to a follower (GET /changes, Accept: text/event-stream) having its
   change (p50, p99, max).
2. Rate: accepted PUTs (first writes of new recipients) by wrk -t2 -c16
   for 10 s, without a follower and then with one streaming every change.

With STORE_URI (postgresql://...), two servers on that database: the
follower on one, the writes through the other. Everything listens on
127.0.0.1 and stops at the end.
"""
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = sys.argv[1]
STORE = sys.argv[2] if len(sys.argv) > 2 else "memory"
WRITES = 500


def start():
    proc = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", "--threads", "2", "--store", STORE],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(re.search(r":(\d+)$", proc.stdout.readline().strip()).group(1))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/status")
            if c.getresponse().status == 200:
                break
        except OSError:
            pass
        time.sleep(0.05)
    return proc, port


class Follower:
    """Streams /changes from now; notes when each recipient id's change came."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(b"GET /changes?since=now HTTP/1.1\r\nHost: b\r\n"
                          b"Accept: text/event-stream\r\n\r\n")
        self.arrived = {}
        self.count = 0
        self.stopped = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        raw = b""
        pattern = re.compile(rb'"kind":"recipient","id":"([^"]+)"')
        while not self.stopped:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            now = time.monotonic()
            raw += chunk
            *events, raw = raw.split(b"\n\n")
            for event in events:
                m = pattern.search(event)
                if m:
                    self.count += 1
                    self.arrived.setdefault(m.group(1).decode(), now)

    def close(self):
        self.stopped = True
        self.sock.close()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


written, write_port = start()
followed, follow_port = (written, write_port) if STORE == "memory" else start()
try:
    follower = Follower(follow_port)
    time.sleep(0.5)
    conn = http.client.HTTPConnection("127.0.0.1", write_port, timeout=10)
    sent = {}
    for n in range(WRITES):
        rid = f"lat{n}"
        sent[rid] = time.monotonic()
        conn.request("PUT", f"/recipients/{rid}?expected_version=0", body="{}")
        conn.getresponse().read()
        time.sleep(0.01)
    deadline = time.monotonic() + 10
    while len(follower.arrived) < WRITES and time.monotonic() < deadline:
        time.sleep(0.05)
    follower.close()
    latencies = [(follower.arrived[r] - t) * 1000 for r, t in sent.items() if r in follower.arrived]
    where = "memory" if STORE == "memory" else "PostgreSQL, written through another instance"
    print(f"feed latency ({where}): {len(latencies)}/{WRITES} changes arrived; "
          f"p50 {percentile(latencies, 0.5):.1f} ms, p99 {percentile(latencies, 0.99):.1f} ms, "
          f"max {max(latencies):.1f} ms")

    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as lua:
        lua.write("""
local counter = 0
function setup(thread) counter = counter + 1; thread:set("prefix", os.getenv("RUN") .. counter) end
function init(args) n = 0 end
function request()
  n = n + 1
  return wrk.format("PUT", "/recipients/" .. prefix .. "-" .. n .. "?expected_version=0", nil, "{}")
end
function response(status, headers, body) if status ~= 200 then errors = (errors or 0) + 1 end end
""")
    rates = {}
    for run in ("without", "with"):
        follower = Follower(follow_port) if run == "with" else None
        out = subprocess.run(["wrk", "-t2", "-c16", "-d10s", "-s", lua.name,
                              f"http://127.0.0.1:{write_port}"],
                             capture_output=True, text=True, env=dict(os.environ, RUN=run),
                             timeout=60).stdout
        rates[run] = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        if follower:
            time.sleep(1)
            follower.close()
            print(f"the follower received {follower.count} changes")
        print(f"accepted PUTs {run} a follower: {rates[run]:.0f}/s"
              f"{'' if not non2xx else ' (' + non2xx.group(1) + ' refused)'}")
    os.unlink(lua.name)
    print(f"with a follower: {rates['with'] / rates['without']:.2f}x the rate without")
finally:
    for proc in {written, followed}:
        proc.terminate()
        proc.wait(timeout=30)
