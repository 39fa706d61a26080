#!/bin/bash
# Measures the quality table of ../README.md: a 3 s 997 Hz sine (64-bit
# float, 44.1 kHz) at -6 and 0 dBFS, converted by tolvane-cli with the
# coefficient folder at each rate and precision, measured by tolvane-analyze.
#
#   measure_table.sh BUILD_DIR [COEFF_DIR] [RATES] [PRECISIONS]
#   e.g. measure_table.sh build-bench coefficients "64 256" "high low"
# Prints one markdown row per rate and precision (left channel).
set -euo pipefail
BUILD=${1:?build folder with cli/tolvane-cli and tools/tolvane-analyze}
COEFFS=${2:-$(dirname "$0")/..}
RATES=${3:-"16 32 64 128 256 512 1024 2048"}
PRECS=${4:-"high low"}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
for lvl in -6 0; do
  e="sin(2*PI*997*t)*pow(10\,$lvl/20)"
  ffmpeg -loglevel error -f lavfi -i "aevalsrc=$e|$e:s=44100:d=3" -c:a pcm_f64le "$WORK/tone$lvl.wav"
done
field() { sed -n "$1" | head -1; }
for r in $RATES; do
  for p in $PRECS; do
    row="| DSD$r | $p"
    snr=(); level=(); dens=""
    for lvl in -6 0; do
      out="$WORK/$p$lvl"
      mkdir -p "$out"
      "$BUILD/cli/tolvane-cli" -r "DSD$r" -p "$p" -c "$COEFFS" -o "$out" -y "$WORK/tone$lvl.wav" >/dev/null 2>&1
      a=$("$BUILD/tools/tolvane-analyze" "$out/tone${lvl}_DSD$r.dff" --freq 997)
      snr+=("$(echo "$a" | grep -m1 -i "snr" | grep -oE -- '-?[0-9]+\.[0-9]+' | head -1)")
      level+=("$(echo "$a" | grep -m1 -i "level" | grep -oE -- '-?[0-9]+\.[0-9]+' | head -1)")
      [ "$lvl" = -6 ] && dens=$(echo "$a" | grep -m1 "density 25k-50k" | grep -oE -- '-?[0-9]+\.[0-9]+' | tail -1)
      rm -f "$out"/*.dff
    done
    echo "$row | ${snr[0]} dB | ${snr[1]} dB | ${level[0]} / ${level[1]} | $dens |"
  done
done
