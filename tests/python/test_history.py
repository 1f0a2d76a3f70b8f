"""korvane.history(): a recording of a fixture host (made by the command over the tree) read
back as Samples that behave like live ones."""
import os
import subprocess
import warnings

import pytest

import korvane

AT_ROOT = os.environ.get("KORVANE_AT_ROOT_PATH")
HOSTS = os.environ.get("KORVANE_HOSTS_DIR")
needs_command = pytest.mark.skipif(not AT_ROOT or not HOSTS, reason="the command over fixture trees is not built")
MEM_TOTAL = 2014224 * 1024  # the vm2 tree's MemTotal


def record(tmp_path, count=3, interval="100ms"):
    out = tmp_path / "history"
    # (Under the sanitizers the module's runtime is preloaded; the command links its own.)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["KORVANE_TEST_ROOT"] = os.path.join(HOSTS, "vm2")
    run = subprocess.run([AT_ROOT, "record", "--dir", str(out), "--count", str(count), "--interval", interval],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return out


@needs_command
def test_recorded_samples_read_as_live_ones(tmp_path):
    d = record(tmp_path)
    samples = list(korvane.history(dir=str(d), group="Memory"))
    assert len(samples) == 4  # the first interval's earlier sample and three more
    assert all(s["Memory/Usage/MemTotal"].value == MEM_TOTAL for s in samples)
    assert all(c.group == "Memory" for c in samples[0].channels)
    times = [s.time for s in samples]
    assert times == sorted(times)
    delta = samples[2] - samples[1]
    assert delta.interval == pytest.approx(0.1, abs=0.05)
    assert delta["Memory/Usage/MemTotal"].value == MEM_TOTAL
    assert delta["Memory/VM/page faults"].rate == 0  # the tree does not change


@needs_command
def test_deltas_rows_spans_and_steps(tmp_path):
    d = record(tmp_path, count=6)
    deltas = korvane.history(dir=str(d), group="Memory").deltas()
    assert len(deltas) == 6
    rows = korvane.history(dir=str(d), group="Memory", subgroup="Usage").to_rows()
    mem_total = [r for r in rows if r["channel"] == "MemTotal"]
    assert len(mem_total) == 6 and all(r["value"] == MEM_TOTAL and r["unit"] == "B" for r in mem_total)
    assert {"time", "group", "subgroup", "channel", "field", "value"} <= set(rows[0])
    samples = list(korvane.history(dir=str(d), group="Memory"))
    middle = samples[3].time
    later = list(korvane.history(start=middle, dir=str(d), group="Memory"))
    assert [s.time for s in later] == [s.time for s in samples[3:]]
    assert list(korvane.history(start=samples[-1].time + 60, dir=str(d))) == []
    stepped = list(korvane.history(dir=str(d), group="Memory", every=0.3))
    assert len(stepped) == 3


@needs_command
def test_a_damaged_file_is_read_up_to_the_damage_with_a_warning(tmp_path):
    d = record(tmp_path, count=5)
    (path,) = [p for p in d.iterdir() if p.suffix == ".kvh"]
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - 7])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        h = korvane.history(dir=str(d), group="Memory")
        samples = list(h)
    assert 1 <= len(samples) < 6
    assert len(h.problems) == 1 and h.problems[0].startswith(str(path) + ": damaged at offset ")
    assert [str(w.message) for w in caught] == ["korvane: " + h.problems[0]]


def test_bad_arguments(tmp_path):
    with pytest.raises(korvane.ArgumentError):
        korvane.history(start="yesterday", dir=str(tmp_path))
    with pytest.raises(korvane.ArgumentError):
        korvane.history(every=-1, dir=str(tmp_path))
    assert list(korvane.history(dir=str(tmp_path / "none"))) == []
