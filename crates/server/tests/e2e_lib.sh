# Helpers of the end-to-end scripts, sourced by e2e.sh and e2e_pg.sh. They
# expect $work (a scratch folder) and keep the counts in passes and failures.
failures=0
passes=0
rm -rf "$work/answers"  # of an earlier run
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

# The operator's lines of FILE without their time and level (each line
# starts "YYYY-MM-DDTHH:MM:SS.mmmZ LEVEL "); a line without them is left whole.
message() { sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z (info|warn|error) //' "$1"; }

# Every answer call_at receives is kept in $work/answers, for check_answers.
call_at() {  # call_at PORT METHOD PATH [curl args]: prints "CODE BODY"
  local port=$1 method=$2 path=$3 answer code
  shift 3
  mkdir -p "$work/answers"
  answer=$(mktemp -d "$work/answers/XXXXXX")
  printf '%s\n%s\n' "$method" "$path" >"$answer/request"
  code=$(curl -s -m 10 -D "$answer/head" -o "$answer/body" -w '%{http_code}' -X "$method" \
    "http://127.0.0.1:$port$path" "$@" || true)
  touch "$answer/head" "$answer/body"
  printf '%s %s' "$code" "$(cat "$answer/body")"
}

# Holds every answer kept so far to the API document (docs/openapi.yaml).
check_answers() {
  local out
  if out=$(python3 "$(dirname "${BASH_SOURCE[0]}")/openapi_check.py" --curl-dir "$work/answers" 2>&1); then
    check "every answer as the API document describes it" ok ok
    echo "${out##*$'\n'}"
  else
    check "every answer as the API document describes it" ok "$out"
  fi
}
