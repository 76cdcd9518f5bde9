#!/bin/sh
# Fails when the shared library exports anything but its interface: the C
# functions (ploda_...) and, in namespace ploda, the functions and classes the
# public C++ header marks PLODA_API (their members, typeinfo and vtables). Also
# fails when a function of the interface is missing: every PLODA_API function
# of ploda.h, and every function ploda_c.h declares when it is there; and when
# ploda.h declares a class or a function that is not inline without the mark
# (its declarations start at the line's start). A function returning a
# std::string carries its ABI tag after the name.
# Usage: exported_symbols.sh NM SHARED_LIBRARY INCLUDE_DIR
set -eu
nm=$1
library=$2
include=$3
status=0
unmarked=$(grep -n -E '^class [A-Za-z_]+[^;]*$|^[A-Za-z_][A-Za-z0-9_:<>, *&]* [*&]?[A-Za-z_][A-Za-z0-9_]*\(' \
               "$include/ploda.h" | grep -v -E '^[0-9]+:(PLODA_API|constexpr|inline|template|namespace|using|typedef)' \
               | grep -v -E '^[0-9]+:class PLODA_API ' || true)
if [ -n "$unmarked" ]; then
    echo "declared in ploda.h without PLODA_API:" >&2
    printf '%s\n' "$unmarked" >&2
    status=1
fi
# Names marked in ploda.h: classes, and the function a PLODA_API line declares.
marked=$(sed -n 's/^\(class\|struct\) PLODA_API \([A-Za-z_][A-Za-z0-9_]*\).*/\2/p' "$include/ploda.h"
         awk '/^PLODA_API / { if (match($0, /[A-Za-z_][A-Za-z0-9_]*\(/)) print substr($0, RSTART, RLENGTH - 1) }' \
             "$include/ploda.h")
functions=$(awk '/^PLODA_API / { if (match($0, /[A-Za-z_][A-Za-z0-9_]*\(/)) print "ploda::" substr($0, RSTART, RLENGTH - 1) }' \
                "$include/ploda.h" | sort -u)
if [ -f "$include/ploda_c.h" ]; then
    functions="$functions
$(grep -o '\bploda_[a-z0-9_]*[[:space:]]*(' "$include/ploda_c.h" | tr -d ' (' | sort -u)"
fi
# Exported definitions, demangled, without their version; the version node itself is no symbol.
exported=$("$nm" -D --defined-only -C "$library" | awk '$2 != "A" { $1 = ""; $2 = ""; sub(/^  /, ""); sub(/@.*/, ""); print }')
[ -n "$exported" ] || { echo "nothing exported by $library" >&2; exit 1; }
unexpected=$(printf '%s\n' "$exported" | awk -v marked="$marked" '
    BEGIN { n = split(marked, list, "\n"); for (i = 1; i <= n; i++) ok[list[i]] = 1 }
    /^ploda_[a-z0-9_]*$/ { next }
    {
        name = $0
        sub(/^(typeinfo name for|typeinfo for|vtable for) /, "", name)
        if (name !~ /^ploda::/) { print; next }
        name = substr(name, 8)
        if (match(name, /^[A-Za-z_][A-Za-z0-9_]*/) && (substr(name, 1, RLENGTH) in ok)) next
        print
    }')
if [ -n "$unexpected" ]; then
    echo "exported by $library, not part of the interface:" >&2
    printf '%s\n' "$unexpected" >&2
    status=1
fi
for function in $functions; do
    printf '%s\n' "$exported" | grep -q "^$function\(\[abi:[a-z0-9]*\]\)*\((\|$\)" || { echo "not exported by $library: $function" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "$library exports its interface and nothing else"
exit "$status"
