#!/usr/bin/env bash
# Compiles a C file that includes tavrin.h with debug information, reads the
# layout of every tavrin_ struct and union back from the object with pahole
# (dwarves), and compares each size and member offset with the documented
# layouts in tests/ffi/records/data/layouts_from_tables.txt. pahole reads the
# DWARF the compiler wrote, so this checks the compiled layout without going
# through the header's own static assertions or the interface description.
#
#   check_layouts_pahole.sh C_COMPILER INCLUDE_DIR LAYOUT_FILE
#
# Without pahole the check fails when TAVRIN_REQUIRE_PEERS=1 (as in CI), and
# otherwise exits 77, which ctest reports as skipped.
set -euo pipefail
cc="$1"
include_dir="$2"
layouts="$3"

if ! command -v pahole >/dev/null 2>&1; then
  echo "pahole is not installed (Debian package dwarves): compiled layout not checked"
  [ "${TAVRIN_REQUIRE_PEERS:-}" = "1" ] && exit 1
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '#include "tavrin.h"\n' >"$work/layouts.c"
# Types no code uses still get their debug information.
"$cc" -std=c11 -g -fno-eliminate-unused-debug-types -c -I"$include_dir" \
  "$work/layouts.c" -o "$work/layouts.o"
pahole "$work/layouts.o" >"$work/pahole.txt"
# --sizes lists every struct and union with its size; the layout above gives
# no size for a union.
pahole --sizes "$work/layouts.o" >"$work/sizes.txt"

# Both sides become one line per fact, "NAME size SIZE", "NAME kind record" or
# "NAME kind union", and "NAME #INDEX MEMBER OFFSET" for its members in
# declaration order, sorted so that the order of the records does not matter.
awk '
  /^#/ || /^[ \t]*$/ { next }
  /^(record|union) / { name = $2; index_ = 0; print name " size " $3; print name " kind " $1; next }
  /^[ \t]/ && NF == 2 { print name " #" index_++ " " $1 " " $2; next }
  { print FILENAME ":" NR ": not a record or member line: " $0 > "/dev/stderr"; bad = 1 }
  END { exit bad }
' "$layouts" | LC_ALL=C sort >"$work/documented.txt"

awk '
  /^(struct|union) tavrin_[A-Za-z0-9_]* \{$/ {
    name = $2; index_ = 0; print name " kind " (($1 == "union") ? "union" : "record"); next
  }
  name != "" && /^\t[^\/].*;[ \t]*\/\*[ \t]*[0-9]+[ \t]+[0-9]+[ \t]*\*\/$/ {
    line = $0
    sub(/;[ \t]*\/\*.*$/, "", line)
    sub(/(\[[0-9]*\])+$/, "", line)
    n = split(line, words, /[ \t*]+/)
    member = words[n]
    offset = $0
    sub(/^.*\/\*[ \t]*/, "", offset)
    split(offset, numbers, /[ \t]+/)
    print name " #" index_++ " " member " " numbers[1]
    next
  }
  /^};/ { name = "" }
' "$work/pahole.txt" >"$work/compiled_members.txt"
awk '$1 ~ /^tavrin_/ { print $1 " size " $2 }' "$work/sizes.txt" >>"$work/compiled_members.txt"
LC_ALL=C sort "$work/compiled_members.txt" >"$work/compiled.txt"

records=$(grep -cE ' kind (record|union)$' "$work/compiled.txt" || true)
if [ "$records" -eq 0 ]; then
  echo "pahole showed no tavrin_ record in the object"
  exit 1
fi
if ! diff -u --label documented --label compiled "$work/documented.txt" "$work/compiled.txt"; then
  echo "the compiled layout differs from the documented one (lines above: - documented, + compiled)"
  exit 1
fi
members=$(grep -c ' #' "$work/compiled.txt" || true)
echo "$records records and $members members laid out as documented"
