#!/usr/bin/env bash
# Per-run cost of the runner, plain and sandboxed: for a trivial test, the runner's claim-to-done
# time (from its log: "run claimed" to "run finished") against the same engine commands run by
# hand with the same image and the same agent tree, interleaved run by run. Both sides pull the
# image every time, as the runner does.
#   plain by hand:     pull, create, cp, start, wait, inspect (then rm, untimed)
#   sandboxed by hand: while the image is pulled, an internal network, a volume and the egress
#                      proxy (from an image holding only the agent, made once; docker starts it
#                      at once); once the network is there, its firewall rule, and the proxy's
#                      joining it while (docker) the test container is made, copied and started
#                      beside the rule; the proxy's readiness, wait, inspect (podman: the proxy
#                      starts after joining, its address goes into the test container's hosts
#                      file); then everything removed again, untimed
# The runner reports a run's end before it removes what the run made: both sides are timed to
# the exit status.
# Medians of N runs per engine and mode, for each engine scripts/engines prepared. Needs root
# for the sandboxed path (the firewall rule).
# Usage: bench/runner.sh [runs] [build-dir]   (defaults: 7, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
build=${2:-build/release}
# shellcheck source=bench/runner_common.sh
. bench/runner_common.sh
ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# The platform's callback as the sandbox's proxy reaches it: on every address of this machine,
# relayed to the double on loopback.
relay() {
  python3 bench/relay.py 0.0.0.0 "$1" "$2" &
  pids+=($!)
}
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }

# Both by-hand sides time the run up to its exit status, as the runner reports the end before it
# removes what the run made; the removal follows, untimed.
t_end=0
hand_plain() { # engine tree
  local engine=$1 tree=$2 id
  "$engine" pull --quiet "$image" >/dev/null
  id=$("$engine" create --entrypoint /bin/true --security-opt no-new-privileges "$image")
  "$engine" cp "$tree/jelbo" "$id:/"
  "$engine" start "$id" >/dev/null
  "$engine" wait "$id" >/dev/null
  "$engine" inspect --format '{{.State.ExitCode}} {{.State.OOMKilled}}' "$id" >/dev/null
  t_end=$(ms)
  "$engine" rm -f "$id" >/dev/null
}

hand_sandboxed() { # engine tree name relay-port kind
  local engine=$1 tree=$2 n=$3 port=$4 kind=$5 id addr subnet gw dns=() i made attach neigh=()
  local net=$n-net proxy=$n-egress label=(--label space.jelbo.worker=bench-by-hand)
  [ "$kind" = podman ] && dns=(--disable-dns)
  [ "$kind" = podman ] || neigh=(--sysctl net.ipv4.neigh.eth0.retrans_time_ms=50)
  if [ "$kind" = podman ]; then
    gw=$("$engine" network inspect --format '{{range .Subnets}}{{.Gateway}}{{end}}' podman)
  else
    gw=host-gateway
  fi
  # As the runner does: the pull, the network, the volume and the proxy (from an image holding
  # only the agent, made once below) at the same time.
  "$engine" pull --quiet "$image" >/dev/null &
  made=($!)
  "$engine" volume create "${label[@]}" "$n-ws" >/dev/null &
  made+=($!)
  # docker: the proxy starts as soon as it is made, on the engine's own network.
  (
    JELBO_EGRESS_POLICY="{\"entries\":[{\"name\":\"ip-127-0-0-1.sandbox.jelbo\",\"host\":\"host.docker.internal\",\"port\":$port}]}" \
      "$engine" create --name "$proxy" "${label[@]}" --entrypoint /jelbo/agent --read-only \
      --cap-drop ALL --security-opt no-new-privileges --user 10002:10002 --memory 128m \
      --pids-limit 128 --tmpfs /tmp:rw,nosuid,size=16m \
      --sysctl net.ipv4.ip_unprivileged_port_start=0 --add-host "host.docker.internal:$gw" \
      -e JELBO_EGRESS_POLICY "$agent_image" __test-agent egress >/dev/null
    [ "$kind" = podman ] || "$engine" start "$proxy" >/dev/null
  ) &
  local proxy_made=$!
  "$engine" network create --internal "${dns[@]}" "${label[@]}" "$net" >/dev/null
  # Once the network is there: its firewall rule and the proxy's joining it (the proxy made,
  # and with docker started), while (docker) the test container is made and copied.
  (
    if [ "$kind" = podman ]; then
      subnet=$("$engine" network inspect --format '{{range .Subnets}}{{.Subnet}}{{end}}' "$net")
    else
      subnet=$("$engine" network inspect --format '{{range .IPAM.Config}}{{.Subnet}}{{end}}' "$net")
    fi
    iptables -w -I INPUT 1 -s "$subnet" -m comment --comment "jelbo-bench:$net" -j REJECT
    echo "$subnet" >"$work/subnet-$n"
  ) &
  local guard=$!
  (
    while kill -0 "$proxy_made" 2>/dev/null; do sleep 0.01; done
    "$engine" network connect --alias ip-127-0-0-1.sandbox.jelbo "$net" "$proxy"
  ) &
  attach=$!
  wait "${made[@]}"
  test_container() { # extra create arguments
    id=$("$engine" create --name "$n" "${label[@]}" --entrypoint /bin/true \
      --security-opt no-new-privileges --network "$net" --read-only --cap-drop ALL \
      --user 10001:10001 --memory 4g --cpus 2 --pids-limit 2048 \
      --tmpfs /tmp:rw,nosuid,mode=1777,size=1g -v "$n-ws:/jelbo" "$@" \
      --sysctl net.ipv6.conf.all.disable_ipv6=1 --sysctl net.ipv6.conf.default.disable_ipv6=1 \
      "$image")
    "$engine" cp "$tree/jelbo/." "$id:/jelbo"
  }
  ready() {
    local pause=0.025
    for i in $(seq 200); do
      "$engine" logs "$proxy" 2>/dev/null | grep -q 'jelbo egress ready' && break
      sleep "$pause"
      pause=$(awk -v p="$pause" 'BEGIN { p *= 2; print (p > 0.15 ? 0.15 : p) }')
    done
  }
  if [ "$kind" = podman ]; then
    wait "$guard" "$attach"
    "$engine" start "$proxy" >/dev/null
    addr=$("$engine" inspect --format "{{(index .NetworkSettings.Networks \"$net\").IPAddress}}" "$proxy")
    test_container --add-host "ip-127-0-0-1.sandbox.jelbo:$addr"
    "$engine" start "$id" >/dev/null
    ready
  else
    test_container "${neigh[@]}" --dns 192.0.2.1
    wait "$guard"
    (
      while kill -0 "$attach" 2>/dev/null; do sleep 0.01; done
      ready
    ) &
    local starting=$!
    "$engine" start "$id" >/dev/null
    wait "$starting"
  fi
  "$engine" wait "$id" >/dev/null
  "$engine" inspect --format '{{.State.ExitCode}} {{.State.OOMKilled}}' "$id" >/dev/null
  t_end=$(ms)
  "$engine" rm -f "$id" "$proxy" >/dev/null
  "$engine" volume rm -f "$n-ws" >/dev/null &
  local volume_rm=$!
  "$engine" network rm "$net" >/dev/null
  iptables -w -D INPUT -s "$(cat "$work/subnet-$n")" -m comment --comment "jelbo-bench:$net" -j REJECT
  wait "$volume_rm"
}

