#!/usr/bin/env python3
"""Prints the failure lines of the tests the last ctest run in a build tree
failed, from its Testing/Temporary logs: ctest shows a failed test's output
where the test ended, far above the summary, and a run seen only by its last
lines would otherwise show which tests failed and never why.

Usage: failure_digest.py BUILD_DIR [MAX_LINES]
"""
import re
import sys
from pathlib import Path

# What a failure leaves in a test's output: gtest's failure records and the
# values they compare, a sanitizer's report, a test program's own error.
WANTED = re.compile(r"Failure$|Expected|Which is|Value of|actual:|  Actual|\berror:|\bError:|Sanitizer|SUMMARY|"
                    r"runtime error|timed out")


def outputs(log_text):
    """Each test's name and output lines, as LastTest.log holds them."""
    name = None
    lines = None
    for line in log_text.splitlines():
        heading = re.match(r"^\d+/\d+ Testing: (.*)$", line)
        if heading:
            name = heading.group(1).strip()
            continue
        if line == "Output:":
            lines = []
            continue
        if line == "<end of output>":
            if name is not None and lines is not None:
                yield name, lines
            lines = None
            continue
        if lines is not None and not line.startswith("------------------------------"):
            lines.append(line)


def main():
    build = Path(sys.argv[1])
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    temporary = build / "Testing" / "Temporary"
    failed_file = temporary / "LastTestsFailed.log"
    log_file = temporary / "LastTest.log"
    if not failed_file.exists() or not log_file.exists():
        return
    failed = []
    for line in failed_file.read_text(errors="replace").splitlines():
        number, _, name = line.partition(":")
        if name:
            failed.append(name.strip())
    if not failed:
        return
    found = dict(outputs(log_file.read_text(errors="replace")))
    printed = 0
    print(f"failure digest ({len(failed)} failed in {build}):")
    for name in failed:
        if printed >= limit:
            print("  ...")
            break
        print(f"  {name}:")
        printed += 1
        # A failure record's next line carries its message: keep it too, and
        # each line once (traces repeat under every failure).
        lines = found.get(name, [])
        picked = []
        for index, line in enumerate(lines):
            if WANTED.search(line):
                for kept in lines[index:index + 2]:
                    if kept not in picked:
                        picked.append(kept)
        if not picked:
            picked = lines[-8:]
        for line in picked[: max(0, limit - printed)]:
            print("    " + line[:300])
            printed += 1


if __name__ == "__main__":
    main()
