#!/usr/bin/env bash
# The Debian package: made as the package workflow preset makes it (a
# Release build of the server alone), in WORK_DIR/build, so that no other
# run's build touches it; its metadata, contents and man page checked,
# lintian run on it, and its unit rated by systemd-analyze. Where the machine
# allows it (root, with apt-get), it is installed as an operator would, its
# unit verified and its binary run as the service's user (no systemd runs
# here to start the unit itself), upgraded, then purged; elsewhere the reason
# is said. The install, upgrade and purge hold a lock of the whole machine,
# so that runs beside each other (other build trees, other checkouts) take
# their turns at the one dpkg database.
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
source "$(dirname "$0")/e2e_lib.sh"
mkdir -p "$work"

# The package preset's configuration, build targets and generator, with the
# build tree of this run's own.
build=$work/build
{
  cmake -S "$source_dir" -B "$build" --preset package &&
    cmake --build "$build" --target quorbel-service quorbel-service-man quorbel-service-changelog &&
    rm -f "$build"/quorbel-service_*.deb &&
    (cd "$build" && cpack -G DEB)
} >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=$(ls "$build"/quorbel-service_*_*.deb)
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
page=$work/root/usr/share/man/man1/quorbel-service.1.gz
for section in FILES SIGNALS "EXIT STATUS"; do
  check "the man page has $section" yes \
    "$(zcat "$page" | grep -q -x -E "\.SH \"?$section\"?" && echo yes || echo no)"
done
check "man reads the page without a warning" "" "$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
unit=$work/root/usr/lib/systemd/system/quorbel-service.service
rating=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
check "systemd-analyze security rates the unit 2.0 or better" yes \
  "$(awk -v r="$rating" 'BEGIN { print (r != "" && r <= 2.0) ? "yes" : "no" }')"
check "the packaged binary's version" "quorbel-service 0.1.0" "$("$work/root/usr/bin/quorbel-service" --version)"

if ((EUID == 0)) && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  # Held on descriptor 9 until the script ends, its EXIT trap's purge
  # included; what it starts in the background does not inherit it.
  lock=/run/lock/quorbel-service-package-test.lock
  exec 9>"$lock"
  since=$SECONDS
  flock -w 600 9 || { echo "package: $lock still held by another run after 600 s"; exit 1; }
  if ((SECONDS - since > 1)); then echo "package: waited $((SECONDS - since)) s for another run to purge"; fi
  purge() { apt-get purge -y -q quorbel-service >/dev/null 2>&1 || true; }
  apt_install() {  # apt_install LOG APT-GET-ARGS..., the log without apt's carriage returns
    local log=$1
    shift
    apt-get install -y -q --no-install-recommends "$@" 2>&1 | tr -d '\r' >"$log" ||
      { cat "$log"; exit 1; }
  }
  purge
  trap 'purge; cleanup' EXIT
  apt_install "$work/install.log" "$deb"
  check "installed: nothing said of a restart on a first install" "" \
    "$(grep '^quorbel-service: ' "$work/install.log" || true)"
  check "installed: the service's user" yes "$(getent passwd quorbel-service >/dev/null && echo yes || echo no)"
  check "installed: its configuration, for that user only" "750 root:quorbel-service 640" \
    "$(stat -c '%a %U:%G' /etc/quorbel-service) $(stat -c '%a' /etc/quorbel-service/quorbel-service.conf)"
  check "installed: the folder of records, the service's own" "750 quorbel-service:quorbel-service" \
    "$(stat -c '%a %U:%G' /var/lib/quorbel-service)"
  check "installed: the configuration keeps the records there" \
    "store = sqlite:/var/lib/quorbel-service/quorbel.db" "$(grep '^store' /etc/quorbel-service/quorbel-service.conf)"
  check "installed: systemd-analyze verify accepts the unit" "" \
    "$(systemd-analyze verify /usr/lib/systemd/system/quorbel-service.service 2>&1 || echo failed)"
  check "installed: --version" "quorbel-service 0.1.0" "$(/usr/bin/quorbel-service --version)"
  # run_installed NAME: the installed binary as its user, with the shipped
  # configuration, from the unit's working directory; sets $port and $pid.
  run_installed() {
    (cd /var/lib/quorbel-service && exec runuser -u quorbel-service -- /usr/bin/quorbel-service \
      --config /etc/quorbel-service/quorbel-service.conf --listen 127.0.0.1:0) \
      >"$work/$1.out" 2>"$work/$1.err" 9>&- &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 1 500); do
      grep -q '^listening on' "$work/$1.out" && break
      sleep 0.02
    done
    port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/$1.out")
    for _ in $(seq 1 500); do
      [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/status") == 200 ]] && break
      sleep 0.02
    done
  }
  run_installed installed
  check "installed: serves /health as its user" '{"status":"ok","service":"quorbel-service"}' \
    "$(curl -s --max-time 5 "http://127.0.0.1:$port/health")"
  check "installed: keeps a write" 200 "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X PUT \
    -H 'Content-Type: application/json' -d '{"display_name":"kept"}' \
    "http://127.0.0.1:$port/recipients/kept?expected_version=0")"
  kill -TERM "$pid"
  wait "$pid" || true
  check "installed: its records in the service's file" quorbel-service \
    "$(stat -c '%U' /var/lib/quorbel-service/quorbel.db)"

  # An upgrade: this package again, as the next version. It keeps the
  # records' file. With the shipped configuration (a durable store) the
  # running service is restarted (try-restart, under systemd; here, where
  # none runs, the need to is said); with an edited one that names the
  # memory store nothing is restarted, and that is said.
  rm -rf "$work/next" && dpkg-deb -R "$deb" "$work/next"
  sed -i 's/^Version: .*/&+1/' "$work/next/DEBIAN/control"
  dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null
  apt_install "$work/upgrade.log" "$work/next.deb"
  check "upgraded: to the next version" "$(field Version)+1" "$(dpkg-query -W -f '${Version}' quorbel-service)"
  check "upgraded on the shipped store: told that it goes on with the old version until restarted" \
    "quorbel-service: a running server goes on with the old version until it is restarted" \
    "$(grep '^quorbel-service: ' "$work/upgrade.log" || true)"
  run_installed upgraded
  check "upgraded: the record kept" 200 \
    "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/recipients/kept")"
  kill -TERM "$pid"
  wait "$pid" || true
  sed -i 's|^store = .*$|store = memory  # edited|' /etc/quorbel-service/quorbel-service.conf
  apt_install "$work/reinstall.log" --reinstall "$work/next.deb"
  check "upgraded on an edited memory store: told that a restart loses every record" yes \
    "$(grep -q '^quorbel-service: not restarted, as its store is memory .* a restart loses every record;' \
      "$work/reinstall.log" && echo yes || echo no)"

  # The purge takes what the operator put beside the configuration too.
  printf 'a-write-token\n' >/etc/quorbel-service/write-tokens
  mkdir -p /etc/quorbel-service/tls && printf 'a key\n' >/etc/quorbel-service/tls/key.pem
  purge
  check "purged: the user, /etc/quorbel-service (tokens and key included) and the records gone" "no no no" \
    "$(getent passwd quorbel-service >/dev/null && echo yes || echo no) $([[ -e /etc/quorbel-service ]] && echo yes || echo no) $([[ -e /var/lib/quorbel-service ]] && echo yes || echo no)"
else
  echo "package: not installed here (installing needs root and apt-get); its contents and metadata were checked"
fi
echo "package: $passes passed, $failures failed"
((failures == 0))
