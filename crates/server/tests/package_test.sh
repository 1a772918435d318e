#!/usr/bin/env bash
# The Debian package: made by the package workflow preset (a Release build
# of the server alone), its metadata and contents checked, lintian run on
# it, and its unit rated by systemd-analyze. Where the machine allows it
# (root, with apt-get), it is installed as an operator would, its unit
# verified and its binary run as the service's user (no systemd runs here
# to start the unit itself), then purged; elsewhere the reason is said.
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
source "$(dirname "$0")/e2e_lib.sh"
mkdir -p "$work"

(cd "$source_dir" && cmake --workflow --preset package >"$work/package.log" 2>&1) ||
  { cat "$work/package.log"; exit 1; }
deb=$(ls "$source_dir"/build/package/quorbel-service_*_*.deb)
field() { dpkg-deb -f "$deb" "$1"; }
check "the package's name" quorbel-service "$(field Package)"
depends=$(field Depends)
for library in libboost-json1.81.0 libboost-url1.81.0 libboost-program-options1.81.0 libssl3 libpq5 libstdc++6 adduser; do
  check "Depends names $library" yes "$(grep -q "$library" <<<"$depends" && echo yes || echo no)"
done
check "its files" "./etc/quorbel-service/quorbel-service.conf
./usr/bin/quorbel-service
./usr/lib/systemd/system/quorbel-service.service
./usr/share/doc/quorbel-service/changelog.gz
./usr/share/doc/quorbel-service/copyright
./usr/share/man/man1/quorbel-service.1.gz" "$(dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ { print $6 }' | sort)"
check "the configuration is a conffile" /etc/quorbel-service/quorbel-service.conf \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)"
if command -v lintian >/dev/null; then
  check "lintian: no error" "" "$(lintian "$deb" 2>/dev/null | grep '^E:' || true)"
else
  echo "package: lintian is not installed here; not run"
fi
rm -rf "$work/root" && dpkg-deb -x "$deb" "$work/root"
unit=$work/root/usr/lib/systemd/system/quorbel-service.service
rating=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
check "systemd-analyze security rates the unit 2.0 or better" yes \
  "$(awk -v r="$rating" 'BEGIN { print (r != "" && r <= 2.0) ? "yes" : "no" }')"
check "the packaged binary's version" "quorbel-service 0.1.0" "$("$work/root/usr/bin/quorbel-service" --version)"

if ((EUID == 0)) && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  purge() { apt-get purge -y -q quorbel-service >/dev/null 2>&1 || true; }
  purge
  trap 'purge; cleanup' EXIT
  apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  check "installed: the service's user" yes "$(getent passwd quorbel-service >/dev/null && echo yes || echo no)"
  check "installed: its configuration, for that user only" "750 root:quorbel-service 640" \
    "$(stat -c '%a %U:%G' /etc/quorbel-service) $(stat -c '%a' /etc/quorbel-service/quorbel-service.conf)"
  check "installed: systemd-analyze verify accepts the unit" "" \
    "$(systemd-analyze verify /usr/lib/systemd/system/quorbel-service.service 2>&1 || echo failed)"
  check "installed: --version" "quorbel-service 0.1.0" "$(/usr/bin/quorbel-service --version)"
  runuser -u quorbel-service -- /usr/bin/quorbel-service --config /etc/quorbel-service/quorbel-service.conf \
    --listen 127.0.0.1:0 >"$work/installed.out" 2>"$work/installed.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1 500); do
    grep -q '^listening on' "$work/installed.out" && break
    sleep 0.02
  done
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/installed.out")
  check "installed: serves /health as its user" '{"status":"ok","service":"quorbel-service"}' \
    "$(curl -s --max-time 5 "http://127.0.0.1:$port/health")"
  kill -TERM "$pid"
  wait "$pid" || true
  purge
  check "purged: the user and the configuration gone" "no no" \
    "$(getent passwd quorbel-service >/dev/null && echo yes || echo no) $([[ -e /etc/quorbel-service ]] && echo yes || echo no)"
else
  echo "package: not installed here (installing needs root and apt-get); its contents and metadata were checked"
fi
echo "package: $passes passed, $failures failed"
((failures == 0))
