#!/usr/bin/env python3
"""Bytes per recorded value: korvane record and sadc side by side at 1 s under a mixed load.

bench/history_bytes.py --korvane build/tools/korvane/korvane [--seconds 600]

stress-ng runs CPU, memory, disk and pipe workers for the whole span while `korvane record`
(every host channel) and `sadc 1 N` (its default activities, and `-S XALL`) record. Each
recorder's bytes are divided by the values it kept: for korvane the numbers of each interval's
channels as `korvane report --json` gives them (a simple value, an array's values, a state's
residency and transitions, a histogram's buckets and count), for sadc the numbers of each record
as `sadf -j` gives them. Needs stress-ng and sysstat (scripts/install-deps.sh --bench). --keep DIR keeps the recording.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


def count_numbers(node):
    if isinstance(node, bool):
        return 0
    if isinstance(node, (int, float)):
        return 1
    if isinstance(node, dict):
        return sum(count_numbers(v) for k, v in node.items() if k not in ("timestamp",))
    if isinstance(node, list):
        return sum(count_numbers(v) for v in node)
    return 0


def korvane_values(interval):
    n = 0
    for c in interval["channels"]:
        if "values" in c:
            n += len(c["values"])
        elif "states" in c:
            n += 2 * len(c["states"])
        elif "buckets" in c:
            n += len(c["buckets"]) + 1
        else:
            n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--keep", help="move the korvane recording here afterwards (to study or re-encode it)")
    args = ap.parse_args()
    for tool in ("stress-ng", "sadf"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is missing: scripts/install-deps.sh --bench")
    sadc = "/usr/lib/sysstat/sadc"
    work = tempfile.mkdtemp(prefix="korvane-history-bytes-")
    n = args.seconds
    load = subprocess.Popen(["stress-ng", "--cpu", "2", "--vm", "1", "--vm-bytes", "256M", "--hdd", "1",
                             "--hdd-bytes", "64M", "--pipe", "1", "--timeout", f"{n + 5}s", "--quiet",
                             "--temp-path", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    history = os.path.join(work, "history")
    recorders = [
        subprocess.Popen([args.korvane, "record", "--dir", history, "--interval", "1s", "--count", str(n)]),
        subprocess.Popen([sadc, "1", str(n + 1), os.path.join(work, "sa-default")]),
        subprocess.Popen([sadc, "-S", "XALL", "1", str(n + 1), os.path.join(work, "sa-xall")]),
    ]
    for r in recorders:
        r.wait()
    load.terminate()
    load.wait()
    kvh = sum(os.path.getsize(os.path.join(history, f)) for f in os.listdir(history) if f.endswith(".kvh"))
    report = subprocess.run([args.korvane, "report", "--dir", history, "--json"], capture_output=True, text=True,
                            check=True)
    intervals = [json.loads(line) for line in report.stdout.splitlines()]
    values = sum(korvane_values(i) for i in intervals)
    # The intervals' values, and the first sample's as many again once.
    values += korvane_values(intervals[0]) if intervals else 0
    print(f"korvane record: {kvh} bytes, {len(intervals) + 1} samples, "
          f"{values / (len(intervals) + 1):.0f} values a sample: {kvh / values:.3f} bytes per value")
    for name in ("sa-default", "sa-xall"):
        path = os.path.join(work, name)
        out = subprocess.run(["sadf", "-j", path, "--", "-A"], capture_output=True, text=True)
        try:
            stats = json.loads(out.stdout)["sysstat"]["hosts"][0]["statistics"]
        except (ValueError, KeyError, IndexError):
            print(f"sadc ({name}): sadf could not read it")
            continue
        numbers = sum(count_numbers(s) for s in stats)
        size = os.path.getsize(path)
        print(f"sadc ({name}): {size} bytes, {len(stats)} records, {numbers / max(len(stats), 1):.0f} values a record: "
              f"{size / max(numbers, 1):.3f} bytes per value")
    if args.keep:
        shutil.move(history, args.keep)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
