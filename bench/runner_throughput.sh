#!/usr/bin/env bash
# Throughput of a runner with two slots: N trivial runs (`true`) are queued on the platform
# double at once, and the runner works through them. Runs per minute from the first run claimed
# to the last run finished (from the runner's log), for each engine scripts/engines prepared.
# A slot is claimed again as soon as its run ends, so the figure is bounded by the runs
# themselves, not by the claim tick.
# Usage: bench/runner_throughput.sh [runs] [build-dir]   (defaults: 20, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
build=${2:-build/release}
# shellcheck source=bench/runner_common.sh
. bench/runner_common.sh

for engine in $JELBO_TEST_ENGINES; do
  name=$(basename "$engine")
  echo "== $name"
  "$engine" pull --quiet "$image" >/dev/null

  port=$work/port-$name
  "$double" --port 0 --port-file "$port" --worker-runs --job-image "$image" --job-command true \
    2>"$work/double-$name.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$port" ] && break; sleep 0.1; done
  server="http://127.0.0.1:$(cat "$port")"
  export JELBO_API_URL=$server JELBO_TOKEN=jlb_test_token JELBO_RUNNER_DIR=$work/runner-$name
  # Queued before the runner starts, so that it always finds work when a slot frees.
  for _ in $(seq "$runs"); do
    "$jelbo" test run smoke --on shop-api >/dev/null
  done
  "$jelbo" runner start --engine "$engine" --name "bench-tp-$name" --slots 2 --sandbox off \
    --drain 1m >"$work/runner-$name.out" 2>&1 &
  runner=$!
  pids+=("$runner")
  log=$JELBO_RUNNER_DIR/runner.log
  for _ in $(seq 1200); do
    [ -f "$log" ] && [ "$(grep -c 'msg="run finished"' "$log" || true)" -ge "$runs" ] && break
    sleep 0.25
  done
  kill -INT "$runner"
  wait "$runner" || true
  first=$(grep -m1 'msg="run claimed"' "$log" | sed -n 's/^time=\([^ ]*\) .*/\1/p')
  last=$(grep 'msg="run finished"' "$log" | tail -n 1 | sed -n 's/^time=\([^ ]*\) .*/\1/p')
  done_runs=$(grep -c 'msg="run finished"' "$log" || true)
  span=$(($(logms "$last") - $(logms "$first")))
  echo "runs finished: $done_runs of $runs in ${span} ms (first claimed to last finished)"
  awk -v n="$done_runs" -v ms="$span" 'BEGIN { printf "throughput: %.1f runs/min with 2 slots\n", n * 60000 / ms }'
done
