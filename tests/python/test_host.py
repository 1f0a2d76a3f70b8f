"""A subscribe/sample/delta cycle on the host's own channels, checked against /proc read
directly around each sample."""
import os
import time

import pytest

import korvane


def proc_stat():
    rows = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *values = line.split()
            rows[name] = [int(v) for v in values]
    return rows


def net_dev():
    devices = {}
    with open("/proc/net/dev") as f:
        for line in list(f)[2:]:
            name, values = line.split(":", 1)
            devices[name.strip()] = [int(v) for v in values.split()]
    return devices


def meminfo():
    with open("/proc/meminfo") as f:
        return {line.split(":")[0]: int(line.split()[1]) for line in f}


def lo(view, field):
    """The loopback device's channel whose name ends with `field` ("rx bytes", ...)."""
    found = [v for v in view if v.channel.group == "Network" and v.channel.subgroup == "lo"
             and v.channel.name.endswith(field)]
    assert len(found) == 1, [v.channel.path for v in found]
    return found[0]


def between(low, value, high):
    assert low <= value <= high, f"{value} not within [{low}, {high}]"


@pytest.fixture
def cycle(host):
    channels = korvane.channels()
    sub = korvane.subscribe(channels)
    stat0, net0 = proc_stat(), net_dev()
    first = sub.sample()
    stat1, net1 = proc_stat(), net_dev()
    time.sleep(0.05)
    stat2 = proc_stat()
    second = sub.sample()
    stat3 = proc_stat()
    yield first, second, (stat0, stat1, stat2, stat3), (net0, net1)
    sub.close()


def test_counters_match_proc_stat(cycle):
    first, second, (stat0, stat1, stat2, stat3), _ = cycle
    between(stat0["ctxt"][0], first["CPU/Events/context switches"].value, stat1["ctxt"][0])
    between(stat0["intr"][0], first["CPU/Events/interrupts"].value, stat1["intr"][0])
    between(stat0["processes"][0], first["CPU/Events/forks"].value, stat1["processes"][0])
    tick = 1 / os.sysconf("SC_CLK_TCK")
    cpu0 = first["CPU/Time/cpu0"].value
    for i, state in enumerate(["user", "nice", "system", "idle"]):
        between(stat0["cpu0"][i] * tick - 1e-9, cpu0[state]["residency"], stat1["cpu0"][i] * tick + 1e-9)
    assert sum(s["duty_cycle"] for s in cpu0.values()) == pytest.approx(1.0)


def test_memory_and_network_match_proc(cycle):
    first, _, _, (net0, net1) = cycle
    assert first["Memory/Usage/MemTotal"].value == meminfo()["MemTotal"] * 1024
    assert first["Memory/Usage/MemTotal"].unit == "B"
    between(net0["lo"][0], lo(first, "rx bytes").value, net1["lo"][0])
    between(net0["lo"][8], lo(first, "tx bytes").value, net1["lo"][8])


def test_delta_of_host_counters(cycle):
    first, second, (stat0, stat1, stat2, stat3), _ = cycle
    d = second - first
    assert len(d) == len(second) > 50
    assert 0.05 <= d.interval < 5
    switches = d["CPU/Events/context switches"]
    change = second["CPU/Events/context switches"].value - first["CPU/Events/context switches"].value
    assert switches.value == change
    between(stat2["ctxt"][0] - stat1["ctxt"][0], change, stat3["ctxt"][0] - stat0["ctxt"][0])
    assert switches.rate == pytest.approx(change / d.interval)
    assert not switches.reset
    cpu = d["CPU/Time/cpu"].value
    assert sum(s["duty_cycle"] for s in cpu.values()) == pytest.approx(1.0)
    busy_seconds = sum(s["residency"] for s in cpu.values())
    # The kernel counts in whole clock ticks per CPU, so the total may run a tick per CPU past the
    # interval at either end.
    tick = 1 / os.sysconf("SC_CLK_TCK")
    assert busy_seconds <= (d.interval + 2 * tick) * os.cpu_count()
