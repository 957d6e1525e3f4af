#!/usr/bin/env bash
# scripts/bench-twice --compare passes two steady reports, and fails a ratio that moved, a
# ratio present in one report only, and a benchmark that failed in either run (a failed
# benchmark reports no counters, which must not read as steady); and tells from the probes of
# the host's sharing kept in each report a pair whose runs the host slowed unequally.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

report() {  # report FILE RATIO [EXTRA_BENCHMARK_JSON [BENCH_TWICE_JSON]]
  local host=""
  if [ -n "${4:-}" ]; then host=", \"bench_twice\": $4"; fi
  cat >"$1" <<JSON
{"context": {}, "benchmarks": [
  {"name": "BM_a", "run_type": "iteration", "iterations": 1, "real_time": 1, "cpu_time": 1,
   "time_unit": "ns", "ratio": $2, "a_ns": 5}${3:+,
  $3}
]$host}
JSON
}

expect() {  # expect CODE FIRST SECOND WHY [MORE ARGUMENTS]
  set +e
  "$here/bench-twice" --compare "$2" "$3" "${@:5}" >"$tmp/out" 2>&1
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
probe() {  # probe CPU_NS [REAL_NS]
  echo "{\"name\": \"BM_SipHash24_32Bytes\", \"run_type\": \"iteration\", \"iterations\": 1, \"real_time\": ${2:-$1}, \"cpu_time\": $1, \"time_unit\": \"ns\"}"
}
report "$tmp/6.json" 1.00 "$(probe 32)"
report "$tmp/7.json" 1.00 "$(probe 52)"
report "$tmp/8.json" 1.00 "$(probe 33)"
expect 0 "$tmp/6.json" "$tmp/7.json" "a slower host alone doesn't fail a steady pair"
grep -q "different speeds" "$tmp/out" || { echo "no warning for a host 60 % slower" >&2; cat "$tmp/out" >&2; exit 1; }
expect 0 "$tmp/6.json" "$tmp/8.json" "a steady host"
if grep -q "different speeds" "$tmp/out"; then echo "a warning for a steady host" >&2; exit 1; fi
# A probe that waited on the machine's other processes (clock time 119 ns, processor time
# 33 ns) says nothing of the host.
report "$tmp/9.json" 1.00 "$(probe 33 119)"
expect 0 "$tmp/6.json" "$tmp/9.json" "a probe slowed by a loaded machine only"
if grep -q "different speeds" "$tmp/out"; then echo "a warning for a probe that only waited" >&2; exit 1; fi

# The host's sharing: the script's probe samples (seconds into the run, microseconds), BM_a
# spanning the first 10 s and BM_b the rest. In `half` BM_a's samples ran 1.6 times the
# fastest (shared cores) and BM_b's at the fastest; in `none` all did.
host() {  # host SLOW_US
  local samples="" t
  for t in 1 2 3 4 5 6 7 8 9 11 12 13 14 15 16 17 18 19; do
    if [ "$t" -lt 10 ]; then samples+="[$t, $1],"; else samples+="[$t, 200],"; fi
  done
  echo "{\"benchmarks\": {\"BM_a\": {\"load\": 3, \"others\": 1, \"steal\": 0, \"from\": 0, \"to\": 10},
         \"BM_b\": {\"load\": 3, \"others\": 1, \"steal\": 0, \"from\": 10, \"to\": 20}},
         \"probe_us\": [${samples%,}], \"wall_s\": 20, \"steal_cores\": 0.1}"
}
half=$(host 320)
none=$(host 200)
report "$tmp/h1.json" 1.00 "$other" "$half"
report "$tmp/h2.json" 1.30 "$other" "$none"
report "$tmp/h3.json" 1.00 "$other" "$none"
expect 1 "$tmp/h1.json" "$tmp/h2.json" "a ratio that moved by 30 % fails whatever the host did"
grep -q "different share of each run" "$tmp/out" ||
  { echo "no warning for a pair whose first run the host shared for half of it" >&2; cat "$tmp/out" >&2; exit 1; }
grep -q "in 50% of the first run's 18 samples and 0% of the second's 18" "$tmp/out" ||
  { echo "each run's share of slowed probes is not stated" >&2; cat "$tmp/out" >&2; exit 1; }
grep -Eq "MOVED .*BM_a ratio: 1 \[load +3.0 others +1.0 slowed 100%\]  1.3 \[load +3.0 others +1.0 slowed +0%\]" "$tmp/out" ||
  { echo "the moved row does not show the share of its own span that ran slowed" >&2; cat "$tmp/out" >&2; exit 1; }
expect 0 "$tmp/h1.json" "$tmp/h3.json" "a host shared unequally alone doesn't fail a steady pair" --all
grep -Eq "ok .*BM_b ratio: 2 \[load +3.0 others +1.0 slowed +0%\]" "$tmp/out" ||
  { echo "the row of a benchmark run on unshared cores shows a slowed share" >&2; cat "$tmp/out" >&2; exit 1; }
expect 0 "$tmp/h3.json" "$tmp/h3.json" "two runs the host left alone"
if grep -q "different share of each run" "$tmp/out"; then echo "a warning for runs the host left alone" >&2; exit 1; fi
expect 0 "$tmp/5.json" "$tmp/h3.json" "a report made without the script beside one made with it"
if grep -q "host sharing" "$tmp/out"; then echo "a share stated for a report without probes" >&2; exit 1; fi
