#!/usr/bin/env bash
# Builds the benchmarks and tolvane-cli (Release) and prints the speed table:
#   1. the modulator in ns/sample next to its dependent-addition floor, at
#      the orders the coefficient folder ships (and 2, 8, 12);
#   2. both channel runs in DSD samples/s per ratio (= per stage count);
#   3. whole conversions through tolvane-cli as x real time, with the CPU
#      time, peak memory and the temporary disk (the largest total of the
#      target folder while the job runs: work files and the output being
#      written), from a generated 44.1 kHz 24-bit stereo WAV. wall/mod is
#      the wall time over one channel's modulator time for the same samples
#      at the order the rate's noise-shaping file has (the floor of a
#      conversion whose other work is hidden behind it); cpu/mod the whole
#      process's CPU time over both channels' modulator time;
#   4. DSD64 high pinned to two processors (taskset -c 0,1), and a 2 s
#      source at DSD2048 high against its share of the long source's time;
#   5. a batch: eight 30 s 44.1 kHz files at DSD64 high with -j 1 and with
#      the default -j (wall, CPU, CPU/wall, peak memory);
#   6. the window: the same batch, and many short files, converted by the
#      window's batch on a real event loop (bench/window_run, offscreen
#      platform) against tolvane-cli -j 1 on the same files (window time
#      from the click on 全て実行 to 処理完了, and of its whole process).
#
# Environment:
#   TOLVANE_BENCH_BUILD    build folder (default: build-bench in the tree)
#   TOLVANE_BENCH_SECONDS  length of the generated source in s (default 60)
#   TOLVANE_BENCH_RATES    rates to convert (default "DSD64 DSD256 DSD2048")
#   TOLVANE_BENCH_SECONDS_DSD2048  source length for DSD2048 (default: the
#                          same as the others; a 60 s DSD2048 run needs
#                          about 2.7 GB of temporary disk at its peak)
#   TOLVANE_BENCH_SKIP_MICRO=1     no micro benchmarks (1, 2; the mod columns
#                          then read "-")
#   TOLVANE_BENCH_PINNED   processors of the pinned row (default "0,1";
#                          empty: no pinned row)
#   TOLVANE_BENCH_SHORT_2048       seconds of the short DSD2048 source
#                          (default 2; 0: no such row)
#   TOLVANE_BENCH_BATCH_ONLY=1     only the batch row (5)
#   TOLVANE_BENCH_BATCH_FILES / TOLVANE_BENCH_BATCH_SECONDS  the batch
#                          (default 8 files of 30 s)
#   TOLVANE_BENCH_WINDOW=0         no window row (6); it needs Qt 6
#   TOLVANE_BENCH_WINDOW_SHORT     short files of the window row (default
#                          200 of 2 s; 0: none)
#   TOLVANE_BENCH_COEFFS_DIR       coefficient folder to use instead
#   JOBS                   build parallelism (default 4)
# Coefficients: coefficients/ when it holds the three files, else the small
# test set in tests/data/coeffs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TOLVANE_BENCH_BUILD:-$ROOT/build-bench}
SECONDS_OF_AUDIO=${TOLVANE_BENCH_SECONDS:-60}
SECONDS_2048=${TOLVANE_BENCH_SECONDS_DSD2048:-$SECONDS_OF_AUDIO}
RATES=${TOLVANE_BENCH_RATES:-"DSD64 DSD256 DSD2048"}

for tool in ffmpeg python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "run.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

COEFFS=${TOLVANE_BENCH_COEFFS_DIR:-$ROOT/coefficients}
for f in FIRFilter.dat IIRFilter.dat NoiseShapingCoeff.dat; do
  [ -f "$COEFFS/$f" ] || COEFFS=$ROOT/tests/data/coeffs
done

