"""Discovery: the filters of korvane.channels() and what a Channel tells."""
import pytest

import korvane
from conftest import BYTES, BITS, KIB, MILLI, NANO, SECONDS, text_id, type_word, unit

DRIVER = 0x50


def publish_mixed(fx):
    config = (10).to_bytes(4, "little") + bytes(8) + (4).to_bytes(4, "little")  # 4 linear buckets of 10
    fx.publish("Sim", DRIVER, [
        {"group": "Power", "subgroup": "Core", "unit": unit(SECONDS, MILLI),
         "channels": [(1, type_word(2, 2, 0x1), "core")]},
        {"group": "Lat", "subgroup": "IO", "unit": unit(SECONDS, NANO), "config": config,
         "channels": [(2, type_word(3, 4, 0x40), "latency")]},
        {"group": "Mem", "subgroup": "Free", "level": True,
         "channels": [(3, type_word(4, 2, 0x2), "free")]},
        {"group": "Mem", "subgroup": "Usage", "unit": unit(BITS, KIB), "level": True,
         "channels": [(4, type_word(1, 1, 0x2), "used")]},
        {"group": "Net", "subgroup": "eth9", "unit": unit(BITS, BYTES),
         "channels": [(5, type_word(1, 1, 0x4), "rx bytes"), (6, type_word(1, 1, 0x4), "tx bytes")]},
    ])
    fx.set(DRIVER, 1, 0, text_id("busy"), 1, 10)
    fx.set(DRIVER, 1, 1, text_id("idle"), 2, 30)


def paths(found):
    return [c.path for c in found]


@pytest.mark.parametrize("filters, expected", [
    ({}, ["Power/Core/core", "Lat/IO/latency", "Mem/Free/free", "Mem/Usage/used", "Net/eth9/rx bytes",
          "Net/eth9/tx bytes"]),
    ({"group": "Mem"}, ["Mem/Free/free", "Mem/Usage/used"]),
    ({"subgroup": "eth9"}, ["Net/eth9/rx bytes", "Net/eth9/tx bytes"]),
    ({"group": "Mem", "subgroup": "Usage"}, ["Mem/Usage/used"]),
    ({"group": "Net", "subgroup": "Usage"}, []),
    ({"categories": 0x2}, ["Mem/Free/free", "Mem/Usage/used"]),
    ({"categories": "memory, network"}, ["Mem/Free/free", "Mem/Usage/used", "Net/eth9/rx bytes", "Net/eth9/tx bytes"]),
    ({"categories": ["hub"]}, ["Lat/IO/latency"]),
    ({"categories": 0}, []),
    ({"format": "state"}, ["Power/Core/core"]),
    ({"format": 3}, ["Lat/IO/latency"]),
    ({"unit": "B"}, ["Net/eth9/rx bytes", "Net/eth9/tx bytes"]),
    ({"unit": "KiB"}, ["Mem/Usage/used"]),
    ({"unit": "-"}, ["Mem/Free/free"]),
    ({"unit": unit(SECONDS, MILLI)}, ["Power/Core/core"]),
    ({"group": "Mem", "format": "array"}, ["Mem/Free/free"]),
    ({"group": "Net", "categories": "cpu"}, []),
])
def test_filters(registry, filters, expected):
    publish_mixed(registry)
    assert sorted(paths(korvane.channels(**filters))) == sorted(expected)


def test_channel_attributes(registry):
    publish_mixed(registry)
    by_path = {c.path: c for c in korvane.channels()}
    core = by_path["Power/Core/core"]
    assert (core.driver, core.driver_id, core.channel_id) == ("Sim <id 0x50>", DRIVER, 1)
    assert (core.group, core.subgroup, core.name) == ("Power", "Core", "core")
    assert (core.format, core.kind, core.is_level, core.unit, core.categories, core.elements) == \
        ("state", "counter", False, "ms", 0x1, 2)
    assert core.unit_word == unit(SECONDS, MILLI)
    assert core.state_names == ["busy", "idle"]
    assert repr(core) == ("Channel('Power/Core/core', state, states=['busy', 'idle'], unit='ms', counter, "
                          "driver='Sim <id 0x50>')")
    latency = by_path["Lat/IO/latency"]
    assert latency.bucket_bounds == [(0, 10), (10, 20), (20, 30), (30, 40)]
    assert latency.state_names == []
    free = by_path["Mem/Free/free"]
    assert (free.kind, free.unit, free.unit_word) == ("level", None, None)
    assert "unit='-'" in repr(free)
    assert by_path["Mem/Usage/used"].to_dict() == {
        "path": "Mem/Usage/used", "driver": "Sim <id 0x50>", "group": "Mem", "subgroup": "Usage",
        "name": "used", "format": "simple", "kind": "level", "unit": "KiB"}
    # Channels compare and hash by driver and channel ID, across discoveries.
    again = {c.path: c for c in korvane.channels(group="Power")}
    assert again["Power/Core/core"] == core and hash(again["Power/Core/core"]) == hash(core)
    assert core != by_path["Lat/IO/latency"] and core != "core"


@pytest.mark.parametrize("filters, message", [
    ({"format": "pie"}, "unknown format 'pie' (simple, state, histogram, array)"),
    ({"format": 300}, "a report format has 8 bits"),
    ({"categories": "cpu,gpu"},
     "unknown category 'gpu' (cpu, memory, network, storage, energy, pressure, hub, sensors)"),
    ({"unit": "furlongs"}, "unit takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word"),
    ({"unit": "kB"}, "unit takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word"),
    ({"unit": ""}, "unit takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word"),
    ({"categories": 0x10000}, "a category mask has 16 bits"),
    ({"categories": True}, "categories take a mask or names"),
])
def test_bad_filters(registry, filters, message):
    with pytest.raises(korvane.ArgumentError) as raised:
        korvane.channels(**filters)
    assert raised.value.message == message
    assert raised.value.status == korvane.STATUS_BAD_ARGUMENT
    assert isinstance(raised.value, ValueError)


def test_sensors_and_plain_numbers(registry):
    """The categories and unit labels the command knows: sensors by name, '-' for a channel without
    a unit and for a plain number, as `korvane list` shows them."""
    publish_mixed(registry)
    registry.publish("Sensors", DRIVER + 1, [
        {"group": "Sensors", "subgroup": "Temperature", "unit": unit(10, MILLI), "level": True,
         "channels": [(1, type_word(1, 1, 0x80), "core")]},
        {"group": "CPU", "subgroup": "Tasks", "unit": unit(0), "level": True,
         "channels": [(2, type_word(1, 1, 0x1), "runnable")]},
    ])
    assert paths(korvane.channels(categories="sensors")) == ["Sensors/Temperature/core"]
    assert paths(korvane.channels(categories=["sensors", "hub"])) == ["Lat/IO/latency", "Sensors/Temperature/core"]
    assert paths(korvane.channels(unit="mC")) == ["Sensors/Temperature/core"]
    assert sorted(paths(korvane.channels(unit="-"))) == ["CPU/Tasks/runnable", "Mem/Free/free"]
    assert paths(korvane.channels(unit=0)) == ["CPU/Tasks/runnable"]


def test_host_groups(host):
    cpu = korvane.channels(group="CPU")
    assert cpu and all(c.group == "CPU" for c in cpu)
    first = cpu[0]
    assert first.path == "CPU/Time/cpu" and first.format == "state"
    assert first.state_names[:4] == ["user", "nice", "system", "idle"]
    assert {c.subgroup for c in korvane.channels(group="Network")} >= {"lo"}
