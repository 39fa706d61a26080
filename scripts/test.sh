#!/usr/bin/env bash
# Installs, builds and runs every test; then the same suite under the
# sanitizers (scripts/sanitize.sh). TOLVANE_SANITIZERS=0 skips that part.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
if [ "${TOLVANE_SANITIZERS:-1}" != 0 ]; then
  "$root/scripts/sanitize.sh"
fi
