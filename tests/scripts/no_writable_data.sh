#!/bin/sh
# Fails when a library archive holds writable data at namespace scope: an
# object symbol in .data, .bss or their thread-local forms. Function-local
# statics (mangled with a local-name marker, _ZZ..., and their guards _ZGVZ...)
# are allowed, and so are read-only-after-relocation sections (.data.rel.ro)
# and the compiler's reference to the exception personality.
# Usage: no_writable_data.sh OBJDUMP ARCHIVE
set -eu
objdump=$1
archive=$2
symbols=$("$objdump" -t "$archive")
# The archive must hold code, or the check would pass on nothing.
printf '%s\n' "$symbols" | grep -q '\.text' || { echo "no code in $archive" >&2; exit 1; }
# A symbol line: address, seven flag characters, then section, size and name;
# section symbols (flag d) and file names (flag f) are no data.
found=$(printf '%s\n' "$symbols" | awk '
    /^[0-9a-f]+ / && length($0) > 25 {
        flags = substr($0, index($0, " ") + 1, 7)
        if (flags ~ /[df]/) next
        n = split(substr($0, index($0, " ") + 9), field, " ")
        section = field[1]
        name = field[n]
        if (section !~ /^\.(t?data|t?bss)(\.|$)/ || section ~ /^\.data\.rel\.ro(\.|$)/) next
        if (name ~ /^_ZZ|^_ZGVZ|^_ZTHZ|^_ZTWZ/ || name ~ /^DW\.ref\./) next
        print section " " name
    }')
if [ -n "$found" ]; then
    echo "writable namespace-scope data in $archive:" >&2
    printf '%s\n' "$found" >&2
    exit 1
fi
echo "no writable namespace-scope data in $archive"
