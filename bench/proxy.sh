#!/usr/bin/env bash
# Side-by-side relay benchmark on loopback: our egress proxy, socat and haproxy (tcp mode).
#  1. Throughput: 1 GiB through each relay into a discarding sink (plus the direct path), timed
#     with hyperfine.
#  2. Memory: 1,000 concurrent relayed connections held open through each relay; the relay's
#     resident memory is read from /proc (socat forks per connection, so its processes are summed).
# Needs: socat and haproxy (apt-get install socat haproxy), hyperfine, and a release build:
#   cmake --preset release -B build/release -DJELBO_STATIC=OFF
#   cmake --build build/release --target bench_proxy jelbo-egress-driver
# Usage: bench/proxy.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
BUILD=${1:-build/release}
RELAY=$BUILD/bench/bench_proxy
DRIVER=$BUILD/tests/sandbox/jelbo-egress-driver
BYTES=${BYTES:-1073741824}
CONNS=${CONNS:-1000}
RUNS=${RUNS:-5}
for tool in socat haproxy hyperfine; do
  command -v $tool >/dev/null || { echo "needs $tool (apt-get install $tool)"; exit 1; }
done
[ -x "$RELAY" ] && [ -x "$DRIVER" ] || { echo "build bench_proxy and jelbo-egress-driver in $BUILD"; exit 1; }
ulimit -n "$(ulimit -Hn)"

SINK=39101 OURS=39102 SOCAT=39103 HAPROXY=39104
GREET=39111 OURS_M=39112 SOCAT_M=39113 HAPROXY_M=39114
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
start() { "$@" >"$WORK/log.$#.$RANDOM" 2>&1 & PIDS+=($!); }
waitPort() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; echo "port $1 never opened"; exit 1; }

cat >"$WORK/haproxy.cfg" <<CFG
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
frontend bulk
  bind 127.0.0.1:$HAPROXY
  default_backend sink
backend sink
  server s 127.0.0.1:$SINK
frontend many
  bind 127.0.0.1:$HAPROXY_M
  default_backend greet
backend greet
  server g 127.0.0.1:$GREET
CFG

start "$DRIVER" sink 127.0.0.1 $SINK
start "$DRIVER" serve greet 127.0.0.1 $GREET greeter
start "$RELAY" relay $OURS 127.0.0.1:$SINK
OURS_PID=$!
start socat TCP-LISTEN:$SOCAT,bind=127.0.0.1,fork,reuseaddr TCP:127.0.0.1:$SINK
start haproxy -db -f "$WORK/haproxy.cfg"
HAPROXY_PID=$!
for p in $SINK $GREET $OURS $SOCAT $HAPROXY; do waitPort $p; done

echo "== relay of $BYTES bytes on loopback ($RUNS runs each) =="
hyperfine --runs "$RUNS" --warmup 1 --export-json "$WORK/t.json" -N \
  -n direct "$DRIVER source 127.0.0.1 $SINK $BYTES" \
  -n jelbo "$DRIVER source 127.0.0.1 $OURS $BYTES" \
  -n socat "$DRIVER source 127.0.0.1 $SOCAT $BYTES" \
  -n haproxy "$DRIVER source 127.0.0.1 $HAPROXY $BYTES" >"$WORK/hyperfine.txt" 2>&1 || {
  cat "$WORK/hyperfine.txt"; exit 1; }
python3 - "$WORK/t.json" "$BYTES" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))["results"]
size = int(sys.argv[2])
mean = {r["command"]: r["mean"] for r in data}
print(f"{'relay':10} {'mean s':>8} {'MB/s':>8} {'jelbo is':>10}")
for r in data:
    name, t = r["command"], r["mean"]
    ratio = "" if name == "jelbo" else f"{t / mean['jelbo']:.2f}x"
    print(f"{name:10} {t:8.3f} {size / t / 1e6:8.0f} {ratio:>10}")
PY

echo
echo "== $CONNS concurrent relayed connections =="
kill "$OURS_PID"
start "$RELAY" relay $OURS_M 127.0.0.1:$GREET
OURS_PID=$!
start socat TCP-LISTEN:$SOCAT_M,bind=127.0.0.1,fork,reuseaddr,backlog=4096 TCP:127.0.0.1:$GREET
SOCAT_M_PID=$!
for p in $OURS_M $SOCAT_M $HAPROXY_M; do waitPort $p; done
rss() { awk '/^VmRSS/ {print $2}' /proc/$1/status; }
hold() {  # hold PORT LABEL PIDS-COMMAND
  local port=$1 label=$2
  mkfifo "$WORK/hold.$port"
  "$DRIVER" hold 127.0.0.1 "$port" "$CONNS" <"$WORK/hold.$port" >"$WORK/held.$port" &
  local holder=$!
  exec 7>"$WORK/hold.$port"
  for _ in $(seq 300); do grep -q held "$WORK/held.$port" && break; sleep 0.1; done
  grep -q held "$WORK/held.$port" || { echo "$label: connections were not all relayed"; exit 1; }
  local kb=0
  for p in $($3); do kb=$((kb + $(rss "$p"))); done
  printf '%-10s %6d KiB resident with %d connections held\n' "$label" "$kb" "$CONNS"
  exec 7>&-
  wait $holder
}
before=$(rss $OURS_PID)
hold $OURS_M jelbo "echo $OURS_PID"
echo "           (jelbo idle: $before KiB)"
hold $HAPROXY_M haproxy "echo $HAPROXY_PID"
hold $SOCAT_M socat "pgrep -f TCP-LISTEN:$SOCAT_M"
