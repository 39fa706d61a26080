#!/usr/bin/env bash
# The test suite again under sanitizers (called by scripts/test.sh):
#  - build-asan/: everything with AddressSanitizer + UndefinedBehaviorSanitizer
#    (GCC), every ctest test, the fuzz corpora replayed, leaks fatal;
#  - build-tsan/: the job's two channel tasks under ThreadSanitizer, built with
#    clang and LLVM's OpenMP, whose tool library (archer) tells the sanitizer
#    how parallel regions and OpenMP locks order the threads. GCC's libgomp
#    cannot do that: a TSan build with it reports its own barriers and locks
#    as races. The window's worker is not run here: its hand-over to the
#    window thread waits inside Qt, which is not instrumented, so every value
#    passed across looks unordered.
# The two configurations are built at the same time. TOLVANE_SANITIZE_DIR
# sets the parent folder of both (default: the source tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${TOLVANE_SANITIZE_DIR:-$root}
asan=$base/build-asan
tsan=$base/build-tsan
jobs=${TOLVANE_SANITIZE_JOBS:-$(nproc)}

cmake -S "$root" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_BENCH=OFF >/dev/null
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_SANITIZE=thread -DTOLVANE_BUILD_UI=OFF -DTOLVANE_BUILD_BENCH=OFF >/dev/null

# The job, both upsamplers and the fault-injection cases are where threads meet.
tsan_tests=(conversion_job_test high_precision_upsampler_test low_precision_upsampler_test
            hardening_job_faults_test hardening_limits_test)
cmake --build "$asan" -j"$jobs" >"$asan/build.log" 2>&1 &
asan_pid=$!
cmake --build "$tsan" -j"$jobs" --target "${tsan_tests[@]}" >"$tsan/build.log" 2>&1 &
tsan_pid=$!
status=0
wait $asan_pid || { echo "sanitize: ASan/UBSan build failed, see $asan/build.log" >&2; status=1; }
wait $tsan_pid || { echo "sanitize: TSan build failed, see $tsan/build.log" >&2; status=1; }
[ $status -eq 0 ] || exit $status

export QT_QPA_PLATFORM=offscreen
echo "sanitize: AddressSanitizer + UndefinedBehaviorSanitizer: every test" >&2
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0 \
  ctest --test-dir "$asan" --output-on-failure -j"$jobs" || status=1

# Only some targets are built here, so the binaries are run directly rather
# than through ctest (which would list the others as not built).
echo "sanitize: ThreadSanitizer: ${tsan_tests[*]}" >&2
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 ignore_noninstrumented_modules=1 suppressions=$root/tests/sanitizers/tsan.supp"
for t in "${tsan_tests[@]}"; do
  bin=$(find "$tsan/tests" -type f -name "$t" | head -n 1)
  if [ -z "$bin" ]; then
    echo "sanitize: $t was not built" >&2
    status=1
    continue
  fi
  (cd "$tsan" && "$bin" --gtest_brief=1) || { echo "sanitize: $t failed under ThreadSanitizer" >&2; status=1; }
done
exit $status
