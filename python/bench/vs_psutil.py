#!/usr/bin/env python3
"""Cost of one sample of the host through korvane against psutil, side by side in one run.

korvane: one sample of every host channel and the delta against the previous sample (the
readings of every channel are made; "+ values" also turns every value into Python objects), and
the same for the channels of psutil's families alone (CPU time and events, network, storage,
memory usage: the sources /proc/stat, /proc/net/dev, /proc/diskstats and /proc/meminfo).
psutil: the same families, gathered the way a monitor polls them: cpu_times(percpu=True),
cpu_stats(), net_io_counters(pernic=True), disk_io_counters(perdisk=True), virtual_memory(),
swap_memory().

The figures are CPU time of the process (every thread), per sample. The contenders take turns
in rounds, so a noisy machine slows them alike; the figures are the median over the rounds and
the spread of the per-round ratio. The target ratio is psutil / "korvane families + values".

    PYTHONPATH=build/python /usr/bin/python3 python/bench/vs_psutil.py [--rounds 15] [--samples 200]
"""
import argparse
import statistics
import time

import psutil

import korvane


def psutil_once():
    psutil.cpu_times(percpu=True)
    psutil.cpu_stats()
    psutil.net_io_counters(pernic=True)
    psutil.disk_io_counters(perdisk=True)
    psutil.virtual_memory()
    psutil.swap_memory()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--samples", type=int, default=200, help="samples per contender and round")
    args = parser.parse_args()

    channels = korvane.channels()
    # The channels of the sources psutil reads: CPU time and events from /proc/stat, not the CPU
    # group's other sources (softirqs, load, frequencies, idle states).
    families = [c for c in channels
                if (c.group == "CPU" and c.subgroup in ("Time", "Events")) or c.group in ("Network", "Storage")
                or (c.group == "Memory" and c.subgroup == "Usage")]

    def cycle(chosen, values):
        sub = korvane.subscribe(chosen)
        state = {"previous": sub.sample()}

        def once():
            current = sub.sample()
            delta = current - state["previous"]
            if values:
                delta.values
            state["previous"] = current
        return once

    contenders = [("korvane every channel", cycle(channels, False)),
                  ("korvane + values", cycle(channels, True)),
                  ("korvane psutil's families", cycle(families, False)),
                  ("korvane families + values", cycle(families, True)),
                  ("psutil", psutil_once)]
    for _, once in contenders:  # warm up: first reads, caches, imports
        for _ in range(20):
            once()

    per_sample = {name: [] for name, _ in contenders}
    for _ in range(args.rounds):
        for name, once in contenders:
            start = time.process_time()
            for _ in range(args.samples):
                once()
            per_sample[name].append((time.process_time() - start) / args.samples)

    print(f"host: {psutil.cpu_count()} CPUs, {len(channels)} korvane channels ({len(families)} in psutil's families); "
          f"{args.rounds} rounds of {args.samples} samples each")
    for name, _ in contenders:
        t = per_sample[name]
        print(f"  {name:26s} median {statistics.median(t) * 1e6:8.1f} us per sample "
              f"(min {min(t) * 1e6:.1f}, max {max(t) * 1e6:.1f})")
    for name, _ in contenders[:4]:
        ratios = [p / k for p, k in zip(per_sample["psutil"], per_sample[name])]
        print(f"  psutil / {name:26s} median {statistics.median(ratios):5.2f}x "
              f"(spread {min(ratios):.2f}x .. {max(ratios):.2f}x over the rounds)")


if __name__ == "__main__":
    main()
