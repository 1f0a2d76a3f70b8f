#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

The seeds are the test fixtures put into each target's input encoding: the discovery tests'
legends (groups with and without names, units, a subgroup without a group, a one-element
channel, a driver without a legend) for `legend`; sample buffers of runs like those the hub
writes (all channels, another order, a zero-count run, trailing bytes, a run past the end) for
`samples`; two updates of simple, state, histogram and array channels with the simulated cycle's
histogram configuration for `sample_values`; and a parser's number followed by Linux fixture
files for `linux_parsers`; taskstats exit messages (one record, a thread group's pair, two messages
in a datagram, a message cut short) for `linux_taskstats`; and scrapes, refused requests and kernel names of every byte value
(a non-UTF-8 link, a mount point with \\xff) for `serve_http`. Run it again after changing a target's decoder; the output is
deterministic.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NO_VALUE = -(1 << 63)


def type_word(fmt, count, categories=0):
    return fmt | categories << 16 | count << 32


# ---- legend: a byte stream read front to back (fuzz/legend.cpp) ------------------------------

class Legend:
    UNITS = [0x0100007C00000000, 0x0200008200000000]  # the first entries of KnownUnits

    def __init__(self):
        self.out = bytearray()

    def byte(self, b):
        self.out.append(b & 0xFF)

    def u64(self, v):
        self.out += struct.pack('>Q', v & (2**64 - 1))

    def text(self, s):  # decodeText with printable bytes
        assert len(s) < 0xF0
        self.byte(len(s))
        for c in s.encode():
            self.byte(c - 0x20)

    def string(self, s):
        self.byte(1)  # printable
        self.text(s)

    def channel(self, cid, ctype, name=None, elements=None):
        if elements == 1:  # a legend channel of one element
            self.byte(1)
            self.byte(1)
            self.byte(2)
            self.byte(cid)
            return
        self.byte(0x82 if name else 0x02)
        self.byte(2)
        self.byte(cid)
        self.byte(1)
        self.u64(ctype)
        if name:
            self.byte(1)
            self.string(name)

    def group(self, channels, group=None, subgroup=None, unit=None):
        self.byte(2)
        present = (1 if group else 0) | (2 if subgroup else 0) | (4 if unit is not None else 0)
        self.byte(present)
        self.byte(0)  # every entry of the right kind
        if group:
            self.string(group)
        if subgroup:
            self.string(subgroup)
        if unit is not None:
            self.byte(2)  # a known unit
            self.byte(self.UNITS.index(unit))
        assert len(channels) < 7
        self.byte(len(channels))
        for c in channels:
            self.channel(*c)

    def entry(self, name, groups):
        self.text(name)
        if groups is None:
            self.byte(0x10)  # no legend
            return
        self.byte(2)
        assert len(groups) < 7
        self.byte(len(groups))
        for g in groups:
            self.group(**g)


def legend_seeds():
    ms = Legend.UNITS[0]
    first = [dict(group='CPU', subgroup='Core', unit=ms,
                  channels=[(1, type_word(1, 1, 1), 'One'), (2, type_word(2, 2, 2))]),
             dict(channels=[(3, type_word(1, 1, 4))])]
    second = [dict(group='CPU', channels=[(4, type_word(3, 1, 1))])]
    seeds = {}
    for name, entries, options in [
        ('sweep-drivers', [('First', first), ('Second', second), ('NoLegend', None)], 0x3),
        ('one-driver-by-group', [('First', first)], 0x6),
        ('subgroup-without-group', [('Broken', [dict(group='CPU', channels=[(1, type_word(1, 1))]),
                                                dict(subgroup='Core', channels=[(2, type_word(1, 1))])])], 0x1),
        ('one-element-channel', [('Good', [dict(channels=[(1, type_word(1, 1)), (2, type_word(1, 1))])]),
                                 ('Bad', [dict(channels=[(3, 0, None, 1)])])], 0x9),
        ('logged', [('Sensor', None), ('Late', [dict(channels=[(4, type_word(1, 1))])])], None),
    ]:
        w = Legend()
        w.byte(len(entries) - 1)
        for n, groups in entries:
            w.entry(n, groups)
        if options is None:  # the diagnostic line
            w.byte(0xA5)
            w.byte(0x5A)
        else:
            w.byte(options)
        seeds[name] = bytes(w.out)
    return seeds


