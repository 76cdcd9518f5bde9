#!/bin/sh
# Makes the seeds over 32 KB of fuzz/corpus (files named big-*): members made
# by ploda itself (stored blocks and dynamic ones crossing 32 KB, several
# members past 64 KB), LZW data of the real compress program (Debian
# ncompress), zip entries of Debian's zip and pack data of the tests' pack
# encoder. Each seed starts with the three control bytes of the targets
# (fuzz_support.h), chosen so that the seeds are read in pieces of several sizes.
# Usage: fuzz/make_seeds.sh BUILD_DIR (a build holding ploda).
set -eu
build=$(cd "$1" && pwd)
cd "$(dirname "$0")"
corpus=$(pwd)/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

generate() {  # kind size seed
    python3 - "$@" <<'PY'
import sys
kind, size, x = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def step():
    global x
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    return (x >> 16) & 0xFF
out = bytearray()
words = [b'member', b'window', b'code', b'block', b'stored', b'the', b'of', b'a', b'distance',
         b'length', b'byte', b'literal', b'match', b'tree', b'header', b'output', b'input', b'bits']
while len(out) < size:
    if kind == 'noise':
        out.append(step())
    else:
        out += words[(step() * step()) % len(words)]
        out += b'\n' if step() % 11 == 0 else b' '
sys.stdout.buffer.write(bytes(out[:size]))
PY
}

seed() {  # target name control-bytes-in-hex file
    mkdir -p "$corpus/$1"
    { printf "$3"; cat "$4"; } > "$corpus/$1/big-$2"
}

generate noise 50000 1 > "$work/noise"
generate text 300000 2 > "$work/text"
{ head -c 20000 "$work/noise"; head -c 150000 "$work/text"; } > "$work/mix"

# ploda members (of files with a fixed time, so the seeds are the same on
# every run); the deflate data alone (header and name off, trailer kept as
# the input that follows a stream) for the inflate target.
touch -d @1000000000 "$work/noise" "$work/text" "$work/mix"
: > "$work/empty" && touch -d @1000000000 "$work/empty"
"$build/ploda" -1 -c "$work/noise" > "$work/stored.pd"
"$build/ploda" -9 -c "$work/text" > "$work/dynamic.pd"
"$build/ploda" -5 -c "$work/mix" > "$work/mix.pd"
"$build/ploda" -c "$work/empty" > "$work/empty.pd"
tail -c +11 "$work/stored.pd" > "$work/stored.raw"
tail -c +11 "$work/dynamic.pd" > "$work/dynamic.raw"
tail -c +11 "$work/mix.pd" > "$work/mix.raw"
seed inflate stored '\003\001\000' "$work/stored.raw"
seed inflate dynamic '\004\002\000' "$work/dynamic.raw"
seed inflate mix '\002\003\000' "$work/mix.raw"
cat "$work/stored.pd" "$work/empty.pd" "$work/mix.pd" > "$work/members.pd"
seed member members '\005\004\000' "$work/members.pd"
seed member dynamic '\006\005\000' "$work/dynamic.pd"
# A member that ends exactly where the first read of 32 KB ends, then another:
# the reader looks past a used-up buffer for what follows.
n=32700
for _ in 1 2 3 4 5 6 7 8; do
    head -c "$n" "$work/noise" > "$work/boundary" && touch -d @1000000000 "$work/boundary"
    "$build/ploda" -1 -c "$work/boundary" > "$work/boundary.pd"
    size=$(wc -c < "$work/boundary.pd")
    [ "$size" -eq 32768 ] && break
    n=$((n + 32768 - size))
done
[ "$size" -eq 32768 ] || { echo "no member of 32768 bytes" >&2; exit 1; }
cat "$work/empty.pd" >> "$work/boundary.pd"
seed member boundary '\000\000\000' "$work/boundary.pd"
# The same read in pieces of up to 300 bytes, one of them ending at 32768, and
# failing from there on: the look past the buffer meets the failure.
control=$(python3 - <<'PY'
M = 0xFFFFFFFF
for seed in range(1 << 13):
    state = (seed * 0x9E3779B9 + 0x6D2B79F5) & M
    at = 0
    for piece in range(1, 256):
        state ^= (state << 13) & M
        state ^= state >> 17
        state ^= (state << 5) & M
        at += 1 + state % 300
        if at >= 32768:
            break
    if at == 32768:
        print('\\%03o\\%03o\\%03o' % (4 | (seed & 31) << 3, seed >> 5, piece))
        break
PY
)
seed member boundary-failing "$control" "$work/boundary.pd"

# LZW over 32 KB, at 16 and 12 bits.
compress -b 16 -c < "$work/text" > "$work/text16.Z"
compress -b 12 -c < "$work/text" > "$work/text12.Z"
tail -c +3 "$work/text16.Z" > "$work/text16.lzw"
tail -c +3 "$work/text12.Z" > "$work/text12.lzw"
seed unlzw b16 '\004\006\000' "$work/text16.lzw"
seed unlzw b12 '\003\007\000' "$work/text12.lzw"
seed member lzw '\005\010\000' "$work/text12.Z"

# Pack data whose output crosses 32 KB many times.
cat > "$work/pack.cpp" <<'CPP'
#include <cstdio>
#include <vector>
#include "pack_encoder.h"
int main() {
    std::vector<uint8_t> data;
    for (int c; (c = std::getchar()) != EOF;) data.push_back(static_cast<uint8_t>(c));
    const std::vector<uint8_t> packed = pack_file(data);
    std::fwrite(packed.data(), 1, packed.size(), stdout);
}
CPP
c++ -std=c++20 -O1 -I../tests/support "$work/pack.cpp" ../tests/support/pack_encoder.cpp -o "$work/pack"
head -c 100000 "$work/text" | "$work/pack" > "$work/text.z"
"$work/pack" < "$work/noise" > "$work/noise.z"
tail -c +3 "$work/text.z" > "$work/text.pack"
tail -c +3 "$work/noise.z" > "$work/noise.pack"
seed unpack text '\004\011\000' "$work/text.pack"
seed unpack noise '\005\012\000' "$work/noise.pack"
seed member pack '\003\013\000' "$work/text.z"

# Zip first entries over 32 KB, deflated and stored.
(cd "$work" && export TZ=UTC && cp text e && touch -d @1000000000 e && zip -q -X -9 deflated.zip e &&
    cp noise e && touch -d @1000000000 e && zip -q -X -0 stored.zip e)
seed zip deflated '\004\014\000' "$work/deflated.zip"
seed zip stored '\006\015\000' "$work/stored.zip"
seed member zip '\002\016\000' "$work/deflated.zip"
