#!/usr/bin/env bash
# End-to-end test of the egress role. The proxy listens on the same ports it connects to, so it
# runs in a network namespace of its own with its clients, and the upstream servers run in a
# second namespace joined by a veth pair; both namespaces are made here and removed on exit.
# Usage: egress_netns.sh DRIVER [AGENT]  (AGENT runs as "AGENT egress"; default: DRIVER)
# Exit 125 (skipped) without root, network namespaces, openssl or curl.
set -u
DRIVER=$1
AGENT=${2:-$1}

skip() { echo "skipped: $*"; exit 125; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v ip >/dev/null || skip "needs ip"
command -v openssl >/dev/null || skip "needs openssl"
command -v curl >/dev/null || skip "needs curl"

NS_P=jelbo-egp-$$
NS_U=jelbo-egu-$$
NET=10.213.$(($$ % 200 + 20))
A=$NET.2
B=$NET.3
NAME_A=ip-${A//./-}.sandbox.jelbo
NAME_B=ip-${B//./-}.sandbox.jelbo
WORK=$(mktemp -d)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$NS_P" 2>/dev/null
  ip netns del "$NS_U" 2>/dev/null
  rm -rf "$WORK" "/etc/netns/$NS_P"
}
trap cleanup EXIT

ip netns add "$NS_P" 2>/dev/null || skip "cannot make a network namespace"
ip netns add "$NS_U" || exit 1
set -e
ip link add "eg-p$$" netns "$NS_P" type veth peer name "eg-u$$" netns "$NS_U"
ip -n "$NS_P" link set lo up
ip -n "$NS_U" link set lo up
ip -n "$NS_P" addr add "$NET.1/24" dev "eg-p$$"
ip -n "$NS_U" addr add "$A/24" dev "eg-u$$"
ip -n "$NS_U" addr add "$B/24" dev "eg-u$$"
ip -n "$NS_P" link set "eg-p$$" up
ip -n "$NS_U" link set "eg-u$$" up
set +e

inP() { ip netns exec "$NS_P" "$@"; }
# Names as a test's own name server might answer them: into the proxy's own network, and to an
# address of the runner's machine (as the policy says).
mkdir -p "/etc/netns/$NS_P"
printf '127.0.0.1 localhost\n%s named-a.test\n%s named-b.test\n' "$A" "$B" >"/etc/netns/$NS_P/hosts"

for who in a b; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=upstream-$who" -keyout "$WORK/$who.key" -out "$WORK/$who.pem" 2>/dev/null || exit 1
done
# Background processes are started as plain commands, so that $! is the server itself ("ip netns
# exec" execs it) and the clean-up can stop it.
ip netns exec "$NS_U" openssl s_server -quiet -www -accept "$A:443" -cert "$WORK/a.pem" \
  -key "$WORK/a.key" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NS_U" openssl s_server -quiet -www -accept "$B:443" -cert "$WORK/b.pem" \
  -key "$WORK/b.key" >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NS_U" "$DRIVER" serve http "$A" 80 upstream-a >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NS_U" "$DRIVER" serve http "$B" 80 upstream-b >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$NS_U" "$DRIVER" serve greet "$A" 7000 greeter >/dev/null 2>&1 &
PIDS+=($!)
for port in 7001 7002; do
  ip netns exec "$NS_U" "$DRIVER" serve greet "0.0.0.0" $port greeter >/dev/null 2>&1 &
  PIDS+=($!)
done

POLICY=$(printf '{"entries":[%s,%s,%s,%s,%s,%s,%s],"runnerHost":{"addresses":["%s"]}}' \
  "{\"name\":\"$NAME_A\",\"host\":\"$A\",\"port\":80}" \
  "{\"name\":\"$NAME_A\",\"host\":\"$A\",\"port\":443}" \
  "{\"name\":\"$NAME_A\",\"host\":\"$A\",\"port\":7000}" \
  "{\"name\":\"$NAME_B\",\"host\":\"$B\",\"port\":80}" \
  "{\"name\":\"$NAME_B\",\"host\":\"$B\",\"port\":443}" \
  "{\"name\":\"named-a.test\",\"host\":\"named-a.test\",\"port\":7001}" \
  "{\"name\":\"named-b.test\",\"host\":\"named-b.test\",\"port\":7002}" "$B")

failures=0
passes=0
check() {  # check LABEL COMMAND...
  local label=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAIL: $label"
  fi
}

egress() { JELBO_EGRESS_POLICY=$1 inP "$AGENT" egress; }
waitFor() {  # waitFor FILE TEXT: up to 10 s
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Policies that cannot be served end the role with status 3.
for bad in unset 'not json' '{"entries":[]}'; do
  if [ "$bad" = unset ]; then
    inP env -u JELBO_EGRESS_POLICY "$AGENT" egress >"$WORK/bad.out" 2>"$WORK/bad.err"
  else
    egress "$bad" >"$WORK/bad.out" 2>"$WORK/bad.err"
  fi
  code=$?
  check "bad policy ($bad) exits 3" [ "$code" = 3 ]
  check "bad policy ($bad) says so" grep -qx 'jelbo egress: JELBO_EGRESS_POLICY holds no policy' \
    "$WORK/bad.err"
done

JELBO_EGRESS_POLICY=$POLICY ip netns exec "$NS_P" "$AGENT" egress >"$WORK/proxy.out" \
  2>"$WORK/proxy.err" &
PROXY=$!
PIDS+=($PROXY)
check "proxy becomes ready" waitFor "$WORK/proxy.out" '^jelbo egress ready$'
for port in 80 443 7000 7001 7002; do
  check "listens on $port" bash -c "ip netns exec $NS_P ss -Hltn 'sport = :$port' | grep -q LISTEN"
done

# Two names on port 80: the Host header picks the upstream, and the request arrives unchanged.
for who in a b; do
  name=$NAME_A
  [ $who = b ] && name=$NAME_B
  body=$(inP curl -s --max-time 10 -H "Host: $name:80" "http://127.0.0.1/hello?x=1")
  check "http Host $name reaches upstream-$who" grep -qx "upstream-$who" <<<"$body"
  check "http request to $who arrives unchanged" grep -q "^GET /hello?x=1 HTTP/1.1" <<<"$body"
done

# Two names on port 443: the TLS server name picks the upstream.
for who in a b; do
  name=$NAME_A
  [ $who = b ] && name=$NAME_B
  out=$(echo | inP timeout 10 openssl s_client -connect 127.0.0.1:443 -servername "$name" 2>&1)
  check "tls name $name reaches upstream-$who" grep -q "CN *= *upstream-$who" <<<"$out"
done
out=$(echo | inP timeout 10 openssl s_client -connect 127.0.0.1:443 -servername nope.test 2>&1)
check "unlisted tls name gets no certificate" bash -c '! grep -q "CN *= *upstream" <<<"$1"' _ "$out"
check "unlisted tls name is logged" waitFor "$WORK/proxy.err" \
  'level=WARN msg="egress refused: a host the policy does not list" host=nope.test port=443'

# A client that floods a shared port with connections that never name their host drops its own
# oldest ones: the proxy holds a bounded number, and a request that names its host is served
# in the middle of the flood.
mkfifo "$WORK/flood.in"
inP "$DRIVER" flood 127.0.0.1 80 3000 <"$WORK/flood.in" >"$WORK/flood.out" 2>&1 &
FLOOD=$!
PIDS+=($FLOOD)
exec 8>"$WORK/flood.in"
check "flood is up" waitFor "$WORK/flood.out" '^flooded 3000$'
body=$(inP curl -s --max-time 10 -H "Host: $NAME_A:80" "http://127.0.0.1/during-flood")
check "request during the flood is served" grep -qx "upstream-a" <<<"$body"
held=$(inP ss -Htn state established '( sport = :80 )' | wc -l)
check "proxy holds at most 256 waiting connections ($held)" [ "$held" -le 256 ]
exec 8>&-
wait "$FLOOD"
closed=$(sed -n 's/^closed //p' "$WORK/flood.out")
check "proxy closed the flood's oldest ($closed)" [ "${closed:-0}" -ge 2744 ]
check "flood is logged" grep -q 'msg="egress refused: too many connections have not named their host yet" client=127.0.0.1 port=80' \
  "$WORK/proxy.err"

# One name on port 7000: relayed at once, both ways, with the client's half-close passed on.
greeting=$(inP timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/7000; read -r line <&3; echo "$line"')
check "plain tcp client gets the upstream's greeting" [ "$greeting" = "greeter ready" ]
check "plain tcp client's half-close ends the exchange" inP timeout 10 "$DRIVER" source 127.0.0.1 7000 5

# A name that resolves into the proxy's own network, or to the runner's machine, is refused at
# connect time, with the reason in the log; the address itself (port 7000 above) is served.
for port in 7001 7002; do
  got=$(inP timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; read -r line <&3; echo \"\$line\"")
  check "name on $port is refused without an answer" [ -z "$got" ]
done
check "name into the proxy's network says why" waitFor "$WORK/proxy.err" \
  "host=named-a.test port=7001 error=\"the name resolves to an address a test may never reach: named-a.test is $A, in $NET.0/24, a container network of the runner's engine"
check "name of the runner's machine says why" waitFor "$WORK/proxy.err" \
  "host=named-b.test port=7002 error=\"the name resolves to an address a test may never reach: named-b.test is $B, an address of the runner's machine"

# A second proxy cannot take the same ports.
egress "$POLICY" >"$WORK/second.out" 2>"$WORK/second.err"
code=$?
check "second proxy exits 3" [ "$code" = 3 ]
check "second proxy names the port" grep -q '^jelbo egress: listen on 80: bind: address already in use$' \
  "$WORK/second.err"
check "second proxy never says ready" bash -c "! grep -q ready '$WORK/second.out'"

kill -TERM "$PROXY"
wait "$PROXY"
code=$?
check "proxy ends with 0 on SIGTERM" [ "$code" = 0 ]

echo "egress e2e: $passes passed, $failures failed"
[ "$failures" = 0 ]
