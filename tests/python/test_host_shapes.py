"""The module over the fixture trees of three host shapes (tests/linux/data/hosts, written by
make_hosts.py): the host drivers read a tree as the host. Nothing moves in a tree, so every
counter changes by 0 and every level is the file's value."""
from pathlib import Path

import pytest

import korvane
import korvane_fixture as fx

HOSTS = Path(__file__).resolve().parent.parent / "linux" / "data" / "hosts"
CPU_STATES = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"]

# What each shape has. channels: every channel the host drivers publish over the tree (the hub's
# own latency channel is not installed here).
SHAPES = {
    "vm2": dict(cpus=2, idle=[], frequencies=[], channels=264, storage=["vda"], network=["ens3", "lo"],
                energy=[], levels={"Memory/Usage/MemTotal": 2014224 * 1024, "Memory/Usage/SwapTotal": 0,
                                   "CPU/Current frequency/cpu0": 2199998000}),
    "vm15": dict(cpus=15, idle=["POLL", "haltpoll idle"], frequencies=[], channels=488, storage=["vda", "zram0"],
                 network=["eth0", "ifb0", "ifb1", "lo"], energy=[],
                 levels={"Memory/Usage/MemTotal": 24678064 * 1024, "CPU/Load/avg1": 12.5}),
    "server64": dict(cpus=64, idle=["POLL", "C1", "C1E", "C6"],
                     frequencies=["3101MHz", "3100MHz", "2600MHz", "2100MHz", "1600MHz", "800MHz"], channels=1514,
                     storage=["dm-0", "loop0", "nvme0n1", "nvme1n1"], network=["docker0", "eno1", "eno2", "lo"],
                     energy=["dram (intel-rapl:0:0)", "dram (intel-rapl:1:0)", "package-0 (intel-rapl:0)",
                             "package-1 (intel-rapl:1)"],
                     levels={"Memory/Usage/SwapTotal": 8388604 * 1024, "Memory/HugePages/pages": 1024,
                             "Sensors/Temperature/coretemp (hwmon0) Package id 0": 52,
                             "CPU/Current frequency/policy1": 2800412000}),
}


@pytest.fixture(params=sorted(SHAPES))
def shape(request):
    """The host drivers over one shape's tree; the host's own come back after."""
    fx.install_root(str(HOSTS / request.param))
    yield SHAPES[request.param]
    fx.restore_host()


def subgroups(group):
    return sorted({c.subgroup for c in korvane.channels(group=group)})


def test_channels_have_the_shapes_instances_and_states(shape):
    cpus = shape["cpus"]
    assert len(korvane.channels()) == shape["channels"]
    time = korvane.channels(group="CPU", subgroup="Time")
    assert [c.name for c in time] == ["cpu"] + [f"cpu{n}" for n in range(cpus)]
    assert all(c.state_names == CPU_STATES for c in time)
    idle = korvane.channels(group="CPU", subgroup="Idle")
    assert [c.name for c in idle] == ([f"cpu{n}" for n in range(cpus)] if shape["idle"] else [])
    assert all(c.state_names == shape["idle"] for c in idle)
    policies = korvane.channels(group="CPU", subgroup="Frequency")
    assert [c.name for c in policies] == ([f"policy{n}" for n in range(cpus)] if shape["frequencies"] else [])
    assert all(c.state_names == shape["frequencies"] for c in policies)
    assert subgroups("Storage") == shape["storage"]
    assert subgroups("Network") == shape["network"]
    assert sorted(c.name for c in korvane.channels(group="Energy")) == shape["energy"]


def test_a_delta_over_a_shape_is_at_rest(shape, no_leaks):
    with korvane.subscribe(korvane.channels()) as sub:
        first = sub.sample()
        delta = sub.sample() - first
    assert len(delta) == shape["channels"]
    for path, value in shape["levels"].items():
        assert delta[path].value == pytest.approx(value), path
    switches = delta["CPU/Events/context switches"]
    assert (switches.value, switches.rate, switches.reset) == (0, 0, False)
    cpu = delta[f"CPU/Time/cpu{shape['cpus'] - 1}"].value
    assert list(cpu) == CPU_STATES
    assert all(s["residency"] == 0 and s["transitions"] == 0 for s in cpu.values())
    # Flat records: each channel gives its own, states one per state and field.
    rows = delta.rows()
    assert len({(r["group"], r["subgroup"], r["channel"]) for r in rows}) == shape["channels"]
    cpu0 = [r for r in rows if (r["subgroup"], r["channel"], r["field"]) == ("Time", "cpu0", "residency")]
    assert [r["item"] for r in cpu0] == CPU_STATES
