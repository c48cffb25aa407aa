#!/usr/bin/env bash
# Per-run overhead of the runner: for a trivial test, the runner's claim-to-done time (from its
# log: "run claimed" to "run finished") against the same engine commands run by hand (create,
# cp, start, wait, inspect, rm) with the same image and the same agent tree. Medians of N runs
# per engine, for each engine scripts/engines prepared.
# Usage: bench/runner.sh [runs] [build-dir]   (defaults: 7, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
build=${2:-build/release}
if [ ! -x "$build/src/jelbo" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target jelbo jelbo-platform-double >/dev/null
  build=build/release
fi
jelbo=$PWD/$build/src/jelbo
double=$PWD/$build/testing/platform/jelbo-platform-double
scripts/engines >/dev/null
# shellcheck disable=SC1090
. "${JELBO_ENGINES_ENV:-/run/jelbo-engines.env}"
image=$JELBO_TEST_REGISTRY/jelbo/busybox:test

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# Milliseconds since the epoch of a log record's RFC 3339 time.
logms() { date -d "$1" +%s%3N; }

for engine in $JELBO_TEST_ENGINES; do
  name=$(basename "$engine")
  echo "== $name"
  # By hand: the same tree the worker copies in (the agent and its two directories).
  tree=$work/tree-$name
  mkdir -p "$tree/jelbo/results" "$tree/jelbo/tests"
  cp "$jelbo" "$tree/jelbo/agent"
  "$engine" pull --quiet "$image" >/dev/null
  : >"$work/hand-$name"
  for _ in $(seq "$runs"); do
    t0=$(ms)
    id=$("$engine" create --entrypoint /bin/true --security-opt no-new-privileges "$image")
    "$engine" cp "$tree/jelbo" "$id:/"
    "$engine" start "$id" >/dev/null
    "$engine" wait "$id" >/dev/null
    "$engine" inspect --format '{{.State.ExitCode}} {{.State.OOMKilled}}' "$id" >/dev/null
    "$engine" rm -f "$id" >/dev/null
    echo $(($(ms) - t0)) >>"$work/hand-$name"
  done

  # Through the runner, against the platform double.
  port=$work/port-$name
  "$double" --port 0 --port-file "$port" --worker-runs --job-image "$image" --job-command true \
    2>"$work/double-$name.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$port" ] && break; sleep 0.1; done
  server="http://127.0.0.1:$(cat "$port")"
  export JELBO_API_URL=$server JELBO_TOKEN=jlb_test_token JELBO_RUNNER_DIR=$work/runner-$name
  "$jelbo" runner start --engine "$engine" --name "bench-$name" --sandbox off --drain 1m \
    >"$work/runner-$name.out" 2>&1 &
  runner=$!
  pids+=("$runner")
  for _ in $(seq 300); do grep -q serving "$work/runner-$name.out" && break; sleep 0.1; done
  for _ in $(seq "$runs"); do
    "$jelbo" test run smoke --on shop-api --wait --poll 200ms >/dev/null
  done
  kill -INT "$runner"
  wait "$runner" || true
  : >"$work/runner-ms-$name"
  declare -A claimed=()
  while IFS= read -r line; do
    t=$(sed -n 's/^time=\([^ ]*\) .*/\1/p' <<<"$line")
    run=$(sed -n 's/.* run=\([^ ]*\).*/\1/p' <<<"$line")
    case $line in
      *'msg="run claimed"'*) claimed[$run]=$(logms "$t") ;;
      *'msg="run finished"'*) echo $(($(logms "$t") - claimed[$run])) >>"$work/runner-ms-$name" ;;
    esac
  done <"$JELBO_RUNNER_DIR/runner.log"
  unset claimed
  hand=$(median <"$work/hand-$name")
  runner_ms=$(median <"$work/runner-ms-$name")
  echo "by hand (create, cp, start, wait, inspect, rm): median ${hand} ms of $(wc -l <"$work/hand-$name") runs"
  echo "runner claim to done:                          median ${runner_ms} ms of $(wc -l <"$work/runner-ms-$name") runs"
  awk -v r="$runner_ms" -v h="$hand" 'BEGIN { printf "ratio: %.2fx (target <= 1.3x)\n", r / h }'
done
