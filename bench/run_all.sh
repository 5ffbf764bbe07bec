#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every ZKLog benchmark: builds them (Release, ZKLOG_BUILD_BENCH=ON),
# prints the machine, runs zklog_bench (durable write, read, open against the
# I/O floor and SQLite), then the callgrind counts of the write and search
# paths and the heap probe. Everything printed is also kept in
# BUILD_DIR/bench-results.txt.
#
#   bench/run_all.sh [--no-build] [BUILD_DIR] [-- zklog_bench options...]
#
# BUILD_DIR defaults to build-bench in the source tree. The benchmark files
# live in $ZKLOG_BENCH_DIR (default BUILD_DIR/bench-data), one file system for
# every peer; the full logs and the SQLite database made there are reused by
# later runs (zklog_bench --rebuild makes them again).
# Needs: cmake, a C++17 compiler, libsqlite3-dev, valgrind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=""
nobuild=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) nobuild=1; shift ;;
    --) shift; break ;;
    *) if [ -z "$build" ]; then build=$1; shift; else break; fi ;;
  esac
done
[ -n "$build" ] || build="$src/build-bench"
mkdir -p "$build"
build=$(cd "$build" && pwd)

if [ "$nobuild" = 0 ]; then
  cmake -S "$src" -B "$build" -DZKLOG_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target zklog_bench zklog_bench_probe -j"$(nproc)" >/dev/null
fi

bin="$build/bin"
data=${ZKLOG_BENCH_DIR:-$build/bench-data}
mkdir -p "$data"
out="$build/bench-results.txt"

run() {
  echo "== machine"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cores: $(nproc)"
  grep -m1 'model name' /proc/cpuinfo | sed 's/^model name[[:space:]]*: /cpu: /'
  echo "memory: $(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel: $(uname -r)"
  echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows in the spreads)"
  fs=$(df -PT "$data" | awk 'NR == 2 {print $1 " " $2}')
  echo "bench files: $data on $fs"
  dev=$(echo "$fs" | cut -d' ' -f1)
  opts=$(awk -v d="$dev" '$1 == d {print $4; exit}' /proc/mounts)
  if [ -n "$opts" ]; then echo "mount options: $opts"; fi
  blk=$(basename "$dev")
  if [ -r "/sys/block/$blk/queue/write_cache" ]; then
    echo "device $blk: write cache $(cat /sys/block/$blk/queue/write_cache)," \
         "FUA $(cat /sys/block/$blk/queue/fua 2>/dev/null || echo '?')," \
         "rotational $(cat /sys/block/$blk/queue/rotational)"
  fi
  echo "git: $(git -C "$src" log -1 --format='%h %s' 2>/dev/null || echo '?')"

  echo
  "$bin/zklog_bench" --dir "$data" "$@"

  echo "load average at the end of zklog_bench: $(cut -d' ' -f1-3 /proc/loadavg)"

  if ! command -v valgrind >/dev/null; then
    echo
    echo "valgrind is not installed: no instruction counts (apt-get install valgrind)"
  else
    counts
  fi

  echo
  echo "== Memory: heap of the writer and a reader"
  "$bin/zklog_bench_probe" memory "$data/memory"
}

counts() {
  echo
  echo "== 2. Write, CPU: instructions per ZKLogWrite between saves (callgrind)"
  echo "   16 records are written first (one save); then N writes are collected"
  echo "   between CALLGRIND_TOGGLE_COLLECT requests; per record = (I(15) - I(0)) / 15."
  for mode in silent handler; do
    arg=""
    if [ "$mode" = handler ]; then arg=handler; fi
    for n in 0 15; do
      valgrind --tool=callgrind --collect-atstart=no \
        --callgrind-out-file="$data/callgrind.write.$mode.$n" \
        "$bin/zklog_bench_probe" cpu "$data/cpu" "$n" $arg 2>/dev/null | sed 's/^/   /'
    done
    i0=$(awk '/^summary:/ {print $2}' "$data/callgrind.write.$mode.0")
    i15=$(awk '/^summary:/ {print $2}' "$data/callgrind.write.$mode.15")
    echo "   ZKPrintf $mode: $i15 instructions for 15 writes, $i0 for none:" \
         "$(( (i15 - i0) / 15 )) per record"
    found=$(callgrind_annotate --threshold=100 "$data/callgrind.write.$mode.15" 2>/dev/null |
            grep -oE '(_int_)?(malloc|calloc|realloc|free)\b|[_a-z]*v?s?n?printf[_a-z]*' | sort -u | tr '\n' ' ' || true)
    echo "   heap and formatting functions on the path: ${found:-none}"
  done
  echo "   where the silent path's instructions go:"
  callgrind_annotate --threshold=100 "$data/callgrind.write.silent.15" 2>/dev/null |
    awk '/file:function/ {on = 1; next} on && NF >= 3 && $1 ~ /[0-9]/ && k < 10 {print "     " $0; k++}'

  if [ ! -e "$data/r-full.partial.ok" ]; then
    echo
    echo "(no full log in $data yet: run zklog_bench with its read benchmark for the search counts)"
    return 0
  fi
  echo
  echo "== 3. Read, CPU: instructions of 20 ZKLogRead batches of 1024 on the full log (callgrind)"
  for mask in 0x00000000 0x11111111 0xFFFFFFFF; do
    valgrind --tool=callgrind --collect-atstart=no \
      --callgrind-out-file="$data/callgrind.search.$mask" \
      "$bin/zklog_bench_probe" search "$data/r-full" "$mask" 20 2>/dev/null | sed 's/^/   /'
    i=$(awk '/^summary:/ {print $2}' "$data/callgrind.search.$mask")
    echo "   mask $mask: $i instructions, $(( i / 20480 )) per examined record" \
         "(the probe's counting malloc wrappers add about 24 per returned record)"
  done
}

run "$@" 2>&1 | tee "$out"
echo
echo "(kept in $out)"
