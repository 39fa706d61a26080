#!/bin/bash
# Measures the quality table of ../README.md: a 3 s 997 Hz sine (64-bit
# float, 44.1 kHz) at -6 and 0 dBFS, converted by tolvane-cli with the
# coefficient folder at each rate and precision, measured by tolvane-analyze.
#
#   measure_table.sh BUILD_DIR [COEFF_DIR] [RATES] [PRECISIONS]
#   e.g. measure_table.sh build-bench coefficients "64 256" "high low"
# Prints one markdown row per rate and precision (left channel). Densities
# are of the -6 dBFS tone's file, in dB/Hz re. the +-1 stream (the
# analyser's figures re. a 0 dBFS sine, 0.5^2/2 of it, less 9.03 dB).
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
    snr=(); level=(); dens=""; dens2=""
    for lvl in -6 0; do
      out="$WORK/$p$lvl"
      mkdir -p "$out"
      "$BUILD/cli/tolvane-cli" -r "DSD$r" -p "$p" -c "$COEFFS" -o "$out" -y "$WORK/tone$lvl.wav" >/dev/null 2>&1
      a=$("$BUILD/tools/tolvane-analyze" "$out/tone${lvl}_DSD$r.dff" --freq 997)
      snr+=("$(echo "$a" | grep -m1 -i "snr" | grep -oE -- '-?[0-9]+\.[0-9]+' | head -1)")
      level+=("$(echo "$a" | grep -m1 -i "level" | grep -oE -- '-?[0-9]+\.[0-9]+' | head -1)")
      if [ "$lvl" = -6 ]; then
        dens=$(echo "$a" | grep -m1 "density 25k-50k" | grep -oE -- '-?[0-9]+\.[0-9]+' | tail -1)
        dens2=$(echo "$a" | grep -m1 "density 50k-100k" | grep -oE -- '-?[0-9]+\.[0-9]+' | tail -1)
      fi
      rm -f "$out"/*.dff
    done
    stream() { awk -v d="$1" 'BEGIN { printf "%.1f", d + 10 * log(0.125) / log(10) }'; }
    echo "$row | ${snr[0]} dB | ${snr[1]} dB | ${level[0]} / ${level[1]} | $(stream "$dens") | $(stream "$dens2") |"
  done
done
