#!/usr/bin/env bash
# Checks, on the objects of a build, that AVX code can only be reached through
# the run-time dispatch (src/noise/simd.cpp, src/statistics/field_loops.cpp):
#  - every object but the *_avx2/*_avx512 ones is free of AVX instructions
#    (no ymm/zmm registers, no VEX-encoded xmm instructions);
#  - those define no symbol outside the namespace named after their file (the
#    entry points the dispatch calls), and no weak (COMDAT) symbol the linker
#    could pick in place of a baseline copy.
# It reads every object the shipped library is made of: the computations
# (core, runtime, noise, statistics) and, in a build with the Python modules,
# the interface and the two module entries. The models only the native tests
# use (tests/native/reference) are not part of it.
# Usage: tools/check_simd_isolation.sh BUILD_DIR
set -euo pipefail
if [ ! -d "$1/CMakeFiles/vexlume_core.dir" ]; then
    echo "$1 holds no objects of the computations (CMakeFiles/vexlume_core.dir)"; exit 1
fi
targets=(vexlume_core vexlume_shared _lib_vexlume _native)
objects_dirs=()
for target in "${targets[@]}"; do
    [ -d "$1/CMakeFiles/$target.dir" ] && objects_dirs+=("$1/CMakeFiles/$target.dir")
done
status=0
while IFS= read -r object; do
    case "$object" in
        *_avx2.cpp.o | *_avx512.cpp.o)
            isa=$(basename "$object" .cpp.o)
            foreign=$(nm -C --defined-only "$object" | awk '$2 ~ /^[A-Z]$/' |
                      grep -v -E " T vexlume::${isa}::[a-z_0-9]+\(" || true)
            if [ -n "$foreign" ]; then
                echo "$object exports more than its entry points:"; echo "$foreign"; status=1
            fi ;;
        *)
            if objdump -d --no-show-raw-insn "$object" | grep -q -E '%[yz]mm|[[:space:]]v[a-z0-9]+[[:space:]]+.*%xmm'; then
                echo "$object contains AVX instructions:"
                objdump -d --no-show-raw-insn "$object" | grep -E '%[yz]mm|[[:space:]]v[a-z0-9]+[[:space:]]+.*%xmm' | head -5
                status=1
            fi ;;
    esac
done < <(find "${objects_dirs[@]}" -name '*.o' | sort)
[ "$status" = 0 ] && echo "AVX code is reachable only through the SIMD dispatch"
exit "$status"