WINDOW_ROW=${TOLVANE_BENCH_WINDOW:-1}
echo "building in $BUILD (Release)..." >&2
if [ "$WINDOW_ROW" = 1 ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_UI=ON >/dev/null
  cmake --build "$BUILD" --target modulator_bench upsampler_bench tolvane-cli window_run -j"${JOBS:-4}" >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BUILD_UI=OFF >/dev/null
  cmake --build "$BUILD" --target modulator_bench upsampler_bench tolvane-cli -j"${JOBS:-4}" >/dev/null
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "coefficients: $COEFFS (FIR taps $(head -1 "$COEFFS/FIRFilter.dat" | tr -d '\r'), IIR sections $(head -1 "$COEFFS/IIRFilter.dat" | tr -d '\r'))"
echo

# The order of the design a conversion at DSD<multiple> reads: the per-rate
# noise-shaping file when the folder has one, else the common file.
order_of() {  # multiple
  local f="$COEFFS/NoiseShapingCoeff_DSD$1.dat"
  [ -f "$f" ] || f="$COEFFS/NoiseShapingCoeff.dat"
  head -1 "$f" | tr -dc '0-9'
}
ORDERS="2 8 12"
for rate in $RATES DSD64 DSD2048; do ORDERS="$ORDERS $(order_of "${rate#DSD}")"; done
ORDERS=$(echo $ORDERS | tr ' ' '\n' | sort -n -u | tr '\n' ' ')
echo "noise-shaping orders: $(for rate in $(echo $RATES DSD64 DSD2048 | tr ' ' '\n' | sort -u -V); do printf '%s %s  ' "$rate" "$(order_of "${rate#DSD}")"; done)"
echo

BATCH_ONLY=${TOLVANE_BENCH_BATCH_ONLY:-0}
: >"$WORK/ns.txt"
if [ "${TOLVANE_BENCH_SKIP_MICRO:-0}" != 1 ] && [ "$BATCH_ONLY" != 1 ]; then
  filter="BM_(Modulator|DependentAdditionFloor)/($(echo $ORDERS | tr ' ' '|'))\$"
  "$BUILD/bench/modulator_bench" --benchmark_filter="$filter" --benchmark_format=json --benchmark_out="$WORK/mod.json" \
    --benchmark_out_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true >/dev/null 2>&1
  TOLVANE_BENCH_COEFFS=$COEFFS "$BUILD/bench/upsampler_bench" --benchmark_filter='/' \
    --benchmark_out="$WORK/up.json" --benchmark_out_format=json >/dev/null 2>&1
  # The cascade and its floor in turn, five times each: on a loaded machine
  # the cascade (throughput-bound) slows more than the floor (latency-bound).
  TOLVANE_BENCH_COEFFS=$COEFFS "$BUILD/bench/upsampler_bench" --benchmark_filter='Section' \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$WORK/iir.json" \
    --benchmark_out_format=json >/dev/null 2>&1
  python3 - "$WORK/mod.json" "$WORK/up.json" "$WORK/ns.txt" "$WORK/iir.json" $ORDERS <<'EOF'
import json, sys
mod = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    for b in mod:
        if b["name"] == name + "_median":
            return b["ns_per_sample"] * 1e9  # JSON holds seconds
print("modulator (median of 3)      ns/sample   floor ns   ratio")
with open(sys.argv[3], "w") as ns:
    for m in sorted(set(int(a) for a in sys.argv[5:])):
        a, f = median(f"BM_Modulator/{m}"), median(f"BM_DependentAdditionFloor/{m}")
        print(f"  order {m:2d}                     {a:7.2f}    {f:7.2f}   {a / f:5.2f}")
        ns.write(f"{m} {a}\n")
print()
up = json.load(open(sys.argv[2]))["benchmarks"]
iir = json.load(open(sys.argv[4]))["benchmarks"]
cascade = {b["name"]: b for b in iir if b["name"].endswith("_median")}
if len(cascade) == 2:
    c = cascade["BM_SectionCascade_median"]["ns_per_sample"] * 1e9
    f = cascade["BM_SectionRecursionFloor_median"]["ns_per_sample"] * 1e9
    n = int(cascade["BM_SectionCascade_median"]["sections"])
    print("IIR cascade per stage sample  ns/sample   floor ns   ratio  (median of 5, interleaved)")
    print(f"  {n:2d} sections                  {c:7.2f}    {f:7.2f}   {c / f:5.2f}")
    print()
print("channel run (order-8 loop)   ratio stages   DSD samples/s")
for b in up:
    if "/" not in b["name"]:
        continue
    name, ratio = b["name"].split("/")[0][3:], b["name"].split("/")[1]
    direct = f"  ({int(b['direct_stages'])} direct)" if b.get("direct_stages") else ""
    print(f"  {name:26s} {ratio:>5s} {int(b['stages']):4d}   {b['dsd_samples_per_s'] / 1e6:8.2f} M{direct}")
print()
EOF
fi

# The source: a tone and a little noise on each channel, 24-bit.
make_source() {  # seconds path
  ffmpeg -v error -y -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*997*t)+0.01*(random(0)-0.5)|0.4*sin(2*PI*1503*t)+0.01*(random(1)-0.5):s=44100:d=$1" \
    -c:a pcm_s24le "$2"
}

# Largest total size of the files in a folder while a command runs: the
# job's work files (song_tmpL0.k3J9aZ ...) and its output under a name of
# its own until it is renamed into place.
watch_folder() {  # folder pid
  local max=0 now
  while kill -0 "$2" 2>/dev/null; do
    now=$(find "$1" -maxdepth 1 -type f -printf '%s\n' 2>/dev/null | awk '{s+=$1} END {printf "%.0f\n", s}')
    [ "$now" -gt "$max" ] && max=$now
    sleep 0.2
  done
  echo "$max"
}

if [ "$BATCH_ONLY" != 1 ]; then
# Fixed cost of a file (planning, coefficient reading, opening files):
# a conversion of a 0.2 s source. The median of five runs.
make_source 0.2 "$WORK/short.wav"
mkdir -p "$WORK/short"
for run in 1 2 3 4 5; do
  /usr/bin/time -f %e -a -o "$WORK/short.txt" "$BUILD/cli/tolvane-cli" -r DSD64 -p high \
    -o "$WORK/short" -c "$COEFFS" -y "$WORK/short.wav" >/dev/null 2>&1
done
echo "per-file overhead: a 0.2 s source to DSD64 high takes $(sort -n "$WORK/short.txt" | sed -n 3p) s (median of 5)"
echo

# ns/sample of the modulator at an order ("" without the micro benchmarks).
ns_at() { awk -v m="$1" '$1 == m {print $2}' "$WORK/ns.txt"; }

# One conversion of a source, timed: sets wall, cpu, rss, work, dff.
# Arguments: rate precision source [taskset processors]
convert() {
  local out="$WORK/out" pid
  rm -rf "$out"; mkdir -p "$out"
  local pin=()
  [ -n "${4:-}" ] && pin=(taskset -c "$4")
  "${pin[@]}" /usr/bin/time -v -o "$WORK/time.txt" \
    "$BUILD/cli/tolvane-cli" -r "$1" -p "$2" -o "$out" -c "$COEFFS" -y "$3" \
    >/dev/null 2>"$WORK/cli.err" &
  pid=$!
  work=$(watch_folder "$out" "$pid")
  if ! wait "$pid"; then
    echo "$1 $2: tolvane-cli failed:" >&2; cat "$WORK/cli.err" >&2; return 1
  fi
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$WORK/time.txt")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {print u + s}' "$WORK/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  dff=$(find "$out" -name '*.dff' -printf '%s\n' | awk '{s+=$1} END {printf "%.0f\n", s}')
}

source_of() {  # seconds: the generated source of that length
  local src="$WORK/src$1/programme.wav"
  if [ ! -f "$src" ]; then mkdir -p "$(dirname "$src")"; make_source "$1" "$src"; fi
  echo "$src"
}

# wall/mod: the wall time over one channel's modulator time for the same
# samples (at the rate's order); cpu/mod: the process's CPU time over both
# channels' modulator time.
printf '%-8s %-5s %8s %8s %10s %8s %8s %8s %9s %12s %12s\n' rate prec seconds wall_s x_realtime cpu_s wall/mod cpu/mod peak_MiB disk_MiB dff_MiB
WALL_2048_HIGH=
for rate in $RATES; do
  secs=$SECONDS_OF_AUDIO
  [ "$rate" = DSD2048 ] && secs=$SECONDS_2048
  src=$(source_of "$secs")
  mult=${rate#DSD}
  ns=$(ns_at "$(order_of "$mult")")
  for prec in high low; do
    convert "$rate" "$prec" "$src" || continue
    [ "$rate" = DSD2048 ] && [ "$prec" = high ] && WALL_2048_HIGH=$wall
    awk -v r="$rate" -v p="$prec" -v s="$secs" -v w="$wall" -v c="$cpu" -v m="$rss" -v k="$work" -v d="$dff" \
        -v ns="${ns:-0}" -v x="$mult" \
      'BEGIN {mod = s * 44100 * x * ns * 1e-9
              q = mod > 0 ? sprintf("%8.2f %8.2f", w / mod, c / (2 * mod)) : "       -        -"
              printf "%-8s %-5s %8d %8.2f %10.2f %8.2f %s %9.1f %12.1f %12.1f\n", r, p, s, w, s / w, c, q, m / 1024, k / 1048576, d / 1048576}'
  done
done

PINNED=${TOLVANE_BENCH_PINNED-0,1}
SHORT_2048=${TOLVANE_BENCH_SHORT_2048:-2}
if [ -n "$PINNED" ] || [ "$SHORT_2048" != 0 ]; then
  echo
  printf '%-40s %8s %8s %10s\n' case wall_s cpu_s ratio
fi
if [ -n "$PINNED" ]; then
  # On as many processors as the list names: wall over one channel's
  # modulator time.
  src=$(source_of "$SECONDS_OF_AUDIO")
  ns=$(ns_at "$(order_of 64)")
  if convert DSD64 high "$src" "$PINNED"; then
    awk -v c="DSD64 high ${SECONDS_OF_AUDIO} s, taskset -c $PINNED" -v w="$wall" -v u="$cpu" \
        -v s="$SECONDS_OF_AUDIO" -v ns="${ns:-0}" \
      'BEGIN {mod = s * 44100 * 64 * ns * 1e-9; q = mod > 0 ? sprintf("%10.2f", w / mod) : "         -"
              printf "%-40s %8.2f %8.2f %s  (wall/mod)\n", c, w, u, q}'
  fi
