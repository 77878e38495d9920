# Sourced by the installed-tree checks: installs a build tree into a scratch
# prefix and builds C programs against it with pkg-config alone.
#
#   install_tree BUILD_DIR      sets work (a scratch folder removed at exit),
#                               prefix, libdir, PKG_CONFIG_PATH and extra (the
#                               sanitizer flags the library was built with)
#   build_installed SOURCE OUT  compiles one C file against the installed tree
#                               (and libm, which tavrin_call's tone uses)

install_tree() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  prefix="$work/prefix"
  cmake --install "$1" --prefix "$prefix" >/dev/null
  libdir="$prefix/lib"
  [ -d "$libdir/pkgconfig" ] || libdir=$(dirname "$(find "$prefix" -name tavrin.pc | head -1)")/..
  test -L "$libdir/libtavrin.so" && test -L "$libdir/libtavrin.so.1"
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  # The library may carry sanitizer runtimes; link the same way it was built.
  # (grep reads all of nm's output: with -q it would stop early, nm would die of
  # SIGPIPE and pipefail would turn the match into a failure.)
  extra=""
  if nm -D "$libdir/libtavrin.so.1" 2>/dev/null | grep __asan_init >/dev/null; then
    extra="-fsanitize=address,undefined"
  fi
}

build_installed() {
  # shellcheck disable=SC2046,SC2086 # pkg-config's flags and $extra are word lists
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror $extra "$1" -o "$2" \
    $(pkg-config --cflags --libs tavrin) -lm -Wl,-rpath,"$libdir"
}
