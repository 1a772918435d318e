#!/usr/bin/env python3
"""Turns the bench workflow's JSON into the README's table and plot.

  cmake --workflow --preset bench            # writes build/bench/bench.json
  python3 tools/plot_bench.py build/bench/bench.json docs/snapshot_time.png

Prints a Markdown table of medians and the target ratios, and draws snapshot
time against store size for both lookups with gnuplot (Debian's gnuplot-nox).
"""
import json
import os
import subprocess
import sys
import tempfile

SIZES = [1000, 10000, 100000, 1000000]
NAMES = ["BM_Snapshot/full_walk", "BM_Snapshot/indexed", "BM_CopyBundle",
         "BM_Upsert/unindexed", "BM_Upsert/indexed",
         "BM_UpsertMove/unindexed", "BM_UpsertMove/indexed"]


def medians(report):
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name, _, size = b["run_name"].rpartition("/")
        found[(name, int(size))] = b
    return found


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def pretty(t):
    for unit, scale in (("ms", 1e6), ("µs", 1e3)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t:.3g} ns"


def main():
    report_path, png_path = sys.argv[1], sys.argv[2]
    with open(report_path) as f:
        report = json.load(f)
    m = medians(report)

    print(f"Run on {report['context']['num_cpus']} cores at {report['context']['mhz_per_cpu']} MHz, "
          f"{report['context']['date']}; medians of {report['benchmarks'][0].get('repetitions', '?')} repetitions.\n")
    print("| benchmark | " + " | ".join(f"N = {n:,}" for n in SIZES) + " |")
    print("|---|" + "---:|" * len(SIZES))
    for name in NAMES:
        cells = [pretty(ns(m[(name, n)])) if (name, n) in m else "–" for n in SIZES]
        print(f"| {name} | " + " | ".join(cells) + " |")

    big = 1000000
    if all((name, big) in m for name in NAMES):
        g = lambda name: ns(m[(name, big)])
        print(f"\nAt N = {big:,}: full walk / indexed snapshot = {g(NAMES[0]) / g(NAMES[1]):,.0f}x; "
              f"indexed snapshot / copy = {g(NAMES[1]) / g(NAMES[2]):.2f}x; "
              f"indexed / unindexed upsert = {g(NAMES[4]) / g(NAMES[3]):.2f}x "
              f"(moving writes {g(NAMES[6]) / g(NAMES[5]):.2f}x).")
        counters = m[("BM_Upsert/indexed", big)]
        plain = m[("BM_Upsert/unindexed", big)]
        print(f"Heap per stored item: {plain['bytes_per_item']:.0f} B without the index, "
              f"{counters['bytes_per_item']:.0f} B with it; the index takes "
              f"{counters['index_bytes_per_record']:.1f} B per record.")

    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "snapshot.dat")
        with open(data, "w") as f:
            for n in SIZES:
                if ("BM_Snapshot/full_walk", n) in m and ("BM_Snapshot/indexed", n) in m:
                    f.write(f"{n} {ns(m[('BM_Snapshot/full_walk', n)]) / 1e3} "
                            f"{ns(m[('BM_Snapshot/indexed', n)]) / 1e3}\n")
        script = f"""
set terminal pngcairo size 800,500 font ",11"
set output "{png_path}"
set title "Recipient snapshot time against store size (median)"
set xlabel "items in the store (N)"
set ylabel "time per snapshot (µs)"
set logscale xy
set format x "10^{{%L}}"
set grid
set key top left
plot "{data}" using 1:2 with linespoints lw 2 title "full walk", \\
     "{data}" using 1:3 with linespoints lw 2 title "indexed"
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
