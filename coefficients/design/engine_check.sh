#!/bin/bash
# Builds engine_check.cpp against a build folder's engine library:
#   engine_check.sh BUILD_DIR [OUTPUT]   (default output: BUILD_DIR/engine_check)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:?build folder holding engine/libtolvane_engine.a}
OUT=${2:-$BUILD/engine_check}
cmake --build "$BUILD" --target tolvane_engine -j"${JOBS:-4}" >/dev/null
# The engine's own libraries (its CMakeLists.txt names them).
g++ -O2 -std=c++20 -ffp-contract=off -fno-fast-math -fopenmp -I"$ROOT" -o "$OUT" \
  "$HERE/engine_check.cpp" "$BUILD/engine/libtolvane_engine.a" \
  $(pkg-config --libs sndfile libmpg123 taglib) -lfftw3_threads -lfftw3 -lpthread
echo "$OUT"
