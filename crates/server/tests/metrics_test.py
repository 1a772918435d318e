"""GET /metrics as operators read it: promtool checks the exposition, and a
real Prometheus on loopback scrapes a server under a short, bounded load
every second, then its HTTP API gives back the counts this test sent and a
quantile of the latency histogram.
    metrics_test.py path/to/quorbel-service WORK_DIR
"""
import http.client
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

from checks import check, finish, hold_answer
from launcher import Process, Server, free_port

SERVER, WORK = sys.argv[1:3]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)


def get(port, path, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", path)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), data


port = Server(SERVER, WORK, "server", ready=False).port


def load(rounds):
    """A bounded load on one kept-alive connection; what it sent, by
    (route, method, status)."""
    sent = {}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for k in range(rounds):
        for method, path, body in [("GET", "/health", None),
                                   ("PUT", f"/recipients/m{k}?expected_version=0", b"{}"),
                                   ("GET", f"/recipients/m{k}/snapshot", None),
                                   ("GET", "/nowhere", None)]:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            data = r.read()
            hold_answer(method, path, r.status, r.getheaders(), data)
            route = {"/health": "health", "/nowhere": "none"}.get(
                path, "snapshot" if path.endswith("/snapshot") else "recipient")
            key = (route, method, r.status)
            sent[key] = sent.get(key, 0) + 1
    conn.close()
    return sent


def scraped(text, route, method, status):
    m = re.search(r'^quorbel_http_requests_total\{route="%s",method="%s",status="%d"\} (\d+)$'
                  % (route, method, status), text, re.M)
    return int(m.group(1)) if m else 0


# --- the exposition, checked by promtool ------------------------------------------
sent = load(50)
status, headers, text = get(port, "/metrics")
hold_answer("GET", "/metrics", status, headers.items(), text)
check("/metrics answers", 200, status)
lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True)
check("promtool check metrics: no problem found", (0, b""), (lint.returncode, lint.stdout + lint.stderr))
text = text.decode()
check("every request counted by route, method and status",
      sent, {key: scraped(text, *key) for key in sent})
for family in ["quorbel_http_request_duration_seconds_bucket", "quorbel_http_connections_open",
               "quorbel_watch_streams_open", "quorbel_send_held_bytes",
               "quorbel_send_budget_refusals_total", "quorbel_send_budget_cuts_total",
               "quorbel_response_bytes_total",
               "quorbel_store_calls_total",
               "quorbel_store_failures_total", "quorbel_store_call_duration_seconds_bucket",
               "quorbel_records_stored", "quorbel_snapshot_cache_hits_total",
               "quorbel_snapshot_cache_misses_total", "quorbel_snapshot_cache_bytes",
               "quorbel_snapshot_cache_evictions_total", "process_resident_memory_bytes",
               "process_open_fds", "process_max_fds", "process_start_time_seconds",
               "process_cpu_seconds_total", "quorbel_build_info"]:
    check(f"{family} is exposed", True, re.search(rf"^{family}[{{ ]", text, re.M) is not None)
check("records stored", 50, int(re.search(r'^quorbel_records_stored\{kind="recipient"\} (\d+)$',
                                          text, re.M).group(1)))
start = float(re.search(r"^process_start_time_seconds (\S+)$", text, re.M).group(1))
check("the process started within the last minute", True, 0 <= time.time() - start < 60)

# --- a refused request counts under the route its request line names --------------
def raw(data):
    """Sends `data` on a connection of its own; the status of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before all was sent
        r = http.client.HTTPResponse(sock, method="PUT")
        r.begin()
        return r.status


put_head = (b"PUT /recipients/refused?expected_version=0 HTTP/1.1\r\nHost: t\r\n")
refusals = [  # name, bytes, status
    ("a chunked body over the limit", put_head + b"Transfer-Encoding: chunked\r\n\r\n" +
     b"100000\r\n" + b"a" * 0x100000 + b"\r\n" + b"10\r\n" + b"a" * 16 + b"\r\n0\r\n\r\n", 413),
    ("a malformed chunk size", put_head + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400),
    ("a Content-Length over the limit", put_head + b"Content-Length: 99999999\r\n\r\n", 413),
    ("a coding other than chunked", put_head + b"Transfer-Encoding: gzip\r\n\r\n", 400),
]
for name, data, status in refusals:
    before = scraped(get(port, "/metrics")[2].decode(), "recipient", "PUT", status)
    check(f"{name}: answered", status, raw(data))
    check(f"{name}: counted under its route", before + 1,
          scraped(get(port, "/metrics")[2].decode(), "recipient", "PUT", status))

# --- a real Prometheus, scraping every second --------------------------------------
prom_port = free_port()
config = os.path.join(WORK, "prometheus.yml")
with open(config, "w") as f:
    f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quorbel
    static_configs:
      - targets: ['127.0.0.1:{port}']
""")
prometheus = Process(WORK, "prometheus", [
    "prometheus", f"--config.file={config}", f"--storage.tsdb.path={WORK}/tsdb",
    f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"])


def query(expr):
    status, _, body = get(prom_port, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
                          timeout=5)
    if status != 200:
        return None
    result = json.loads(body)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


deadline = time.monotonic() + 60
while time.monotonic() < deadline and prometheus.proc.poll() is None:
    try:
        if get(prom_port, "/-/ready", timeout=2)[0] == 200:
            break
    except OSError:
        pass
    time.sleep(0.2)
more = load(100)
total = {key: sent.get(key, 0) + more.get(key, 0) for key in set(sent) | set(more)}
expected = total[("snapshot", "GET", 200)]
expected_failed = total[("none", "GET", 404)]
series = 'quorbel_http_requests_total{route="snapshot",method="GET",status="200"}'
failed_series = 'quorbel_http_requests_total{route="none",status="404"}'
# Both from one scrape that came after the last request: a scrape may fall
# between a round's snapshot and its failed lookup.
seen = failed = None
deadline = time.monotonic() + 30
while time.monotonic() < deadline and prometheus.proc.poll() is None:
    try:
        seen, failed = query(series), query(failed_series)
    except OSError:
        seen = failed = None
    if (seen, failed) == (expected, expected_failed):
        break
    time.sleep(0.5)
check("Prometheus scraped the snapshots this test sent", float(expected), seen)
check("and the failed lookups", float(expected_failed), failed)
p99 = query('histogram_quantile(0.99, quorbel_http_request_duration_seconds_bucket'
            '{route="snapshot"})')
check("a quantile of the latency histogram (p99 of snapshots, in seconds)", True,
      p99 is not None and math.isfinite(p99) and 0 < p99 <= 10)
print(f"p99 of snapshots from Prometheus: {p99} s; up: {query('up')}")
check("Prometheus saw the target up", 1.0, query('up{job="quorbel"}'))

with open(os.path.join(WORK, "metrics-after-load.txt"), "w") as f:
    f.write(get(port, "/metrics")[2].decode())
finish("metrics_test")
