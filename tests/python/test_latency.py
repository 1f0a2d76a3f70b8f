"""The host's latency histograms (block I/O per disk, run queue), where the BPF programs load:
buckets and percentiles as Python gives them. Skipped where the drivers are absent."""
import os
import threading
import time

import pytest

import korvane


def latency_channels():
    return [c for c in korvane.channels() if c.group == "Latency"]


@pytest.fixture
def latency(host):
    channels = latency_channels()
    if not channels:
        pytest.skip("the latency programs do not load here (not root, or no BPF)")
    return channels


def spin(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


def check_histogram(value):
    buckets = value.value
    assert len(buckets) == 25
    assert buckets[0][0] == 0 and buckets[0][1] == pytest.approx(1e-6)
    for i, (low, high, count) in enumerate(buckets[1:], 1):
        assert low == pytest.approx(2 ** (i - 1) * 1e-6) and high == pytest.approx(2 ** i * 1e-6)
    assert sum(count for _, _, count in buckets) == value.count
    if value.count == 0:
        assert value.max_bucket is None and value.percentile(50) is None
        return
    highest = max(i for i, (_, _, count) in enumerate(buckets) if count)
    assert value.max_bucket == pytest.approx(buckets[highest][1])
    p50, p99 = value.percentile(50), value.percentile(99)
    assert 0 <= p50 <= p99 <= value.max_bucket
    d = value.to_dict()
    assert d["count"] == value.count and d["max_bucket"] == value.max_bucket and d["p99"] == p99


def test_latency_histograms_add_up_and_a_busy_interval_shows_in_the_run_queue(latency, no_leaks):
    paths = {c.path for c in latency}
    assert "Latency/Run queue/host" in paths
    cpus = [c for c in latency if c.subgroup == "Run queue" and c.name != "host"]
    assert cpus and all(c.name.startswith("cpu") for c in cpus)
    with korvane.subscribe(latency) as sub:
        # The programs load on a thread of their own once first sampled; until they have, an
        # interval counts nothing. A busy interval after that shows.
        deadline = time.monotonic() + 30
        while True:
            before = sub.sample()
            # More runnable threads than CPUs for a moment: each waits on a run queue.
            threads = [threading.Thread(target=spin, args=(0.05,)) for _ in range((os.cpu_count() or 1) * 2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            d = sub.sample() - before
            host = d["Latency/Run queue/host"]
            if host.count > 0 or time.monotonic() > deadline:
                break
    for value in d:
        check_histogram(value)
    assert host.count > 0 and host.rate > 0
    assert host.unit == "s"
    # The host's histogram is its CPUs' summed from the same read.
    assert sum(d[c.path].count for c in cpus) == host.count
