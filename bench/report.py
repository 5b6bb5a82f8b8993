#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes bench/RESULTS.md from Google Benchmark's JSON output.

Every case "NAME" has its floor "NAME/floor", measured in the same run with the
repetitions interleaved. The table gives the medians over the repetitions and their
ratio, which is what a change is held to; absolute times only say how fast this
machine was at that moment.

Usage: report.py OUT.md MEMORY.md RUN.json...   (MEMORY.md: the memory section, or -)
"""
import json
import sys


def medians(paths):
    """Median real time in microseconds and the goal, by benchmark name."""
    found = {}
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for run in data["benchmarks"]:
            if run.get("aggregate_name") != "median":
                continue
            name = run["run_name"]
            for suffix in ("/real_time", "/manual_time"):
                name = name.removesuffix(suffix)
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[run["time_unit"]]
            order = (path, run.get("family_index", 0))
            found[name] = (run["real_time"] * scale, run.get("goal"),
                           run.get("repetitions", 0), order)
    # In the order of registration: families of cases stay together.
    found = dict(sorted(found.items(), key=lambda item: item[1][3]))
    return found, context


def figure(us):
    return f"{us:.3g} µs" if us < 1000 else f"{us / 1000:.3g} ms"


def table(found):
    lines = ["| case | this project | its floor | ratio | goal | |",
             "|---|---:|---:|---:|---:|---|"]
    held = True
    for name, (us, goal, _, _) in found.items():
        if name.endswith("/floor") or name + "/floor" not in found:
            continue
        floor_us = found[name + "/floor"][0]
        ratio = us / floor_us
        ok = goal is None or ratio <= goal
        held &= ok
        goal_text = f"≤ {goal:g}" if goal is not None else ""
        lines.append(f"| {name} | {figure(us)} | {figure(floor_us)} | {ratio:.2f} "
                     f"| {goal_text} | {'' if ok else 'over'} |")
    return lines, held


def main():
    out_path, memory_path, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
    found, context = medians(runs)
    lines, held = table(found)
    reps = max((r for _, _, r, _ in found.values()), default=0)
    text = [
        "# Benchmark results",
        "",
        "Written by `scripts/bench.sh`; do not edit. Each case runs beside its floor, the",
        "least work that gives the same result: the same system calls, client-library calls",
        "and program starts, and the same output written once, where a text that the case",
        "formats from values is formatted from the same values with the same formats into",
        "one buffer (a case's comment in `bench/` says what its floor does). Case and floor",
        "run in one run with the repetitions of all cases interleaved. Figures are medians",
        "over the repetitions; the ratio is what a change is held to (`over`: above its",
        "goal). Instruction counts, which do not drift with the machine's load, come from",
        "`scripts/bench-callgrind.sh`.",
        "",
        f"Run: {context.get('date', '?')}, {context.get('num_cpus', '?')} CPUs, "
        f"load average {', '.join(f'{x:.2f}' for x in context.get('load_avg', []))}, "
        f"{reps} repetitions.",
        "",
    ] + lines + ["", f"Every ratio within its goal: {'yes' if held else 'no'}.", ""]
    if memory_path != "-":
        with open(memory_path) as f:
            text += [f.read().rstrip(), ""]
    with open(out_path, "w") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main()