fi
if [ "$SHORT_2048" != 0 ]; then
  # Its share: the long DSD2048 high conversion's wall time per second of
  # source, times its own seconds.
  src=$(source_of "$SHORT_2048")
  if convert DSD2048 high "$src"; then
    awk -v c="DSD2048 high ${SHORT_2048} s" -v w="$wall" -v u="$cpu" -v l="$WALL_2048_HIGH" \
        -v s="$SHORT_2048" -v ls="$SECONDS_2048" \
      'BEGIN {q = l != "" ? sprintf("%10.2f  (wall / (%.2f s x %g / %g))", w / (l * s / ls), l, s, ls) : "         -"
              printf "%-40s %8.2f %8.2f %s\n", c, w, u, q}'
  fi
fi
fi

# The batch: the same files one at a time and at the default number at
# once (half the processors, bounded by memory). Each file is its own
# source (a tone of its own frequency).
BATCH_FILES=${TOLVANE_BENCH_BATCH_FILES:-8}
BATCH_SECONDS=${TOLVANE_BENCH_BATCH_SECONDS:-30}
mkdir -p "$WORK/batch"
for i in $(seq 1 "$BATCH_FILES"); do
  ffmpeg -v error -y -f lavfi \
    -i "aevalsrc=0.5*sin(2*PI*$((400 + 97 * i))*t)|0.4*sin(2*PI*$((600 + 89 * i))*t):s=44100:d=$BATCH_SECONDS" \
    -c:a pcm_s24le "$WORK/batch/track$i.wav"
