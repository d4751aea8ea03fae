#!/usr/bin/env bash
# Builds the wheel of this checkout into OUT_DIR.
#
# Run as root (as CI is), the build sees the checkout read-only, through a
# private mount namespace: a build that writes into the source tree fails
# here rather than on a user's read-only checkout. A build folder kept inside
# the checkout on purpose (BUILD_DIR, passed to scikit-build-core) stays
# writable. Elsewhere it builds from the checkout as it is.
#
# Usage: [BUILD_DIR=dir] tools/build_wheel.sh PYTHON OUT_DIR [pip wheel options...]
set -euo pipefail
python="$1"
out="$2"
shift 2
root="$(cd "$(dirname "$0")/.." && pwd)"
build=(-m pip wheel -q --no-build-isolation --no-deps -w "$out" "$@")
writable=""
if [ -n "${BUILD_DIR:-}" ]; then
    mkdir -p "$BUILD_DIR"
    writable="$(cd "$BUILD_DIR" && pwd)"
    build+=("--config-settings=build-dir=$writable")
fi
build+=("$root")
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    echo "building from a read-only view of $root"
    unshare -m sh -c 'root="$1"; writable="$2"; shift 2
        mount --bind -o ro "$root" "$root" || exit
        if [ -n "$writable" ]; then
            mount --bind "$writable" "$writable" && mount -o remount,bind,rw "$writable" || exit
        fi
        exec "$@"' sh "$root" "$writable" "$python" "${build[@]}"
else
    "$python" "${build[@]}"
fi
