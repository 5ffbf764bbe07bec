#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The long reliability run, outside CI: many more power cuts, process kills,
# concurrency rounds under ThreadSanitizer and fuzzing than the CI lanes do.
#
#   make soak SOAK_HOURS=2          (or: SOAK_HOURS=2 bash fuzz/soak.sh)
#
# Work is sized by SOAK_HOURS (default 1) on a 2-core machine; each part can
# be sized on its own:
#   SOAK_CUTS          power cuts            (default 150000 per hour)
#   SOAK_KILLS         killed writers        (default 2000 per hour, 40 per log)
#   SOAK_ROUNDS        concurrency rounds    (default 20 per hour, under TSan)
#   SOAK_FUZZ_SECONDS  seconds per fuzz target (default 3000 per hour; both
#                      targets run side by side with the rest)
# Build directories: BUILD_DIR (build), TSAN_BUILD_DIR (build-tsan),
# FUZZ_BUILD_DIR (build-fuzz); they are configured and built first. Output
# and the figures go to soak-<date>/ under BUILD_DIR; the closing lines sum
# them up. Exits non-zero when any part found a fault; its seed is in the log.
set -uo pipefail
cd "$(dirname "$0")/.."
hours=${SOAK_HOURS:-1}
cuts=${SOAK_CUTS:-$((150000 * hours))}
kills=${SOAK_KILLS:-$((2000 * hours))}
rounds=${SOAK_ROUNDS:-$((20 * hours))}
fuzz_seconds=${SOAK_FUZZ_SECONDS:-$((3000 * hours))}
build=${BUILD_DIR:-build} tsan=${TSAN_BUILD_DIR:-build-tsan} fuzz=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}
out="$build/soak-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out/tmp"
log="$out/soak.log"
echo "soak: $cuts power cuts, $kills kills, $rounds concurrency rounds, ${fuzz_seconds}s per fuzz target; output in $out" | tee "$log"

make --no-print-directory build-linux BUILD_DIR="$build" JOBS="$jobs" > "$out/build.log" 2>&1 || { echo "soak: build failed"; exit 1; }
make --no-print-directory test-tsan TSAN_BUILD_DIR="$tsan" JOBS="$jobs" SAN_CUTS=50 > "$out/build-tsan.log" 2>&1 || {
  echo "soak: the TSan lane failed (see $out/build-tsan.log)"; exit 1; }
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -DZKLOG_BUILD_FUZZ=ON -DZKLOG_BUILD_TESTS=OFF -DZKLOG_BUILD_TOOLS=OFF \
  > "$out/build-fuzz.log" 2>&1 && cmake --build "$fuzz" -j"$jobs" >> "$out/build-fuzz.log" 2>&1 || {
  echo "soak: the fuzz build failed"; exit 1; }

status=0
# The fuzz targets run side by side with the rest.
fuzz_pids=()
for t in fuzz_logfiles fuzz_search; do
  fuzz/run_fuzz.sh "$fuzz/bin/$t" "$fuzz/fuzz/seeds/$t" "$out/$t" "$fuzz_seconds" "tests/data/fuzz/$t" \
    > "$out/$t.log" 2>&1 &
  fuzz_pids+=($!)
done

export TMPDIR="$out/tmp" ZKLOG_DRIVE_ROOT="$out/tmp"
# Power cuts, in runs of 5000 so that a failure names a short run.
done_cuts=0
while [ $done_cuts -lt "$cuts" ]; do
  ZKLOG_POWERCUT_CUTS=5000 "$build/bin/zklog_engine_tests" --gtest_filter='PowerCut.LogSurvivesEveryCut' \
    >> "$out/powercut.log" 2>&1 || { status=1; echo "soak: a power cut run failed (see $out/powercut.log)"; break; }
  done_cuts=$((done_cuts + 5000))
done
# Killed writers, 40 to a log.
repeat=$(( (kills + 39) / 40 ))
ZKLOG_CRASH_KILLS=40 "$build/bin/zklog_api_tests" --gtest_filter='ReliabilityTest.KilledWriterKeepsEverySavedRecord' \
  --gtest_repeat="$repeat" --gtest_break_on_failure > "$out/crash.log" 2>&1 || {
  status=1; echo "soak: a crash run failed (see $out/crash.log)"; }
# Concurrency under ThreadSanitizer, with ten times the records of CI.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ZKLOG_CONCURRENCY_RECORDS=30000 \
  "$tsan/bin/zklog_engine_tests" --gtest_filter='Concurrency.*' --gtest_repeat="$rounds" --gtest_break_on_failure \
  > "$out/concurrency.log" 2>&1 || { status=1; echo "soak: a concurrency round failed (see $out/concurrency.log)"; }

for pid in "${fuzz_pids[@]}"; do wait "$pid" || status=1; done

# The figures.
awk '/^power cuts: [0-9]+ cuts/ {n+=$3; f+=substr($5, 2); w+=$9; c+=$12; r+=$17; h+=$20; a+=$23; t+=$25; d+=$27;
  l+=$29; x+=$33; s+=$(NF-1)} END {
  printf "soak: power cuts: %d cuts (%d in a format, %d in work, %d in a clean close), %d records written, " \
         "%d pieces held: %d whole, %d torn, %d dropped; %d new files lost; %d torn heads cleared; %.0f s\n",
         n, f, w, c, r, h, a, t, d, l, x, s}' \
  "$out/powercut.log" | tee -a "$log"
awk '/^crashes: [0-9]+ kills/ {k+=$2; w+=$4} END {printf "soak: crashes: %d kills, %d records written\n", k, w}' \
  "$out/crash.log" | tee -a "$log"
awk '/^concurrency: [0-9]+ writes/ {w+=$2; c+=$6; s+=$8; x+=substr($10, 2); t+=$(NF-1)} END {
  printf "soak: concurrency: %d writes, %d clears, %d searches (%d checked), %.0f s under TSan\n", w, c, s, x, t}' \
  "$out/concurrency.log" | tee -a "$log"
grep -h "executions in" "$out"/fuzz_*.log | sed 's/^/soak: /' | tee -a "$log"
grep -h "FAILED" "$out"/*.log | head -n 20 | tee -a "$log"
if [ $status -eq 0 ]; then echo "soak: no fault found" | tee -a "$log"; else echo "soak: FAULTS FOUND" | tee -a "$log"; fi
exit $status
