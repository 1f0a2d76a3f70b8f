#!/bin/sh
# The module as users get it, each time imported by the given interpreter with another python3
# first on PATH: `cmake --install` into a fresh prefix, then `pip install ./python` built against
# that prefix's libkorvane (from a copy of the sources, so the tree stays clean).
set -eu
build=$1 source=$2 python=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "the wrong python3 ran" >&2\nexit 3\n' > "$tmp/bin/python3"
chmod +x "$tmp/bin/python3"
PATH="$tmp/bin:$PATH"

check() {  # check <what> <PYTHONPATH>
    out=$(cd "$tmp" && PYTHONPATH="$2" "$python" -c "import korvane; print(korvane.channels(group='CPU')[0].path)")
    [ "$out" = "CPU/Time/cpu" ] || { echo "$1: import printed '$out'"; exit 1; }
    echo "$1: ok"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
site=$("$python" -c "import os, sysconfig; print(os.path.relpath(sysconfig.get_path('platlib'), sysconfig.get_path('data')))")
check "make install" "$tmp/prefix/$site"

mkdir -p "$tmp/src/tools"
cp -r "$source/python" "$tmp/src/python"
cp -r "$source/tools/readings" "$tmp/src/tools/readings"
cp -r "$source/tools/store" "$tmp/src/tools/store"
CFLAGS="-O0 -g0" PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig" "$python" -m pip install -q --no-build-isolation --no-deps \
    --no-index --target "$tmp/pip" "$tmp/src/python" >"$tmp/pip.log" 2>&1 || { cat "$tmp/pip.log"; exit 1; }
check "pip install" "$tmp/pip"
[ -f "$tmp/pip/korvane.pyi" ] || { echo "pip install: no korvane.pyi beside the module"; exit 1; }
