#!/usr/bin/env python3
"""Prints the hash benchmark's ratios against libcrypto from the JSON of its
normal run and of its run without the SHA extensions (see scripts/bench).

Each line: a case of ours, the path it ran on, and its time divided by the time
of BM_<work>/libcrypto of the same size in the same run (below 1: ours is
faster). CPU-time medians are taken when the run has repetitions, otherwise the
single measurement. The last lines compare libcrypto across the two runs, which
shows that the mask took effect."""
import json
import sys


def times(path):
    """CPU time and label of each case: its median when the run repeated it."""
    with open(path) as f:
        runs = [b for b in json.load(f)["benchmarks"] if not b.get("error_occurred")]
    singles = {b["run_name"]: b for b in runs if b.get("run_type") != "aggregate"}
    medians = {b["run_name"]: b for b in runs if b.get("aggregate_name") == "median"}
    chosen = {**singles, **medians}
    return {n: b["cpu_time"] for n, b in chosen.items()}, {n: b.get("label", "") for n, b in chosen.items()}


def peer_of(name):
    parts = name.split("/")
    if len(parts) < 2 or not parts[1].startswith("tavrin"):
        return None
    return "/".join([parts[0], "libcrypto"] + parts[2:])


def report(title, path):
    found, labels = times(path)
    print(f"-- {title} ({path})")
    for name, time in sorted(found.items()):
        peer = peer_of(name)
        if peer is None or peer not in found:
            continue
        print(f"{name:34} {labels.get(name, ''):16} {time / found[peer]:6.2f}x libcrypto's time")
    return found


def main():
    normal = report("with the SHA extensions", sys.argv[1])
    masked = report("without the SHA extensions", sys.argv[2])
    print("-- libcrypto masked / libcrypto normal (time)")
    for name, time in sorted(masked.items()):
        if "/libcrypto" in name and name in normal:
            print(f"{name:34} {time / normal[name]:6.2f}")


if __name__ == "__main__":
    main()
