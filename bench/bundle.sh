#!/usr/bin/env bash
# Bundle benchmark: `jelbo bundle create` beside `skopeo copy --all` into an OCI layout, and
# `jelbo bundle push` beside `skopeo copy --all` out of that layout, on the same images.
# Every registry is a throw-away docker-registry of its own on 127.0.0.1, storing under a
# temporary directory: one holds the release; each push goes into a fresh, empty one, so neither
# tool can mount a blob it has seen before instead of sending it.
# The release's ten components are made up by make_release_layout.py: each a two-platform index
# of three random layers per platform, SIZE_MB in all (default 200; 2048 shows the memory bound).
# With SHARED_MB, every image also starts with its platform's base layer, shared by all ten
# components (SHARED_MB in all), as a release built on one base image is: `bundle push` sends a
# shared blob once and mounts it into the other repositories, while skopeo, copying one
# repository at a time into a fresh registry, sends it again for each.
# Last, the bundle is pushed once more through testing/registry/stall-proxy (stalling nothing)
# into another fresh registry, to count the bytes push sends beside the unique blob bytes.
# `bundle create` flushes the archive to disk before it renames it into place; skopeo leaves its
# layout in the page cache, so its creation is also shown followed by `sync`, the same guarantee.
# Wall time and peak resident memory come from /usr/bin/time.
# Needs: skopeo, docker-registry, python3, /usr/bin/time, a built jelbo (a release build for
# figures worth quoting).
# Usage: [SIZE_MB=N] [SHARED_MB=N] bench/bundle.sh [JELBO]   (default build/release/src/jelbo, else build/dev)
set -euo pipefail
default=build/release/src/jelbo
[ -x "$default" ] || default=build/dev/src/jelbo
JELBO=$(realpath "${1:-$default}")
SIZE_MB=${SIZE_MB:-200}
SHARED_MB=${SHARED_MB:-0}
HERE=$(realpath "$(dirname "$0")")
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

# shellcheck source=scripts/lib/registry.sh
. "$HERE/../scripts/lib/registry.sh"
# registry NAME: starts an empty registry and sets $port to where it listens.
registry() {
  if ! start_registry "$WORK" "$1" 5200 5299; then
    echo "no registry would start"
    exit 1
  fi
  pids+=("$registry_pid")
  port=$registry_port
}

registry source
SRC=127.0.0.1:$port
VERSION=1.0.0
paths="jelbo-server jelbo-web jelbo-tools operator agent-runtime agent-base agent-base-browser
charts/jelbo-tiny charts/jelbo-standard charts/jelbo-scale"
echo "seeding $SIZE_MB MB of images (and $SHARED_MB MB of shared base layers) into the registry at $SRC..."
shared=()
[ "$SHARED_MB" = 0 ] || shared=(--shared "$SHARED_MB")
# shellcheck disable=SC2086
python3 "$HERE/make_release_layout.py" "${shared[@]}" "$WORK/seed" "$SIZE_MB" ${paths//\//_}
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

# The bytes push sends, counted by the proxy: every request body (blobs, and the manifests).
registry counted-target
python3 "$HERE/../testing/registry/stall-proxy" --upstream "127.0.0.1:$port" \
  --port-file "$WORK/proxy.port" --log "$WORK/proxy.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$WORK/proxy.port" ] && break; sleep 0.1; done
"$JELBO" bundle push "$WORK/bundle.tar" --plain-http --registry "127.0.0.1:$(cat "$WORK/proxy.port")/site" \
  --values "$WORK/values2.yaml" >/dev/null 2>&1
sent=$(awk '$1 == "PUT" || $1 == "PATCH" { s += $5 } END { print s + 0 }' "$WORK/proxy.log")
unique=$(tar tvf "$WORK/bundle.tar" | awk '$6 ~ /^blobs\/sha256\// { s += $3 } END { print s + 0 }')
mounts=$(grep -c 'mount=.* 201 ' "$WORK/proxy.log" || true)
printf 'push sent %s bytes; the bundle holds %s bytes of unique blobs; %s blobs mounted\n' \
  "$sent" "$unique" "$mounts"
