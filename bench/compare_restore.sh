#!/usr/bin/env bash
# Restore speed as whole commands on inputs of 100 MB or more made from files on
# this machine: mixed C headers and Python sources, a shared library, random
# bytes and zeros (ploda members of level 5, level 9 for zeros). Each ploda run is
# paired with a run of the baseline program (before/after, when one is given)
# and with zstd -dc of a zstd -1 frame of the same data (a yardstick), the two
# taking turns, seven pairs; the ratio is taken pair by pair and the median
# printed. Ratios are A/B of wall time: below 1 means ploda is faster. Output
# goes to /dev/null. ploda runs with -T THREADS (its default when not given)
# and is also set against itself on one thread; the mix is also tested (-t)
# and read from a pipe; the peak resident memory of each ploda restore closes.
#   usage: bench/compare_restore.sh PLODA [BASELINE_PLODA] [THREADS]   (data in $PLODA_BENCH_DIR or /tmp/ploda-bench)
set -euo pipefail
ploda=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
threads=${3:+-T $3}
dir=${PLODA_BENCH_DIR:-/tmp/ploda-bench}
mkdir -p "$dir"
cd "$dir"
if [ ! -f zeros.zst ]; then
  (find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat
   find /usr/lib/python3* -name '*.py' -type f -print0 | sort -z | xargs -0 cat) 2>/dev/null |
    head -c 100000000 > mixed || true
  library=$(ls -S /usr/lib/x86_64-linux-gnu/*.so* | head -1)
  head -c 100000000 "$library" > library
  head -c 128000000 /dev/urandom > random
  head -c 200000000 /dev/zero > zeros
  for f in mixed library random; do "$ploda" -5 -c "$f" > "$f.pd"; done
  "$ploda" -9 -c zeros > zeros.pd
  for f in mixed library random zeros; do zstd -q -1 -f "$f" -o "$f.zst"; done
fi
seconds() {  # wall seconds of one run of the command given, output to /dev/null
  local TIMEFORMAT=%R
  { time "$@" > /dev/null 2>&1; } 2>&1
}
# compare NAME_A NAME_B "COMMAND A" "COMMAND B": medians of A, B and A/B over seven pairs.
compare() {
  local a b ratios=() as=() bs=()
  seconds sh -c "$3" > /dev/null; seconds sh -c "$4" > /dev/null  # warm-up
  for _ in 1 2 3 4 5 6 7; do
    a=$(seconds sh -c "$3"); b=$(seconds sh -c "$4")
    as+=("$a"); bs+=("$b"); ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
  done
  mid() { printf '%s\n' "$@" | sort -n | sed -n 4p; }
  echo "$1 $(mid "${as[@]}") s, $2 $(mid "${bs[@]}") s, ratio $(mid "${ratios[@]}")"
}
for f in mixed library random zeros; do
  "$ploda" $threads -dc "$f.pd" | cmp -s - "$f" || { echo "$f: ploda restores something else" >&2; exit 1; }
  compare "$f: ploda" "zstd -dc" "exec $ploda $threads -dc $f.pd" "exec zstd -dc $f.zst"
  compare "$f: ploda" "ploda -T 1" "exec $ploda $threads -dc $f.pd" "exec $ploda -T 1 -dc $f.pd"
  if [ -n "$baseline" ]; then
    compare "$f: ploda" "baseline" "exec $ploda $threads -dc $f.pd" "exec $baseline -dc $f.pd"
  fi
done
compare "mixed -t: ploda" "zstd -t" "exec $ploda $threads -t mixed.pd" "exec zstd -qt mixed.zst"
compare "mixed -t: ploda" "ploda -T 1" "exec $ploda $threads -t mixed.pd" "exec $ploda -T 1 -t mixed.pd"
compare "mixed from a pipe: ploda" "zstd -dc" "cat mixed.pd | $ploda $threads -dc" "cat mixed.zst | zstd -dc"
compare "mixed from a pipe: ploda" "ploda -T 1" "cat mixed.pd | $ploda $threads -dc" "cat mixed.pd | $ploda -T 1 -dc"
for f in mixed library random zeros; do
  echo "$f: peak resident $(/usr/bin/time -f %M "$ploda" $threads -dc "$f.pd" 2>&1 >/dev/null) KB"
done
