# Sourced by scripts and benchmarks that need a throw-away registry of their own.
#
# start_registry DIR NAME FIRST LAST: starts an empty docker-registry on the first free port of
# 127.0.0.1 from FIRST to LAST, storing under DIR/NAME with its configuration and log beside
# (DIR/NAME.yml, DIR/NAME.log). Sets registry_port and registry_pid (the caller ends it) and
# returns 0 once it answers; returns 1 when docker-registry is missing or none would start.
start_registry() {
  local dir=$1 name=$2 first=$3 last=$4 p
  registry_port=""
  registry_pid=""
  command -v docker-registry >/dev/null || return 1
  for p in $(seq "$first" "$last"); do
    curl -s -o /dev/null "http://127.0.0.1:$p/" && continue
    printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\n' \
      "$dir/$name" >"$dir/$name.yml"
    printf 'http:\n  addr: 127.0.0.1:%s\n' "$p" >>"$dir/$name.yml"
    docker-registry serve "$dir/$name.yml" >"$dir/$name.log" 2>&1 &
    registry_pid=$!
    for _ in $(seq 50); do
      if curl -fs "http://127.0.0.1:$p/v2/" >/dev/null 2>&1; then
        registry_port=$p
        return 0
      fi
      kill -0 "$registry_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
    registry_pid=""
  done
  return 1
}
