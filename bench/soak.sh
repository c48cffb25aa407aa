#!/usr/bin/env bash
# Soak: runners serve a steady queue of runs for a given time while the platform misbehaves, and
# every run is accounted for. Per engine scripts/engines prepared, two runners with 3 slots each
# (one plain, one sandboxed when the machine can isolate) talk to the platform double through
# bench/soak_faults.py, which injects 500/502/503 bursts, 429s with Retry-After, answers reset
# half way, hangs, trickled bodies, malformed claims and runs handed out twice, and gives each
# run its kind (pass, fail, time-out, cancel, big output).
#
# Printed per engine: runs queued, finished and how; lost (reached a runner, never reported),
# run twice (claimed twice in a runner's log), wrong end (exit code or flags not the kind's),
# end reports sent more than once (allowed: reports are at least once), runs whose claim answer
# never reached a runner (the platform's to queue again), faults injected, the runners' resident
# memory, open files and threads (first, last, highest), and what the runners left on the engine
# 30 seconds after they stopped (containers, networks, volumes with their worker labels; staging
# folders).
#
# Usage: bench/soak.sh [minutes] [build-dir]   (defaults: 5, build/release)
#   SOAK_ENGINES   engines to soak (default: every one scripts/engines prepared)
#   SOAK_SANDBOX   0 skips the sandboxed runner
#   SOAK_QUEUE     runs kept queued (default 8)
#   SOAK_KILLS     times the plain runner is killed with SIGKILL and started again (`runner run`)
#                  at even intervals (default 2); the runs it had are then ended by the restart
#   SOAK_OUT       a directory that keeps each engine's ledger, logs and samples afterwards
#   SOAK_FAULT_RATE, SOAK_HANG_MIN, SOAK_HANG_MAX, SOAK_BIG_OUTPUT, SOAK_SEED: see
#                  bench/soak_faults.py
# The soak ends by itself: queueing stops after the given minutes, the runs still going get 10
# minutes more, then the runners are stopped (Ctrl-C, one-minute drain).
# Everything listens on loopback, but for the relay that lets sandboxed runs' egress proxies
# reach the double: it binds the engine's host-gateway address alone.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
build=${2:-build/release}
# shellcheck source=bench/runner_common.sh
. bench/runner_common.sh
engines=${SOAK_ENGINES:-$JELBO_TEST_ENGINES}
queue=${SOAK_QUEUE:-8}

# Sandboxed runs' proxies reach the platform at the host-gateway address: a relay there, to the
# double on loopback.
relay() { # address port target-port
  python3 bench/relay.py "$@" &
  pids+=($!)
}
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitfile() { for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }

# rss_kib fds threads of a process, one line.
sample() { # pid file
  local pid=$1
  [ -d "/proc/$pid" ] || return 0
  echo "$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status") $(ls "/proc/$pid/fd" | wc -l) $(awk '/^Threads:/ {print $2}' "/proc/$pid/status")" >>"$2"
}

for engine in $engines; do
  name=$(basename "$engine")
  echo "== $name: $minutes min"
  "$engine" pull --quiet "$image" >/dev/null
  d=$work/$name
  mkdir -p "$d"
  "$double" --port 0 --port-file "$d/double-port" --worker-runs --job-image "$image" \
    --job-command true 2>"$d/double.log" &
  pids+=($!)
  waitfile "$d/double-port"
  dport=$(cat "$d/double-port")
  python3 bench/soak_faults.py "$d/proxy-port" "$dport" "$d/ledger.json" 2>"$d/proxy.log" &
  proxy=$!
  pids+=("$proxy")
  waitfile "$d/proxy-port"
  server="http://127.0.0.1:$(cat "$d/proxy-port")"
  export JELBO_API_URL=$server JELBO_TOKEN=jlb_test_token

  modes=(plain)
  [ "${SOAK_SANDBOX:-1}" = 1 ] && modes+=(sandboxed)
  runners=()
  for mode in "${modes[@]}"; do
    flags=(--sandbox off)
    if [ "$mode" = sandboxed ]; then
      if [ "$name" = podman ]; then
        gw=$(podman network inspect --format '{{range .Subnets}}{{.Gateway}}{{end}}' podman || true)
      else
        gw=$("$engine" network inspect --format '{{range .IPAM.Config}}{{.Gateway}}{{end}}' \
          bridge || true)
      fi
      rport=$(freeport)
      relay "${gw:-127.0.0.1}" "$rport" "$dport"
      flags=(--callback-url "http://127.0.0.1:$rport")
    fi
    export JELBO_RUNNER_DIR=$d/runner-$mode
    "$jelbo" runner start --engine "$engine" --name "soak-$$-$name-$mode" --slots 3 \
      "${flags[@]}" --drain 1m >"$d/runner-$mode.out" 2>&1 &
    runners+=($!)
    pids+=($!)
  done
  for r in "${runners[@]}"; do : >"$d/samples-$r"; done
  kills=${SOAK_KILLS:-2}
  every=$((minutes * 60 / (kills + 1)))
  next_kill=$(($(date +%s) + every))

  # A steady queue: at most $queue runs waiting for a claim.
  queued=0
  end=$(($(date +%s) + minutes * 60))
  next_sample=0
  while [ "$(date +%s)" -lt "$end" ]; do
    # Waiting: queued so far, less those a claim has taken (the proxy's ledger knows them).
    taken=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["runs"]))' \
      "$d/ledger.json" 2>/dev/null || echo 0)
    waiting=$((queued - taken))
    while [ "$waiting" -lt "$queue" ]; do
      JELBO_API_URL=http://127.0.0.1:$dport "$jelbo" test run smoke --on shop-api >/dev/null
      queued=$((queued + 1))
      waiting=$((waiting + 1))
    done
    if [ "$kills" -gt 0 ] && [ "$(date +%s)" -ge "$next_kill" ]; then
      kill -KILL "${runners[0]}"
      wait "${runners[0]}" 2>/dev/null || true
      JELBO_RUNNER_DIR=$d/runner-plain "$jelbo" runner run --drain 1m >>"$d/runner-plain.out" 2>&1 &
      runners[0]=$!
      pids+=($!)
      : >"$d/samples-${runners[0]}"
      kills=$((kills - 1))
      next_kill=$(($(date +%s) + every))
    fi
    if [ "$(date +%s)" -ge "$next_sample" ]; then
      for r in "${runners[@]}"; do sample "$r" "$d/samples-$r"; done
      next_sample=$(($(date +%s) + 10))
    fi
    sleep 1
  done
  # The runs still going get ten minutes more.
  settle=$(($(date +%s) + 600))
  while [ "$(date +%s)" -lt "$settle" ]; do
    python3 - "$d/ledger.json" <<'PY' && break