# ---- samples: the input is the sample buffer itself (fuzz/samples.cpp) ------------------------

SAMPLE_CHANNELS = [(1, 1, type_word(1, 1)), (1, 2, type_word(2, 3)), (2, 1, type_word(3, 4)),
                   (2, 7, type_word(4, 2)), (3, 5, 0)]


def run_bytes(driver, channel, ctype, count, elements=None, serial=[1]):
    ctype = (ctype & ~(0xFFFF << 32)) | count << 32
    out = bytearray()
    for _ in range(elements if elements is not None else max(count, 1)):
        s = serial[0]
        serial[0] += 1
        out += struct.pack('<qqQQ', driver, channel, ctype, s)
        out += struct.pack('<4Q', *(s * 100 + w for w in range(4)))
    return bytes(out)


def samples_seeds():
    def runs(specs, trailing=b''):
        return b''.join(run_bytes(*s) for s in specs) + trailing

    full = [(d, c, t if t else type_word(1, 1), (t >> 32) & 0xFFFF or 1) for d, c, t in SAMPLE_CHANNELS]
    return {
        'all-channels': runs(full),
        'other-order': runs(list(reversed(full))),
        'zero-count-run-last': runs(full[:2] + [(9, 9, type_word(1, 1), 0)] + full[2:]),
        'missing-and-trailing': runs(full[1:4], bytes(range(0x20, 0x3F))),
        'run-past-the-end': runs(full[:1] + [(2, 1, type_word(3, 4), 4, 2)]),
        'one-element': runs(full[:1]),
        'short': runs(full[:1])[:63],
    }


# ---- sample_values: FuzzedDataProvider input (fuzz/sample_values.cpp) ----------------------------

def int_bytes(lo, hi, value):
    """The bytes ConsumeIntegralInRange(lo, hi) reads for value, in the order it reads them."""
    span = hi - lo
    n = 0
    while n < 8 and (span >> (8 * n)) > 0:
        n += 1
    v = (value - lo) & (2**64 - 1)
    assert span == 2**64 - 1 or v <= span
    return [(v >> (8 * (n - 1 - i))) & 0xFF for i in range(n)]


class Provider:
    """Collects what a FuzzedDataProvider consumes: bytes from the front, integers from the back."""

    def __init__(self):
        self.front = bytearray()
        self.back = []  # in the order they are read

    def integer(self, lo, hi, value):
        self.back += int_bytes(lo, hi, value)

    def data(self, middle=b''):
        return bytes(self.front) + middle + bytes(reversed(self.back))


def value_buffer(p, runs):
    """decodeBuffer: runs of (which, count, elements' value words), then no stray bytes."""
    p.integer(0, 8, len(runs))
    for which, fmt, elements in runs:
        p.integer(0, 5, which)
        p.integer(0, 9, len(elements))
        if which == 4:
            p.integer(0, 6, fmt)
        else:
            p.integer(0, 255, 0)  # keep the layout's format
        for stamp, words in elements:
            p.integer(0, 4, stamp)
            for w in words:
                if w == NO_VALUE:
                    p.integer(0, 255, 0xFF)
                elif -128 <= w < 0x7E and w != -1 and w != -2:
                    p.integer(0, 255, w & 0xFF)
                else:
                    p.integer(0, 255, 0xFE)
                    p.integer(-(1 << 63), (1 << 63) - 1, w)
    p.integer(0, 63, 0)


