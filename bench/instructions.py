#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the instruction counts of callgrind's dumps as a table beside their floors.

Each dump of `kiv_bench_* --instructions N` is named by its case ("NAME" or
"NAME/floor") and holds N calls; a whole-process count is one file per process, named
here on the command line as NAME=FILE.

Usage: instructions.py CALLS DUMP_PREFIX... [NAME=FILE]...
"""
import glob
import sys


def totals(path):
    name, total = None, None
    with open(path) as f:
        for line in f:
            if line.startswith("desc: Trigger: Client Request: "):
                name = line.split(": ", 3)[3].strip()
            elif line.startswith("totals: "):
                total = int(line.split()[1])
    return name, total


def main():
    calls = int(sys.argv[1])
    counts = {}
    for arg in sys.argv[2:]:
        if "=" in arg:
            name, path = arg.split("=", 1)
            counts[name] = totals(path)[1]
            continue
        parts = [p for p in glob.glob(arg + ".*") if p.rsplit(".", 1)[1].isdigit()]
        for path in sorted(parts, key=lambda p: int(p.rsplit(".", 1)[1])):
            name, total = totals(path)
            if name is not None and total is not None:
                counts[name] = total / calls
    print("| case | this project | its floor | ratio |")
    print("|---|---:|---:|---:|")
    for name, count in counts.items():
        floor = counts.get(name + "/floor")
        if name.endswith("/floor") or not floor:
            continue
        print(f"| {name} | {count:,.0f} | {floor:,.0f} | {count / floor:.2f} |")


if __name__ == "__main__":
    main()
