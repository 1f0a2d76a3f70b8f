#!/usr/bin/env python3
"""Writes the fixture trees of three host shapes that the tests run the command, serve and the
Python module over (korvane_at_root, KORVANE_TEST_ROOT):

  vm2       a 2-CPU virtual machine: no cpuidle, no cpufreq (frequency from /proc/cpuinfo), no
            pressure files (PSI off, as Debian's kernels boot), one virtio disk with partitions,
            no swap, lo and one interface, cgroup v2 with memory and pids
  vm15      a 15-CPU virtual machine: cpuidle haltpoll (POLL and "haltpoll idle"), no cpufreq, a
            virtio disk, a zram disk and loop devices without backing files, no swap, cgroup v2
            with only cpu enabled (no memory.current, no io.stat)
  server64  a 64-CPU two-socket server: acpi-cpufreq policies with statistics, intel_idle
            C-states, coretemp, NVMe and power-meter hwmon chips, thermal zones, RAPL powercap
            zones, NVMe disks with partitions and a device-mapper volume, a backed loop device,
            swap, huge pages, two NUMA nodes, every cgroup v2 controller, cgroups three levels deep
            doing I/O on both NVMe disks

Only the files the host drivers read are written, each as short as the kernel's own format
allows, with values in the shape of real hosts. Run it after changing a shape; `--check` (a
test) fails when the checked-in trees differ from what this script writes.

    python3 tests/linux/data/hosts/make_hosts.py [--check]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPES = ("vm2", "vm15", "server64")
SOFTIRQS = ("HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU")


class Tree:
    def __init__(self):
        self.files = {}

    def put(self, path, text):
        assert path not in self.files, path
        self.files[path] = text if text.endswith("\n") or text == "" else text + "\n"

    def keep(self, directory):
        """A directory that must exist (a mount point) but holds no file the drivers read."""
        self.put(directory.rstrip("/") + "/.keep", "")


# ---- /proc ------------------------------------------------------------------------------------

def proc_stat(cpus, busy):
    """/proc/stat: per-CPU ticks that differ a little from CPU to CPU; `busy` is the user share."""
    rows = []
    for c in range(cpus):
        user = int(40000 * busy) + 97 * c
        system = 4000 + 31 * c
        idle = int(40000 * (1 - busy)) + 13 * c
        rows.append([user, 0, system, idle, 5 + c % 7, 0, 3 + c % 5, 250 + c, 0, 0])
    total = [sum(r[i] for r in rows) for i in range(10)]
    lines = ["cpu  " + " ".join(map(str, total))]
    lines += [f"cpu{c} " + " ".join(map(str, r)) for c, r in enumerate(rows)]
    lines += [f"intr {210000 * cpus} 0 9 0 0 0 0 0 0",
              f"ctxt {190000 * cpus}",
              "btime 1798830671",
              f"processes {1800 * cpus}",
              "procs_running 2",
              "procs_blocked 0",
              f"softirq {150000 * cpus} 0 {6000 * cpus} 0 {90 * cpus} 0 0 1 {4000 * cpus} 0 {65000 * cpus}"]
    return "\n".join(lines)


def cpuinfo(cpus, model, mhz):
    """Only the keys the drivers read, in the kernel's layout."""
    blocks = []
    for c in range(cpus):
        blocks.append(f"processor\t: {c}\nmodel name\t: {model}\ncpu MHz\t\t: {mhz[c % len(mhz)]}\n")
    return "\n".join(blocks)


def softirqs(cpus):
    header = " " * 20 + "".join(f"CPU{c:<8}" for c in range(cpus)).rstrip()
    per_kind = {"HI": 0, "TIMER": 5100, "NET_TX": 0, "NET_RX": 90, "BLOCK": 0, "IRQ_POLL": 0,
                "TASKLET": 0, "SCHED": 3200, "HRTIMER": 0, "RCU": 65000}
    lines = [header]
    for kind in SOFTIRQS:
        base = per_kind[kind]
        values = [base + (37 * c if base else 0) for c in range(cpus)]
        lines.append(f"{kind:>12}:" + "".join(f"{v:>11}" for v in values))
    return "\n".join(lines)


