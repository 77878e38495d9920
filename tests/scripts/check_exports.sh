#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol outside the tavrin_
# prefix, or, given the public header, when the functions it declares and the
# tavrin_ symbols the library defines are not the same set.
set -euo pipefail
lib="$1"
header="${2:-}"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$')
bad=$(printf '%s\n' "$symbols" | grep -v '^tavrin_' | grep -v '^TAVRIN_1' || true)
count=$(printf '%s\n' "$symbols" | grep -c '^tavrin_' || true)
if [ -n "$bad" ]; then
  echo "symbols outside the tavrin_ prefix:"; printf '%s\n' "$bad"; exit 1
fi
if [ "$count" -eq 0 ]; then
  echo "no tavrin_ symbol is exported"; exit 1
fi
readelf -d "$lib" | grep 'SONAME.*libtavrin.so.1' >/dev/null || { echo "SONAME is not libtavrin.so.1"; exit 1; }
if [ -n "$header" ]; then
  defined=$(printf '%s\n' "$symbols" | grep '^tavrin_' | sort -u)
  declared=$(tr '\n' ' ' <"$header" | grep -o 'TAVRIN_EXPORT [^(;]*(' | grep -o 'tavrin_[a-z0-9_]* *($' | tr -d ' (' | sort -u)
  missing=$(comm -13 <(printf '%s\n' "$defined") <(printf '%s\n' "$declared"))
  undeclared=$(comm -23 <(printf '%s\n' "$defined") <(printf '%s\n' "$declared"))
  if [ -n "$missing" ]; then
    echo "declared in the header and not defined by the library:"; printf '%s\n' "$missing"; exit 1
  fi
  if [ -n "$undeclared" ]; then
    echo "defined by the library and declared nowhere in the header:"; printf '%s\n' "$undeclared"; exit 1
  fi
fi
echo "$count tavrin_ symbols exported, nothing else"
