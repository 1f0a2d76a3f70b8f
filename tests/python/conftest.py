"""Shared fixtures of the Python tests: the host's registry or one of fixture drivers, and the
check that a test leaves no runtime object of the library alive."""
import gc

import pytest

import korvane
import korvane_fixture as fx

NO_VALUE = fx.NO_VALUE
SECONDS, WATTS, BITS, EVENTS = 1, 2, 9, 100
MILLI, NANO, BYTES, KIB = 0x7C00000000, 0x7600000000, 0x820000000000, 0x8C0000000000


def unit(base, scale=0):
    return (base << 56) | scale


def type_word(fmt, elements, categories=0):
    return fmt | (categories << 16) | (elements << 32)


def text_id(text):
    """A state ID whose bytes spell `text`, as the drivers make them."""
    return int.from_bytes(text.encode(), "big")


def live_objects():
    gc.collect()
    return korvane._live_objects()


@pytest.fixture
def host():
    """The host's drivers and the hub, as on first use."""
    fx.restore_host()
    yield


@pytest.fixture
def registry():
    """A registry with only the hub; the test publishes fixture drivers. The host comes back after."""
    fx.reset()
    yield fx
    fx.restore_host()


@pytest.fixture
def no_leaks():
    """Fails a test that leaves a live runtime object behind once its Python objects are gone."""
    before = live_objects()
    yield
    assert live_objects() == before
