#!/usr/bin/env bash
# A 100 MB JUnit report read by the test agent side by side with `xmllint --noout`: wall time
# from the file on disk to the finished cases by hyperfine, peak memory by GNU time (the
# largest resident set over several runs), each against the file size.
# Needs: hyperfine, xmllint (apt-get install libxml2-utils), GNU time, and a release build:
#   cmake --preset release -B build/release
#   cmake --build build/release --target bench_agent_junit
# Usage: bench/junit.sh [BUILD_DIR]   (default build/release; MB=100 RUNS=5 to change)
set -euo pipefail
BUILD=${1:-build/release}
BENCH=$BUILD/bench/bench_agent_junit
MB=${MB:-100}
RUNS=${RUNS:-5}
for tool in hyperfine xmllint /usr/bin/time; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
[ -x "$BENCH" ] || { echo "build bench_agent_junit in $BUILD"; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
REPORT=$WORK/report.xml
"$BENCH" gen "$REPORT" "$MB"
SIZE=$(stat -c %s "$REPORT")
xmllint --noout "$REPORT"  # the report is well formed
echo "report: $((SIZE / 1048576)) MB, $("$BENCH" parse "$REPORT")"

hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$WORK/t.json" \
  -n jelbo "$BENCH parse $REPORT" \
  -n xmllint "xmllint --noout $REPORT" >"$WORK/hyperfine.txt" 2>&1 || {
  cat "$WORK/hyperfine.txt"; exit 1; }

peak() {  # the largest resident set of a few runs, in KiB
  local max=0 kb
  for _ in $(seq "$RUNS"); do
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
MJ=$(peak "$BENCH" parse "$REPORT")
MX=$(peak xmllint --noout "$REPORT")

python3 - "$WORK/t.json" "$SIZE" "$MJ" "$MX" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, mj, mx = (int(x) for x in sys.argv[2:5])
j, x = res["jelbo"], res["xmllint"]
print(f"wall (s): jelbo mean {j['mean']:.3f} min {j['min']:.3f}   xmllint mean {x['mean']:.3f} min {x['min']:.3f}")
print(f"peak RSS (MiB): jelbo {mj / 1024:.1f}  xmllint {mx / 1024:.1f}")
print(f"jelbo/xmllint: wall {j['mean'] / x['mean']:.2f}x by means, {j['min'] / x['min']:.2f}x by minimums (target <= 1.5x)")
print(f"jelbo peak memory: {mj * 1024 / size:.2f}x the file (target <= 3x)")
PY
