#!/usr/bin/env python3
"""Soak of `korvane serve`: scrapes it RATE times a second for SECONDS seconds from one bounded
loop, checks that every answer is complete, and follows the server's resident memory and open
descriptors. Not a CI test: `make soak` runs it for ten minutes.

  bench/serve_soak.py [--korvane PATH] [--seconds 600] [--rate 20]

Every answer must be a 200 whose body has the length the server announced; the OpenMetrics
answers (every other scrape) must end with "# EOF", the text ones with a newline, and both must
carry the server's own scrape-duration metric. RSS and descriptors are read from /proc every
five seconds; after a warm-up of a tenth of the run, RSS may not grow by more than 2 MiB or 5%,
and the least descriptor count must end where it began; a reading may stand up to 8 above it
(a connection the server is still closing, a directory a rescan walks, a file opened for one
read). Exits 1 when any check fails.
"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

OPENMETRICS = 'application/openmetrics-text; version=1.0.0'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def proc_figures(pid):
    rss = 0
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                rss = int(line.split()[1]) * 1024
    return rss, len(os.listdir(f'/proc/{pid}/fd'))


def scrape(port, openmetrics):
    """One scrape; returns (problem or None, seconds, series)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=5)
    try:
        conn.request('GET', '/metrics', headers={'Accept': OPENMETRICS} if openmetrics else {})
        answer = conn.getresponse()
        body = answer.read()
        length = answer.getheader('Content-Length')
    except (OSError, http.client.HTTPException) as e:
        return f'request failed: {e}', time.monotonic() - start, 0
    finally:
        conn.close()
    took = time.monotonic() - start
    if answer.status != 200:
        return f'status {answer.status}', took, 0
    if length is None or int(length) != len(body):
        return f'body of {len(body)} bytes, announced {length}', took, 0
    text = body.decode('utf-8', 'replace')
    if openmetrics and not text.endswith('# EOF\n'):
        return 'OpenMetrics answer without its # EOF', took, 0
    if not text.endswith('\n'):
        return 'answer cut inside a line', took, 0
    if '\nkorvane_serve_scrape_duration_seconds ' not in text:
        return 'no scrape-duration metric', took, 0
    series = sum(1 for line in text.splitlines() if line and not line.startswith('#'))
    return None, took, series


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--korvane', default=os.path.join(root, 'build', 'tools', 'korvane', 'korvane'))
    parser.add_argument('--seconds', type=float, default=600)
    parser.add_argument('--rate', type=float, default=20)
    args = parser.parse_args()

    port = free_port()
    server = subprocess.Popen([args.korvane, 'serve', '--listen', f'127.0.0.1:{port}'],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(100):  # up to 5 s for the server to listen
            try:
                socket.create_connection(('127.0.0.1', port), timeout=0.2).close()
                break
            except OSError:
                if server.poll() is not None:
                    sys.exit(f'korvane serve ended at start: {server.stderr.read().decode()}')
                time.sleep(0.05)
        return soak(server, port, args)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                server.kill()


def soak(server, port, args):
    total = int(args.seconds * args.rate)
    interval = 1.0 / args.rate
    problems, latencies, series, figures = [], [], [], []
    start = time.monotonic()
    next_figures = start
    for i in range(total):  # bounded: exactly `total` scrapes
        deadline = start + i * interval
        now = time.monotonic()
        if deadline > now:
            time.sleep(deadline - now)
        if time.monotonic() >= next_figures:
            figures.append((time.monotonic() - start, *proc_figures(server.pid)))
            next_figures += 5
        problem, took, count = scrape(port, openmetrics=i % 2 == 0)
        latencies.append(took)
        if problem:
            problems.append((i, problem))
        else:
            series.append(count)
        if server.poll() is not None:
            problems.append((i, f'server exited with {server.returncode}'))
            break
    elapsed = time.monotonic() - start
    time.sleep(0.5)  # lets the server close the last connection before the last reading
    figures.append((elapsed, *proc_figures(server.pid)))

    warm = [f for f in figures if f[0] >= args.seconds / 10] or figures
    first, last = warm[0], warm[-1]
    rss_growth = last[1] - first[1]
    rss_ok = rss_growth <= max(2 << 20, first[1] * 0.05)
    # What is open for a moment when /proc is read (a connection being closed, a directory a
    # rescan walks, a file opened for one read) stands above the floor: the floor of the last
    # tenth must be the floor of the first, and no reading more than Transient above it.
    tenth = max(1, len(warm) // 10)
    floor_first = min(f[2] for f in warm[:tenth])
    floor_last = min(f[2] for f in warm[-tenth:])
    Transient = 8
    fds = sorted({f[2] for f in warm})
    fds_ok = floor_last == floor_first and fds[-1] <= floor_first + Transient
    lat = sorted(latencies)
    print(f'scrapes: {len(latencies)} of {total} in {elapsed:.1f} s '
          f'({len(latencies) / elapsed:.2f}/s), incomplete or failed: {len(problems)}')
    print(f'series per answer: min {min(series, default=0)} max {max(series, default=0)}')
    print(f'latency: p50 {lat[len(lat) // 2] * 1e3:.2f} ms  p99 {lat[int(len(lat) * 0.99)] * 1e3:.2f} ms  '
          f'max {lat[-1] * 1e3:.2f} ms')
    print(f'RSS after warm-up: {first[1] / 2**20:.2f} MiB -> {last[1] / 2**20:.2f} MiB '
          f'(growth {rss_growth / 2**10:+.0f} KiB, max {max(f[1] for f in warm) / 2**20:.2f} MiB, '
          f'median {statistics.median(f[1] for f in warm) / 2**20:.2f} MiB)')
    print(f'open descriptors after warm-up: {floor_first} at first, {floor_last} at last '
          f'(readings seen: {fds}; up to {Transient} above the floor are open for a moment)')
    for i, problem in problems[:10]:
        print(f'  scrape {i}: {problem}')
    ok = not problems and rss_ok and fds_ok and len(latencies) == total
    print('soak: ' + ('flat and complete' if ok else 'FAILED'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
