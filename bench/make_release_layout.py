#!/usr/bin/env python3
"""Writes an OCI image layout holding a made-up release for the bundle benchmark.

Every name given becomes a two-platform index (linux/amd64 and linux/arm64), each platform an
image of three gzip layers of random bytes (half, a third and a sixth of its share), so that no
two components share a blob and nothing compresses. The layout's index.json names each index by
its component (org.opencontainers.image.ref.name), ready for `skopeo copy --all oci:DIR:NAME`.

With --shared MB, every platform image also starts with a base layer of that platform shared
by all components (MB in all, split over the two platforms), as releases built on one base image
have; TOTAL_MB is then what the components have of their own besides.

Usage: make_release_layout.py [--shared MB] DIR TOTAL_MB NAME...
"""
import hashlib
import json
import os
import sys
import zlib

CHUNK = 1 << 20


def blob(root, data=None, size=0):
    """Stores bytes (or `size` random bytes as a stored gzip stream); returns (digest, size)."""
    h = hashlib.sha256()
    tmp = os.path.join(root, "blobs", "sha256", ".part")
    with open(tmp, "wb") as f:
        if data is not None:
            h.update(data)
            f.write(data)
            n = len(data)
        else:
            z = zlib.compressobj(0, zlib.DEFLATED, 31)
            n = 0
            left = size
            while left > 0:
                piece = z.compress(os.urandom(min(CHUNK, left)))
                left -= min(CHUNK, left)
                h.update(piece)
                f.write(piece)
                n += len(piece)
            piece = z.flush()
            h.update(piece)
            f.write(piece)
            n += len(piece)
    digest = h.hexdigest()
    os.rename(tmp, os.path.join(root, "blobs", "sha256", digest))
    return "sha256:" + digest, n


def image(root, share, arch, base=None):
    sizes = [share // 2, share // 3, share - share // 2 - share // 3]
    layers = [base] if base else []
    diff_ids = []
    for s in sizes:
        d, n = blob(root, size=s)
        layers.append({"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                       "digest": d, "size": n})
        diff_ids.append(d)  # never unpacked: any digest will do
    config = json.dumps({"architecture": arch, "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": diff_ids}}).encode()
    cd, cn = blob(root, data=config)
    manifest = json.dumps({"schemaVersion": 2,
                           "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                      "digest": cd, "size": cn},
                           "layers": layers}).encode()
    md, mn = blob(root, data=manifest)
    return {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": md, "size": mn,
            "platform": {"architecture": arch, "os": "linux"}}


def main():
    args = sys.argv[1:]
    shared_mb = 0
    if args[0] == "--shared":
        shared_mb, args = int(args[1]), args[2:]
    root, total_mb, names = args[0], int(args[1]), args[2:]
    os.makedirs(os.path.join(root, "blobs", "sha256"), exist_ok=True)
    share = total_mb * (1 << 20) // (2 * len(names))
    bases = {}
    for arch in ("amd64", "arm64"):
        if shared_mb:
            d, n = blob(root, size=shared_mb * (1 << 20) // 2)
            bases[arch] = {"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                           "digest": d, "size": n}
    entries = []
    for name in names:
        children = [image(root, share, arch, bases.get(arch)) for arch in ("amd64", "arm64")]
        index = json.dumps({"schemaVersion": 2,
                            "mediaType": "application/vnd.oci.image.index.v1+json",
                            "manifests": children}).encode()
        d, n = blob(root, data=index)
        entries.append({"mediaType": "application/vnd.oci.image.index.v1+json", "digest": d,
                        "size": n, "annotations": {"org.opencontainers.image.ref.name": name}})
    with open(os.path.join(root, "oci-layout"), "w") as f:
        f.write('{"imageLayoutVersion":"1.0.0"}')
    with open(os.path.join(root, "index.json"), "w") as f:
        json.dump({"schemaVersion": 2, "manifests": entries}, f)


if __name__ == "__main__":
    main()
