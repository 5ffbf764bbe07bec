#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One bounded run of a fuzz target (the ctest entries of fuzz/CMakeLists.txt
# and fuzz/soak.sh use it):
#   run_fuzz.sh <fuzzer> <seed dir> <work dir> <seconds> [<regression dir>]
# First every input of the regression dir (earlier findings, kept in the
# source tree) and of the seed corpus runs once; then the fuzzer runs for
# <seconds> (ZKLOG_FUZZ_SECONDS overrides it) on a corpus kept in the work
# dir, starting from the seeds. A crash, leak, sanitizer report or timeout
# fails the run; the input that caused it is left in <work dir>/artifacts/.
# Prints the executions and the time of the run.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=${ZKLOG_FUZZ_SECONDS:-$4} regress=${5:-}
name=$(basename "$fuzzer")
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
export TMPDIR="$work/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# No file may make the library allocate more than a few MiB (the index image
# is at most 64 sectors, docs/FORMAT.md): one allocation above 32 MiB, or a
# process above 1 GiB, is a finding.
opts=(-max_len=300000 -timeout=60 -rss_limit_mb=1024 -malloc_limit_mb=32 -artifact_prefix="$work/artifacts/")

replay=("$seeds")
if [ -n "$regress" ] && [ -d "$regress" ] && [ -n "$(ls -A "$regress" 2>/dev/null)" ]; then
  replay+=("$regress")
fi
echo "$name: replaying ${replay[*]}"
"$fuzzer" "${opts[@]}" -runs=0 "${replay[@]}" > "$work/replay.log" 2>&1 || {
  cat "$work/replay.log"; echo "$name: a known input fails"; exit 1; }

echo "$name: fuzzing for $seconds s"
start=$(date +%s)
status=0
"$fuzzer" "${opts[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work/corpus" "$seeds" \
  > "$work/fuzz.log" 2>&1 || status=$?
end=$(date +%s)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
if [ $status -ne 0 ]; then
  tail -n 60 "$work/fuzz.log"
  echo "$name: FAILED after $((end - start)) s; inputs in $work/artifacts/"
  exit 1
fi
echo "$name: ${runs:-?} executions in $((end - start)) s, corpus $(ls "$work/corpus" | wc -l) inputs, no finding"
