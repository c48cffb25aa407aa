#!/usr/bin/env bash
# Bundle benchmark: `jelbo bundle create` beside `skopeo copy --all` into an OCI layout, and
# `jelbo bundle push` beside `skopeo copy --all` out of that layout, on the same images.
# Every registry is a throw-away docker-registry of its own on 127.0.0.1, storing under a
# temporary directory: one holds the release; each push goes into a fresh, empty one, so neither
# tool can mount a blob it has seen before instead of sending it.
# The release's ten components are made up by make_release_layout.py: each a two-platform index
# of three random layers per platform, SIZE_MB in all (default 200; 2048 shows the memory bound).
# `bundle create` flushes the archive to disk before it renames it into place; skopeo leaves its
# layout in the page cache, so its creation is also shown followed by `sync`, the same guarantee.
# Wall time and peak resident memory come from /usr/bin/time.
# Needs: skopeo, docker-registry, python3, /usr/bin/time, a built jelbo (a release build for
# figures worth quoting).
# Usage: [SIZE_MB=N] bench/bundle.sh [JELBO]   (default build/release/src/jelbo, else build/dev)
set -euo pipefail
default=build/release/src/jelbo
[ -x "$default" ] || default=build/dev/src/jelbo
JELBO=$(realpath "${1:-$default}")
SIZE_MB=${SIZE_MB:-200}
for tool in skopeo docker-registry python3 /usr/bin/time; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
[ -x "$JELBO" ] || { echo "build jelbo first ($JELBO)"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/jelbo-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# registry NAME: starts an empty registry and sets $port to where it listens.
registry() {
  local name=$1 p
  port=""
  for p in $(seq 5200 5299); do
    curl -s -o /dev/null "http://127.0.0.1:$p/" && continue
    printf 'version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\n' \
      "$WORK/$name" >"$WORK/$name.yml"
    printf 'http:\n  addr: 127.0.0.1:%s\n' "$p" >>"$WORK/$name.yml"
    docker-registry serve "$WORK/$name.yml" >"$WORK/$name.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do
      if curl -fs "http://127.0.0.1:$p/v2/" >/dev/null; then
        port=$p
        return
      fi
      sleep 0.1
    done
  done
  echo "no registry would start"
  exit 1
}

registry source
SRC=127.0.0.1:$port
VERSION=1.0.0
paths="jelbo-server jelbo-web jelbo-tools operator agent-runtime agent-base agent-base-browser
charts/jelbo-tiny charts/jelbo-standard charts/jelbo-scale"
echo "seeding $SIZE_MB MB of images into the registry at $SRC..."
# shellcheck disable=SC2086
python3 "$(dirname "$0")/make_release_layout.py" "$WORK/seed" "$SIZE_MB" ${paths//\//_}
for p in $paths; do
  skopeo copy -q --all --dest-tls-verify=false "oci:$WORK/seed:${p//\//_}" \
    "docker://$SRC/src/$p:$VERSION"
done
rm -rf "$WORK/seed"

measure() {  # name, command...
  local name=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || {
    cat "$WORK/out"
    exit 1
  }
  read -r secs rss <"$WORK/time"
  printf '%-36s %8.2f s %8d KiB\n' "$name" "$secs" "$rss"
}

printf '%-36s %10s %12s\n' "step" "wall" "peak memory"
measure "jelbo bundle create" "$JELBO" bundle create --no-toolchains --postgres-image "" \
  --plain-http --from "$SRC/src" --version "$VERSION" -o "$WORK/bundle.tar"
copy_out="for p in $(echo $paths); do
  skopeo copy -q --all --src-tls-verify=false docker://$SRC/src/\$p:$VERSION oci:$WORK/layout:\$p
done"
measure "skopeo copy --all (create)" bash -c "$copy_out"
rm -rf "$WORK/layout"
measure "skopeo copy --all, then sync (create)" bash -c "$copy_out; sync"

registry jelbo-target
measure "jelbo bundle push" "$JELBO" bundle push "$WORK/bundle.tar" --plain-http \
  --registry "127.0.0.1:$port/site" --values "$WORK/values.yaml"
registry skopeo-target
measure "skopeo copy --all (push)" bash -c "
  for p in $(echo $paths); do
    skopeo copy -q --all --dest-tls-verify=false oci:$WORK/layout:\$p \
      docker://127.0.0.1:$port/site/\$p:$VERSION
  done"
stat -c %s "$WORK/bundle.tar" | awk '{printf "bundle size: %s bytes (%.0f MB)\n", $1, $1 / 1048576}'
