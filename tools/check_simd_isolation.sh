#!/usr/bin/env bash
# Checks, on the objects of a build, that AVX code can only be reached through
# the run-time dispatch (src/noise/simd.cpp, src/statistics/field_loops.cpp):
#  - every object but the *_avx2/*_avx512 ones is free of AVX instructions
#    (no ymm/zmm registers, no VEX-encoded xmm instructions);
#  - those define no symbol outside the namespace named after their file (the
#    entry points the dispatch calls), and no weak (COMDAT) symbol the linker
#    could pick in place of a baseline copy.
# Usage: tools/check_simd_isolation.sh BUILD_DIR
set -euo pipefail
objects_dir="$1/CMakeFiles/vexlume_core.dir"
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
done < <(find "$objects_dir" -name '*.o' | sort)
[ "$status" = 0 ] && echo "AVX code is reachable only through the SIMD dispatch"
exit "$status"
