#!/usr/bin/env bash
# The readers' soak: 1,000 readers and 100 watchers of a 3 MB snapshot that
# never read, while /health is probed every 50 ms and a write of the
# recipient lands every 250 ms (crates/server/tests/soak.py, which the test
# preset runs smaller). Fails when the server dies, its RSS grows past
# RSS_BOUND_MB (the default budget of bytes waiting to be sent, 256 MiB),
# a probe goes unanswered or the probes' p99 passes 100 ms. Everything
# listens on 127.0.0.1 and stops when the script ends.
#   [QUORBEL_SERVER=path] bash tools/soak.sh [SECONDS] [RSS_BOUND_MB]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
bound=${2:-256}
server=${QUORBEL_SERVER:-build/release/crates/server/quorbel-service}
if [[ -z ${QUORBEL_SERVER:-} ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release --target quorbel-service >/dev/null
fi
# The readers, the watchers and the probes' connections, with room.
ulimit -n "$(ulimit -Hn)"
# (Without QUORBEL_SERVER, which the server would take for a setting.)
exec env -u QUORBEL_SERVER python3 crates/server/tests/soak.py "$server" build/soak --readers 1000 --watchers 100 \
  --snapshot-mb 3 --seconds "$seconds" --rss-bound-mb "$bound" --probe-p99-ms 100
