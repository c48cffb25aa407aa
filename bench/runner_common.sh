# Shared set-up of the runner benchmarks, sourced with $build set to the build directory (built
# as a release when it holds no jelbo): absolute paths to the executables, the engines and their
# test registry's image, a work directory and the processes to end when the benchmark does.
if [ ! -x "$build/src/jelbo" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target jelbo jelbo-platform-double >/dev/null
  build=build/release
fi
# Relative or absolute, the build directory is used from elsewhere below.
build=$(cd "$build" && pwd)
jelbo=$build/src/jelbo
double=$build/testing/platform/jelbo-platform-double
scripts/engines >/dev/null
# shellcheck disable=SC1090
. "${JELBO_ENGINES_ENV:-/run/jelbo-engines.env}"
# JELBO_BENCH_ENGINES picks the engines to measure (a wrapper that traces each engine command,
# say); every engine scripts/engines prepared by default.
JELBO_TEST_ENGINES=${JELBO_BENCH_ENGINES:-$JELBO_TEST_ENGINES}
image=$JELBO_TEST_REGISTRY/jelbo/busybox:test

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Milliseconds since the epoch of a log record's RFC 3339 time.
logms() { date -d "$1" +%s%3N; }

# The platform's callback as the sandbox's proxy reaches it: on every address of this machine,
# relayed to the double on loopback.
relay() {
  python3 bench/relay.py 0.0.0.0 "$1" "$2" &
  pids+=($!)
}
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }
