"""korvane.processes() and korvane.Process over the fixture /proc of tests/linux/data/processes
(a tricky comm, a zombie whose io cannot be read, a process that vanished, users from its
etc/passwd), whose files do not change, and over this host: the test's own process and a child
with a known workload, checked against /proc and against psutil."""
import gc
import os
import pwd
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest

import korvane
import korvane_fixture as fx

FIXTURE = Path(__file__).resolve().parent.parent / "linux" / "data" / "processes"
TICK = 1 / os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGESIZE")
IO = ["read_bytes", "write_bytes", "read_chars", "write_chars", "read_syscalls", "write_syscalls"]
RATES = ["cpu_percent", "read_rate", "write_rate", "read_chars_rate", "write_chars_rate", "minor_fault_rate",
         "major_fault_rate", "switch_rate"]

# Every figure of the fixture's processes, from their stat, status, io, fd and cmdline files.
EXPECTED = {
    1: dict(ppid=0, name="systemd", cmdline="/sbin/init splash", user="root", uid=0, cgroup="/init.scope", state="S",
            threads=1, num_fds=3, start_time=5 * TICK, cpu_user=1500 * TICK, cpu_system=700 * TICK, rss=3000 * PAGE,
            vms=171000000, swap=256 * 1024, read_bytes=40960, write_bytes=8192, read_chars=1000000,
            write_chars=500000, read_syscalls=3000, write_syscalls=1500, minor_faults=52000, major_faults=120,
            voluntary_switches=9000, involuntary_switches=450),
    42: dict(ppid=1, name="a b) (c\\x0a\\xff", cmdline="./tool --name=x\\xff y", user="ana", uid=1000,
             cgroup="/user.slice", state="R", threads=4, num_fds=2, start_time=7000 * TICK, cpu_user=250 * TICK,
             cpu_system=50 * TICK, rss=100 * PAGE, vms=2000000, swap=0, read_bytes=0, write_bytes=4096, read_chars=10,
             write_chars=20, read_syscalls=3, write_syscalls=4, minor_faults=10, major_faults=0,
             voluntary_switches=5, involuntary_switches=7),
    # The zombie: no command line, no swap line, its io and descriptors not readable.
    77: dict(ppid=42, name="defunct", cmdline="", user="ana", uid=1000, cgroup="/user.slice", state="Z", threads=1,
             num_fds="denied", start_time=8000 * TICK, cpu_user=3 * TICK, cpu_system=1 * TICK, rss=0, vms=0, swap=None,
             **{k: "denied" for k in IO}, minor_faults=1, major_faults=0, voluntary_switches=2,
             involuntary_switches=0),
    # No fd directory; the uid that /etc/passwd names root.
    100: dict(ppid=1, name="old", cmdline="old", user="root", uid=0, cgroup="/", state="S", threads=1,
              num_fds="denied", start_time=9000 * TICK, cpu_user=9 * TICK, cpu_system=9 * TICK, rss=10 * PAGE,
              vms=1000000, swap=0, read_bytes=0, write_bytes=0, read_chars=1, write_chars=1, read_syscalls=1,
              write_syscalls=1, minor_faults=0, major_faults=0, voluntary_switches=1, involuntary_switches=1),
}


def figures(process):
    got = process.as_dict(ad_value="denied")
    return {k: got[k] for k in EXPECTED[process.pid]}


@pytest.fixture
def fixture_root():
    fx.install_root(str(FIXTURE))
    yield
    fx.restore_host()


def test_processes_of_the_fixture_carry_every_figure(fixture_root):
    listed = korvane.processes()
    assert [p.pid for p in listed] == [1, 42, 77, 100]  # 555 vanished before its stat was read
    for p in listed:
        assert figures(p) == pytest.approx(EXPECTED[p.pid]), p.pid
        assert p.create_time == pytest.approx(korvane.boot_time() + EXPECTED[p.pid]["start_time"], abs=0.01)
        assert all(getattr(p, k) is None for k in ["interval", "cpu_percent", "minor_fault_rate", "switch_rate"])
    assert repr(listed[1]) == "korvane.Process(pid=42, name='a b) (c\\\\x0a\\\\xff', state='R')"


def test_an_interval_gives_rates_and_a_process_refreshes(fixture_root, no_leaks):
    listed = korvane.processes(interval=0.05)
    init = listed[0]
    assert init.interval >= 0.05
    assert [getattr(init, k) for k in RATES] == [0.0] * len(RATES)  # nothing moves in the tree
    assert figures(init) == pytest.approx(EXPECTED[1])

    one = korvane.Process(42)
    assert figures(one) == pytest.approx(EXPECTED[42])
    assert one.cpu_percent is None
    assert one.refresh() is one
    assert (one.cpu_percent, one.write_rate, one.switch_rate) == (0.0, 0.0, 0.0)
    assert one.interval > 0
    # A listed process subscribes on its first refresh: rates from the second on.
    assert init.refresh().cpu_percent is None and init.refresh().cpu_percent == 0.0
    assert one == korvane.Process(42) and one != init and hash(one) == hash(korvane.Process(42))


def test_a_sampler_gives_rates_since_its_previous_sample(fixture_root):
    with korvane.ProcessSampler() as sampler:
        first = sampler.sample()
        assert [p.pid for p in first] == [1, 42, 77, 100]
        assert all(p.interval is None and p.cpu_percent is None for p in first)
        time.sleep(0.01)
        later = sampler.sample()
        for p in later:
            assert figures(p) == pytest.approx(EXPECTED[p.pid]), p.pid
            assert p.interval >= 0.01 and (p.cpu_percent, p.minor_fault_rate, p.switch_rate) == (0.0, 0.0, 0.0)
        assert later[0].write_rate == 0.0
        assert repr(sampler) == "<korvane.ProcessSampler>"
    assert sampler.closed and repr(sampler) == "<korvane.ProcessSampler, closed>"
    with pytest.raises(korvane.ArgumentError, match="the sampler is closed"):
        sampler.sample()


def test_figures_that_cannot_be_read_raise_access_denied(fixture_root):
    zombie = korvane.Process(77)
    for name in IO + ["num_fds", "read_rate", "write_rate"]:
        with pytest.raises(korvane.AccessDenied) as caught:
            getattr(zombie, name)
        assert (caught.value.pid, caught.value.operation) == (77, name)
        assert isinstance(caught.value, korvane.Error)
    assert str(caught.value) == "write_rate: process 77: its io cannot be read (status 0xe00002bc)"
    assert zombie.as_dict(["pid", "num_fds"], ad_value=-1) == {"pid": 77, "num_fds": -1}
    with pytest.raises(korvane.ArgumentError):
        zombie.as_dict(["pid", "color"])


@pytest.mark.parametrize("pid", [555, 4242, 0, 1 << 24])
def test_a_pid_the_table_lacks_is_gone(fixture_root, pid):
    with pytest.raises(korvane.ProcessGone) as caught:
        korvane.Process(pid)
    assert caught.value.pid == pid
    assert caught.value.status == korvane.STATUS_NOT_FOUND
    assert isinstance(caught.value, korvane.NotFoundError)
    assert str(caught.value) == f"Process: no process {pid} (status 0xe00002f0)"


def test_a_negative_pid_is_an_argument_error(fixture_root):
    with pytest.raises(korvane.ArgumentError, match="a PID is 0 or more"):
        korvane.Process(-1)


def test_a_pid_taken_by_another_process_is_gone(tmp_path):
    """A Process keeps its PID and start time: the same PID with another start time is not it."""
    root = tmp_path / "root"
    shutil.copytree(FIXTURE, root, symlinks=True)
    fx.install_root(str(root))
    try:
        one = korvane.Process(100)
        stat = root / "proc" / "100" / "stat"
        text = stat.read_text()
        with open(stat, "r+") as f:  # in place: the table keeps the file open
            f.write(text.replace(" 9000 1000000 ", " 9500 1000000 "))
        with pytest.raises(korvane.ProcessGone) as caught:
            one.refresh()
        assert (caught.value.pid, caught.value.operation) == (100, "refresh")
        assert not one.is_running()
    finally:
        fx.restore_host()


def test_allocation_failures(fixture_root):
    """Every allocation of a listing over an interval and two refreshes fails in turn, until one
    run makes them all: each run gives the fixture's processes or raises a korvane.Error, and
    leaves no live object behind."""
    errors = empty = 0
    gc.collect()
    before = korvane._live_objects()
    for n in range(1, 20000):
        korvane._fail_allocation(n)
        try:
            listed = korvane.processes(interval=0.001)
            if listed:
                assert [p.pid for p in listed] == [1, 42, 77, 100]
                listed[1].refresh()
                assert figures(listed[1].refresh()) == pytest.approx(EXPECTED[42])
            else:  # the table's own description failed: it publishes no process until the next
                empty += 1
        except korvane.Error as failure:
            # (the selection reports a group name it could not make as a bad argument)
            assert failure.status in (korvane.STATUS_NO_MEMORY, korvane.STATUS_ERROR, korvane.STATUS_NOT_FOUND,
                                      korvane.STATUS_BAD_ARGUMENT), failure
            errors += 1
        finally:
            fired = korvane._allocation_failure_fired()
            korvane._fail_allocation(0)
        listed = failure = None
        gc.collect()
        assert korvane._live_objects() == before, f"allocation {n} leaked"
        if not fired:
            break
    assert not fired, "every run met a failure"
    assert errors > 0 and n > 100


# Groups whose instances other programs make and remove while the tests run (cgroups, loop
# devices, interfaces of network namespaces, mounts).
CHURNING = {"Cgroups", "Storage", "Network", "File systems"}


def host_paths():
    return sorted(c.path for c in korvane.channels() if c.group not in CHURNING)


def test_the_table_is_published_only_while_asked_for(host):
    gc.collect()  # Process objects of earlier tests that a caught exception's frames held
    before = host_paths()
    assert not fx.has_entry("KorvaneProcesses")
    me = korvane.Process(os.getpid())
    assert fx.has_entry("KorvaneProcesses")
    assert host_paths() == before  # the host's channels stay as they were
    assert len(korvane.processes()) > 1
    del me
    assert not fx.has_entry("KorvaneProcesses")
    listed = {p.pid: p for p in korvane.processes()}  # a listing does not hold the table ...
    assert not fx.has_entry("KorvaneProcesses")
    assert listed[os.getpid()].refresh().pid == os.getpid()  # ... until a process of it refreshes
    assert fx.has_entry("KorvaneProcesses")
    del listed
    assert not fx.has_entry("KorvaneProcesses")
    assert host_paths() == before


# ---- this host ---------------------------------------------------------------------------

def comm(pid):
    return Path(f"/proc/{pid}/comm").read_text().rstrip("\n")


def test_the_own_process(host):
    me = korvane.Process(os.getpid())
    assert (me.pid, me.ppid, me.uid, me.name) == (os.getpid(), os.getppid(), os.getuid(), comm(os.getpid()))
    assert me.user == pwd.getpwuid(os.getuid()).pw_name
    assert me.cmdline == Path("/proc/self/cmdline").read_bytes().rstrip(b"\0").replace(b"\0", b" ").decode()
    assert me.state == "R" and me.threads >= 1 and me.rss > 0 and me.vms >= me.rss
    assert me.num_fds == len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
    assert 0 < me.start_time < time.clock_gettime(time.CLOCK_BOOTTIME)
    assert abs(me.create_time - time.time()) < 3600 * 24 * 365
    listed = {p.pid: p for p in korvane.processes(interval=0.1)}
    assert listed[os.getpid()].ppid == os.getppid()
    assert listed[os.getpid()].cpu_percent >= 0 and listed[os.getpid()].interval >= 0.1


def test_a_sampler_sees_the_own_process_burn_cpu(host):
    sampler = korvane.ProcessSampler()
    assert os.getpid() in {p.pid for p in sampler.sample()}
    assert fx.has_entry("KorvaneProcesses")
    end = time.process_time() + 0.2
    while time.process_time() < end:
        pass
    me = {p.pid: p for p in sampler.sample()}[os.getpid()]
    assert me.cpu_percent * me.interval / 100 >= 0.15  # 200 ms, less the ticks cut off at both ends
    assert me.cpu_percent <= 100 * os.cpu_count()
    sampler.close()
    assert not fx.has_entry("KorvaneProcesses")


NOBODY_READS = """
import sys, korvane
parent = korvane.Process(int(sys.argv[1]))
for name in ("read_bytes", "write_chars", "num_fds"):
    try:
        getattr(parent, name)
        print(name, "read")
    except korvane.AccessDenied as denied:
        print(name, "denied", denied.pid == parent.pid)
print("rss", parent.rss > 0, "uid", parent.uid)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a child as another user")
def test_another_users_process_denies_its_io_and_descriptors(host):
    """A program of user nobody reads this (root's) process: its io is denied, the rest is
    there."""
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(korvane.__file__)))
    run = subprocess.run([sys.executable, "-c", NOBODY_READS, str(os.getpid())], user=65534, group=65534,
                         capture_output=True, text=True, timeout=60, cwd="/", env=env)
    if "ModuleNotFoundError" in run.stderr or "PermissionError" in run.stderr:
        pytest.skip(f"user nobody cannot load the module from {env['PYTHONPATH']}")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:2] + lines[3:] == ["read_bytes denied True", "write_chars denied True", "rss True uid 0"]
    # Kernels from 6.2 give any user the count of /proc/PID/fd (its size), older ones deny it.
    assert lines[2] in ("num_fds read", "num_fds denied True")


CHILD_FILES = 50
WRITTEN = 10 << 20


def child_workload(go, done, folder):
    """Waits for go, then burns 200 ms of CPU, writes 10 MB (fsync) and opens 50 files; says done."""
    os.read(go, 1)
    end = time.process_time() + 0.2
    while time.process_time() < end:
        pass
    with open(os.path.join(folder, "data"), "wb") as f:
        block = b"x" * (1 << 20)
        for _ in range(WRITTEN >> 20):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
    kept = [open(os.path.join(folder, "data"), "rb") for _ in range(CHILD_FILES)]
    os.write(done, b"d")
    os.read(go, 1)  # until the parent ends it
    del kept


@pytest.fixture
def child():
    """A forked child with the workload above, killed and reaped after the test."""
    gc.collect()  # no table of an earlier test left, so the first Process lists /proc afresh
    go_r, go_w = os.pipe()
    done_r, done_w = os.pipe()
    folder = tempfile.mkdtemp()
    pid = os.fork()
    if pid == 0:
        try:
            child_workload(go_r, done_w, folder)
        finally:
            os._exit(0)
    os.close(go_r)
    os.close(done_w)
    yield pid, go_w, done_r
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass
    os.close(go_w)
    os.close(done_r)
    shutil.rmtree(folder)


def test_a_child_with_a_known_workload(host, child):
    pid, go, done = child
    before = korvane.Process(pid)  # the table may take up to its listing interval to find it
    assert (before.ppid, before.name, before.uid) == (os.getpid(), comm(os.getpid()), os.getuid())
    cpu_before, written_before = before.cpu_user + before.cpu_system, before.write_chars
    os.write(go, b"g")
    assert os.read(done, 1) == b"d"
    after = korvane.Process(pid)
    grown = before.refresh()
    assert grown is before and grown == after
    cpu = grown.cpu_user + grown.cpu_system
    assert cpu >= 0.17  # 200 ms, less what the kernel's ticks of user and system time cut off
    assert grown.write_chars >= WRITTEN and grown.write_syscalls >= WRITTEN >> 20
    assert grown.num_fds >= CHILD_FILES + 3
    # The rates over the interval since the first read cover the whole workload.
    assert grown.interval > 0.2
    assert grown.cpu_percent * grown.interval / 100 == pytest.approx(cpu - cpu_before, abs=0.03)
    assert grown.write_chars_rate * grown.interval == pytest.approx(grown.write_chars - written_before)
    if grown.write_bytes:  # storage that counts writes (not every file system does)
        # The rate times the interval gives the bytes back to within rounding.
        assert grown.write_rate * grown.interval >= WRITTEN - 1e-3
    listed = {p.pid: p for p in korvane.processes()}
    assert listed[pid].num_fds == grown.num_fds

    os.kill(pid, 9)
    os.waitpid(pid, 0)
    with pytest.raises(korvane.ProcessGone) as caught:
        grown.refresh()
    assert caught.value.pid == pid
    with pytest.raises(korvane.ProcessGone):
        korvane.Process(pid)


def test_a_zombie_child_reads_until_it_is_reaped(host):
    gc.collect()  # no table of an earlier test left, so the first Process lists /proc afresh
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    try:
        stat = Path(f"/proc/{pid}/stat")
        deadline = time.monotonic() + 5
        while stat.read_text().rsplit(")", 1)[1].split()[0] != "Z" and time.monotonic() < deadline:
            time.sleep(0.01)
        zombie = korvane.Process(pid)
        assert (zombie.state, zombie.ppid, zombie.cmdline, zombie.rss) == ("Z", os.getpid(), "", 0)
        assert zombie.refresh().state == "Z"
    finally:
        os.waitpid(pid, 0)
    assert not zombie.is_running()
    with pytest.raises(korvane.ProcessGone):
        zombie.refresh()
    gc.collect()
    assert not fx.has_entry("KorvaneProcesses")  # a process found gone lets go of the table


def test_a_signal_ends_the_interval(host):
    def alarm(*_):
        raise TimeoutError("alarm")

    previous = signal.signal(signal.SIGALRM, alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            korvane.processes(interval=30)
        assert time.monotonic() - started < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    gc.collect()
    assert not fx.has_entry("KorvaneProcesses")


def test_threads_share_the_table(host):
    """Listings and processes made and dropped in several threads at once: each finds the table,
    and the last to go unpublishes it."""
    import threading
    gc.collect()
    failures = []

    def work():
        try:
            for _ in range(2):
                me = korvane.Process(os.getpid())
                assert os.getpid() in {p.pid for p in korvane.processes()}
                assert me.refresh().pid == os.getpid()
                del me
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(failure)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    gc.collect()
    assert not fx.has_entry("KorvaneProcesses")


def test_the_figures_agree_with_psutil(host, child):
    psutil = pytest.importorskip("psutil", reason="psutil (Debian's python3-psutil) is not installed")
    pid, go, done = child
    os.write(go, b"g")
    assert os.read(done, 1) == b"d"  # the child is idle from here on
    for number in [os.getpid(), pid]:
        ours = korvane.Process(number)
        theirs = psutil.Process(number)
        with theirs.oneshot():
            times = theirs.cpu_times()
            memory = theirs.memory_info()
            assert ours.ppid == theirs.ppid()
            assert ours.threads == theirs.num_threads()
            assert ours.name == theirs.name()
            assert ours.create_time == pytest.approx(theirs.create_time(), abs=1)
            assert ours.vms == pytest.approx(memory.vms, rel=0 if number == pid else 0.05)
            # (stat's resident pages, which the table reads, may lag statm's by a few pages)
            assert ours.rss == pytest.approx(memory.rss, rel=0.05)
            if number == pid:  # idle: these hold still
                assert ours.num_fds == theirs.num_fds()
                assert ours.cpu_user == pytest.approx(times.user, abs=0.02)
                assert ours.cpu_system == pytest.approx(times.system, abs=0.02)
                io = theirs.io_counters()
                assert (ours.write_chars, ours.write_bytes) == (io.write_chars, io.write_bytes)
            else:
                assert ours.cpu_user == pytest.approx(times.user, abs=0.5)
