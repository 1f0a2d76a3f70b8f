"""Values of every format on fixture drivers: states, histograms, arrays, counters and levels,
deltas with the reset rule, unit conversion and the plain forms (dict, JSON, rows)."""
import json
import time

import pytest

import korvane
from conftest import BITS, BYTES, MILLI, NO_VALUE, SECONDS, text_id, type_word, unit
from test_discovery import DRIVER, publish_mixed


def fill(fx, busy=(1, 10), idle=(2, 30), hits=(0, 2, 1, 1), free=(5, 4, 3, 2, 1), used=1, rx=1000):
    fx.set(DRIVER, 1, 0, 0x62757379, busy[0], busy[1])  # "busy": transitions, residency (ms)
    fx.set(DRIVER, 1, 1, 0x69646C65, idle[0], idle[1])
    for i, h in enumerate(hits):  # hits, smallest, largest, sum (ns)
        fx.set(DRIVER, 2, i, h, 10 * i + 1, 10 * i + 9, h * (10 * i + 5) if h else NO_VALUE)
    words = list(free) + [NO_VALUE] * (8 - len(free))
    fx.set(DRIVER, 3, 0, *words[:4])
    fx.set(DRIVER, 3, 1, *words[4:])
    fx.set(DRIVER, 4, 0, used)
    fx.set(DRIVER, 5, 0, rx)
    fx.set(DRIVER, 6, 0, 7)


@pytest.fixture
def sim(registry):
    publish_mixed(registry)
    fill(registry)
    return registry


def test_sample_values(sim, no_leaks):
    with korvane.subscribe(korvane.channels()) as sub:
        s = sub.sample()
    assert len(s) == 6
    assert s["Power/Core/core"].value == {
        "busy": {"residency": 0.01, "transitions": 1, "duty_cycle": 0.25},
        "idle": {"residency": 0.03, "transitions": 2, "duty_cycle": 0.75},
    }
    assert s["latency"].value == [(0, 1e-08, 0), (1e-08, 2e-08, 2), (2e-08, 3e-08, 1), (3e-08, 4e-08, 1)]
    assert s["latency"].count == 4
    assert s["free"].value == [5, 4, 3, 2, 1]  # the padding words are not values
    assert s["used"].value == 1024 and s["used"].unit == "B" and s["used"].kind == "level"
    assert s["rx bytes"].value == 1000 and isinstance(s["rx bytes"].value, int)
    assert s["rx bytes"].rate is None
    assert s.values["Mem/Usage/used"] == 1024
    assert [v.channel.name for v in s] == ["core", "latency", "free", "used", "rx bytes", "tx bytes"]
    assert repr(s["rx bytes"]) == "Value('Net/eth9/rx bytes', 1000, unit='B')"
    assert repr(s).startswith("<korvane.Sample of 6 channels at ")
    with pytest.raises(KeyError):
        s["nothing"]
    assert "free" in s and "nothing" not in s and s.channels[0].name == "core"


def test_values_dict_before_any_lookup(sim, no_leaks):
    # values first: the view's rows are made without its index by path and name, which the
    # look-ups after it make.
    sub = korvane.subscribe(korvane.channels())
    s = sub.sample()
    values = s.values
    assert list(values) == ["Power/Core/core", "Lat/IO/latency", "Mem/Free/free", "Mem/Usage/used",
                            "Net/eth9/rx bytes", "Net/eth9/tx bytes"]
    assert values["Power/Core/core"] == {
        "busy": {"residency": 0.01, "transitions": 1, "duty_cycle": 0.25},
        "idle": {"residency": 0.03, "transitions": 2, "duty_cycle": 0.75},
    }
    assert values["Mem/Free/free"] == [5, 4, 3, 2, 1] and values["Net/eth9/tx bytes"] == 7
    assert s["used"].value == 1024 and s["Mem/Usage/used"].value == 1024 and "nothing" not in s
    fill(sim, rx=1500)
    d = sub.sample() - s
    assert d.values == {v.channel.path: v.value for v in d}
    assert d.values["Net/eth9/rx bytes"] == 500 and d["rx bytes"].value == 500


