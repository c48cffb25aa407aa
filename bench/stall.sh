#!/usr/bin/env bash
# Stalls of sandboxed runs beside each other: N short sandboxed runs are queued on the platform
# double at once and a runner with S slots works through them, so that runs start and end beside
# one another all the time, as on a busy machine. Each run's test dials the platform through its
# egress proxy five times (the path every call of the agent takes), each dial with a second to
# get an answer; the run's exit code is its number of slow dials. A run's own calls that stall
# make it slow as a whole: the runs' claim-to-finish times (from the runner's log) show those.
# For each engine scripts/engines prepared (JELBO_BENCH_ENGINES picks some); needs root (the
# sandbox's firewall rules).
# Usage: bench/stall.sh [runs] [slots] [build-dir]   (defaults: 300, 3, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
slots=${2:-3}
build=${3:-build/release}
# shellcheck source=bench/runner_common.sh
. bench/runner_common.sh

for engine in $JELBO_TEST_ENGINES; do
  name=$(basename "$engine")
  echo "== $name: $runs sandboxed runs, $slots slots"
  "$engine" pull --quiet "$image" >/dev/null

  port=$work/port-$name
  rport=$(freeport)
  # The callback as the test sees it: the sandbox gives the proxy the name of its address.
  # Between dials the test is quiet for a while, as most tests are between two calls of
  # their agent.
  command="h=ip-127-0-0-1.sandbox.jelbo p=$rport slow=0
for i in 1 2 3 4 5; do
  sleep \$((RANDOM % 2)).\$((RANDOM % 10))
  printf 'GET / HTTP/1.0\r\nHost: %s\r\n\r\n' \"\$h\" | nc -w 1 \"\$h\" \"\$p\" 2>/dev/null |
    grep -q '^HTTP/' || slow=\$((slow + 1))
done
echo \"slow dials: \$slow\"
exit \$slow"
  "$double" --port 0 --port-file "$port" --worker-runs --job-image "$image" \
    --job-command "$command" 2>"$work/double-$name.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$port" ] && break; sleep 0.1; done
  relay "$rport" "$(cat "$port")"
  server="http://127.0.0.1:$(cat "$port")"
  export JELBO_API_URL=$server JELBO_TOKEN=jlb_test_token
  export JELBO_RUNNER_DIR=$work/runner-$name
  # Queued before the runner starts, so that every slot always has a run to start.
  for _ in $(seq "$runs"); do
    "$jelbo" test run smoke --on shop-api >/dev/null
  done
  started=$(date +%s)
  "$jelbo" runner start --engine "$engine" --name "bench-stall-$name-$$" --slots "$slots" \
    --callback-url "http://127.0.0.1:$rport" --drain 2m >"$work/runner-$name.out" 2>&1 &
  runner=$!
  pids+=("$runner")
  log=$JELBO_RUNNER_DIR/runner.log
  # Each run takes some seconds; a run that never ends leaves the count short.
  for _ in $(seq $((runs * 40 + 600))); do
    [ -f "$log" ] && [ "$(grep -c 'msg="run finished"' "$log" || true)" -ge "$runs" ] && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.25
  done
  kill -INT "$runner" 2>/dev/null || true
  wait "$runner" || true
  echo "took $(($(date +%s) - started)) s"
  python3 - "$log" "$runs" <<'PY'
import collections, datetime, re, sys
log, want = sys.argv[1], int(sys.argv[2])
claimed, took, codes = {}, [], collections.Counter()
def ms(t):
    return datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp() * 1000
for line in open(log):
    t = re.match(r"time=(\S+)", line)
    run = re.search(r" run=(\S+)", line)
    if not t or not run:
        continue
    if 'msg="run claimed"' in line:
        claimed[run[1]] = ms(t[1])
    elif 'msg="run finished"' in line and run[1] in claimed:
        took.append(ms(t[1]) - claimed[run[1]])
        code = re.search(r" exit_code=(\S+)", line)
        codes[code[1] if code else "none"] += 1
done = sum(codes.values())
slow = sum(int(c) * n for c, n in codes.items() if c.isdigit() and int(c) <= 5)
stalled = sum(n for c, n in codes.items() if c.isdigit() and 1 <= int(c) <= 5)
other = {c: n for c, n in codes.items() if not (c.isdigit() and int(c) <= 5)}
print(f"runs finished: {done} of {want}" + (f" (failed to run or other codes: {other})" if other else ""))
print(f"dials: {5 * (done - sum(other.values()))}, slower than 1 s: {slow} (in {stalled} runs)")
if took:
    took.sort()
    q = lambda f: took[min(len(took) - 1, int(f * len(took)))] / 1000
    p50 = q(0.5)
    over = sum(1 for t in took if t / 1000 > p50 + 5)
    print(f"claim to finish: p50 {p50:.1f} s, p90 {q(0.9):.1f} s, max {took[-1] / 1000:.1f} s; "
          f"runs over p50 + 5 s: {over}")
PY
done
