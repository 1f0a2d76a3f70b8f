#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds the example consumer against it
# both ways (pkg-config, and CMake's find_package) and runs each build.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null

check() {  # runs a consumer and checks what it printed
  local out
  out=$("$1")
  echo "$out" | grep -Eq '^[0-9]+ CPU channels$' || { echo "$1: no channel count in: $out"; exit 1; }
  echo "$out" | grep -q 'cpu\[    user\] = { # ' || { echo "$1: no state line in: $out"; exit 1; }
  echo "$out" | grep -Eq '^[1-9][0-9]* samples printed$' || { echo "$1: nothing printed: $out"; exit 1; }
}

pcdir=$(dirname "$(find "$work/prefix" -name korvane.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir korvane)
cc -std=c11 -Wall -Wextra -Werror "$source/examples/consumer.c" -o "$work/consumer-pkgconfig" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs korvane) -Wl,-rpath,"$libdir"
check "$work/consumer-pkgconfig"

cmake -S "$source/tests/packaging/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DEXAMPLE_SOURCE="$source/examples/consumer.c" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/cmake" >/dev/null
check "$work/cmake/consumer"
echo "installed consumer built and ran with pkg-config and with find_package"
