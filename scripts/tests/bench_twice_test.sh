#!/usr/bin/env bash
# scripts/bench-twice --compare passes two steady reports, and fails a ratio that moved, a
# ratio present in one report only, and a benchmark that failed in either run (a failed
# benchmark reports no counters, which must not read as steady).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

report() {  # report FILE RATIO [EXTRA_BENCHMARK_JSON]
  cat >"$1" <<JSON
{"context": {}, "benchmarks": [
  {"name": "BM_a", "run_type": "iteration", "iterations": 1, "real_time": 1, "cpu_time": 1,
   "time_unit": "ns", "ratio": $2, "a_ns": 5}${3:+,
  $3}
]}
JSON
}

expect() {  # expect CODE FIRST SECOND WHY
  set +e
  "$here/bench-twice" --compare "$2" "$3" >"$tmp/out" 2>&1
  local rc=$?
  set -e
  if [ "$rc" != "$1" ]; then
    echo "bench-twice --compare exited $rc, expected $1: $4" >&2
    cat "$tmp/out" >&2
    exit 1
  fi
}

failed='{"name": "BM_b", "run_type": "iteration", "error_occurred": true, "error_message": "child failed"}'
other='{"name": "BM_b", "run_type": "iteration", "iterations": 1, "real_time": 1, "cpu_time": 1, "time_unit": "ns", "ratio": 2}'

report "$tmp/1.json" 1.00
report "$tmp/2.json" 1.10
report "$tmp/3.json" 1.30
report "$tmp/4.json" 1.00 "$failed"
report "$tmp/5.json" 1.00 "$other"

expect 0 "$tmp/1.json" "$tmp/2.json" "a ratio within 15 % passes"
expect 1 "$tmp/1.json" "$tmp/3.json" "a ratio that moved by 30 % fails"
expect 1 "$tmp/1.json" "$tmp/4.json" "a benchmark that failed in the second run fails"
expect 1 "$tmp/4.json" "$tmp/1.json" "a benchmark that failed in the first run fails"
expect 1 "$tmp/1.json" "$tmp/5.json" "a ratio in one run only fails"
expect 1 "$tmp/1.json" "$tmp/4.json" "a failed benchmark"
grep -q "BM_b in the second run: child failed" "$tmp/out" ||
  { echo "the failed benchmark is not named with its message" >&2; cat "$tmp/out" >&2; exit 1; }

# The host probes: plain integer work timed in both runs, and a warning when the host ran it
# at different speeds (the ratios of integer work against SHA baselines then move with it).
probe() { echo "{\"name\": \"BM_SipHash24_32Bytes\", \"run_type\": \"iteration\", \"iterations\": 1, \"real_time\": $1, \"cpu_time\": $1, \"time_unit\": \"ns\"}"; }
report "$tmp/6.json" 1.00 "$(probe 32)"
report "$tmp/7.json" 1.00 "$(probe 52)"
report "$tmp/8.json" 1.00 "$(probe 33)"
expect 0 "$tmp/6.json" "$tmp/7.json" "a slower host alone doesn't fail a steady pair"
grep -q "different speeds" "$tmp/out" || { echo "no warning for a host 60 % slower" >&2; cat "$tmp/out" >&2; exit 1; }
expect 0 "$tmp/6.json" "$tmp/8.json" "a steady host"
if grep -q "different speeds" "$tmp/out"; then echo "a warning for a steady host" >&2; exit 1; fi
