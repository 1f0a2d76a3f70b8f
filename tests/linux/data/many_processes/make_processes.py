#!/usr/bin/env python3
"""Writes a /proc tree of a few hundred processes into DIR (python3 make_processes.py DIR [--step N]).

Step 0: PIDs 1..320 -- PID 2 kthreadd and 40 kernel threads under it (no memory, no command
line, no io), 10 zombies, 30 processes whose io and fd cannot be read (no io file, no fd
directory), comms with blanks, parentheses and a newline. Step 1 is the same host a while later:
the processes whose PID is a multiple of 7 exited, PIDs 400..459 started, and PIDs 300..309
were given to new processes (another start time). Every value is a function of the PID and the
step, so a test computes what the table must show.
"""
import os
import shutil
import sys


def comm_of(pid):
    if pid == 1:
        return "systemd"
    if pid == 2:
        return "kthreadd"
    if 3 <= pid <= 42:
        return f"kworker/{pid}:0"
    if pid % 50 == 0:
        return f"odd ({pid}) name\nx"
    return f"app{pid % 17}"


def start_of(pid, step):
    return 100 + pid * 10 + (5000 if step == 1 and 300 <= pid <= 309 else 0)


def pids_of(step):
    pids = list(range(1, 321))
    if step == 0:
        return pids
    return [p for p in pids if p % 7 != 0 or p < 3] + list(range(400, 460))


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def main():
    root = sys.argv[1]
    step = int(sys.argv[sys.argv.index("--step") + 1]) if "--step" in sys.argv else 0
    proc = os.path.join(root, "proc")
    wanted = set(pids_of(step))
    if os.path.isdir(proc):
        for name in os.listdir(proc):
            if int(name) not in wanted:
                shutil.rmtree(os.path.join(proc, name))
    for pid in pids_of(step):
        d = os.path.join(proc, str(pid))
        kernel = 2 <= pid <= 42
        zombie = 43 <= pid <= 52
        denied = 53 <= pid <= 82
        ppid = 0 if pid <= 2 else 2 if kernel else 1
        state = "Z" if zombie else "I" if kernel and pid > 2 else "S"
        utime, stime = pid * 3 + step * 7, pid + step * 2
        rss = 0 if kernel or zombie else pid * 4
        vsize = 0 if kernel or zombie else pid * 1000000
        threads = 1 + pid % 4
        stat = (f"{pid} ({comm_of(pid)}) {state} {ppid} {pid} {pid} 0 -1 0 {pid * 5} 0 {pid % 3} 0 {utime} {stime} "
                f"0 0 20 0 {threads} 0 {start_of(pid, step)} {vsize} {rss} 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n")
        write(os.path.join(d, "stat"), stat)
        status = f"Name:\t{comm_of(pid)[:15]}\nUid:\t{0 if pid < 100 else 1000}\t0\t0\t0\n"
        if not kernel and not zombie:
            status += f"VmSwap:\t{pid % 5} kB\n"
        status += f"voluntary_ctxt_switches:\t{pid * 2}\nnonvoluntary_ctxt_switches:\t{pid}\n"
        write(os.path.join(d, "status"), status)
        if not denied:
            write(os.path.join(d, "io"), f"rchar: {pid * 100}\nwchar: {pid * 50}\nsyscr: {pid}\nsyscw: {pid}\n"
                                         f"read_bytes: {pid * 4096}\nwrite_bytes: {pid * 512}\ncancelled_write_bytes: 0\n")
        if not denied and not zombie:
            os.makedirs(os.path.join(d, "fd"), exist_ok=True)
            for fd in range(0 if kernel else pid % 6):
                write(os.path.join(d, "fd", str(fd)), "")
        write(os.path.join(d, "cmdline"), "" if kernel or zombie else f"/usr/bin/{comm_of(pid)}\0--id\0{pid}\0", "w")
        write(os.path.join(d, "cgroup"), f"0::/system.slice/app{pid % 3}.service\n")


if __name__ == "__main__":
    main()