done
DEFAULT_JOBS=$("$BUILD/cli/tolvane-cli" --help | sed -n 's/.*(既定: \([0-9]*\)。.*/\1/p')
echo
echo "batch: $BATCH_FILES files of $BATCH_SECONDS s, 44.1 kHz 24-bit, DSD64 high; default -j here: $DEFAULT_JOBS; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %8s %8s %9s %9s %10s\n' jobs wall_s cpu_s cpu/wall peak_MiB "wall/-j1"
WALL1=
for jobs in 1 default; do
  out="$WORK/batch-out"
  rm -rf "$out"; mkdir -p "$out"
  flag=(-j 1)
  [ "$jobs" = default ] && flag=()
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/batch-time.txt" \
    "$BUILD/cli/tolvane-cli" -r DSD64 -p high "${flag[@]}" -o "$out" -c "$COEFFS" -y "$WORK/batch" \
    >/dev/null 2>"$WORK/batch.err" || { echo "batch -j $jobs failed:" >&2; cat "$WORK/batch.err" >&2; continue; }
  read -r wall user sys rss <"$WORK/batch-time.txt"
  [ -z "$WALL1" ] && WALL1=$wall
  awk -v j="$jobs" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v w1="$WALL1" \
    'BEGIN {printf "%-10s %8.2f %8.2f %9.2f %9.1f %10.2f\n", j, w, u + s, (u + s) / w, m / 1024, w / w1}'
