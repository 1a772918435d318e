#!/usr/bin/env python3
"""The watch benchmark: 1,000 watchers over 100 recipients (10 each), then
writes to one recipient after another; for each write, the time from
sending it to each of its recipient's watchers having the event (p50, p99),
and the server's RSS per idle watcher.

    python3 tools/bench_watch.py SERVER [STORE_URI]

With STORE_URI (postgresql://...), two servers on that database: the
watchers on one, the writes through the other, so that every event comes
by LISTEN/NOTIFY. Everything listens on 127.0.0.1 and stops at the end.
"""
import http.client
import re
import selectors
import socket
import subprocess
import sys
import time

SERVER = sys.argv[1]
STORE = sys.argv[2] if len(sys.argv) > 2 else "memory"
RECIPIENTS, PER, WRITES = 100, 10, 200


def start(*args):
    out = subprocess.Popen([SERVER, "--listen", "127.0.0.1:0", "--threads", "2", "--store", STORE,
                            "--max-watchers", "2000", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(re.search(r":(\d+)$", out.stdout.readline().strip()).group(1))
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
    return out, port


def rss_kib(proc):
    with open(f"/proc/{proc.pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


watched, watched_port = start()
writer, write_port = (watched, watched_port) if STORE == "memory" else start()
versions = {}


def put(recipient, name):
    # A connection a write: a kept-alive one would be cut while idle.
    v = versions.get(recipient, 0)
    conn = http.client.HTTPConnection("127.0.0.1", write_port, timeout=10)
    conn.request("PUT", f"/recipients/{recipient}?expected_version={v}",
                 body=f'{{"display_name":"{name}"}}')
    r = conn.getresponse()
    r.read()
    conn.close()
    versions[recipient] = v + 1


for r in range(RECIPIENTS):
    put(f"w{r}", "start")
time.sleep(0.5)
before = rss_kib(watched)

sel = selectors.DefaultSelector()
streams = {}  # socket -> [recipient, buffer, events]
for r in range(RECIPIENTS):
    for _ in range(PER):
        s = socket.create_connection(("127.0.0.1", watched_port))
        s.sendall(f"GET /recipients/w{r}/watch HTTP/1.1\r\nHost: b\r\n\r\n".encode())
        s.setblocking(False)
        streams[s] = [f"w{r}", b"", 0]
        sel.register(s, selectors.EVENT_READ)


def pump(until, stop):
    """Reads every stream until stop() or the time `until`; returns arrival times."""
    arrived = {}
    while time.monotonic() < until and not stop(arrived):
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            data = s.recv(65536)
            state = streams[s]
            state[1] += data
            while b"\n\n" in state[1]:
                block, state[1] = state[1].split(b"\n\n", 1)
                if b"event: snapshot" in block:
                    state[2] += 1
                    arrived[s] = time.monotonic()
    return arrived


pump(time.monotonic() + 30, lambda a: all(st[2] >= 1 for st in streams.values()))
time.sleep(1)
idle = rss_kib(watched)
latencies = []
for n in range(WRITES):
    recipient = f"w{n % RECIPIENTS}"
    mine = [s for s, st in streams.items() if st[0] == recipient]
    counts = {s: streams[s][2] for s in mine}
    sent = time.monotonic()
    put(recipient, f"n{n}")
    arrived = pump(sent + 5, lambda a: all(streams[s][2] > counts[s] for s in mine))
    latencies += [(arrived[s] - sent) * 1000 for s in mine if s in arrived]
    missing = [s for s in mine if streams[s][2] <= counts[s]]
    if missing:
        print(f"write {n}: {len(missing)} watchers had no event within 5 s")
latencies.sort()


def pct(p):
    return latencies[min(len(latencies) - 1, int(len(latencies) * p / 100))]


label = "memory" if STORE == "memory" else "postgresql (writes through another instance)"
print(f"store: {label}; {len(streams)} watchers over {RECIPIENTS} recipients; {WRITES} writes")
print(f"event latency after a write: p50 {pct(50):.2f} ms, p99 {pct(99):.2f} ms, "
      f"max {latencies[-1]:.2f} ms ({len(latencies)} events)")
print(f"RSS: {before} KiB before the watchers, {idle} KiB with them idle: "
      f"{(idle - before) / len(streams):.1f} KiB a watcher")
for s in streams:
    s.close()
for p in {watched, writer}:
    p.terminate()
    p.wait(timeout=10)
