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
from figures import percentile, table  # noqa: E402
from guarantees import HOLD, RUN  # noqa: E402

LONGEST_REST = 5
LOADED_WINDOW = 120  # seconds of the loaded run that are measured
STARTS = 101         # starts of each program, alternating
# Whole runs of Mendrel and the peer side by side: one pair's CPU per report
# read 0.99x to 1.31x of the peer's; the median of several is steadier.
PAIRS = 5
# The steady state: from this report on, the threads are long set up.
STEADY_FROM = 10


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


def threads_cpu_s(pid):
    """CPU seconds every thread of the process has run, from the scheduler's
    own counters (nanoseconds), read while it runs; None once it has gone."""
    total = 0
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/schedstat' % (pid, task)) as stats:
                total += int(stats.read().split()[0])
    except (OSError, ValueError):
        return None
    return total / 1e9


def child_of(pid):
    """The process perf started (its one child), once it has."""
    while True:
        try:
            with open('/proc/%d/task/%d/children' % (pid, pid)) as children:
                found = children.read().split()
        except OSError:
            return None
        if found:
            return int(found[0])
        time.sleep(0.001)


def whole_run(cmd, started):
    """Starts a whole real-clock run under perf stat; returns a function
    that waits for it and gives (stamped lines, CPU seconds, context
    switches, the CPU seconds its threads had run as each report came)."""
    proc, perf = perf_stat(cmd, stdout=subprocess.PIPE)
    program = child_of(proc.pid)
    lines, at_reports = [], []

    def read():
        for line in transcript.stamped(proc.stdout, started):
            lines.append(line)
            if line[1].startswith('Thread '):
                at_reports.append(threads_cpu_s(program))
    reader = threading.Thread(target=read)
    reader.start()

    def finish():
        reader.join()
        proc.wait()
        return (lines, *perf_figures(perf), at_reports)
    return finish


def idle_run(mendrel, floor, peer, plain_floor):
    """PAIRS whole real-clock runs of Mendrel, each beside a run of the peer,
    all in the same 300 seconds, which of a pair starts first alternating:
    CPU per report against the peer's (the median of the pairs' ratios, and
    their spread), context switches, back-to-back gaps and the end of the
    run."""
    print('floors: CPU time, 11 runs each ...', file=sys.stderr)
    qt_floor, plain_floor_cpu = floor_cpu_s(floor), floor_cpu_s(plain_floor)
    print('idle: %d whole real-clock runs of Mendrel, each beside one of the peer (%d s) ...'
          % (PAIRS, RUN), file=sys.stderr)
    started = time.perf_counter()
    pairs = []
    for k in range(PAIRS):
        first, second = (mendrel, peer) if k % 2 == 0 else (peer, mendrel)
        a = whole_run(first, started)
        b = whole_run(second, started)
        pairs.append((a, b) if k % 2 == 0 else (b, a))
    results = [(ours(), theirs()) for ours, theirs in pairs]
    overrun = time.perf_counter() - started - RUN
    ratios, figures, starts, steady = [], [], [], []
    for (lines, cpu, switches, ours), (peer_lines, peer_cpu, peer_switches, theirs) in results:
        # Up to the first report, and per report from the STEADY_FROM-th to
        # the last whose figure was read, of each against the peer beside it.
        starts.append((ours[0], theirs[0]))
        last = min(len(ours), len(theirs)) - 1
        steady.append(((ours[last] - ours[STEADY_FROM - 1]) / (last - STEADY_FROM + 1),
                       (theirs[last] - theirs[STEADY_FROM - 1]) / (last - STEADY_FROM + 1)))
        reports, peer_reports = len(lines) // 2, len(peer_lines) // 2
        per_report = (cpu - qt_floor) / reports * 1e6
        peer_per_report = (peer_cpu - plain_floor_cpu) / peer_reports * 1e6
        ratios.append(per_report / peer_per_report)
        figures.append((per_report, peer_per_report, switches / reports, peer_switches / peer_reports))
    ratio = statistics.median(ratios)
    gaps = [gap for ours, _ in results for gap in back_to_back_gaps_ms(ours[0])]
    peer_gaps = [gap for _, theirs in results for gap in back_to_back_gaps_ms(theirs[0])]
    # A late wake-up of the machine delays the peer, run beside it, as much:
    # the maximum misses its target only if the peer's stayed lower.
    worst, peer_worst = max(gaps), max(peer_gaps)
    start_ratios = [ours / theirs for ours, theirs in starts]
    steady_ratios = [ours / theirs for ours, theirs in steady]
    return [
        row('CPU per report above floor, median of %d pairs (us: %.1f vs peer %.1f; ratios %.2f to %.2f)'
            % (PAIRS, statistics.median(f[0] for f in figures), statistics.median(f[1] for f in figures),
               min(ratios), max(ratios)),
            '%.2f x' % ratio, '<= 1.10 x peer', ratio <= 1.10),
        row('CPU up to the first report, median of %d pairs (us: %.0f vs peer %.0f; ratios %.2f to %.2f)'
            % (PAIRS, 1e6 * statistics.median(o for o, _ in starts), 1e6 * statistics.median(t for _, t in starts),
               min(start_ratios), max(start_ratios)),
            '%.2f x' % statistics.median(start_ratios), 'information', True),
        row('CPU per report, report %d to the last, median of %d pairs (us: %.1f vs peer %.1f; ratios %.2f to %.2f)'
            % (STEADY_FROM, PAIRS, 1e6 * statistics.median(o for o, _ in steady),
               1e6 * statistics.median(t for _, t in steady), min(steady_ratios), max(steady_ratios)),
            '%.2f x' % statistics.median(steady_ratios), 'information', True),
        row('context switches per report (vs peer %.2f)' % statistics.median(f[3] for f in figures),
            '%.2f' % statistics.median(f[2] for f in figures), 'information', True),
        row('back-to-back gap past 1 s, idle, median (%d gaps in all runs; peer %.3f ms over %d)'
            % (len(gaps), statistics.median(peer_gaps), len(peer_gaps)),
            '%.3f ms' % statistics.median(gaps), '< 1 ms', statistics.median(gaps) < 1),
        row('back-to-back gap past 1 s, idle, 99th percentile (peer %.3f ms)'
            % percentile(peer_gaps, 0.99), '%.3f ms' % percentile(gaps, 0.99), 'information', True),
        row('back-to-back gap past 1 s, idle, maximum (peer %.3f ms)' % peer_worst,
            '%.3f ms' % worst, "< 5 ms or <= peer's", worst < 5 or worst <= peer_worst),
        row('end past the %d-second countdown (the last of the runs)' % RUN, '%.3f s' % overrun,
            '< 1.5 s', overrun < 1.5),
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
    table(('figure', 'value', 'target', 'met'), rows)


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
