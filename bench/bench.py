#!/usr/bin/python3
"""Measures Mendrel against its floors and a plain C++ peer; prints a table.

usage: bench.py BUILD_DIR   (BUILD_DIR configured with -DMENDREL_BENCH=ON)
Exits 1 when a target is missed. Takes about eight minutes: two runs on the
real clock, one of them on a loaded machine.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))
import transcript  # noqa: E402
from guarantees import HOLD  # noqa: E402
from transcript import RUN  # noqa: E402

LONGEST_REST = 5
LOADED_WINDOW = 120  # seconds of the loaded run that are measured
STARTS = 101         # starts of each program, alternating


def row(name, value, target, met):
    return (name, value, target, 'yes' if met else 'NO')


def first_line_ms(cmd):
    process, started = transcript.start(cmd[0], stderr=subprocess.DEVNULL)
    process.stdout.readline()
    elapsed = (time.perf_counter() - started) * 1000
    process.kill()
    process.wait()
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
    with open(out.name) as lines:
        for line in lines:
            fields = line.strip().split(',')
            if len(fields) > 2 and fields[0] and fields[0][0].isdigit():
                figures[fields[2]] = float(fields[0])
    return figures['task-clock'] / 1000, figures['context-switches']  # seconds, count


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


def startup(mendrel, thread_floor, main_floor):
    """Exec to the first line on a pipe, median of alternating starts."""
    print('start-up: %d runs each, alternating ...' % STARTS, file=sys.stderr)
    times = {name: [] for name in ('mendrel', 'thread', 'main')}
    for _ in range(STARTS):
        times['mendrel'].append(first_line_ms(mendrel))
        times['thread'].append(first_line_ms(thread_floor))
        times['main'].append(first_line_ms(main_floor))
    ours, thread, main = (statistics.median(times[n]) for n in ('mendrel', 'thread', 'main'))
    return [
        row('start-up, exec to first line (median ms: %.2f vs QThread floor %.2f)' % (ours, thread),
            '%.4f x' % (ours / thread), '<= 1.10 x floor', ours / thread <= 1.10),
        row('start-up against the main-thread floor (median ms: %.2f)' % main,
            '%.4f x' % (ours / main), 'information', True),
    ]


def memory(mendrel, floor):
    print('memory: 5 sped-up runs each ...', file=sys.stderr)
    env = transcript.faketime_env(100)
    ours = statistics.median(peak_rss_kib(mendrel, env) for _ in range(5))
    theirs = statistics.median(peak_rss_kib(floor, env) for _ in range(5))
    return [row('peak RSS (median KiB: %d vs floor %d)' % (ours, theirs),
                '%.4f x' % (ours / theirs), '<= 1.10 x floor', ours / theirs <= 1.10)]


def floor_cpu_s(cmd):
    runs = []
    for _ in range(11):
        proc, out = perf_stat(cmd)
        proc.wait()
        runs.append(perf_figures(out)[0])
    return statistics.median(runs)


def idle_run(mendrel, floor, peer, plain_floor):
    """One whole real-clock run of Mendrel beside the peer: CPU per report,
    context switches, back-to-back gaps and the end of the run."""
    print('floors: CPU time, 11 runs each ...', file=sys.stderr)
    qt_floor, plain_floor_cpu = floor_cpu_s(floor), floor_cpu_s(plain_floor)
    print('idle: one whole real-clock run of Mendrel beside the peer (%d s) ...' % RUN,
          file=sys.stderr)
    started = time.perf_counter()
    ours_proc, ours_perf = perf_stat(mendrel, stdout=subprocess.PIPE)
    peer_proc, peer_perf = perf_stat(peer, stdout=subprocess.PIPE)
    peer_lines = []
    reader = threading.Thread(
        target=lambda: peer_lines.extend(transcript.stamped(peer_proc.stdout, started)))
    reader.start()
    lines = list(transcript.stamped(ours_proc.stdout, started))
    ours_proc.wait()
    overrun = time.perf_counter() - started - RUN
    reader.join()
    peer_proc.wait()
    cpu, switches = perf_figures(ours_perf)
    peer_cpu, peer_switches = perf_figures(peer_perf)
    reports, peer_reports = len(lines) // 2, len(peer_lines) // 2
    per_report = (cpu - qt_floor) / reports * 1e6
    peer_per_report = (peer_cpu - plain_floor_cpu) / peer_reports * 1e6
    gaps, peer_gaps = back_to_back_gaps_ms(lines), back_to_back_gaps_ms(peer_lines)
    # A late wake-up of the machine delays the peer, run beside it, as much:
    # the maximum misses its target only if the peer's stayed lower.
    worst, peer_worst = max(gaps), max(peer_gaps)
    return [
        row('CPU per report above floor (us: %.1f over %d reports vs peer %.1f over %d)'
            % (per_report, reports, peer_per_report, peer_reports),
            '%.2f x' % (per_report / peer_per_report), '<= 1.10 x peer',
            per_report / peer_per_report <= 1.10),
        row('context switches per report (vs peer %.2f)' % (peer_switches / peer_reports),
            '%.2f' % (switches / reports), 'information', True),
        row('back-to-back gap past 1 s, idle, median (%d gaps; peer %.3f ms over %d)'
            % (len(gaps), statistics.median(peer_gaps), len(peer_gaps)),
            '%.3f ms' % statistics.median(gaps), '< 1 ms', statistics.median(gaps) < 1),
        row('back-to-back gap past 1 s, idle, 99th percentile (peer %.3f ms)'
            % percentile(peer_gaps, 0.99), '%.3f ms' % percentile(gaps, 0.99), 'information', True),
        row('back-to-back gap past 1 s, idle, maximum (peer %.3f ms)' % peer_worst,
            '%.3f ms' % worst, "< 5 ms or <= peer's", worst < 5 or worst <= peer_worst),
        row('end past the %d-second countdown' % RUN, '%.3f s' % overrun, '< 1.5 s', overrun < 1.5),
    ]


def loaded_run(mendrel):
    """Back-to-back gaps with both cores kept busy."""
    print('loaded: %d s of a real-clock run with both cores busy ...' % LOADED_WINDOW,
          file=sys.stderr)
    load = subprocess.Popen(['stress-ng', '--cpu', '2', '--timeout', str(LOADED_WINDOW + 30),
                             '--quiet'])
    proc, started = transcript.start(mendrel[0])
    lines = list(transcript.stamped(proc.stdout, started, limit=LOADED_WINDOW))
    proc.kill()
    proc.wait()
    load.kill()
    load.wait()
    if len(lines) % 2:
        lines.pop()
    gaps = back_to_back_gaps_ms(lines)
    return [
        row('back-to-back gap past 1 s, loaded, median (%d gaps)' % len(gaps),
            '%.3f ms' % statistics.median(gaps), 'information', True),
        row('back-to-back gap past 1 s, loaded, maximum', '%.3f ms' % max(gaps), '< 50 ms',
            max(gaps) < 50),
    ]


def show(rows):
    header = ('figure', 'value', 'target', 'met')
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]

    def line(r):
        print('| ' + ' | '.join(c.ljust(w) for c, w in zip(r, widths)) + ' |')
    line(header)
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    for r in rows:
        line(r)


def main():
    build = sys.argv[1]
    mendrel = [os.path.join(build, 'Mendrel')]
    yardstick = {name: [os.path.join(build, 'bench', name)]
                 for name in ('floor', 'floor-thread', 'floor-plain', 'peer')}
    rows = (startup(mendrel, yardstick['floor-thread'], yardstick['floor'])
            + memory(mendrel, yardstick['floor'])
            + idle_run(mendrel, yardstick['floor'], yardstick['peer'], yardstick['floor-plain'])
            + loaded_run(mendrel))
    show(rows)
    return 0 if all(r[3] == 'yes' for r in rows) else 1


if __name__ == '__main__':
    sys.exit(main())
