#!/usr/bin/env bash
# Runs libFuzzer on one fuzz target (or several in parallel) for a while.
#
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#   scripts/fuzz.sh all [SECONDS]        every target at once, one core each
#
# Targets: probe_wav split_channels fir_taps iir_sections noise_shaping_coeffs
# dsdiff_reader. SECONDS defaults to 600. Builds with clang into build-fuzz/
# (or $TOLVANE_FUZZ_BUILD_DIR). The growing corpus lives in the build folder,
# seeded from tests/fuzz/corpus/TARGET; crashes, leaks and timeouts are
# written to tests/fuzz/findings/TARGET/ (not committed). Add a minimised
# finding to tests/fuzz/corpus/TARGET/ once it is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
all_targets=(probe_wav split_channels fir_taps iir_sections noise_shaping_coeffs dsdiff_reader dsd_source)

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))

if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
else
  targets=("$target")
fi

"$root/scripts/install-deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_UI=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"${TOLVANE_FUZZ_JOBS:-4}" --target "${targets[@]/#/fuzz_}" >/dev/null

run_one() {
  local t=$1
  shift
  local corpus=$build/corpus/$t findings=$root/tests/fuzz/findings/$t
  mkdir -p "$corpus" "$findings"
  cp -n "$root/tests/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  # detect_leaks: a leak is a finding like a crash. The loaders and the
  # probe read small text and headers, so 64 KiB inputs are plenty.
  local rc=0
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/tests/fuzz/fuzz_$t" "$corpus" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$@" \
      >"$build/fuzz_$t.log" 2>&1 || rc=$?
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz_$t.log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  echo "$t: exit $rc, $execs executions, corpus $(ls "$corpus" | wc -l) files, log $build/fuzz_$t.log"
  return $rc
}

status=0
if [ ${#targets[@]} -eq 1 ]; then
  run_one "${targets[0]}" "$@" || status=$?
else
  pids=()
  for t in "${targets[@]}"; do
    run_one "$t" "$@" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
fi
exit $status
