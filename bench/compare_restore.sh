#!/usr/bin/env bash
# Restore speed as whole commands on inputs of 100 MB or more made from files on
# this machine: mixed C headers and Python sources, a shared library, random
# bytes and zeros (ploda members of level 5, level 9 for zeros). Each ploda run is
# paired with a run of the baseline program (before/after, when one is given)
# and with zstd -dc of a zstd -1 frame of the same data (a yardstick), the two
# taking turns, seven pairs; the ratio is taken pair by pair and the median
# printed. Ratios are A/B of wall time: below 1 means ploda is faster. Output
# goes to /dev/null.
#   usage: bench/compare_restore.sh PLODA [BASELINE_PLODA]   (data in $PLODA_BENCH_DIR or /tmp/ploda-bench)
set -euo pipefail
ploda=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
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
  "$ploda" -dc "$f.pd" | cmp -s - "$f" || { echo "$f: ploda restores something else" >&2; exit 1; }
  compare "$f: ploda" "zstd -dc" "exec $ploda -dc $f.pd" "exec zstd -dc $f.zst"
  if [ -n "$baseline" ]; then
    compare "$f: ploda" "baseline" "exec $ploda -dc $f.pd" "exec $baseline -dc $f.pd"
  fi
done
