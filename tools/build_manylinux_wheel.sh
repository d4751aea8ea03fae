#!/usr/bin/env bash
# Builds the manylinux_2_28 wheel (glibc 2.28: EL 8, Debian 11, Ubuntu 20.04)
# on this machine, without a container: zig's C and C++ driver (the ziglang
# package, run by PYTHON) compiles against glibc 2.28's symbols and links
# LLVM's libc++ into the binaries, so they need no C++ runtime of the system.
# FFTW is built the same way by build_fftw.sh, then the wheel is built by
# build_wheel.sh and repaired by repair_wheel.sh, as the native wheel is.
#
# Seeded results are the native build's bits: every source is compiled with
# -ffp-contract=off and for baseline x86-64 (the SIMD levels add their own
# flags), and FFTW has the same SSE2 and AVX codelets, so it takes the shipped
# plans.
#
# Usage: tools/build_manylinux_wheel.sh PYTHON WORK_DIR OUT_DIR [pip wheel options...]
#   WORK_DIR keeps the compiler wrappers, FFTW's source and build (made once)
#   and the wheel's build folder between runs.
set -euo pipefail
python="$1"
work="$(mkdir -p "$2" && cd "$2" && pwd)"
out="$3"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
target=x86_64-linux-gnu.2.28

# CMake and configure take one executable per compiler. A shared object linked
# by zig's C++ driver would carry LLVM's unwinder inside; but when CPython ends a
# daemon thread at exit, glibc unwinds its stack with the system's libgcc_s, and
# two unwinders cannot share one unwind (the thread crashed in our frames). So
# shared objects take the unwinder from libgcc_s.so.1, which every glibc system
# has (manylinux allows it), and the one inside is never linked.
libgcc_s="$(gcc -print-file-name=libgcc_s.so.1 2>/dev/null || true)"
if [ ! -f "$libgcc_s" ]; then
    libgcc_s="$(ldconfig -p | awk '/libgcc_s.so.1 .*x86-64/ {print $NF; exit}')"
fi
[ -f "$libgcc_s" ] || { echo "libgcc_s.so.1 not found (gcc or ldconfig)" >&2; exit 1; }
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec "%s" -m ziglang cc -target %s -mcpu=baseline "$@"\n' \
    "$python" "$target" > "$work/bin/zig-cc"
printf '#!/bin/sh\nfor argument in "$@"; do\n    if [ "$argument" = -shared ]; then set -- "$@" "%s"; break; fi\ndone\nexec "%s" -m ziglang c++ -target %s -mcpu=baseline "$@"\n' \
    "$libgcc_s" "$python" "$target" > "$work/bin/zig-c++"
chmod +x "$work/bin/zig-cc" "$work/bin/zig-c++"
export CC="$work/bin/zig-cc" CXX="$work/bin/zig-c++"

fftw="$work/fftw"
if [ ! -f "$fftw/lib/pkgconfig/fftw3.pc" ]; then
    tarball="$("$here/fetch_fftw_source.sh" "$work/source")"
    rm -rf "$fftw"
    # FFTW's configure picks no flags of its own when CFLAGS is set. Its compiler
    # probes make zig print "version '.2.28' in target triple ... is invalid":
    # harmless, the probes that matter pass.
    CFLAGS="-O3 -g0 -fomit-frame-pointer -fstrict-aliasing -ffp-contract=off" \
        "$here/build_fftw.sh" "$fftw" $tarball
fi
export PKG_CONFIG_PATH="$fftw/lib/pkgconfig"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
BUILD_DIR="$work/build" "$here/build_wheel.sh" "$python" "$scratch" "$@"
# auditwheel finds this FFTW (not the system's) through the library path, and
# tags the wheel for the glibc it was built for.
LD_LIBRARY_PATH="$fftw/lib" AUDITWHEEL_PLAT=manylinux_2_28_x86_64 PYTHON="$python" \
    "$here/repair_wheel.sh" "$scratch"/*.whl "$out"
