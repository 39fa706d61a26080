#!/usr/bin/env bash
# Redraws docs/main-window.png and docs/progress-window.png under Xvfb, and
# with TOLVANE_LANG=en their English versions (main-window-en.png, ...).
# Needs a build with the window program (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
cmake --build "$build" --target take_screenshots >/dev/null
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" \
  "$build/tests/ui/take_screenshots" "$root/docs"