for engine in $JELBO_TEST_ENGINES; do
  name=$(basename "$engine")
  kind=docker
  "$engine" info --format '{{.Host.NetworkBackend}}' >/dev/null 2>&1 && kind=podman
  # By hand: the same tree the worker copies in (the agent and its two directories).
  tree=$work/tree-$name
  mkdir -p "$tree/jelbo/results" "$tree/jelbo/tests"
  cp "$jelbo" "$tree/jelbo/agent"
  agent_image=localhost/jelbo-bench-agent:$$
  tar -C "$tree" -cf - jelbo/agent | "$engine" import - "$agent_image" >/dev/null 2>&1

  for mode in plain sandboxed; do
    echo "== $name, $mode"
    port=$work/port-$name-$mode
    "$double" --port 0 --port-file "$port" --worker-runs --job-image "$image" --job-command true \
      2>"$work/double-$name-$mode.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$port" ] && break; sleep 0.1; done
    server="http://127.0.0.1:$(cat "$port")"
    export JELBO_API_URL=$server JELBO_TOKEN=jlb_test_token
    export JELBO_RUNNER_DIR=$work/runner-$name-$mode
    if [ $mode = plain ]; then
      flags=(--sandbox off)
    else
      rport=$(freeport)
      relay "$rport" "$(cat "$port")"
      flags=(--callback-url "http://127.0.0.1:$rport")
    fi
    "$jelbo" runner start --engine "$engine" --name "bench-$name-$mode" "${flags[@]}" --drain 1m \
      >"$work/runner-$name-$mode.out" 2>&1 &
    runner=$!
    pids+=("$runner")
    for _ in $(seq 300); do grep -q serving "$work/runner-$name-$mode.out" && break; sleep 0.1; done
    : >"$work/hand-$name-$mode"
    for i in $(seq "$runs"); do
      t0=$(ms)
      if [ $mode = plain ]; then
        hand_plain "$engine" "$tree"
      else
        hand_sandboxed "$engine" "$tree" "jelbo-bench-hand-$$-$i" "$rport" "$kind"
      fi
      echo $((t_end - t0)) >>"$work/hand-$name-$mode"
      "$jelbo" test run smoke --on shop-api --wait --poll 200ms >/dev/null
    done
    kill -INT "$runner"
    wait "$runner" || true
    : >"$work/runner-ms-$name-$mode"
    declare -A claimed=()
    while IFS= read -r line; do
      t=$(sed -n 's/^time=\([^ ]*\) .*/\1/p' <<<"$line")
      run=$(sed -n 's/.* run=\([^ ]*\).*/\1/p' <<<"$line")
      case $line in
        *'msg="run claimed"'*) claimed[$run]=$(logms "$t") ;;
        *'msg="run finished"'*)
          echo $(($(logms "$t") - claimed[$run])) >>"$work/runner-ms-$name-$mode"
          ;;
      esac
    done <"$JELBO_RUNNER_DIR/runner.log"
    unset claimed
    hand=$(median <"$work/hand-$name-$mode")
    runner_ms=$(median <"$work/runner-ms-$name-$mode")
    echo "by hand:              median ${hand} ms of $(wc -l <"$work/hand-$name-$mode") runs"
    echo "runner claim to done: median ${runner_ms} ms of $(wc -l <"$work/runner-ms-$name-$mode") runs"
    target=""
    [ $mode = plain ] && target=" (target <= 1.3x)"
    awk -v r="$runner_ms" -v h="$hand" -v t="$target" \
      'BEGIN { printf "runner / by hand: %.2fx%s\n", r / h, t }'
    echo "$runner_ms" >"$work/median-$name-$mode"
  done
  awk -v s="$(cat "$work/median-$name-sandboxed")" -v p="$(cat "$work/median-$name-plain")" \
    'BEGIN { printf "%s: sandboxed / plain runner: %.2fx (target <= 2x)\n", "'"$name"'", s / p }'
  "$engine" rmi "$agent_image" >/dev/null 2>&1 || true
done
