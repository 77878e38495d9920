#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small C
# program against it twice: once with pkg-config, once with find_package(tavrin);
# and builds the example programs against the installed header and library
# alone (no source tree include path, no internal symbol).
set -euo pipefail
build="$1"; src="$2"; examples="${3:-}"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir="$work/prefix/lib"
[ -d "$libdir/pkgconfig" ] || libdir=$(dirname "$(find "$work/prefix" -name tavrin.pc | head -1)")/..
test -L "$libdir/libtavrin.so" && test -L "$libdir/libtavrin.so.1"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The library may carry sanitizer runtimes; link the same way it was built.
# (grep reads all of nm's output: with -q it would stop early, nm would die of
# SIGPIPE and pipefail would turn the match into a failure.)
extra=""
if nm -D "$libdir/libtavrin.so.1" 2>/dev/null | grep __asan_init >/dev/null; then extra="-fsanitize=address,undefined"; fi
cc -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$src/main.c" -o "$work/pc_program" \
  $(pkg-config --cflags --libs tavrin) -Wl,-rpath,"$libdir"
ASAN_OPTIONS=detect_leaks=0 "$work/pc_program"
cmake -S "$src" -B "$work/cmake_build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
ASAN_OPTIONS=detect_leaks=0 "$work/cmake_build/installed_program"
if [ -n "$examples" ]; then
  for example in "$examples"/*.c; do
    name=$(basename "$example" .c)
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$example" -o "$work/$name" \
      $(pkg-config --cflags --libs tavrin) -Wl,-rpath,"$libdir"
    # It starts and loads the installed library: without arguments it prints
    # its usage (status 2) or its information (status 0).
    set +e
    ASAN_OPTIONS=detect_leaks=0 "$work/$name" >/dev/null 2>&1 </dev/null
    status=$?
    set -e
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
      echo "$name built against the installed tree exits with $status" >&2
      exit 1
    fi
  done
fi
echo "installed tree works with pkg-config and find_package"
