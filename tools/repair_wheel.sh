#!/usr/bin/env bash
# Turns the wheel the build made into the one we ship: auditwheel copies FFTW
# into it and gives it the best manylinux tag its symbol versions allow, then
# license_wheel.py states the licence of the whole (FFTW is GPL-2.0-or-later).
# Needs auditwheel and patchelf on the PATH.
#
# Usage: tools/repair_wheel.sh WHEEL DEST_DIR
set -euo pipefail
wheel="$1"
dest="$2"
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
auditwheel repair --wheel-dir "$scratch" "$wheel"
"${PYTHON:-python3}" "$here/license_wheel.py" "$scratch"/*.whl
mkdir -p "$dest"
mv "$scratch"/*.whl "$dest"/
