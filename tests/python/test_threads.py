"""Objects shared between threads: one subscription sampled, one sample read and the same
deltas taken from several threads at once."""
import threading
import time

import korvane
from test_discovery import DRIVER, publish_mixed
from test_values import fill


def run_threads(count, body):
    errors = []
    start = threading.Barrier(count)

    def worker(i):
        try:
            start.wait()
            body(i)
        except BaseException as failure:  # reported by the main thread
            errors.append(failure)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_shared_subscription_and_samples(registry):
    publish_mixed(registry)
    fill(registry)
    sub = korvane.subscribe(korvane.channels())
    first = sub.sample()
    expected = first.to_dict()["channels"]

    def body(i):
        for _ in range(200):
            s = sub.sample()
            d = s - first
            assert d["rx bytes"].value == 0 and d["used"].value == 1024
            assert first.to_dict()["channels"] == expected
            assert d["core"].value["busy"]["transitions"] == 0
            assert len(list(s)) == 6

    run_threads(8, body)


def test_host_sampling_from_threads(host):
    sub = korvane.subscribe(korvane.channels(group="CPU"))
    base = sub.sample()

    def body(i):
        previous = base
        for _ in range(50):
            s = sub.sample()
            d = s - previous
            assert d.interval >= 0
            assert all(v.value is not None for v in d)
            assert not d["CPU/Events/context switches"].reset
            previous = s

    run_threads(6, body)


def test_sampling_releases_the_gil(registry):
    """While one thread waits for a slow driver's update, another runs Python code."""
    publish_mixed(registry)
    registry.slow(DRIVER, 200)
    sub = korvane.subscribe(korvane.channels(group="Net"))
    taken = []
    sampler = threading.Thread(target=lambda: taken.append(sub.sample()))
    start = last = time.monotonic()
    sampler.start()
    longest = 0.0
    while sampler.is_alive():
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    sampler.join()
    assert last - start >= 0.2 and taken[0]["rx bytes"].value == 42
    # Held for the whole update, the GIL would stop this loop for 200 ms at a stretch.
    assert longest < 0.1
    registry.back(DRIVER)