def meminfo(total_kib, free_kib, swap_kib=0, swap_free_kib=0, huge_total=0, huge_free=0):
    available = free_kib + total_kib // 5
    fields = [
        ("MemTotal", total_kib), ("MemFree", free_kib), ("MemAvailable", available),
        ("Buffers", total_kib // 1300), ("Cached", total_kib // 4), ("SwapCached", swap_kib // 900),
        ("Active", total_kib // 14), ("Inactive", total_kib // 2), ("AnonPages", total_kib // 3),
        ("Mapped", total_kib // 360), ("Shmem", total_kib // 1800), ("Slab", total_kib // 94),
        ("SReclaimable", total_kib // 118), ("SUnreclaim", total_kib // 476),
        ("KernelStack", total_kib // 3700), ("PageTables", total_kib // 950), ("Dirty", 88856),
        ("Writeback", 0), ("SwapTotal", swap_kib), ("SwapFree", swap_free_kib),
        ("CommitLimit", total_kib // 2 + swap_kib), ("Committed_AS", total_kib // 3),
        ("AnonHugePages", 2048), ("Zswap", 0), ("Zswapped", 0),
    ]
    lines = [f"{k + ':':<16}{v:>8} kB" for k, v in fields]
    lines += [f"{'HugePages_Total:':<16}{huge_total:>8}", f"{'HugePages_Free:':<16}{huge_free:>8}",
              f"{'HugePages_Rsvd:':<16}{0:>8}", f"{'HugePages_Surp:':<16}{0:>8}",
              f"{'Hugepagesize:':<16}{2048:>8} kB", f"{'Hugetlb:':<16}{huge_total * 2048:>8} kB"]
    return "\n".join(lines)


def buddyinfo(zones):
    return "\n".join(f"Node {node}, zone {zone:>8} " + " ".join(f"{n:>6}" for n in counts) + " "
                     for node, zone, counts in zones)


def net_dev(interfaces):
    lines = ["Inter-|   Receive                                                |  Transmit",
             " face |bytes    packets errs drop fifo frame compressed multicast|"
             "bytes    packets errs drop fifo colls carrier compressed"]
    for name, rx, rxp, tx, txp in interfaces:
        lines.append(f"{name:>6}: {rx:>8} {rxp:>7}    0    0    0     0          0         0 "
                     f"{tx:>8} {txp:>7}    0    0    0     0       0          0")
    return "\n".join(lines)


def diskstats(disks):
    """(major, minor, name, reads, read sectors, writes, write sectors): 17 counters each."""
    lines = []
    for major, minor, name, reads, rsect, writes, wsect in disks:
        busy = (reads + writes) // 3
        fields = [reads, reads // 5, rsect, reads // 2, writes, writes // 2, wsect, writes * 5, 0, busy,
                  busy * 6, writes // 9, 0, wsect // 3, writes // 40, writes // 30, writes // 200]
        lines.append(f"{major:>4} {minor:>7} {name} " + " ".join(map(str, fields)))
    return "\n".join(lines)


def pressure(some_total, full_total, avg="0.00"):
    return (f"some avg10={avg} avg60={avg} avg300={avg} total={some_total}\n"
            f"full avg10=0.00 avg60=0.00 avg300=0.00 total={full_total}")


SNMP = """Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards InDelivers OutRequests
Ip: 2 64 8176 0 0 0 0 0 8176 7930
Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors
Tcp: 1 200 120000 -1 587 566 5 1 {established} 8149 7907 1 0 10 0
Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors
Udp: 26 0 0 27 0 0 0 0 0"""

NETSTAT = """TcpExt: SyncookiesSent SyncookiesRecv ListenOverflows ListenDrops TCPTimeouts TCPSynRetrans
TcpExt: 0 0 0 0 7 2
IpExt: InNoRoutes InTruncatedPkts InOctets OutOctets
IpExt: 0 0 83391337 37911397"""

VMSTAT = """nr_free_pages 2722612
pgpgin 1866049
pgpgout 15508380
pswpin {swapin}
pswpout {swapout}
pgfault 122977395
pgmajfault 1308
oom_kill 0"""

FILESYSTEMS = """nodev\tsysfs
nodev\ttmpfs
nodev\tproc
nodev\tcgroup2
nodev\tdevtmpfs
nodev\tdevpts
nodev\toverlay
\text4
\tvfat
\txfs
\tsquashfs"""


def mounts(real, cgroup2="/sys/fs/cgroup"):
    """The kernel's pseudo file systems, then the real ones: (source, point, type)."""
    lines = ["sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0",
             "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0",
             "udev /dev devtmpfs rw,nosuid,relatime,size=10240k,mode=755 0 0",
             "devpts /dev/pts devpts rw,nosuid,noexec,relatime,mode=600 0 0",
             "tmpfs /run tmpfs rw,nosuid,nodev,noexec,relatime,mode=755 0 0"]
    lines += [f"{source} {point} {kind} rw,relatime 0 0" for source, point, kind in real]
    lines.append(f"cgroup2 {cgroup2} cgroup2 rw,nosuid,nodev,noexec,relatime 0 0")
    return "\n".join(lines)


def common_proc(tree, cpus, *, busy, loadavg, established, swapin=0, swapout=0, handles=1056):
    tree.put("proc/stat", proc_stat(cpus, busy))
    tree.put("proc/softirqs", softirqs(cpus))
    tree.put("proc/loadavg", loadavg)
    tree.put("proc/net/snmp", SNMP.format(established=established))
    tree.put("proc/net/netstat", NETSTAT)
    tree.put("proc/vmstat", VMSTAT.format(swapin=swapin, swapout=swapout))
    tree.put("proc/filesystems", FILESYSTEMS)
    tree.put("proc/sys/fs/file-nr", f"{handles}\t0\t9223372036854775807")


# ---- /sys -------------------------------------------------------------------------------------

def block_devices(tree, whole, partitions=(), backed_loops=(), unbacked_loops=()):
    for disk in whole:
        tree.put(f"sys/block/{disk}/size", "1048576")
    for disk, part in partitions:
        tree.put(f"sys/block/{disk}/{part}/partition", part[-1])
    for loop, backing in backed_loops:
        tree.put(f"sys/block/{loop}/size", "409600")
        tree.put(f"sys/block/{loop}/loop/backing_file", backing)
    for loop in unbacked_loops:
        tree.put(f"sys/block/{loop}/size", "0")


def cpuidle(tree, cpus, states):
    """states: (name, usage per CPU, time in microseconds per CPU)."""
    for c in range(cpus):
        for s, (name, usage, time) in enumerate(states):
            base = f"sys/devices/system/cpu/cpu{c}/cpuidle/state{s}"
            tree.put(f"{base}/name", name)
            tree.put(f"{base}/usage", str(usage + 3 * c if usage else 0))
            tree.put(f"{base}/time", str(time + 101 * c if time else 0))


def cpufreq(tree, policies, khz, current):
    """One acpi-cpufreq policy per CPU with time_in_state (10 ms units) and trans_table."""
    for p in range(policies):
        base = f"sys/devices/system/cpu/cpufreq/policy{p}"
        tree.put(f"{base}/scaling_cur_freq", str(current[p % len(current)]))
        tree.put(f"{base}/stats/time_in_state",
                 "\n".join(f"{f} {(400000 if i == 0 else 9000 // (i + 1)) + p}" for i, f in enumerate(khz)))
        width = 10
        table = ["   From  :    To", "         : " + "".join(f"{f:>{width}}" for f in khz) + " "]
        for i, f in enumerate(khz):
            table.append(f"{f:>9}: " + "".join(f"{0 if i == j else 40 + 3 * (i + j) + p % 4:>{width}}"
                                               for j in range(len(khz))) + " ")
        tree.put(f"{base}/stats/trans_table", "\n".join(table))


def cgroups(tree, mount, controllers, groups, devices=()):
    """cgroup v2: every group has cpu.stat and the pressure files; the throttling lines of cpu.stat,
    memory.current and memory.events, io.stat (a line per device of `devices`, (MAJ:MIN, name)),
    pids.current and pids.max only where their controllers are enabled. Groups below the first
    level (a path with '/') are throttled; the deepest has a limit on its tasks, the others none."""
    tree.put(f"{mount}/cgroup.controllers", " ".join(controllers))
    tree.put(f"{mount}/cgroup.subtree_control", " ".join(controllers))
    tree.put(f"{mount}/cgroup.procs", "1")
    for key, name in devices:
        major, minor = key.split(":")
        tree.put(f"sys/dev/block/{key}/uevent", f"MAJOR={major}\nMINOR={minor}\nDEVNAME={name}\nDEVTYPE=disk")
    deepest = max(groups, key=lambda g: g.count("/"))
    for n, name in enumerate(groups):
        base = f"{mount}/{name}"
        usage = 9_000_000 * (n + 1)
        cpu = f"usage_usec {usage}\nuser_usec {usage * 2 // 3}\nsystem_usec {usage // 3}"
        if "cpu" in controllers:
            nested = "/" in name
            cpu += (f"\nnr_periods {1000 * (n + 1) if nested else 0}\nnr_throttled {10 * (n + 1) if nested else 0}"
                    f"\nthrottled_usec {50_000 * (n + 1) if nested else 0}")
        tree.put(f"{base}/cpu.stat", cpu)
        for resource in ("cpu", "memory", "io"):
            tree.put(f"{base}/{resource}.pressure", pressure(1000 * (n + 1), 400 * (n + 1) if resource != "cpu" else 0))
        if "memory" in controllers:
            tree.put(f"{base}/memory.current", str(64 * 1024 * 1024 * (n + 1)))
            tree.put(f"{base}/memory.events", f"low 0\nhigh {3 * n}\nmax {n // 3}\noom {n // 5}\noom_kill {n // 5}")
        if "io" in controllers:
            tree.put(f"{base}/io.stat", "\n".join(
                f"{key} rbytes={4096 * 100 * (n + 1) * (d + 1)} wbytes={4096 * 900 * (n + 1) * (d + 1)} "
                f"rios={100 * (n + 1) * (d + 1)} wios={900 * (n + 1) * (d + 1)} dbytes=0 dios=0"
                for d, (key, _) in enumerate(devices)))
        if "pids" in controllers:
            tree.put(f"{base}/pids.current", str(12 * (n + 1)))
            tree.put(f"{base}/pids.max", "4915" if name == deepest and "/" in name else "max")


# ---- The shapes -------------------------------------------------------------------------------

def vm2():
    t = Tree()
    cpus = 2
    common_proc(t, cpus, busy=0.05, loadavg="0.08 0.03 0.01 1/123 4567", established=2)
    t.put("proc/cpuinfo", cpuinfo(cpus, "Intel Xeon Processor (Skylake, IBRS)", ["2199.998"]))
    t.put("proc/meminfo", meminfo(2014224, 1102536))
    t.put("proc/buddyinfo", buddyinfo([(0, "DMA", [1, 1, 0, 1, 2, 1, 1, 0, 1, 1, 3]),
                                       (0, "DMA32", [412, 303, 180, 95, 40, 22, 9, 5, 3, 2, 180])]))
    t.put("proc/net/dev", net_dev([("lo", 104512, 1210, 104512, 1210), ("ens3", 98765432, 81234, 4567890, 40321)]))
    t.put("proc/diskstats", diskstats([(254, 0, "vda", 21000, 1800000, 9000, 720000),
                                       (254, 1, "vda1", 20500, 1790000, 8990, 719000),
                                       (254, 14, "vda14", 60, 480, 0, 0),
                                       (254, 15, "vda15", 300, 9000, 2, 16)]))
    block_devices(t, ["vda"], [("vda", "vda1"), ("vda", "vda14"), ("vda", "vda15")])
    t.put("proc/self/mounts", mounts([("/dev/vda1", "/", "ext4"), ("/dev/vda15", "/boot/efi", "vfat")]))
    t.keep("boot/efi")
    cgroups(t, "sys/fs/cgroup", ["memory", "pids"], ["init.scope", "system.slice", "user.slice"])
    return t


def vm15():
    t = Tree()
    cpus = 15
    common_proc(t, cpus, busy=0.55, loadavg="12.50 11.20 9.20 13/273 27035", established=4)
    t.put("proc/cpuinfo", cpuinfo(cpus, "AMD EPYC", ["2596.122", "2596.118"]))
    t.put("proc/meminfo", meminfo(24678064, 10890448))
    t.put("proc/buddyinfo", buddyinfo([(0, "DMA", [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 3]),
                                       (0, "DMA32", [4, 5, 6, 3, 1, 3, 0, 3, 3, 3, 751]),
                                       (0, "Normal", [11075, 15898, 40324, 12554, 2302, 625, 142, 32, 14, 3, 38])]))
    t.put("proc/net/dev", net_dev([("lo", 32561104, 6278, 32561104, 6278), ("ifb0", 0, 0, 0, 0),
                                   ("ifb1", 0, 0, 0, 0), ("eth0", 45549160, 1123, 66692, 887)]))
    loops = [f"loop{n}" for n in range(8)]
    t.put("proc/diskstats", diskstats([(7, n, loop, 0, 0, 0, 0) for n, loop in enumerate(loops)] +
                                      [(254, 0, "vda", 43822, 3731850, 23743, 27937080),
                                       (253, 0, "zram0", 0, 0, 0, 0)]))
    block_devices(t, ["vda", "zram0"], unbacked_loops=loops)
    for resource, some, full in (("cpu", 370268033, 0), ("memory", 3375864, 3060304), ("io", 0, 0)):
        t.put(f"proc/pressure/{resource}", pressure(some, full, "0.18" if some else "0.00"))
    t.put("proc/self/mounts", mounts([("/dev/vda", "/", "ext4")]))
    cpuidle(t, cpus, [("POLL", 0, 0), ("haltpoll idle", 35995, 366469827)])
    cgroups(t, "sys/fs/cgroup", ["cpu"], ["init.scope", "system.slice", "user.slice"])
    return t


def server64():
    t = Tree()
    cpus = 64
    common_proc(t, cpus, busy=0.30, loadavg="18.42 17.95 16.30 21/1530 981234", established=312,
                swapin=1200, swapout=5400, handles=24576)
    mhz = ["2100.000", "2800.412", "3000.000", "1200.008"]
    t.put("proc/cpuinfo", cpuinfo(cpus, "Intel(R) Xeon(R) Gold 6346 CPU @ 3.10GHz", mhz))
    t.put("proc/meminfo", meminfo(263784448, 198765432, swap_kib=8388604, swap_free_kib=8123452,
                                  huge_total=1024, huge_free=1000))
    t.put("proc/buddyinfo", buddyinfo([(0, "DMA", [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2]),
                                       (0, "DMA32", [6, 7, 5, 6, 4, 5, 3, 4, 2, 3, 412]),
                                       (0, "Normal", [21875, 14980, 9340, 6554, 3302, 1625, 842, 332, 114, 53, 21038]),
                                       (1, "Normal", [19422, 15331, 10240, 5120, 2860, 1431, 702, 351, 175, 88, 22114])]))
    t.put("proc/net/dev", net_dev([("lo", 7345612345, 9123456, 7345612345, 9123456),
                                   ("eno1", 98765432109, 81234567, 45678901234, 40321987),
                                   ("eno2", 1234567, 9876, 234567, 1234),
                                   ("docker0", 0, 0, 0, 0)]))
    t.put("proc/diskstats", diskstats([(7, 0, "loop0", 1200, 9600, 0, 0),
                                       (7, 1, "loop1", 0, 0, 0, 0),
                                       (259, 0, "nvme0n1", 912345, 73000000, 4512345, 361000000),
                                       (259, 1, "nvme0n1p1", 310, 9000, 2, 16),
                                       (259, 2, "nvme0n1p2", 880000, 70000000, 4400000, 350000000),
                                       (259, 3, "nvme0n1p3", 32000, 2900000, 112000, 10990000),
                                       (259, 4, "nvme1n1", 412345, 33000000, 1512345, 121000000),
                                       (259, 5, "nvme1n1p1", 412000, 32990000, 1512000, 120990000),
                                       (253, 0, "dm-0", 412000, 32990000, 1512000, 120990000)]))
    block_devices(t, ["nvme0n1", "nvme1n1", "dm-0"],
                  [("nvme0n1", "nvme0n1p1"), ("nvme0n1", "nvme0n1p2"), ("nvme0n1", "nvme0n1p3"),
                   ("nvme1n1", "nvme1n1p1")],
                  backed_loops=[("loop0", "/var/lib/snapd/snaps/core22_1380.snap")], unbacked_loops=["loop1"])
    for resource, some, full in (("cpu", 912345678, 0), ("memory", 3375864, 3060304), ("io", 45123456, 40123456)):
        t.put(f"proc/pressure/{resource}", pressure(some, full, "1.25"))
    t.put("proc/pressure/irq", "full avg10=0.00 avg60=0.00 avg300=0.00 total=12345")  # irq stalls are only full
    t.put("proc/self/mounts", mounts([("/dev/nvme0n1p2", "/", "ext4"), ("/dev/nvme0n1p1", "/boot/efi", "vfat"),
                                      ("/dev/mapper/vg0-home", "/home", "xfs"),
                                      ("/dev/mapper/vg0-home", "/srv/home", "xfs"),
                                      ("/dev/loop0", "/snap/core22/1380", "squashfs")]))
    for point in ("boot/efi", "home", "srv/home", "snap/core22/1380"):
        t.keep(point)
    cpuidle(t, cpus, [("POLL", 12345, 4567), ("C1", 8765432, 123456789), ("C1E", 2345678, 234567890),
                      ("C6", 987654, 3456789012)])
    cpufreq(t, cpus, [3101000, 3100000, 2600000, 2100000, 1600000, 800000],
            [2100000, 2800412, 3000000, 1200008])
    # Two coretemp chips (one per socket), an NVMe drive's and the ACPI power meter's.
    for chip, package, cores in (("hwmon0", 0, (0, 1)), ("hwmon1", 1, (0, 1))):
        t.put(f"sys/class/hwmon/{chip}/name", "coretemp")
        t.put(f"sys/class/hwmon/{chip}/temp1_label", f"Package id {package}")
        t.put(f"sys/class/hwmon/{chip}/temp1_input", str(52000 + 3000 * package))
        t.put(f"sys/class/hwmon/{chip}/temp1_max", "98000")
        for n, core in enumerate(cores):
            t.put(f"sys/class/hwmon/{chip}/temp{n + 2}_label", f"Core {core}")
            t.put(f"sys/class/hwmon/{chip}/temp{n + 2}_input", str(48000 + 1000 * n + 3000 * package))
    t.put("sys/class/hwmon/hwmon2/name", "nvme")
    t.put("sys/class/hwmon/hwmon2/temp1_label", "Composite")
    t.put("sys/class/hwmon/hwmon2/temp1_input", "38850")
    t.put("sys/class/hwmon/hwmon3/name", "power_meter")
    t.put("sys/class/hwmon/hwmon3/power1_average", "412000000")
    for zone, kind, temp in (("thermal_zone0", "x86_pkg_temp", 52000), ("thermal_zone1", "x86_pkg_temp", 55000)):
        t.put(f"sys/class/thermal/{zone}/type", kind)
        t.put(f"sys/class/thermal/{zone}/temp", str(temp))
    t.put("sys/class/thermal/cooling_device0/type", "Processor")
    t.put("sys/class/powercap/intel-rapl/enabled", "1")
    for zone, name, energy in (("intel-rapl:0", "package-0", 123456789012), ("intel-rapl:0:0", "dram", 23456789012),
                               ("intel-rapl:1", "package-1", 113456789012), ("intel-rapl:1:0", "dram", 21456789012)):
        t.put(f"sys/class/powercap/{zone}/name", name)
        t.put(f"sys/class/powercap/{zone}/energy_uj", str(energy))
        t.put(f"sys/class/powercap/{zone}/max_energy_range_uj", "262143328850")
    cgroups(t, "sys/fs/cgroup", ["cpuset", "cpu", "io", "memory", "hugetlb", "pids"],
            ["init.scope", "machine.slice", "system.slice", "user.slice", "system.slice/sshd.service",
             "user.slice/user-1000.slice", "user.slice/user-1000.slice/session-3.scope"],
            [("259:0", "nvme0n1"), ("259:4", "nvme1n1")])
    return t


# ---- Writing and checking ---------------------------------------------------------------------

def on_disk(root):
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def main(argv):
    check = "--check" in argv
    stale = []
    for shape in SHAPES:
        wanted = globals()[shape]().files
        root = os.path.join(HERE, shape)
        present = on_disk(root) if os.path.isdir(root) else {}
        if check:
            stale += [f"{shape}/{p}" for p in sorted(set(wanted) | set(present)) if wanted.get(p) != present.get(p)]
            continue
        for path in set(present) - set(wanted):
            os.remove(os.path.join(root, path))
        for path, text in wanted.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            if present.get(path) != text:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
        for directory, _, _ in sorted(os.walk(root), reverse=True):
            if not os.listdir(directory):
                os.rmdir(directory)
    if stale:
        print(f"{len(stale)} fixture files differ from make_hosts.py (run it): " + ", ".join(stale[:10]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
