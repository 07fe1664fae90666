"""What the tools share about a run of Mendrel: starting it (on a sped-up
clock through libfaketime), stamping its lines as they arrive, saving and
loading a stamped transcript, reading the reports in it, and replaying the
rests the workers draw.

A saved transcript has one line of output a line: the real seconds since
start at which it arrived, a tab, the line. A first line "# speed N" gives
the clock's speed-up.
"""
import ctypes
import json
import os
import re
import subprocess
import sysconfig
import time

HOLD = 1.0       # seconds a visit holds the region
RUN = 300        # seconds of the countdown
WORKERS = (1, 2, 3)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, 'build', 'Mendrel')

FIRST_LINE = re.compile(r'Thread ([0-9]+) En Region Critica ')


class BadTranscript(ValueError):
    pass


def faketime_env(speed, env=None):
    """The environment that runs a program on a clock `speed` times as fast."""
    env = dict(os.environ if env is None else env)
    if speed == 1:
        return env
    library = '/usr/lib/%s/faketime/libfaketimeMT.so.1' % sysconfig.get_config_var('MULTIARCH')
    if not os.path.exists(library):
        raise FileNotFoundError('%s is missing: sudo apt-get install libfaketime' % library)
    env['LD_PRELOAD'] = library
    env['FAKETIME'] = '+0 x%g' % speed
    return env


def start(program=PROGRAM, speed=1, args=(), **popen):
    """Starts the program with its standard output on a pipe; returns
    (process, the perf_counter reading taken just before it started)."""
    started = time.perf_counter()
    process = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                               env=faketime_env(speed), **popen)
    return process, started


def stamped(stream, started, limit=None):
    """Yields (real seconds since `started`, line without its end) for each
    line as it arrives; stops after `limit` seconds if given."""
    for raw in iter(stream.readline, b''):
        at = time.perf_counter() - started
        yield at, raw.decode(errors='replace').rstrip('\n')
        if limit is not None and at > limit:
            break


def record(program=PROGRAM, speed=1):
    """Runs the program to its end; returns its stamped lines."""
    process, started = start(program, speed)
    lines = list(stamped(process.stdout, started))
    process.wait()
    return lines


def save(path, lines, speed):
    with open(path, 'w') as out:
        out.write('# speed %g\n' % speed)
        for at, text in lines:
            out.write('%.6f\t%s\n' % (at, text))


def load(path):
    """Returns (lines, speed) from a saved transcript."""
    speed, lines = 1.0, []
    with open(path) as transcript:
        for number, line in enumerate(transcript, 1):
            line = line.rstrip('\n')
            if line.startswith('# speed '):
                speed = float(line.split()[2])
            elif line:
                at, sep, text = line.partition('\t')
                if not sep or not re.fullmatch(r'[0-9]+(\.[0-9]*)?', at):
                    raise BadTranscript('line %d is not "seconds<TAB>text": %r' % (number, line))
                lines.append((float(at), text))
    return lines, speed


def worker_of(first, second, number=None):
    """The worker a report names, if its two lines are one whole report."""
    where = 'lines %d and %d' % (number, number + 1) if number else 'the lines'
    match = FIRST_LINE.fullmatch(first)
    if not match or int(match.group(1)) not in WORKERS:
        raise BadTranscript('%s do not begin a report: %r is not "Thread N En Region Critica " '
                            'with N from 1 to 3' % (where, first))
    if second != 'Var ' + match.group(1):
        raise BadTranscript('%s are not one report: %r under %r should read "Var %s"'
                            % (where, second, first, match.group(1)))
    return int(match.group(1))


def visits(lines, speed):
    """[(worker, start, end)] in program seconds, one per whole report."""
    result = []
    for i in range(0, len(lines) - 1, 2):
        (at, first), (_, second) = lines[i], lines[i + 1]
        result.append([worker_of(first, second, i + 1), at * speed, at * speed + HOLD])
    # A visit ends when the next begins, if that is sooner than the hold.
    for visit, following in zip(result, result[1:]):
        visit[2] = min(visit[2], following[1])
    return [tuple(v) for v in result]


def replayed_rests(count):
    """The first `count` rests the workers draw, in visit order: the C
    library's generator from its unseeded start, as the program uses it."""
    libc = ctypes.CDLL(None)
    libc.srand(1)
    return [libc.rand() % 5 + 1 for _ in range(count)]


def fits(found, drawn):
    """Whether no worker comes back before the rest it drew was over."""
    last = {}
    for i, (worker, start, _) in enumerate(found):
        if worker in last and start < found[last[worker]][2] + drawn[last[worker]] - 0.5:
            return False
        last[worker] = i
    return True


def segments(found, now=None):
    """What each worker did: [(worker, kind, start, stop)], kind being
    'visit' and, where the replayed rests fit the transcript, 'rest' and
    'wait' between a worker's visits (and after its last one, up to `now`).
    Also returns whether the rests fit."""
    drawn = replayed_rests(len(found))
    told_apart = fits(found, drawn)
    result, last = [], {}
    for i, (worker, start, stop) in enumerate(found):
        if worker in last and told_apart:
            result.extend(_between(worker, found[last[worker]][2], drawn[last[worker]], start))
        result.append((worker, 'visit', start, stop))
        last[worker] = i
    if now is not None and told_apart:
        for worker, i in last.items():
            result.extend(_between(worker, found[i][2], drawn[i], now))
    return result, told_apart


def _between(worker, left, rest, until):
    ready = left + rest
    parts = [(worker, 'rest', left, min(ready, until))] if until > left else []
    if until > ready:
        parts.append((worker, 'wait', ready, until))
    return parts


def write_trace(path, lines, speed):
    """Writes the whole reports among `lines` as a trace (see trace())."""
    whole = lines[:len(lines) - len(lines) % 2]
    with open(path, 'w') as out:
        json.dump(trace(whole, speed), out)


def trace(lines, speed):
    """The run in the Trace Event Format that Perfetto and Chrome's trace
    viewer open: one process, a named track per worker, and a complete
    event for each visit (with its report's text), rest and wait."""
    found = visits(lines, speed)
    parts, _ = segments(found)
    names = {'visit': 'in the critical region', 'rest': 'resting', 'wait': 'waiting for the lock'}
    events = [{'ph': 'M', 'pid': 1, 'name': 'process_name', 'args': {'name': 'Mendrel'}}]
    for worker in WORKERS:
        events.append({'ph': 'M', 'pid': 1, 'tid': worker, 'name': 'thread_name',
                       'args': {'name': 'worker %d' % worker}})
    reports = iter(range(len(found)))
    for worker, kind, begin, end in parts:
        event = {'ph': 'X', 'pid': 1, 'tid': worker, 'name': names[kind], 'cat': kind,
                 'ts': round(begin * 1e6), 'dur': round((end - begin) * 1e6)}
        if kind == 'visit':
            k = next(reports)
            event['args'] = {'report': lines[2 * k][1] + '\n' + lines[2 * k + 1][1]}
        events.append(event)
    return {'traceEvents': events, 'displayTimeUnit': 'ms'}
