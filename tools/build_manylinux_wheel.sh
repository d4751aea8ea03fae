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

# CMake and configure take one executable per compiler.
mkdir -p "$work/bin"
for tool in cc c++; do
    cat > "$work/bin/zig-$tool" <<EOF
#!/bin/sh
exec "$python" -m ziglang $tool -target $target -mcpu=baseline "\$@"
EOF
    chmod +x "$work/bin/zig-$tool"
done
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
