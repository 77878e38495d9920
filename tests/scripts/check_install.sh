#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs a small C
# program against it twice: once with pkg-config, once with find_package(tavrin).
set -euo pipefail
build="$1"; src="$2"
. "$(dirname "$0")/installed_tree.sh"
install_tree "$build"
build_installed "$src/main.c" "$work/pc_program"
ASAN_OPTIONS=detect_leaks=0 "$work/pc_program"
cmake -S "$src" -B "$work/cmake_build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
ASAN_OPTIONS=detect_leaks=0 "$work/cmake_build/installed_program"
echo "installed tree works with pkg-config and find_package"
