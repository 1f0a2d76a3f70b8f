#!/usr/bin/env python3
"""CPU per full scan of every process: korvane's process table against the C floor and the peers.

Starts 1,000 and then 2,000 idle processes (sleep), and at each count measures, in 5 rounds:

  korvane          bench_processes driver_update/host: one update of the process table driver
  kept floor       bench_processes plain_kept_pread/host: stat, status, io kept open, pread from 0,
                   and stat() of fd (the floor)
  open/read/close  bench_processes plain_open_read_close/host: the same files opened every time
  top              `top -b -d 1`, per iteration after the first: (CPU of -n 6 - CPU of -n 1) / 5
  pidstat          `pidstat -h -u -r -d -w 1`, per interval, the same way
  htop             `htop -d 10` in tmux, CPU over a few seconds of 1 s refreshes, per second
  korvane top      `korvane top --group Processes --interval 1s` in tmux, the same way (with
                   --korvane PATH)
  ps               `ps -eo ...` with the same fields, the whole command
  psutil           `psutil.process_iter` with 12 attributes, one call after a first

The CPU of a command is user plus system time from wait4's rusage; htop's is read from
/proc/PID/task/*/schedstat while it runs in a tmux pane; psutil's is the process time around the
call. Prints each tool's min/median/max per scan and its ratio to the floor of the same round
(min/median/max over the rounds). The idle processes are stopped by PID at the end, also after an
error or an interrupt. Tools that are not installed are left out (scripts/install-deps.sh --bench
installs htop and pidstat).

  bench/processes_peers.py --bench build-bench/bench/bench_processes [--rounds 5] [--counts 1000,2000]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PSUTIL_ATTRS = ["pid", "ppid", "name", "cmdline", "username", "status", "num_threads", "cpu_times",
                "memory_info", "io_counters", "num_ctx_switches", "num_fds"]
PS_FIELDS = "pid,ppid,user,stat,nlwp,cputime,rss,vsz,min_flt,maj_flt,lstart,comm,args"
BENCHES = {"driver_update/host": "korvane", "plain_kept_pread/host": "kept floor",
           "plain_open_read_close/host": "open/read/close"}
ORDER = ["kept floor", "korvane", "open/read/close", "top", "pidstat", "htop", "korvane top", "ps", "psutil"]

idle = []


def start_idle(n):
    for _ in range(n):
        idle.append(subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def stop_idle():
    for p in idle:
        try:
            os.kill(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in idle:
        p.wait()
    idle.clear()


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


def cpu_of(argv, env=None):
    """User plus system seconds of a command (and what it waited for), its output discarded."""
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    if status != 0:
        raise RuntimeError(f"{argv[0]} ended with status {status:#x}")
    return usage.ru_utime + usage.ru_stime


def per_iteration(argv_of, more=5):
    """CPU of one iteration after the first: a run of 1 + more iterations less a run of one."""
    return (cpu_of(argv_of(1 + more)) - cpu_of(argv_of(1))) / more


def runtime_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def in_tmux_per_second(command, seconds):
    """CPU seconds per second of a full-screen command in a tmux pane of 200 x 50."""
    session = f"korvane-peers-{os.getpid()}"
    out = subprocess.run(["tmux", "new-session", "-d", "-P", "-F", "#{pane_pid}", "-s", session,
                          "-x", "200", "-y", "50", "exec " + command],
                         check=True, capture_output=True, text=True)
    pid = int(out.stdout.strip())
    try:
        time.sleep(2.5)  # its first scans
        before = runtime_ns(pid)
        time.sleep(seconds)
        return (runtime_ns(pid) - before) / 1e9 / seconds
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)


def psutil_python():
    for python in [sys.executable, "/usr/bin/python3"]:
        if shutil.which(python) and subprocess.run([python, "-c", "import psutil"],
                                                   capture_output=True).returncode == 0:
            return python
    return None


PSUTIL_SCAN = """
import psutil, sys, time
attrs = sys.argv[1].split(",")
list(psutil.process_iter(attrs))
t = time.process_time()
n = sum(1 for _ in psutil.process_iter(attrs))
print(time.process_time() - t, n)
"""


def psutil_scan(python):
    out = subprocess.run([python, "-c", PSUTIL_SCAN, ",".join(PSUTIL_ATTRS)], check=True,
                         capture_output=True, text=True)
    return float(out.stdout.split()[0])


def bench_round(bench):
    filt = "^(" + "|".join(BENCHES) + ")$"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([bench, f"--benchmark_filter={filt}", "--benchmark_min_time=1",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, KORVANE_BENCH_IDLE="0"))
        report = json.load(open(out.name))
    got = {}
    for b in report["benchmarks"]:
        if b["name"] in BENCHES:
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            got[BENCHES[b["name"]]] = b["cpu_time"] * scale
    return got


def measure(args, python):
    rounds = {tool: [] for tool in ORDER}
    for _ in range(args.rounds):
        got = bench_round(args.bench)
        if shutil.which("top"):
            got["top"] = per_iteration(lambda n: ["top", "-b", "-d", "1", "-n", str(n), "-w", "512"])
        if shutil.which("pidstat"):
            got["pidstat"] = per_iteration(lambda n: ["pidstat", "-h", "-u", "-r", "-d", "-w", "1", str(n)])
        if shutil.which("htop") and shutil.which("tmux"):
            got["htop"] = in_tmux_per_second("htop -d 10", args.htop_seconds)
        if args.korvane and shutil.which("tmux"):
            got["korvane top"] = in_tmux_per_second(
                f"{args.korvane} top --group Processes --interval 1s", args.htop_seconds)
        if shutil.which("ps"):
            got["ps"] = cpu_of(["ps", "-eo", PS_FIELDS])
        if python:
            got["psutil"] = psutil_scan(python)
        for tool, seconds in got.items():
            rounds[tool].append((seconds, seconds / got["kept floor"]))
    return {tool: r for tool, r in rounds.items() if r}


def report(count, rounds):
    print(f"\n{count} processes (CPU per full scan, {len(rounds['kept floor'])} rounds)")
    print(f"{'tool':<16} {'min ms':>8} {'median':>8} {'max':>8}  {'x floor min/median/max':>24}")
    for tool, r in rounds.items():
        ms = [s * 1e3 for s, _ in r]
        ratio = [x for _, x in r]
        print(f"{tool:<16} {min(ms):8.1f} {statistics.median(ms):8.1f} {max(ms):8.1f}  "
              f"{min(ratio):7.2f} {statistics.median(ratio):7.2f} {max(ratio):7.2f}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", default="build-bench/bench/bench_processes")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--counts", default="1000,2000", help="idle processes to add, ascending")
    parser.add_argument("--korvane", help="the korvane command, to measure korvane top beside htop")
    parser.add_argument("--htop-seconds", type=float, default=5)
    parser.add_argument("--json", help="write every round's figures here")
    args = parser.parse_args()
    python = psutil_python()
    for tool, there in [("top", shutil.which("top")), ("pidstat", shutil.which("pidstat")),
                        ("htop", shutil.which("htop") and shutil.which("tmux")), ("psutil", python)]:
        if not there:
            print(f"({tool} is not installed: left out)", file=sys.stderr)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    results = {}
    try:
        for count in [int(c) for c in args.counts.split(",")]:
            start_idle(count - len(idle))
            time.sleep(1)
            total = process_count()
            rounds = measure(args, python)
            results[total] = rounds
            report(f"{total} ({count} idle added)", rounds)
    finally:
        stop_idle()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
