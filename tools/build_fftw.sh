#!/usr/bin/env bash
# Builds FFTW 3 (double precision, shared, with its threads library) from a
# pinned source release, checked against its SHA-256, and installs it under
# PREFIX. For wheel builds on images that have no FFTW of their own (the
# manylinux containers cibuildwheel uses); pkg-config then finds it through
# PREFIX/lib/pkgconfig.
#
# Usage: tools/build_fftw.sh PREFIX [TARBALL]
#   TARBALL: a local copy of the release (Debian's fftw3_3.3.10.orig.tar.gz
#   is the same file); without it the release is downloaded.
set -euo pipefail

FFTW_VERSION=3.3.10
FFTW_SHA256=56c932549852cddcfafdab3820b0200c7742675be92179e59e6215b340e26467
FFTW_URL="https://www.fftw.org/fftw-${FFTW_VERSION}.tar.gz"

prefix="$1"
tarball="${2:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "$tarball" ]; then
    tarball="$work/fftw-${FFTW_VERSION}.tar.gz"
    if command -v curl >/dev/null; then
        curl -fsSL -o "$tarball" "$FFTW_URL"
    else
        python3 -c 'import sys, urllib.request; urllib.request.urlretrieve(sys.argv[1], sys.argv[2])' \
            "$FFTW_URL" "$tarball"
    fi
fi
echo "${FFTW_SHA256}  ${tarball}" | sha256sum --check --strict

tar -xzf "$tarball" -C "$work"
cd "$work/fftw-${FFTW_VERSION}"
# Double precision only, as vexlume uses it. The SIMD kernels are chosen at
# run time by FFTW itself, so enabling AVX keeps the library usable on
# baseline x86-64 (configure adds -mtune=native, which tunes but uses no
# instruction the build machine has and others lack). SSE2 and AVX exactly,
# as Debian builds it (fftw_version "fftw-3.3.10-sse2-avx"): FFTW takes the
# wisdom in src/runtime/fftw_wisdom.inc only when its solvers are the ones
# the wisdom was planned with, and AVX2 (or FMA) codelets would add others.
./configure --prefix="$prefix" --libdir="$prefix/lib" --enable-shared --disable-static \
    --enable-threads --enable-sse2 --enable-avx --disable-fortran >/dev/null
make -j"$(nproc)" >/dev/null
make install >/dev/null
echo "FFTW ${FFTW_VERSION} installed under ${prefix}"
