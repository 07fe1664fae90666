#!/usr/bin/python3
"""Measures Mendrel against its floor and a plain C++ peer; prints a table.

usage: bench.py BUILD_DIR   (BUILD_DIR configured with -DMENDREL_BENCH=ON)
Exits 1 when a target is missed. Takes about eight minutes: two runs on the
real clock, one of them on a loaded machine.
"""
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

RUN = 300           # the program's countdown, seconds
HOLD = 1.0          # seconds held per report
LONGEST_REST = 5
LOADED_WINDOW = 120  # seconds of the loaded run that are measured


def faketime_env(speed):
    lib = '/usr/lib/%s/faketime/libfaketimeMT.so.1' % sysconfig.get_config_var('MULTIARCH')
    return dict(os.environ, LD_PRELOAD=lib, FAKETIME='+0 x%d' % speed)


def first_line_ms(cmd):
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.readline()
    elapsed = (time.perf_counter() - start) * 1000
    proc.kill()
    proc.wait()
    return elapsed


def peak_rss_kib(cmd, env):
    with tempfile.NamedTemporaryFile('r') as out:
        subprocess.run(['/usr/bin/time', '-f', '%M', '-o', out.name] + cmd, env=env,
                       stdout=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def perf_stat(cmd, stdout=subprocess.DEVNULL):
    """Starts cmd under perf stat; returns (process, file perf writes to)."""
    out = tempfile.NamedTemporaryFile('r', suffix='.perf')
    proc = subprocess.Popen(['perf', 'stat', '-x,', '-e', 'task-clock,context-switches',
                             '-o', out.name, '--'] + cmd, stdout=stdout)
    return proc, out


def perf_figures(out):
    figures = {}
    for line in open(out.name):
        fields = line.strip().split(',')
        if len(fields) > 2 and fields[0] and fields[0][0].isdigit():
            figures[fields[2]] = float(fields[0])
    return figures['task-clock'] / 1000, figures['context-switches']  # seconds, count


def stamped(proc, limit=None):
    """Reads proc's output, stamping each line; returns [(seconds, text)]."""
    lines = []
    start = time.perf_counter()
    for raw in proc.stdout:
        lines.append((time.perf_counter() - start, raw.decode().rstrip('\n')))
        if limit and lines[-1][0] > limit:
            break
    return lines


def back_to_back_gaps_ms(lines):
    """How far past one second each report began after the one before, where
    its worker was surely already waiting: at its first entry, or when its
    longest rest was over before the region came free."""
    reports = [(at, int(text.split()[1])) for at, text in lines[0::2]]
    last = {reports[0][1]: reports[0][0]}
    gaps = []
    for (before, _), (at, worker) in zip(reports, reports[1:]):
        free = before + HOLD
        if worker not in last or last[worker] + HOLD + LONGEST_REST < free:
            gaps.append((at - free) * 1000)
        last[worker] = at
    return gaps


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    build = sys.argv[1]
    mendrel = [os.path.join(build, 'Mendrel')]
    floor = [os.path.join(build, 'bench', 'floor')]
    plain_floor = [os.path.join(build, 'bench', 'floor-plain')]
    peer = [os.path.join(build, 'bench', 'peer')]
    rows = []

    def row(name, value, target, met, unit=''):
        rows.append((name, value + unit, target, 'yes' if met else 'NO'))

    print('start-up: 101 runs each, alternating ...', file=sys.stderr)
    ours, theirs = [], []
    for _ in range(101):
        ours.append(first_line_ms(mendrel))
        theirs.append(first_line_ms(floor))
    ratio = statistics.median(ours) / statistics.median(theirs)
    row('start-up, exec to first line (median ms: %.2f vs floor %.2f)'
        % (statistics.median(ours), statistics.median(theirs)),
        '%.4f' % ratio, '<= 1.10 x floor', ratio <= 1.10, ' x')

    print('memory: 5 sped-up runs each ...', file=sys.stderr)
    env = faketime_env(100)
    ours = [peak_rss_kib(mendrel, env) for _ in range(5)]
    theirs = [peak_rss_kib(floor, env) for _ in range(5)]
    ratio = statistics.median(ours) / statistics.median(theirs)
    row('peak RSS (median KiB: %d vs floor %d)' % (statistics.median(ours), statistics.median(theirs)),
        '%.4f' % ratio, '<= 1.10 x floor', ratio <= 1.10, ' x')

    print('floors: CPU time, 11 runs each ...', file=sys.stderr)
    def floor_cpu(cmd):
        runs = []
        for _ in range(11):
            proc, out = perf_stat(cmd)
            proc.wait()
            runs.append(perf_figures(out)[0])
        return statistics.median(runs)
    qt_floor, plain_floor_cpu = floor_cpu(floor), floor_cpu(plain_floor)

    print('idle: one whole real-clock run of Mendrel beside the peer (%d s) ...' % RUN,
          file=sys.stderr)
    start = time.perf_counter()
    ours_proc, ours_perf = perf_stat(mendrel, stdout=subprocess.PIPE)
    peer_proc, peer_perf = perf_stat(peer, stdout=subprocess.PIPE)
    peer_lines = []
    reader = threading.Thread(target=lambda: peer_lines.extend(stamped(peer_proc)))
    reader.start()
    lines = stamped(ours_proc)
    ours_proc.wait()
    overrun = time.perf_counter() - start - RUN
    reader.join()
    peer_proc.wait()
    cpu, switches = perf_figures(ours_perf)
    peer_cpu, peer_switches = perf_figures(peer_perf)
    reports, peer_reports = len(lines) // 2, len(peer_lines) // 2
    per_report = (cpu - qt_floor) / reports * 1e6
    peer_per_report = (peer_cpu - plain_floor_cpu) / peer_reports * 1e6
    ratio = per_report / peer_per_report
    row('CPU per report above floor (us: %.1f over %d reports vs peer %.1f over %d)'
        % (per_report, reports, peer_per_report, peer_reports),
        '%.2f' % ratio, '<= 1.10 x peer', ratio <= 1.10, ' x')
    row('context switches per report (vs peer %.2f)' % (peer_switches / peer_reports),
        '%.2f' % (switches / reports), 'information', True)

    gaps = back_to_back_gaps_ms(lines)
    row('back-to-back gap past 1 s, idle, median (%d gaps)' % len(gaps),
        '%.3f' % statistics.median(gaps), '< 1 ms', statistics.median(gaps) < 1, ' ms')
    row('back-to-back gap past 1 s, idle, 99th percentile', '%.3f' % percentile(gaps, 0.99),
        'information', True, ' ms')
    row('back-to-back gap past 1 s, idle, maximum', '%.3f' % max(gaps), '< 5 ms',
        max(gaps) < 5, ' ms')
    row('end past the %d-second countdown' % RUN, '%.3f' % overrun, '< 1.5 s', overrun < 1.5, ' s')

    print('loaded: %d s of a real-clock run with both cores busy ...' % LOADED_WINDOW,
          file=sys.stderr)
    load = subprocess.Popen(['stress-ng', '--cpu', '2', '--timeout', str(LOADED_WINDOW + 30),
                             '--quiet'])
    proc = subprocess.Popen(mendrel, stdout=subprocess.PIPE)
    lines = stamped(proc, limit=LOADED_WINDOW)
    proc.kill()
    proc.wait()
    load.kill()
    load.wait()
    if len(lines) % 2:
        lines.pop()
    gaps = back_to_back_gaps_ms(lines)
    row('back-to-back gap past 1 s, loaded, median (%d gaps)' % len(gaps),
        '%.3f' % statistics.median(gaps), 'information', True, ' ms')
    row('back-to-back gap past 1 s, loaded, maximum', '%.3f' % max(gaps), '< 50 ms',
        max(gaps) < 50, ' ms')

    widths = [max(len(r[i]) for r in rows + [('figure', 'value', 'target', 'met')]) for i in range(4)]
    def show(r):
        print('| ' + ' | '.join(c.ljust(w) for c, w in zip(r, widths)) + ' |')
    show(('figure', 'value', 'target', 'met'))
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    for r in rows:
        show(r)
    return 0 if all(r[3] == 'yes' for r in rows) else 1


if __name__ == '__main__':
    sys.exit(main())
