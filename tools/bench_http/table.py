"""Prints the README's HTTP table from a results JSON of tools/bench_http.sh:
each side's rate, latencies, CPU time per request (utime + stime over the
requests of the timed run) and system calls per request (the run under
strace -c -f)."""
import json
import sys

r = json.load(open(sys.argv[1]))
print(f"store: {r['store']}; seeded in {r['seed_ms'] / 1000:.1f} s; "
      f"RSS after seeding {r['rss_kib'] / 1024:.0f} MiB; wrk -t2 -c64, {r['seconds']} s a run "
      f"({r['strace_seconds']} s under strace); {r['date']}; {r['uptime'].strip()}")
print(f"large snapshot: {r['large_bytes']:,} bytes; in gzip: server {r['large_gzip_bytes']:,}, "
      f"nginx (gzip -1) {r['nginx_large_gzip_bytes']:,}")
print()
print("| route | quorbel-service req/s | p50 | p99 | CPU/req | syscalls/req | "
      "nginx req/s | p50 | p99 | CPU/req | syscalls/req | req/s ratio | p99 ratio | CPU ratio | non-2xx |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def ms(us):
    return f"{us / 1000:.2f} ms"


for name, label in [("health", "GET /health"), ("snapshot", "GET /recipients/{id}/snapshot"),
                    ("not_modified", "GET snapshot, If-None-Match (304)"),
                    ("item", "GET /items/{id}"), ("recipient", "GET /recipients/{id}"),
                    ("large", "GET large snapshot (8,000 items), identity"),
                    ("large_gzip", "GET large snapshot, gzip"),
                    ("put", "PUT /items/{id} (accepted)")]:
    if name not in r:
        continue
    s, n = r[name], r["nginx_" + name]
    print(f"| {label} | {s['rps']:,.0f} | {ms(s['p50_us'])} | {ms(s['p99_us'])} | "
          f"{s['cpu_us']:.1f} µs | {s['syscalls']:.2f} | "
          f"{n['rps']:,.0f} | {ms(n['p50_us'])} | {ms(n['p99_us'])} | "
          f"{n['cpu_us']:.1f} µs | {n['syscalls']:.2f} | "
          f"{s['rps'] / n['rps']:.2f}x | {s['p99_us'] / max(n['p99_us'], 1):.2f}x | "
          f"{s['cpu_us'] / max(n['cpu_us'], 1e-9):.2f}x | "
          f"{s['non_2xx'] + s['socket_errors']} |")