def test_delta_counters_levels_and_resets(sim, no_leaks):
    sub = korvane.subscribe(korvane.channels())
    before = sub.sample()
    fill(sim, busy=(3, 40), idle=(2, 60), hits=(0, 3, 1, 5), free=(1, 1, 1, 1, 9), used=3, rx=400)
    time.sleep(0.01)
    after = sub.sample()
    d = after - before
    assert korvane.delta(before, after).values == d.values
    assert 0.01 <= d.interval < 5 and d.interval == pytest.approx(after.monotonic - before.monotonic)
    core = d["core"]
    assert core.value == {
        "busy": {"residency": 0.03, "transitions": 2, "duty_cycle": 0.5},
        "idle": {"residency": 0.03, "transitions": 0, "duty_cycle": 0.5},
    }
    assert core.rate is None and not core.reset
    latency = d["latency"]
    assert latency.value == [(0, 1e-08, 0), (1e-08, 2e-08, 1), (2e-08, 3e-08, 0), (3e-08, 4e-08, 4)]
    assert latency.count == 5
    assert latency.rate == pytest.approx(5 / d.interval)
    assert latency.percentile(50) == pytest.approx(3.375e-08)  # rank 2.5: 1.5 of the last bucket's 4
    assert latency.percentile(0) == pytest.approx(1e-08)
    with pytest.raises(korvane.ArgumentError):
        latency.percentile(101)
    with pytest.raises(korvane.ArgumentError):
        d["rx bytes"].percentile(50)
    # Levels show their current reading, never a change.
    assert d["free"].value == [1, 1, 1, 1, 9] and d["free"].rate is None
    assert d["used"].value == 3072 and d["used"].rate is None
    # A counter that went backwards was reset: its change is its new value, its rate never negative.
    rx = d["rx bytes"]
    assert rx.reset and rx.value == 400 and rx.rate == pytest.approx(400 / d.interval)
    tx = d["tx bytes"]
    assert not tx.reset and tx.value == 0 and tx.rate == 0.0
    assert repr(d).startswith("<korvane.Delta of 6 channels at ") and "interval 0.0" in repr(d)
    sub.close()


def test_max_bucket_is_the_bound_of_the_highest_bucket_that_counted(sim, no_leaks):
    with korvane.subscribe(korvane.channels()) as sub:
        before = sub.sample()
        assert before["latency"].max_bucket == pytest.approx(4e-08)
        fill(sim, hits=(0, 3, 1, 1))  # over the interval: one hit in the second bucket only
        time.sleep(0.01)
        later = sub.sample()
        d = later - before
        assert d["latency"].max_bucket == pytest.approx(2e-08)
        assert d["latency"].to_dict()["max_bucket"] == pytest.approx(2e-08)
        quiet = sub.sample() - later  # no hits: no bound
        assert quiet["latency"].count == 0 and quiet["latency"].max_bucket is None
        assert quiet["latency"].percentile(50) is None
        assert before["rx bytes"].max_bucket is None  # not a histogram


def test_unit_conversion(sim):
    s = korvane.subscribe(korvane.channels()).sample()
    assert s["core"].value_in("ms")["busy"]["residency"] == pytest.approx(10.0)
    assert s["core"].value_in("us")["idle"] == {"residency": pytest.approx(30000.0), "transitions": 2,
                                                "duty_cycle": 0.75}
    assert s["latency"].value_in("ns")[1] == (pytest.approx(10.0), pytest.approx(20.0), 2)
    assert s["used"].value_in("KiB") == 1.0
    assert s["used"].value_in("b") == 8192.0
    assert s["used"].value_in("kB") == pytest.approx(1.024)
    assert s["rx bytes"].value_in("MiB") == pytest.approx(1000 / 2**20)
    for channel, label, message in [
        ("rx bytes", "ms", "'ms' is not a unit of the same kind as 'B'"),
        ("used", "parsec", "'parsec' is not a unit of the same kind as 'B'"),
        ("free", "B", "the channel has no unit to convert from"),
    ]:
        with pytest.raises(korvane.UnitError) as raised:
            s[channel].value_in(label)
        assert raised.value.message == message and raised.value.status == korvane.STATUS_BAD_ARGUMENT


