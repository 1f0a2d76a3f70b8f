"""Failures arrive as korvane.Error subclasses with the library's status and message; running
out of memory anywhere leaves nothing behind."""
import pytest

import korvane
from conftest import live_objects
from test_discovery import publish_mixed

STATUS_HUB = -536870165 + 1  # any platform status is passed on as it is


def test_error_classes():
    e = korvane.ArgumentError("no channels", korvane.STATUS_BAD_ARGUMENT, "subscribe")
    assert isinstance(e, korvane.Error) and isinstance(e, ValueError)
    assert (e.message, e.status, e.operation) == ("no channels", korvane.STATUS_BAD_ARGUMENT, "subscribe")
    assert str(e) == "subscribe: no channels (status 0xe00002c2)"
    assert issubclass(korvane.NotFoundError, LookupError) and issubclass(korvane.NoMemoryError, MemoryError)
    assert korvane.STATUS_NOT_FOUND == -536870160 and korvane.STATUS_NO_MEMORY == -536870211


def test_subscribe_arguments(registry):
    with pytest.raises(korvane.ArgumentError) as raised:
        korvane.subscribe([])
    assert (raised.value.message, raised.value.operation) == ("no channels", "subscribe")
    with pytest.raises(korvane.ArgumentError, match="takes korvane.Channel objects"):
        korvane.subscribe(["cpu"])


def test_hub_failures(registry):
    publish_mixed(registry)
    channels = korvane.channels()
    registry.fail_selector(2, STATUS_HUB)
    try:
        with pytest.raises(korvane.Error) as raised:
            korvane.subscribe(channels)
    finally:
        registry.fail_selector(2, 0)
    assert type(raised.value) is korvane.Error
    assert (raised.value.status, raised.value.message) == (STATUS_HUB, "kKorvaneUserClientConfigureInterests failed")

    sub = korvane.subscribe(channels)
    registry.fail_selector(3, korvane.STATUS_NOT_FOUND)
    try:
        with pytest.raises(korvane.NotFoundError) as raised:
            sub.sample()
    finally:
        registry.fail_selector(3, 0)
    # The library gives this failure no message of its own.
    assert raised.value.message == "createVylErr() passed a NULL string!"
    assert raised.value.operation == "sample"
    assert len(sub.sample()) == 6

    sub.close()
    assert sub.closed and "closed" in repr(sub)
    with pytest.raises(korvane.ArgumentError, match="the subscription is closed"):
        sub.sample()

    registry.remove_hub()
    with pytest.raises(korvane.NotFoundError) as raised:
        korvane.subscribe(channels)
    assert raised.value.status == korvane.STATUS_NOT_FOUND


def test_allocation_failures(registry):
    """Every allocation of a discover, subscribe, sample and delta cycle fails in turn: each run
    either succeeds or raises a korvane.Error, and leaves no live object behind."""
    publish_mixed(registry)
    failures = 0
    for n in range(1, 5000):
        before = live_objects()
        korvane._fail_allocation(n)
        try:
            sub = korvane.subscribe(korvane.channels())
            a = sub.sample()
            d = sub.sample() - a
            d.to_dict()
            a.to_dict()
            completed = True
        except korvane.Error as failure:
            assert failure.status in (korvane.STATUS_NO_MEMORY, korvane.STATUS_ERROR, korvane.STATUS_NOT_FOUND,
                                      korvane.STATUS_BAD_ARGUMENT, 1), failure
            failures += 1
            completed = False
        finally:
            korvane._fail_allocation(0)
        sub = a = d = None
        assert live_objects() == before, f"allocation {n} leaked"
        if completed and n > 50:
            break
    assert failures > 20
