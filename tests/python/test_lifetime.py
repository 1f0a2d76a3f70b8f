"""Reference counting: every runtime object the module holds goes with the Python objects."""
import gc

import korvane
from conftest import live_objects
from test_discovery import publish_mixed


def test_everything_dropped_leaves_the_count_where_it_was(registry):
    publish_mixed(registry)
    korvane.channels()  # the first discovery may set up the registry's own state
    start = live_objects()
    channels = korvane.channels()
    sub = korvane.subscribe(channels)
    samples = [sub.sample() for _ in range(3)]
    deltas = [b - a for a, b in zip(samples, samples[1:])]
    values = [v for d in deltas for v in d] + list(samples[0])
    plain = [d.to_dict() for d in deltas] + [s.rows() for s in samples]
    assert live_objects() > start
    sub.close()
    # Samples, values and channels outlive the subscription and stay readable.
    assert values[0].value is not None and channels[0].name == "core"
    del channels, sub, samples, deltas, values, plain
    gc.collect()
    assert live_objects() == start


def test_host_cycle_leaves_nothing(host):
    sub = korvane.subscribe(korvane.channels())
    first = sub.sample()
    (sub.sample() - first).to_dict()  # the drivers' first update sets up their state
    del first
    del sub
    # Other programs make and remove devices and cgroups meanwhile (the suite runs beside this):
    # a cycle whose channels changed under it is tried again.
    for attempt in range(3):
        before = sorted(c.path for c in korvane.channels())
        start = live_objects()
        sub = korvane.subscribe(korvane.channels())
        a = sub.sample()
        d = sub.sample() - a
        assert len(d.rows()) > 100
        del sub, a, d
        if sorted(c.path for c in korvane.channels()) == before or attempt == 2:
            break
    assert live_objects() == start