done

# The window against the console, one file at a time both: the batch's
# files, then many short ones (the per-file cost of the window's round
# trips shows there). DSD64 high; every file must convert.
if [ "$WINDOW_ROW" = 1 ]; then
  SHORT_FILES=${TOLVANE_BENCH_WINDOW_SHORT:-200}
  if [ "$SHORT_FILES" != 0 ]; then
    mkdir -p "$WORK/many"
    make_source 2 "$WORK/many/track1.wav"
    for i in $(seq 2 "$SHORT_FILES"); do cp "$WORK/many/track1.wav" "$WORK/many/track$i.wav"; done
  fi
  echo
  echo "window: its batch on an event loop (offscreen) against tolvane-cli -j 1, DSD64 high; load $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-24s %8s %9s %8s %8s %9s %10s\n' files cli_s window_s win_cpu cli_cpu "win/cli" "process/cli"
  for list in batch many; do
    [ -d "$WORK/$list" ] || continue
    count=$(find "$WORK/$list" -name '*.wav' | wc -l)
    secs=2
    [ "$list" = batch ] && secs=$BATCH_SECONDS
    rm -rf "$WORK/win-cli"; mkdir -p "$WORK/win-cli"
    /usr/bin/time -f '%e %U %S' -o "$WORK/win-cli.txt" \
      "$BUILD/cli/tolvane-cli" -r DSD64 -p high -j 1 -o "$WORK/win-cli" -c "$COEFFS" -y "$WORK/$list" \
      >/dev/null 2>"$WORK/win-cli.err" || { echo "window row: tolvane-cli failed:" >&2; cat "$WORK/win-cli.err" >&2; continue; }
    rm -rf "$WORK/win-out"; mkdir -p "$WORK/win-out"
    /usr/bin/time -f '%e %U %S' -o "$WORK/win-win.txt" env QT_QPA_PLATFORM=offscreen \
      "$BUILD/bench/window_run" 2 0 "$COEFFS" "$WORK/win-out" "$WORK/$list" \
      >"$WORK/win-run.txt" 2>"$WORK/win-run.err" || { echo "window row: window_run failed:" >&2; cat "$WORK/win-run.err" >&2; continue; }
    read -r cwall cuser csys <"$WORK/win-cli.txt"
    read -r pwall wuser wsys <"$WORK/win-win.txt"
    wwall=$(cat "$WORK/win-run.txt")
    awk -v f="$count x $secs s" -v c="$cwall" -v w="$wwall" -v p="$pwall" -v wu="$wuser" -v ws="$wsys" \
        -v cu="$cuser" -v cs="$csys" \
      'BEGIN {printf "%-24s %8.2f %9.2f %8.2f %8.2f %9.2f %10.2f\n", f, c, w, wu + ws, cu + cs, w / c, p / c}'
  done
fi
