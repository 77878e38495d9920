#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol outside the tavrin_ prefix.
set -euo pipefail
lib="$1"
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
echo "$count tavrin_ symbols exported, nothing else"
