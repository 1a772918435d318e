#!/usr/bin/env python3
"""Readers that never read, against one large snapshot, while probes go out
and writes land: the server must live, stay within its memory and keep
answering its probes.

    soak.py path/to/quorbel-service WORK_DIR [--readers N] [--watchers N]
            [--snapshot-mb MB] [--seconds S] [--send-budget-mb MB]
            [--rss-bound-mb MB] [--probe-p99-ms MS]

Seeds one recipient whose snapshot is about --snapshot-mb, opens the
stalled readers (GET of the snapshot) and watchers (its watch stream) on
sockets with a small receive buffer, each reading only its status line,
while one thread probes /health every 50 ms and another lands a write of
the recipient every 250 ms; samples the server's RSS every 50 ms. Prints
the figures as one JSON line and exits 1 when the server died, its RSS
grew past --rss-bound-mb, a probe went unanswered, or the probes' p99 was
past --probe-p99-ms. Used by readers_test.py (small, generous bounds) and
tools/soak.sh (the full soak, on a Release build).
"""
import argparse
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launcher import Server  # noqa: E402

NAME_BYTES = 500


def seed_file(path, snapshot_bytes):
    """One recipient "big" with one package and as many items of 500-byte
    names as make its snapshot about `snapshot_bytes` (each name is in it
    about three times)."""
    items = max(1, snapshot_bytes // (3 * (NAME_BYTES + 3)))
    with open(path, "w") as f:
        f.write(json.dumps({"recipient": {"id": "big", "display_name": "Big"}}) + "\n")
        f.write(json.dumps({"package": {"id": "big-p", "recipient_id": "big"}}) + "\n")
        for n in range(items):
            name = f"{n:08d}" + "n" * (NAME_BYTES - 8)
            f.write(json.dumps({"item": {"id": f"big-i{n}", "package_id": "big-p",
                                         "name": name, "active": True}}) + "\n")
    return items


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


def stalled(port, path):
    """A connection that asks for `path` and reads its status line only: the
    status, and the socket, kept open and unread."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
    line = b""
    try:
        while not line.endswith(b"\r\n") and len(line) < 64:
            chunk = sock.recv(1)
            if not chunk:
                break
            line += chunk
    except OSError:
        pass
    parts = line.split()
    return (int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0), sock


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else None


def soak(binary, work, readers=1000, watchers=100, snapshot_mb=3.0, seconds=20.0,
         send_budget_mb=256, extra_args=()):
    """Runs the soak; returns its figures (a dict)."""
    os.makedirs(work, exist_ok=True)
    seed = os.path.join(work, "soak.jsonl")
    items = seed_file(seed, int(snapshot_mb * (1 << 20)))
    budget = ("--send-budget-mb", str(send_budget_mb)) if send_budget_mb else ()
    server = Server(binary, work, "soak", "--seed", seed, *budget,
                    "--max-connections", str(readers + watchers + 64), *extra_args)
    first = server.request("GET", "/recipients/big/snapshot", timeout=60)
    figures = {"items": items, "snapshot_bytes": len(first.body), "readers": readers,
               "watchers": watchers, "send_budget_mb": send_budget_mb}
    baseline = rss_mib(server.proc.pid)
    stop = threading.Event()
    probes, unanswered, samples, writes = [], [], [], [0]

    def probe():
        while not stop.is_set():
            answer = server.call("GET", "/health", timeout=5)
            (probes if answer.status == 200 else unanswered).append(answer.seconds)
            time.sleep(0.05)

    def sample():
        while not stop.is_set() and server.proc.poll() is None:
            samples.append(rss_mib(server.proc.pid))
            time.sleep(0.05)

    def write():
        version = 1
        while not stop.is_set():
            answer = server.call("PUT", f"/recipients/big?expected_version={version}",
                                 json.dumps({"display_name": f"Big {version}"}))
            if answer.status == 200:
                version += 1
                writes[0] += 1
            time.sleep(0.25)

    threads = [threading.Thread(target=f, daemon=True) for f in (probe, sample, write)]
    for t in threads:
        t.start()
    started = time.monotonic()
    statuses, socks = {}, []
    paths = (["/recipients/big/snapshot"] * readers) + (["/recipients/big/watch"] * watchers)
    # Readers and watchers interleaved, so that both meet every revision.
    order = sorted(range(len(paths)), key=lambda i: (i * 7919) % len(paths))
    for i in order:
        if server.proc.poll() is not None:
            break
        try:
            status, sock = stalled(server.port, paths[i])
        except OSError:
            status, sock = 0, None
        statuses[status] = statuses.get(status, 0) + 1
        if sock:
            socks.append(sock)
    figures["opened_seconds"] = round(time.monotonic() - started, 1)
    while time.monotonic() - started < seconds and server.proc.poll() is None:
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(10)
    alive = server.proc.poll() is None
    metrics = server.call("GET", "/metrics").body.decode() if alive else ""

    def metric(name):
        m = re.search(rf"^{name} (\d+)$", metrics, re.M)
        return int(m.group(1)) if m else None

    figures.update({
        "alive": alive,
        "statuses": {str(k): v for k, v in sorted(statuses.items())},
        "writes": writes[0],
        "rss_baseline_mib": round(baseline, 1),
        "rss_peak_mib": round(max(samples, default=baseline), 1),
        "probes": len(probes),
        "probes_unanswered": len(unanswered),
        "probe_p50_ms": round(1000 * (percentile(probes, 0.5) or 0), 1),
        "probe_p99_ms": round(1000 * (percentile(probes, 0.99) or 0), 1),
        "probe_max_ms": round(1000 * max(probes, default=0), 1),
        "budget_refusals": metric("quorbel_send_budget_refusals_total"),
        "budget_cuts": metric("quorbel_send_budget_cuts_total"),
        "cache_misses": metric("quorbel_snapshot_cache_misses_total"),
    })
    for sock in socks:
        sock.close()
    if alive:
        figures["exit_status"] = server.stop()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("work")
    parser.add_argument("--readers", type=int, default=1000)
    parser.add_argument("--watchers", type=int, default=100)
    parser.add_argument("--snapshot-mb", type=float, default=3.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--send-budget-mb", type=int, default=256)
    parser.add_argument("--rss-bound-mb", type=float, default=512)
    parser.add_argument("--probe-p99-ms", type=float, default=100)
    args = parser.parse_args()
    figures = soak(args.binary, args.work, args.readers, args.watchers, args.snapshot_mb,
                   args.seconds, args.send_budget_mb)
    print(json.dumps(figures))
    growth = figures["rss_peak_mib"] - figures["rss_baseline_mib"]
    failed = [what for what, bad in [
        ("the server died", not figures["alive"]),
        (f"RSS grew {growth:.0f} MiB, past {args.rss_bound_mb}", growth > args.rss_bound_mb),
        ("a probe went unanswered", figures["probes_unanswered"] > 0),
        (f"probe p99 past {args.probe_p99_ms} ms", figures["probe_p99_ms"] > args.probe_p99_ms),
    ] if bad]
    for what in failed:
        print("FAIL", what)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
