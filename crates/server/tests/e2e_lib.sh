# Helpers of the end-to-end scripts, sourced by e2e.sh and e2e_pg.sh. They
# expect $work (a scratch folder) and keep the counts in passes and failures.
failures=0
passes=0
pids=()
cleanup() { for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

check() {  # check WHAT EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

call_at() {  # call_at PORT METHOD PATH [curl args]: prints "CODE BODY"
  local port=$1 method=$2 path=$3 body code
  shift 3
  body=$(mktemp "$work/body.XXXXXX")
  code=$(curl -s -m 10 -o "$body" -w '%{http_code}' -X "$method" "http://127.0.0.1:$port$path" "$@" ||
    true)
  printf '%s %s' "$code" "$(cat "$body")"
  rm -f "$body"
}