def test_rates_in_units(sim):
    sub = korvane.subscribe(korvane.channels(group="Net"))
    a = sub.sample()
    sim.set(DRIVER, 5, 0, 1000 + 2048)
    d = sub.sample() - a
    assert d["rx bytes"].rate_in("KiB") == pytest.approx(2 / d.interval)
    assert d["rx bytes"].value_in("KiB") == 2.0


def test_plain_forms(sim):
    sub = korvane.subscribe(korvane.channels())
    a = sub.sample()
    sim.set(DRIVER, 5, 0, 1500)
    d = sub.sample() - a
    plain = d.to_dict()
    assert set(plain) == {"time", "interval", "channels"} and plain["interval"] == d.interval
    rx = next(c for c in plain["channels"] if c["name"] == "rx bytes")
    assert rx == {"path": "Net/eth9/rx bytes", "driver": "Sim <id 0x50>", "group": "Net", "subgroup": "eth9",
                  "name": "rx bytes", "format": "simple", "kind": "counter", "unit": "B", "value": 500,
                  "rate": pytest.approx(500 / d.interval), "reset": False}
    latency = next(c for c in plain["channels"] if c["name"] == "latency")
    assert (latency["count"], latency["p50"]) == (0, None)  # nothing counted in this interval
    assert json.loads(d.to_json()) == json.loads(json.dumps(plain))
    assert "\n" in d.to_json(indent=2)
    assert set(a.to_dict()) == {"time", "channels"}

    rows = d.rows()
    assert all(set(r) == {"time", "driver", "group", "subgroup", "channel", "kind", "item", "field", "value",
                          "unit"} for r in rows)
    by_key = {(r["channel"], r["item"], r["field"]): (r["value"], r["unit"]) for r in rows}
    assert by_key[("rx bytes", None, "change")] == (500, "B")
    assert by_key[("rx bytes", None, "rate")][1] == "B/s"
    assert by_key[("core", "idle", "duty_cycle")] == (None, "")  # no residency in this interval
    assert by_key[("latency", 3, "high")] == (4e-08, "s")
    assert by_key[("free", 4, "value")] == (1, "")
    assert by_key[("used", None, "value")] == (1024, "B")
    assert len(rows) == 3 * 2 + 3 * 4 + 5 + 1 + 2 + 2


def test_channel_gone_and_back(sim):
    sub = korvane.subscribe(korvane.channels(group="Net"))
    a = sub.sample()
    sim.gone(DRIVER)
    gone = sub.sample()
    assert len(gone) == 0 and len(gone - a) == 0
    sim.back(DRIVER)
    fill(sim, rx=10)
    back = sub.sample()
    assert back["rx bytes"].value == 10
    assert len(back - gone) == 0  # a channel that joined shows from its next interval
    assert (back - a)["rx bytes"].reset


def test_deltas_across_subscriptions_and_of_a_sample_with_itself(sim):
    everything = korvane.subscribe(korvane.channels())
    network = korvane.subscribe(korvane.channels(group="Net"))
    a = everything.sample()
    sim.set(DRIVER, 5, 0, 1200)
    b = network.sample()
    d = b - a  # the later sample's channels, paired by driver and channel ID
    assert [v.channel.name for v in d] == ["rx bytes", "tx bytes"] and d["rx bytes"].value == 200
    same = a - a
    assert same.interval == 0 and same["rx bytes"].value == 0 and same["rx bytes"].rate is None
    # earlier - later has no rates: it is refused, whichever way it is asked for.
    for backwards in (lambda: a - b, lambda: korvane.delta(b, a)):
        with pytest.raises(korvane.ArgumentError) as raised:
            backwards()
        assert raised.value.message == "the earlier sample was taken after the later one (a delta is later - earlier)"
        assert raised.value.status == korvane.STATUS_BAD_ARGUMENT and isinstance(raised.value, ValueError)