import json, sys
runs = json.load(open(sys.argv[1]))["runs"]
sys.exit(0 if all(r["dones"] or not r["delivered"] for r in runs.values()) else 1)
PY
    for r in "${runners[@]}"; do sample "$r" "$d/samples-$r"; done
    sleep 5
  done
  for r in "${runners[@]}"; do sample "$r" "$d/samples-$r"; kill -INT "$r"; done
  for r in "${runners[@]}"; do wait "$r" || true; done
  kill -TERM "$proxy"
  wait "$proxy" || true
  sleep 30

  ids=()
  for mode in "${modes[@]}"; do
    ids+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("worker_id",""))' "$d/runner-$mode/runner.json")")
  done
  left=0
  for id in "${ids[@]}"; do
    [ -n "$id" ] || continue
    for what in "ps -aq" "network ls -q" "volume ls -q"; do
      # shellcheck disable=SC2086
      n=$("$engine" $what --filter "label=space.jelbo.worker=$id" | wc -l)
      left=$((left + n))
    done
  done
  staged=0
  for mode in "${modes[@]}"; do
    n=$(find "$d/runner-$mode" -path '*/runs/*' -mindepth 1 -maxdepth 4 -type d 2>/dev/null | wc -l)
    staged=$((staged + n))
  done
  echo "queued: $queued runs"
  python3 - "$d/ledger.json" "$d"/runner-*/runner.log <<'PY'
import collections, json, re, sys
ledger = json.load(open(sys.argv[1]))
runs, faults = ledger["runs"], ledger["faults"]
claimed = collections.Counter()
for log in sys.argv[2:]:
    for line in open(log, errors="replace"):
        m = re.search(r'msg="run claimed" run=(\S+)', line)
        if m:
            claimed[m.group(1)] += 1
delivered = {k: r for k, r in runs.items() if r["delivered"]}
lost = [k for k, r in delivered.items() if not r["dones"]]
twice = [k for k, n in claimed.items() if n > 1]
restarted = "The runner restarted while the run was in progress"
def right(r):
    d = r["dones"][0]
    if d.get("error") == restarted:
        return True
    if r["expected"] == "cancelled":
        return d.get("cancelled") is True
    return d.get("exitCode") == r["expected"] and not d.get("error") and not d.get("timedOut")
wrong = [k for k, r in delivered.items() if r["dones"] and not right(r)]
kinds = collections.Counter(r["kind"] for r in delivered.values())
repeats = sum(len(r["dones"]) - 1 for r in runs.values() if r["dones"])
cut = [k for k, r in runs.items() if r["cut"] and not r["delivered"]]
print(f"reached a runner: {len(delivered)} ({', '.join(f'{k} {n}' for k, n in sorted(kinds.items()))})")
print(f"lost: {len(lost)}  run twice: {len(twice)}  wrong end: {len(wrong)}")
for k in lost[:5]: print(f"  lost {k} ({runs[k]['kind']})")
for k in wrong[:5]: print(f"  wrong {k} ({runs[k]['kind']}): {runs[k]['dones'][0]}")
print(f"ended by a restart (kill -9): {sum(1 for r in delivered.values() if r['dones'] and r['dones'][0].get('error') == restarted)}")
print(f"handed out again: {sum(r['handedAgain'] for r in runs.values())} times; end reports repeated: {repeats}")
print(f"claim answers cut in transit: {len(cut)} runs (the platform's to queue again)")
print("faults injected: " + ", ".join(f"{k} {n}" for k, n in faults.items()))
PY
  for r in "${runners[@]}"; do
    awk -v r="$r" 'NR==1 {f=$0} {l=$0; if ($1>m) m=$1; if ($2>mf) mf=$2; if ($3>mt) mt=$3}
      END {split(f,a," "); split(l,b," ");
        printf "runner %s: rss %.1f -> %.1f MB (max %.1f), fds %d -> %d (max %d), threads %d -> %d (max %d)\n",
          r, a[1]/1024, b[1]/1024, m/1024, a[2], b[2], mf, a[3], b[3], mt}' "$d/samples-$r"
  done
  echo "left on the engine 30 s after the stop: $left; staging folders left: $staged"
  if [ -n "${SOAK_OUT:-}" ]; then
    mkdir -p "$SOAK_OUT/$name"
    cp "$d"/ledger.json "$d"/samples-* "$d"/*.out "$d"/*.log "$SOAK_OUT/$name/"
    for mode in "${modes[@]}"; do cp "$d/runner-$mode/runner.log" "$SOAK_OUT/$name/runner-$mode.log"; done
  fi
done
