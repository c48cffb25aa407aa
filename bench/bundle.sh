#!/usr/bin/env bash
# Bundle benchmark against the local test registry: `jelbo bundle create` beside `skopeo copy --all`
# into an OCI layout, and `jelbo bundle push` beside `skopeo copy --all` out of that layout, on the
# same images. Wall time and peak resident memory come from /usr/bin/time -v.
# The release's ten components are made from one image (IMAGE, default the engine set-up's busybox)
# copied under every component's name, so the bundle and the layout hold the same blobs.
# Needs: skopeo, /usr/bin/time (apt-get install time), a built jelbo with the registry client.
# Usage: bench/bundle.sh [JELBO]   (default build/dev/src/jelbo)
set -euo pipefail
JELBO=${1:-build/dev/src/jelbo}
REGISTRY=${REGISTRY:-127.0.0.1:5000}
IMAGE=${IMAGE:-$REGISTRY/jelbo/busybox:test}
for tool in skopeo /usr/bin/time; do
  command -v $tool >/dev/null || { echo "needs $tool"; exit 1; }
done
[ -x "$JELBO" ] || { echo "build jelbo first ($JELBO)"; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
NS=$REGISTRY/bench-$RANDOM$RANDOM
VERSION=1.0.0
paths="jelbo-server jelbo-web jelbo-tools operator agent-runtime agent-base agent-base-browser
charts/jelbo-tiny charts/jelbo-standard charts/jelbo-scale"
for p in $paths; do
  skopeo copy -q --all --src-tls-verify=false --dest-tls-verify=false \
    "docker://$IMAGE" "docker://$NS/src/$p:$VERSION"
done

measure() {  # name, command...
  local name=$1
  shift
  /usr/bin/time -v "$@" >"$WORK/$name.out" 2>"$WORK/$name.time" || {
    cat "$WORK/$name.out" "$WORK/$name.time"
    exit 1
  }
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$WORK/$name.time" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$WORK/$name.time" | awk '{print $NF}')
  printf '%-28s %10s  %8d KiB\n' "$name" "$wall" "$rss"
}

printf '%-28s %10s  %12s\n' "step" "wall" "peak memory"
measure "jelbo bundle create" "$JELBO" bundle create --no-toolchains --postgres-image "" \
  --plain-http --from "$NS/src" --version "$VERSION" -o "$WORK/bundle.tar"
measure "skopeo copy --all (create)" bash -c "
  for p in $(echo $paths); do
    skopeo copy -q --all --src-tls-verify=false docker://$NS/src/\$p:$VERSION oci:$WORK/layout:\$p
  done"
measure "jelbo bundle push" "$JELBO" bundle push "$WORK/bundle.tar" --plain-http \
  --registry "$NS/jelbo-push" --values "$WORK/values.yaml"
measure "skopeo copy --all (push)" bash -c "
  for p in $(echo $paths); do
    skopeo copy -q --all --dest-tls-verify=false oci:$WORK/layout:\$p docker://$NS/skopeo-push/\$p:$VERSION
  done"
ls -l "$WORK/bundle.tar" | awk '{print "bundle size: " $5 " bytes"}'