POLL, HALTPOLL = text_id("POLL"), text_id("haltpoll")


@pytest.fixture
def idle_driver(registry):
    # A state ID holds eight bytes of a name ("haltpoll"); the legend gives the whole name.
    registry.publish("Idle", DRIVER, [
        {"group": "CPU", "subgroup": "Idle", "unit": unit(SECONDS, MILLI), "state_names": [(HALTPOLL, "haltpoll idle")],
         "channels": [(1, type_word(2, 2, 0x1), "cpu0")]},
    ])
    registry.set(DRIVER, 1, 0, POLL, 1, 10)
    registry.set(DRIVER, 1, 1, HALTPOLL, 3, 30)
    return registry


def test_states_keyed_by_the_full_names_of_the_legend(idle_driver, no_leaks):
    with korvane.subscribe(korvane.channels()) as sub:
        s = sub.sample()
    assert s["cpu0"].value == {
        "POLL": {"residency": 0.01, "transitions": 1, "duty_cycle": 0.25},
        "haltpoll idle": {"residency": 0.03, "transitions": 3, "duty_cycle": 0.75},
    }


@pytest.fixture
def array_driver(registry):
    registry.publish("Arr", DRIVER, [
        {"group": "Net", "subgroup": "queues", "unit": unit(BITS, BYTES), "channels": [(1, type_word(4, 1), "bytes")]},
    ])
    registry.set(DRIVER, 1, 0, 100, NO_VALUE, 300, NO_VALUE)
    return registry


def test_counter_arrays_give_a_rate_per_value(array_driver, no_leaks):
    with korvane.subscribe(korvane.channels()) as sub:
        a = sub.sample()
        array_driver.set(DRIVER, 1, 0, 100 + 2048, NO_VALUE, 40, NO_VALUE)  # 300 -> 40: a reset
        d = sub.sample() - a
    assert a["bytes"].value == [100, None, 300] and a["bytes"].rate is None
    v = d["bytes"]
    assert v.value == [2048, None, 40] and v.reset
    assert v.rate == [pytest.approx(2048 / d.interval), None, pytest.approx(40 / d.interval)]
    assert v.rate_in("KiB") == [pytest.approx(2 / d.interval), None, pytest.approx(40 / 1024 / d.interval)]
    assert v.to_dict()["rate"] == v.rate
    rows = {(r["item"], r["field"]): (r["value"], r["unit"]) for r in d.rows()}
    assert rows == {(0, "change"): (2048, "B"), (0, "rate"): (pytest.approx(2048 / d.interval), "B/s"),
                    (1, "change"): (None, "B"), (1, "rate"): (None, "B/s"),
                    (2, "change"): (40, "B"), (2, "rate"): (pytest.approx(40 / d.interval), "B/s")}


def test_state_names_that_change_between_samples(sim, no_leaks):
    # The keys of a state dict follow each sample's own state names, and dicts already handed
    # out keep theirs.
    sub = korvane.subscribe(korvane.channels())
    first = sub.sample().values
    sim.set(DRIVER, 1, 0, 0x77616974, 4, 20)  # "wait" where "busy" was
    second = sub.sample().values
    assert first["Power/Core/core"] == {
        "busy": {"residency": 0.01, "transitions": 1, "duty_cycle": 0.25},
        "idle": {"residency": 0.03, "transitions": 2, "duty_cycle": 0.75},
    }
    assert second["Power/Core/core"] == {
        "wait": {"residency": 0.02, "transitions": 4, "duty_cycle": 0.4},
        "idle": {"residency": 0.03, "transitions": 2, "duty_cycle": 0.6},
    }
    assert list(sub.sample().values["Power/Core/core"]) == ["wait", "idle"]
