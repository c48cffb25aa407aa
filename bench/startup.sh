#!/usr/bin/env bash
# Start-up of `jelbo version` side by side with `kubectl version --client` and an empty static
# C++ program (this machine's floor), wall time by hyperfine and peak memory by GNU time.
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

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
print(f"peak RSS (KiB): jelbo {mj}  kubectl {mk}  empty {me}")
print(f"jelbo/kubectl: wall {j / k:.3f}x (target <= 0.04x), memory {mj / mk:.3f}x (target <= 0.1x)")
PY
