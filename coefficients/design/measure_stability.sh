#!/bin/bash
# Measures the stability section of ../README.md: the hard cases of
# hard_cases.py (2 s each, stereo, in one file with silence between them)
# converted through the engine's channel runs by engine_check, per rate and
# precision, every case over its whole stretch.
#
#   measure_stability.sh BUILD_DIR [COEFF_DIR] [RATES] [PRECISIONS] [SECONDS]
#   e.g. measure_stability.sh build coefficients "64 256" "high low"
#
# Prints per rate and precision one line per case, both channels together:
# the loop's restarts, the samples limited, the largest |g*x| in dB above
# full scale, the clicks (10 ms windows of the modulator's in-band error
# 20 dB above the stretch's median window), the worst window of that error
# and the worst windows of its 25-50 kHz and 50-100 kHz densities (dB and
# dB/Hz re. the +-1 stream), and a mark where the second modulator's bytes
# were not the run's own.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?build folder (Release) with engine/libtolvane_engine.a}
COEFFS=${2:-$HERE/..}
RATES=${3:-"16 32 64 128 256 512 1024 2048"}
PRECS=${4:-"high low"}
SECONDS_EACH=${5:-2}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CHECK=$("$HERE/engine_check.sh" "$BUILD" "$WORK/engine_check")
/usr/bin/python3 "$HERE/hard_cases.py" --concat "$WORK/cases.wav" "$SECONDS_EACH"
for r in $RATES; do
  for p in $PRECS; do
    echo "== DSD$r $p"
    "$CHECK" -c "$COEFFS" -r "$r" -p "$p" -S "$WORK/cases.txt" "$WORK/cases.wav" |
      awk '{
        k = $1
        if (!(k in order)) { order[k] = ++n; keys[n] = k; peak[k] = -999; worst[k] = -999; d1[k] = -999; d2[k] = -999 }
        restarts[k] += $5; limited[k] += $7; clicks[k] += $19
        if ($9 + 0 > peak[k]) peak[k] = $9 + 0
        if ($17 + 0 > worst[k]) worst[k] = $17 + 0
        if ($24 + 0 > d1[k]) d1[k] = $24 + 0
        if ($29 + 0 > d2[k]) d2[k] = $29 + 0
        if ($12 != "yes") bad[k] = 1
      }
      END {
        for (i = 1; i <= n; i++) {
          k = keys[i]
          printf "%-14s restarts %3d  limited %9d  peak %+6.2f dB  clicks %3d  worst err %7.1f  worst 25-50k %6.1f  50-100k %6.1f%s\n",
            k, restarts[k], limited[k], peak[k], clicks[k], worst[k], d1[k], d2[k], (k in bad) ? "  BYTES DIFFER" : ""
        }
      }'
  done
done