def sample_values_seed(base, step, config, states=2, buckets=3, arrays=2):
    def update(r):
        v = base + r * step
        simple = (0, 1, [(1, [v, 0, 0, 0])])
        state = (1, 2, [(i, [10 + r, v * (i + 1), 0, 0]) for i in range(states)])
        hist = (2, 3, [(0, [r + i, v + i * 10, v, v + i]) for i in range(buckets)])
        array = (3, 4, [(0, [v + i, v + 2 * i, NO_VALUE, 3]) for i in range(arrays)])
        untyped = (4, 1, [(0, [v, 0, 0, 0])])
        return [simple, state, hist, array, untyped]

    halves = []
    for r in range(2):
        p = Provider()
        value_buffer(p, update(r))
        halves.append(p.data())
    # The two halves must split where the target splits them: pad the front of the shorter one,
    # which decodeBuffer never reads.
    a, b = halves
    if len(a) < len(b):
        a = b'\0' * (len(b) - len(a)) + a
    elif len(a) > len(b):
        b = b'\0' * (len(a) - len(b)) + b
    rest = a + b

    # run(): the layout's counts, the configuration, no hand-made samples, then the rest.
    head = [int_bytes(0, 8, states), int_bytes(0, 8, buckets), int_bytes(0, 3, arrays),
            int_bytes(0, 64, len(config))]
    head_bytes = [x for part in head for x in part]
    for k in range(0, 9):  # bytes of the hand-made count, which depends on what remains
        total = len(config) + len(rest) + len(head_bytes) + k
        remaining = total - len(head_bytes) - len(config)
        if len(int_bytes(0, remaining // 3, 0)) == k:
            back = head_bytes + [0] * k
            return bytes(config) + rest + bytes(reversed(back))
    raise AssertionError('no consistent layout')


def sample_values_seeds():
    linear = struct.pack('<I', 10) + b'\0' * 8 + struct.pack('<i', 3)  # base 10, 3 linear buckets
    return {
        'two-updates': sample_values_seed(1000, 7, linear),
        'large-values': sample_values_seed(1 << 40, 1 << 33, linear, states=3, buckets=2, arrays=1),
        'no-config': sample_values_seed(5, 1, b'', states=1, buckets=1, arrays=3),
    }


# ---- linux_parsers: a parser's number, then a fixture file's text (fuzz/linux_parsers.cpp) ----

LINUX_DATA = os.path.join(HERE, '..', 'tests', 'linux', 'data')
LINUX_SEEDS = [  # (seed, parser number, fixture files joined by a NUL byte)
    ('stat', 0, ['host/proc/stat']),
    ('net-dev', 1, ['host/proc/net/dev']),
    ('diskstats', 2, ['host/proc/diskstats']),
    ('meminfo', 3, ['host/proc/meminfo']),
    ('buddyinfo', 4, ['host/proc/buddyinfo']),
    ('pressure', 5, ['host/proc/pressure/cpu']),
    ('loadavg', 6, ['load/proc/loadavg']),
    ('vmstat', 7, ['vmstat/proc/vmstat']),
    ('cpufreq', 8, ['host/sys/devices/system/cpu/cpufreq/policy0/stats/time_in_state',
                    'host/sys/devices/system/cpu/cpufreq/policy0/stats/trans_table']),
    ('sensor', 9, ['sensors/sys/class/hwmon/hwmon0/temp2_input']),
    ('mounts', 10, ['filesystems/proc/self/mounts']),
    ('snmp', 11, ['protocols/proc/net/snmp']),
    ('cpuinfo', 12, ['cpuinfo/proc/cpuinfo']),
    ('cpu-stat', 13, ['cgroups/sys/fs/cgroup/system.slice/cpu.stat']),
    ('io-stat', 14, ['cgroups/sys/fs/cgroup/system.slice/io.stat']),
    ('softirqs', 15, ['softirqs/proc/softirqs']),
    ('process-stat', 16, ['processes/proc/42/stat']),
    ('process-status', 17, ['processes/proc/1/status']),
    ('process-io', 18, ['processes/proc/1/io']),
    ('process-cgroup', 19, ['processes/proc/42/cgroup']),
    ('memory-events', 17, ['cgroups/sys/fs/cgroup/system.slice/ssh.service/memory.events']),
]


def linux_parsers_seeds():
    seeds = {}
    for name, parser, files in LINUX_SEEDS:
        texts = []
        for path in files:
            with open(os.path.join(LINUX_DATA, path), 'rb') as f:
                texts.append(f.read())
        seeds[name] = bytes([parser]) + b'\0'.join(texts)
    return seeds


# ---- linux_taskstats: the family ID (little-endian) and a datagram of netlink messages

TASKSTATS_FAMILY = 27
# Offsets in struct taskstats (linux/taskstats.h, version 13; the struct only grows at its end).
TASKSTATS_FIELDS = {'version': (0, 'H'), 'ac_uid': (120, 'I'), 'ac_pid': (128, 'I'), 'ac_ppid': (132, 'I'),
                    'ac_btime': (136, 'I'), 'ac_etime': (144, 'Q'), 'ac_utime': (152, 'Q'),
                    'ac_stime': (160, 'Q'), 'read_bytes': (248, 'Q'), 'write_bytes': (256, 'Q'),
                    'nivcsw': (280, 'Q'), 'ac_btime64': (344, 'Q'), 'ac_tgid': (368, 'I')}
TASKSTATS_SIZE = 416


def nl_attribute(kind, payload):
    data = struct.pack('<HH', 4 + len(payload), kind) + payload
    return data + b'\0' * (-len(data) % 4)


def taskstats_bytes(size=TASKSTATS_SIZE, **fields):
    data = bytearray(max(size, TASKSTATS_SIZE))
    for name, value in fields.items():
        offset, code = TASKSTATS_FIELDS[name]
        struct.pack_into('<' + code, data, offset, value)
    return bytes(data[:size])


def taskstats_message(aggregates, family=TASKSTATS_FAMILY, command=2):
    """aggregates: (group, id, stats bytes); AGGR_PID 4 holds PID 1, AGGR_TGID 5 holds TGID 2."""
    body = b''
    for group, ident, stats in aggregates:
        inner = nl_attribute(2 if group else 1, struct.pack('<I', ident)) + nl_attribute(6, b'') + \
            nl_attribute(3, stats)
        body += nl_attribute(5 if group else 4, inner)
    payload = struct.pack('<BBH', command, 1, 0) + body
    return struct.pack('<IHHII', 16 + len(payload), family, 0, 0, 0) + payload


def linux_taskstats_seeds():
    record = dict(version=13, ac_uid=1000, ac_pid=4242, ac_ppid=1, ac_btime=1700000000, ac_etime=2500000,
                  ac_utime=123456, ac_stime=7890, read_bytes=8192, write_bytes=4096, nivcsw=3,
                  ac_btime64=1700000000, ac_tgid=4242)
    family = struct.pack('<H', TASKSTATS_FAMILY)
    one = taskstats_message([(False, 4242, taskstats_bytes(**record))])
    thread = dict(record, ac_pid=4250)
    both = taskstats_message([(False, 4250, taskstats_bytes(**thread)), (True, 4242, taskstats_bytes(**record))])
    old = taskstats_message([(False, 4242, taskstats_bytes(344, **dict(record, version=9)))])
    return {'exit': family + one, 'thread-group': family + both, 'two-messages': family + one + old,
            'cut': family + one[:len(one) - 40]}


# ---- serve_http: fields of a length byte and their bytes, then a byte of flags (fuzz/serve_http.cpp)

def http_fields(method, path, accept, group, subgroup, name, unit, flags):
    out = bytearray()
    for field in (method, path, accept, group, subgroup, name, unit):
        assert len(field) < 256
        out.append(len(field))
        out += field
    out.append(flags)
    return bytes(out)


def serve_http_seeds():
    prometheus = (b'application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;'
                  b'q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1')
    return {
        'scrape': http_fields(b'GET', b'/metrics', prometheus, b'Network', b'eth0', b'eth0 rx bytes', b'B', 0),
        'head_index_text': http_fields(b'HEAD', b'/', b'text/plain;version=0.0.4', b'CPU', b'Time', b'cpu0', b's',
                                       2 | 8),
        'nul_method': http_fields(b'GET\0', b'/metrics', b'', b'Memory', b'Usage', b'MemTotal', b'B', 0x20),
        'nul_path': http_fields(b'GET', b'/metrics\0x', b'*/*', b'Disk', b'sda', b'sda bytes read', b'B', 4),
        'post_with_body': http_fields(b'POST', b'/metrics', b'text/*', b'Power', b'', b'package-0', b'W', 1),
        'non_utf8_link': http_fields(b'GET', b'/metrics', prometheus, b'Network', b'kv\xff\xfe',
                                     b'kv\xff\xfe rx bytes', b'B', 0x20),
        'mount_with_ff': http_fields(b'GET', b'/metrics', b'', b'File system', b'/mnt/\xff',
                                     b'/mnt/\xff used', b'B', 2),
        'every_byte': http_fields(b'G\x01T', b'/\x7f', bytes(range(32, 127)), bytes(range(0, 128)),
                                  bytes(range(128, 256)), bytes(range(255, 0, -1)), b'\xff\n"\\', 0xFF),
    }


def main():
    targets = {'legend': legend_seeds(), 'samples': samples_seeds(), 'sample_values': sample_values_seeds(),
               'linux_parsers': linux_parsers_seeds(), 'linux_taskstats': linux_taskstats_seeds(),
               'serve_http': serve_http_seeds()}
    only = set(sys.argv[1:])
    for target, seeds in targets.items():
        if only and target not in only:
            continue
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
