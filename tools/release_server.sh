# Sourced by the benchmarks. release_server OUT sets $server: QUORBEL_SERVER
# when it is given (another build to measure, one without a change, say),
# else this tree's Release build of the server, built first (with ccache
# when there is one), its log in OUT/build.log and its end shown when it
# fails.
release_server() {
  server=${QUORBEL_SERVER:-build/release/crates/server/quorbel-service}
  [[ -z ${QUORBEL_SERVER:-} ]] || return 0
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSERVICE_BUILD_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build build/release --target quorbel-service >"$1/build.log" 2>&1 || {
    tail -n 40 "$1/build.log"
    exit 1
  }
}
