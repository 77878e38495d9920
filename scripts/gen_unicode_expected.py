#!/usr/bin/env python3
"""Writes tests/util/data/unicode_lowercase.txt: the lowercase form of every
code point assigned in Python's own Unicode database, by str.lower() on the
one character, as the reference the lowercase tables are tested against.

Lines: "version V"; "assigned FIRST LAST" for each run of assigned code
points; "lower CODE MAPPED..." for each code point whose lowercase differs.
Code points are hexadecimal.
"""

import os
import sys
import unicodedata

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "util", "data", "unicode_lowercase.txt")

lines = [f"version {unicodedata.unidata_version}"]
run = None
lowers = []
for code in range(0x110000):
    ch = chr(code)
    assigned = unicodedata.category(ch) not in ("Cn", "Cs")
    if assigned:
        if run and run[1] == code - 1:
            run[1] = code
        else:
            if run:
                lines.append(f"assigned {run[0]:X} {run[1]:X}")
            run = [code, code]
        lower = ch.lower()
        if lower != ch:
            lowers.append(f"lower {code:X} " + " ".join(f"{ord(c):X}" for c in lower))
if run:
    lines.append(f"assigned {run[0]:X} {run[1]:X}")
lines += lowers
with open(path, "w", encoding="ascii") as f:
    f.write("\n".join(lines) + "\n")
