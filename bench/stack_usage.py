#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Each exported function's stack high-water mark on the device build, from GCC's
call graphs with stack usage (-fcallgraph-info=su, one .ci file per object).

A function's mark is its own frame plus the deepest mark of what it calls inside the
library; functions of the C library count as 0 here (their frames are the C
library's, not ours). Prints a table in the order of the export list.

Usage: stack_usage.py EXPORTS.txt FILE.ci...
"""
import re
import subprocess
import sys

NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]*)" targetname: "([^"]*)"')
USAGE = re.compile(r"(\d+) bytes \((static|dynamic[^)]*)\)")


def read_graphs(paths):
    frames, names, calls = {}, {}, {}
    for path in paths:
        with open(path) as f:
            for line in f:
                node = NODE.search(line)
                if node:
                    title, label = node.groups()
                    usage = USAGE.search(label)
                    if usage:
                        frames[title] = (int(usage.group(1)), usage.group(2))
                    names.setdefault(title, label.split("\\n")[0])
                    continue
                edge = EDGE.search(line)
                if edge:
                    calls.setdefault(edge.group(1), set()).add(edge.group(2))
    return frames, names, calls


def short_names(titles):
    """Each title's function name, demangled, without its parameters."""
    mangled = [t.rsplit(":", 1)[-1] for t in titles]
    plain = subprocess.run(["c++filt", "-p"], input="\n".join(mangled), text=True,
                           capture_output=True, check=True).stdout.split("\n")
    return {t: p.replace("(anonymous namespace)::", "") for t, p in zip(titles, plain)}


def deepest(title, frames, calls, memo, active):
    if title in memo:
        return memo[title]
    if title in active:  # recursion: counted once; none is expected in the library
        return 0, [title]
    active.add(title)
    best, best_path = 0, []
    for callee in calls.get(title, ()):
        depth, path = deepest(callee, frames, calls, memo, active)
        if depth > best:
            best, best_path = depth, path
    active.discard(title)
    own = frames.get(title, (0, "static"))[0]
    memo[title] = (own + best, [title] + best_path)
    return memo[title]


def main():
    exports = [line.strip() for line in open(sys.argv[1]) if line.strip()]
    frames, _, calls = read_graphs(sys.argv[2:])
    names = short_names(list(frames))
    memo = {}
    print("| function | stack high-water mark | own frame | deepest path |")
    print("|---|---:|---:|---|")
    for name in exports:
        if name not in frames and name not in calls:
            print(f"| {name} | ? | ? | not in the call graphs |")
            continue
        depth, path = deepest(name, frames, calls, memo, set())
        own, kind = frames.get(name, (0, "static"))
        shown = " → ".join(names[t] for t in path if t in frames)
        note = "" if all(frames[t][1] == "static" for t in path if t in frames) else " (dynamic)"
        print(f"| {name} | {depth:,} B{note} | {own:,} B | {shown} |")


if __name__ == "__main__":
    main()
