#!/usr/bin/env bash
# Start-up of `jelbo version` side by side with `kubectl version --client` and an empty static
# C++ program (this machine's floor), then of a set of commands that each build the part of the
# command tree they need (the version flag, a leaf's help, `runner status` of an empty directory,
# a completion) against `jelbo version`: wall time by hyperfine and peak memory by GNU time. None
# of them reaches the network: the set runs signed out, with empty configuration and runner
# directories. The machine's load is printed first: figures taken on a busy machine say little.
# Usage: bench/startup.sh [path/to/jelbo]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for p in hyperfine time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
command -v kubectl >/dev/null || need+=(kubernetes-client)
if ((${#need[@]})); then
  apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

jelbo=${1:-}
if [ -z "$jelbo" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target jelbo >/dev/null
  jelbo=build/release/src/jelbo
fi

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5 and 15 minutes; $(nproc) processors)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/runner"
export JELBO_CONFIG_DIR=$work/config JELBO_RUNNER_DIR=$work/runner JELBO_NO_KEYRING=1
unset JELBO_API_URL JELBO_TOKEN
printf 'int main() { return 0; }\n' >"$work/empty.cpp"
g++ -O2 -static -o "$work/empty" "$work/empty.cpp"

hyperfine -N --warmup 20 --runs 300 --export-json "$work/times.json" \
  -n jelbo "$jelbo version" \
  -n kubectl "kubectl version --client" \
  -n empty "$work/empty" >"$work/hyperfine.txt" 2>&1 || { cat "$work/hyperfine.txt"; exit 1; }

peak() {  # the largest resident set of 20 runs, in KiB
  local max=0 kb
  for _ in $(seq 20); do
    kb=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
mj=$(peak "$jelbo" version)
mk=$(peak kubectl version --client)
me=$(peak "$work/empty")

python3 - "$work/times.json" "$mj" "$mk" "$me" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
mj, mk, me = (int(x) for x in sys.argv[2:5])
j, k, e = (res[n]["mean"] * 1000 for n in ("jelbo", "kubectl", "empty"))
print(f"wall (mean ms): jelbo {j:.2f}  kubectl {k:.2f}  empty {e:.2f}")
print(f"peak RSS (KiB): jelbo {mj}  kubectl {mk}  empty {me}  (jelbo version target < 4608)")
print(f"jelbo/kubectl: wall {j / k:.3f}x (target <= 0.04x), memory {mj / mk:.3f}x (target <= 0.1x)")
PY

# The command set, each against `jelbo version` (target: within 1.5x).
names=(version "flag --version" "whoami --help" "runner status" __complete)
cmds=("$jelbo version" "$jelbo --version" "$jelbo whoami --help" "$jelbo runner status"
  "$jelbo __complete -- clusters g")
args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
hyperfine -N --warmup 20 --runs 300 --export-json "$work/set.json" "${args[@]}" \
  >"$work/set.txt" 2>&1 || { cat "$work/set.txt"; exit 1; }
for i in "${!names[@]}"; do
  # shellcheck disable=SC2086 # the command's words
  echo "${names[$i]}=$(peak ${cmds[$i]})"
done >"$work/set-peak.txt"
python3 - "$work/set.json" "$work/set-peak.txt" <<'PY'
import json, sys
res = {r["command"]: r["mean"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
peak = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[2]))
base = res["version"]
print(f"{'command':<16}{'mean ms':>9}{'x version':>11}{'peak KiB':>10}")
for name, ms in res.items():
    flag = "" if ms <= 1.5 * base else "  over 1.5x"
    print(f"{name:<16}{ms:>9.2f}{ms / base:>10.2f}x{peak[name]:>10}{flag}")
PY
