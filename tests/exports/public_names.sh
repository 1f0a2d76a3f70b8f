#!/bin/bash
# Each shared library exports exactly the C names that its public headers declare: libvyl the
# functions and constants of Vyl.h, libqel those of Qel.h, QelProvider.h and
# QelProviderTestControls.h, libqelhost those of QelHost.h, libkorvane those of Korvane.h. No C++ internal (vyl::, qel::, korvane::) and nothing undeclared is exported.
# Usage: public_names.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2
status=0

# Functions and extern constants declared by the given headers: names followed by an argument
# list (not a function pointer's "(*") outside preprocessor lines, and extern constants.
declared() {
    grep -hv '^[[:space:]]*#' "$@" | tr '\n' ' ' | sed 's/;/;\n/g' |
        grep -oE '\b(Vyl|Qel|Korvane)[A-Za-z0-9_]*[[:space:]]*\([^*]|extern const [A-Za-z0-9_ *]*\bk(Vyl|Qel)[A-Za-z0-9_]*[[:space:]]*;' |
        sed -E 's/^extern const .*\b(k(Vyl|Qel)[A-Za-z0-9_]*)[[:space:]]*;$/\1/; s/[[:space:]]*\([^*]$//' | sort -u
}

check() {
    local library=$1
    shift
    local path
    path=$(ls "$build"/"$library".so 2>/dev/null || true)
    if [ -z "$path" ]; then
        echo "FAIL $library: not built in $build"
        status=1
        return
    fi
    local exported wanted
    exported=$(nm -D --defined-only "$path" | awk '{print $3}' | sed 's/@.*//' | sort -u)
    wanted=$(declared "$@")
    local extra missing
    extra=$(comm -23 <(echo "$exported") <(echo "$wanted"))
    missing=$(comm -13 <(echo "$exported") <(echo "$wanted"))
    if [ -n "$extra" ]; then
        echo "FAIL $library exports names its headers do not declare:"
        echo "$extra" | head -20 | sed 's/^/  /'
        status=1
    fi
    if [ -n "$missing" ]; then
        echo "FAIL $library lacks names its headers declare:"
        echo "$missing" | head -20 | sed 's/^/  /'
        status=1
    fi
    echo "$library: $(echo "$exported" | wc -l) exported names, all declared by its public headers"
}

check libvyl "$source/include/vyl/Vyl.h"
check libqel "$source/include/qel/Qel.h" "$source/include/qel/QelProvider.h" \
    "$source/include/qel/QelProviderTestControls.h"
check libqelhost "$source/include/qel/QelHost.h"
check libkorvane "$source/include/korvane/Korvane.h"
exit $status
