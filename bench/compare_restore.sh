#!/usr/bin/env bash
# Restore speed as whole commands on inputs of 100 MB or more made from files on
# this machine: mixed C headers and Python sources, a shared library, random
# bytes and zeros (ploda members of level 5, level 9 for zeros). Each ploda run is
# paired with a run of the baseline program (before/after, when one is given)
# and with zstd -dc of a zstd -1 frame of the same data (a yardstick), through
# farm-bench --vs, which takes the ratio run by run. Ratios are A/B of wall
# time: below 1 means ploda is faster.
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
median() { grep -E "^$1" | awk '{print $4}'; }
for f in mixed library random zeros; do
  "$ploda" -dc "$f.pd" | cmp -s - "$f" || { echo "$f: ploda restores something else" >&2; exit 1; }
  out=$(farm-bench -n 7 --vs "sh -c 'exec zstd -dc $f.zst > /dev/null'" -- sh -c "exec $ploda -dc $f.pd > /dev/null" 2>&1)
  echo "$f: ploda $(median 'A wall' <<<"$out") s, zstd -dc $(median 'B wall' <<<"$out") s, ratio $(median 'A/B wall' <<<"$out")"
  if [ -n "$baseline" ]; then
    out=$(farm-bench -n 7 --vs "sh -c 'exec $baseline -dc $f.pd > /dev/null'" -- sh -c "exec $ploda -dc $f.pd > /dev/null" 2>&1)
    echo "$f: ploda $(median 'A wall' <<<"$out") s, baseline $(median 'B wall' <<<"$out") s, ratio $(median 'A/B wall' <<<"$out")"
  fi
done
