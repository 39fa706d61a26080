#!/bin/bash
# The hard cases of hard_cases.py converted by tolvane-cli and measured by
# tolvane-analyze --source (aligned to the source, whole file, 10 ms windows
# of the linear-removed error):
#
#   analyze_cases.sh BUILD_DIR [COEFF_DIR] [RATES] [PRECISIONS] [SECONDS]
#
# One line per case and precision: clicks (windows 20 dB above the median),
# worst and median window (dB re. the expected output), the linear-removed
# error over the file, the longest run of equal bits, the loop's restarts,
# the limited events the analyser counted and the limiting warning
# tolvane-cli gave (samples, peak). The analyser measures against the
# source as the design's limit clips it after the precision's own
# interpolation steps (--coefficients, --precision), so a clean clip is no
# error.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?build folder with cli/tolvane-cli and tools/tolvane-analyze}
COEFFS=${2:-$HERE/..}
RATES=${3:-"64 256"}
PRECS=${4:-"high low"}
SECONDS_EACH=${5:-2}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$HERE/hard_cases.py" "$WORK/cases" "$SECONDS_EACH" >/dev/null
for r in $RATES; do
  for p in $PRECS; do
    echo "== DSD$r $p"
    for wav in "$WORK"/cases/*.wav; do
      name=$(basename "$wav" .wav)
      out="$WORK/out"
      rm -rf "$out"
      mkdir -p "$out"
      err=$("$BUILD/cli/tolvane-cli" -r "DSD$r" -p "$p" -c "$COEFFS" -o "$out" -y "$wav" 2>&1 >/dev/null || true)
      warn=$(echo "$err" | grep -oE '[0-9]+ サンプルを制限しました \(最大 [-+0-9.]+ dBFS\)' | head -1 || true)
      restarts=$(echo "$err" | grep -oE '過負荷になり [0-9]+ 回' | grep -oE '[0-9]+' | head -1 || true)
      a=$("$BUILD/tools/tolvane-analyze" "$out/${name}_DSD$r.dff" --source "$wav" --coefficients "$COEFFS" --precision "$p")
      key() { echo "$a" | awk -v k="$1" -F': *' '$1 ~ k {v = v (v == "" ? "" : "/") $2} END {print v}'; }
      printf "%-14s clicks %s  worst %s  median %s  error %s  run %s  restarts %s  events %s  %s\n" "$name" \
        "$(key '^ *clicks')" "$(key 'worst_window_db')" "$(key 'median_window_db')" \
        "$(key 'error_linear_removed_db')" "$(key 'longest_bit_run')" "${restarts:-0}" \
        "$(key 'limited_events')" "${warn:-not limited}"
    done
  done
done
