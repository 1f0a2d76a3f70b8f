#!/usr/bin/env python3
"""CPU per listing of every process through korvane against psutil, side by side in one run.

korvane: korvane.processes() (the table's discovery, a subscription, one sample and the
readings, every process a Python object), the same with every figure turned into Python values
(as_dict), and a ProcessSampler's sample() (one sample with the rates since the previous; a new
discovery only when processes came or went) with as_dict. Both with the table already published (a Process of this program alive, as in
a monitor that polls), and cold (the table published for the call alone). psutil:
process_iter() with the same figures (pid, ppid, name, cmdline, username, status, num_threads,
num_fds, create_time, cpu_times, memory_info, io_counters, num_ctx_switches; its swap figure
needs memory_full_info, which reads smaps, and is left out).

Contenders take turns in rounds; the figures are the median CPU time per listing over the rounds.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/processes_vs_psutil.py [--rounds 5]
"""
import argparse
import os
import statistics
import time

import psutil

import korvane

ATTRS = ["pid", "ppid", "name", "cmdline", "username", "status", "num_threads", "num_fds", "create_time",
         "cpu_times", "memory_info", "io_counters", "num_ctx_switches"]


def cpu():
    return time.process_time()  # the host drivers run in this process: their reads count too


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    def warm():
        korvane.processes()

    def values():
        for p in korvane.processes():
            p.as_dict()

    def psutil_iter():
        for p in psutil.process_iter(ATTRS, ad_value=None):
            p.info

    sampler = korvane.ProcessSampler()
    sampler.sample()

    def sampled():
        for p in sampler.sample():
            p.as_dict()

    contenders = [("korvane.processes()", warm), ("korvane.processes() + as_dict()", values),
                  ("ProcessSampler.sample() + as_dict()", sampled), ("psutil.process_iter(13 attrs)", psutil_iter)]
    cold = [("korvane.processes() cold", warm)]
    times = {name: [] for name, _ in contenders + cold}
    count = len(korvane.processes())
    for _ in range(args.rounds):
        for name, once in cold:
            start = cpu()
            once()
            times[name].append(cpu() - start)
        keep = korvane.Process(os.getpid())  # the table stays published for the warm runs
        for name, once in contenders:
            start = cpu()
            once()
            times[name].append(cpu() - start)
        del keep
    print(f"{count} processes, {args.rounds} rounds, CPU per listing (median, min-max):")
    floor = statistics.median(times["psutil.process_iter(13 attrs)"])
    for name, spent in times.items():
        median = statistics.median(spent)
        print(f"  {name:36} {median * 1e3:8.1f} ms  ({min(spent) * 1e3:.1f}-{max(spent) * 1e3:.1f})"
              f"  psutil/this {floor / median:5.2f}")


if __name__ == "__main__":
    main()
