#!/usr/bin/env bash
# Runs every GoogleTest program of a build whole, once each, with its tests in
# a shuffled order: ctest runs each test in a process of its own, which hides a
# test that depends on another having run (or not run) before it.
#   run_shuffled.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: run_shuffled.sh BUILD_DIR}
failed=()
for program in "$build"/tests/test_*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  seed=$((RANDOM % 99999 + 1))
  if ! "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"$program.shuffled.log" 2>&1; then
    failed+=("$(basename "$program") (--gtest_random_seed=$seed; output: $program.shuffled.log)")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  printf 'failed when run whole in shuffled order: %s\n' "${failed[@]}"
  exit 1
fi
echo "every test program passed whole in shuffled order"
