"""What the tools share about a run of Mendrel: starting it (on a sped-up
clock through libfaketime), stamping its lines as they arrive, saving and
loading a stamped transcript, reading the reports in it, and replaying the
rests the workers draw.

A saved transcript has one line of output a line: the real seconds since
start at which it arrived, a tab, the line. A first line "# speed N" gives
the clock's speed-up; a second line "# program NAME" may name the program.
What the lines mean is guarantees.py's to say.
"""
import argparse
import json
import math
import os
import re
import select
import subprocess
import sysconfig
import time

import guarantees
from guarantees import WORKERS

RUN = 300        # seconds of the countdown
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, 'build', 'Mendrel')

# Looked up once: sysconfig is not safe to ask first from two threads at once.
FAKETIME = '/usr/lib/%s/faketime/libfaketimeMT.so.1' % sysconfig.get_config_var('MULTIARCH')

HEADER = '# speed '
NAMED = '# program '
NAME = re.compile(r'[A-Za-z0-9._+-]{1,100}')
STAMPED = re.compile(r'([0-9]+(?:\.[0-9]*)?(?:e-?[0-9]+)?)\t(.*)', re.DOTALL)


class BadTranscript(ValueError):
    """A file that cannot be read as a run's output."""


class Parser(argparse.ArgumentParser):
    """A tool's command line, described by the tool's docstring: its first
    paragraph above the options, the rest (the examples) below them. A
    usage error is one plain line, status 2."""

    def __init__(self, doc):
        summary, examples = doc.split('\n\n', 1)
        super().__init__(description=summary, epilog=examples,
                         formatter_class=argparse.RawDescriptionHelpFormatter)

    def error(self, message):
        self.exit(2, '%s: %s (see --help)\n' % (self.prog, message))


def speed(text):
    """An argparse type: a clock speed-up that a run can be checked at."""
    try:
        return guarantees.check_speed(float(text))
    except ValueError as error:  # BadSpeed is one
        raise argparse.ArgumentTypeError(
            str(error) if isinstance(error, guarantees.BadSpeed) else '%r is not a number' % text)


def faketime_env(speed, env=None):
    """The environment that runs a program on a clock `speed` times as fast."""
    env = dict(os.environ if env is None else env)
    if speed == 1:
        return env
    if not os.path.exists(FAKETIME):
        raise FileNotFoundError('%s is missing: sudo apt-get install libfaketime' % FAKETIME)
    env['LD_PRELOAD'] = FAKETIME
    env['FAKETIME'] = '+0 x%g' % speed
    return env


def start(program=PROGRAM, speed=1, args=(), **popen):
    """Starts the program with its standard output on a pipe; returns
    (process, the perf_counter reading taken just before it started)."""
    started = time.perf_counter()
    process = subprocess.Popen([program, *args], stdout=subprocess.PIPE,
                               env=faketime_env(speed), **popen)
    return process, started


def text_of(line):
    """A line without its end, be it \\n, \\r\\n or none (the last line)."""
    if line.endswith('\n'):
        line = line[:-1]
    return line[:-1] if line.endswith('\r') else line


def stamped(stream, started, limit=None, piped=False):
    """Yields (real seconds since `started`, line without its end) for each
    line as its end arrives; stops after `limit` seconds if given. With
    `piped`, for a program started before the reader, lines that were
    already waiting when reading began have no time (None): a program piped
    into a tool has often written its first report before the tool is up."""
    fd = stream.fileno()
    untimed = piped and bool(select.select([fd], [], [], 0)[0])
    pending = b''
    while True:
        chunk = os.read(fd, 1 << 16)
        at = None if untimed else time.perf_counter() - started
        untimed = False
        if not chunk:
            break
        *lines, pending = (pending + chunk).split(b'\n')
        for raw in lines:
            yield at, text_of(raw.decode(errors='replace'))
        if limit is not None and at is not None and at > limit:
            return
    if pending:
        yield time.perf_counter() - started, text_of(pending.decode(errors='replace'))


def record(program=PROGRAM, speed=1):
    """Runs the program to its end; returns its stamped lines."""
    process, started = start(program, speed)
    lines = list(stamped(process.stdout, started))
    process.wait()
    return lines


def save(path, lines, speed, program='Mendrel'):
    with open(path, 'w') as out:
        out.write('%s%r\n%s%s\n' % (HEADER, speed, NAMED, program))
        for at, text in lines:
            # Every digit: a replay reads the very times the run had.
            out.write('%r\t%s\n' % (at, text))


def load(path):
    """Returns (lines, speed) from a file: a transcript saved with times
    (its first line "# speed N"), or output saved as it was printed, whose
    lines then have no time (None)."""
    lines, speed, _ = load_named(path)
    return lines, speed


def load_named(path):
    """load(), and the name of the program that made the run: the one the
    transcript names, or else the file's own name."""
    with open(path, 'rb') as saved:
        raw = saved.read()
    if b'\0' in raw:
        raise BadTranscript('%s is not text' % path)
    texts = [text_of(line) for line in raw.decode(errors='replace').splitlines(True)]
    program = os.path.basename(path)
    if not texts or not texts[0].startswith(HEADER):
        return [(None, text) for text in texts], 1.0, program
    try:
        speed = guarantees.check_speed(float(texts[0][len(HEADER):]))
    except guarantees.BadSpeed as error:
        raise BadTranscript('line 1 of %s: %s' % (path, error))
    except ValueError:
        raise BadTranscript('line 1 of %s should be "%sN": %r' % (path, HEADER, texts[0]))
    first = 2
    if len(texts) > 1 and texts[1].startswith(NAMED):
        program = texts[1][len(NAMED):]
        if not NAME.fullmatch(program):
            raise BadTranscript('line 2 of %s does not name a program: %r' % (path, texts[1]))
        first = 3
    lines = []
    for number, line in enumerate(texts[first - 1:], first):
        stamp = STAMPED.fullmatch(line)
        if not stamp:
            raise BadTranscript('line %d of %s is not "seconds<TAB>text": %r' % (number, path, line))
        at = float(stamp.group(1))
        if not math.isfinite(at * speed):
            raise BadTranscript('line %d of %s: its time, %s s, is too large to be a moment of a run'
                                % (number, path, stamp.group(1)))
        if lines and at < lines[-1][0]:
            raise BadTranscript('line %d of %s: its time, %r s, is before the line above it (%r s): '
                                'the times of a run never go back' % (number, path, at, lines[-1][0]))
        lines.append((at, stamp.group(2)))
    return lines, speed, program


def read(lines, speed):
    """The guarantees.Checker that has read all of `lines`; BadTranscript
    when none of them is a line of Mendrel's."""
    try:
        return guarantees.read(lines, speed)
    except guarantees.NotATranscript as error:
        raise BadTranscript('not the output of Mendrel: %s' % error)


# Rests are whole seconds: a worker back within half a second of the rest
# replayed for it tells that the replay is this run's. Where lines may be
# stamped later than that (the checker's allowance, on a busy machine), the
# allowance counts instead, but never a whole second: a draw off by one
# must still show.
FIT = 0.5
FIT_MOST = 0.9


def fit(allowance):
    return min(max(FIT, allowance), FIT_MOST)


def c_rand(count):
    """The first `count` values of the C library's rand() in a process that
    never seeds it (glibc: seed 1, additive feedback over 31 words), on a
    state of its own: the process's own generator is left alone."""
    words = [1]
    for i in range(1, 31):
        words.append(16807 * words[i - 1] % 2147483647)
    words += words[:3]
    while len(words) < 344 + count:
        words.append((words[-31] + words[-3]) & 0xffffffff)
    return [word >> 1 for word in words[344:]]


def replayed_rests(count):
    """The first `count` rests the workers draw, in visit order."""
    return [value % 5 + 1 for value in c_rand(count)]


def fits(found, drawn, allowance=0.0):
    """Whether no worker comes back before the rest it drew was over."""
    last = {}
    for i, visit in enumerate(found):
        if visit.worker in last and visit.start is not None:
            before = found[last[visit.worker]]
            if before.end is not None and visit.start < before.end + drawn[last[visit.worker]] - fit(allowance):
                return False
        last[visit.worker] = i
    return True


def schedule(found, now=None, allowance=0.0, lock=True):
    """What each worker did: [(worker, kind, start, stop, visit)], kind
    being 'visit' and, where the replayed rests fit the run, 'rest' and
    'wait' between a worker's visits (and after its last one, up to
    `now`); visit is the index of the visit a part ends in, or None. Also
    returns whether the rests fit. Only workers 1 to 3 have a schedule, and
    only the visits whose times are known are in it. Without a `lock` no
    worker waits: what would look like a wait is a line stamped late."""
    found = [v for v in found if v.worker in WORKERS]
    drawn = replayed_rests(len(found))
    told_apart = fits(found, drawn, allowance)
    result, last = [], {}
    for i, visit in enumerate(found):
        if visit.start is None:
            last[visit.worker] = i
            continue
        j = last.get(visit.worker)
        if j is not None and told_apart and found[j].end is not None:
            result.extend(_between(visit.worker, found[j].end, drawn[j], visit.start, i))
        result.append((visit.worker, 'visit', visit.start, visit.end, i))
        last[visit.worker] = i
    if now is not None and told_apart:
        for worker, i in last.items():
            if found[i].end is not None:
                result.extend(_between(worker, found[i].end, drawn[i], now, None))
    if not lock:
        result = [part for part in result if part[1] != 'wait']
    return result, told_apart


def segments(found, now=None, allowance=0.0, lock=True):
    """schedule() without the visit each part ends in."""
    parts, told_apart = schedule(found, now, allowance, lock)
    return [part[:4] for part in parts], told_apart


def _between(worker, left, rest, until, visit):
    ready = left + rest
    parts = [(worker, 'rest', left, min(ready, until), visit)] if until > left else []
    if until > ready:
        parts.append((worker, 'wait', ready, until, visit))
    return parts


def ready_times(found, parts):
    """When each visit's worker began to wait for the lock, by the visit's
    index in `found`, where the schedule `parts` tells it. All three queue
    as the run begins: a worker's first visit waits from the first report."""
    ready, seen = {}, set()
    for i, visit in enumerate(found):
        if visit.worker not in seen and found[0].start is not None:
            ready[i] = found[0].start
        seen.add(visit.worker)
    for worker, kind, start, stop, visit in parts:
        if visit is not None and kind == 'rest':
            ready[visit] = stop
        elif visit is not None and kind == 'wait':
            ready[visit] = start
    return ready


def hand_overs(found, ready, allowance):
    """The visits that began as the one before them ended, their worker
    already waiting: the lock handed over. Indices into `found`."""
    return [i for i in range(1, len(found))
            if i in ready and found[i - 1].end is not None and found[i].start is not None
            and found[i - 1].worker != found[i].worker
            and ready[i] <= found[i - 1].end + allowance
            and abs(found[i].start - found[i - 1].end) <= allowance]


def handed_over(found, parts, allowance):
    """hand_overs() of a schedule as schedule() gives it."""
    return hand_overs(found, ready_times(found, parts), allowance)


def fairness(checker, now=None):
    """How the lock was shared, as lines of text: per worker its visits and
    its time waiting for the lock; the region's busy share; the hand-overs."""
    found = [v for v in checker.visits if v.worker in WORKERS]
    timed = checker.timed_visits()
    if not timed:
        return ['no visits with times yet']
    end = max(v.end for v in timed) if now is None else now
    span = end - timed[0].start
    parts, told_apart = schedule(found, end, checker.allowance)
    ready = ready_times(found, parts)
    lines = []
    for worker in WORKERS:
        mine = [i for i, v in enumerate(found) if v.worker == worker]
        line = 'worker %d: %3d visits' % (worker, len(mine))
        waited = [max(0.0, found[i].start - ready[i]) for i in mine if i in ready]
        if told_apart and waited:
            line += ', waited %.1f s in all, %.2f s on average, %.2f s at most' % (
                sum(waited), sum(waited) / len(waited), max(waited))
            if len(waited) < len(mine):
                line += ' (of the %d visits whose waits are known)' % len(waited)
        lines.append(line)
    busy = sum(stop - start for start, stop in _union((v.start, min(v.end, end)) for v in timed))
    share = 'the region busy %.0f%% of %.1f s' % (100 * busy / span, span) if span > 0 else ''
    if told_apart:
        lines.append('%s; %d hand-overs (a waiting worker took the lock as it came free)'
                     % (share, len(hand_overs(found, ready, checker.allowance))))
    else:
        lines.append(share + '; waits and hand-overs unknown: the rests drawn do not fit this run')
    return lines


def _union(spans):
    merged = []
    for start, stop in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], stop)
        else:
            merged.append([start, stop])
    return merged


def report(checker, now=None):
    """The guarantees, how often each held and broke, with the first
    breach of each, then how the lock was shared."""
    lines = ['%-26s %6s %6s' % ('guarantee', 'held', 'broke')]
    timed = checker.untimed < checker.lines
    for guarantee in guarantees.GUARANTEES:
        if guarantee in guarantees.TIMED and not timed:
            lines.append('%-26s    not checked: the lines have no times' % guarantee)
            continue
        lines.append('%-26s %6d %6d' % (guarantee, checker.held[guarantee],
                                        checker.broken[guarantee]))
        first = checker.first_breach(guarantee)
        if first:
            lines.append('  first, %s: %s: %r' % (first.where(), first.what, first.text))
    if timed and checker.untimed:
        lines.append('(the first %d lines came before reading began: they have no times)'
                     % checker.untimed)
    lines.append('')
    if timed:
        lines.extend(fairness(checker, now))
    return lines


def write_trace(path, checker, lines, program='Mendrel'):
    """Writes the run as a trace (see trace())."""
    with open(path, 'w') as out:
        json.dump(trace(checker, lines, program), out)


COLLISION_TRACK = 4
WAITING = 'workers waiting for the lock'
INSIDE = 'workers in the region'


def _us(seconds):
    """Whole microseconds: every event's ends are rounded, never its length,
    so that events that meet still meet and none overlaps the next."""
    return round(seconds * 1e6)


def _counter(name, key, changes):
    """Counter events from (seconds, +1 or -1) changes: one per moment."""
    totals = {}
    for at, step in changes:
        totals[_us(at)] = totals.get(_us(at), 0) + step
    events, value = [], 0
    for ts in sorted(totals):
        value += totals[ts]
        events.append({'ph': 'C', 'pid': 1, 'name': name, 'ts': ts, 'args': {key: value}})
    return events


def trace(checker, lines, program='Mendrel'):
    """The run in the Trace Event Format that Perfetto, Chrome's trace
    viewer and speedscope open: one process, a track per worker, sorted 1,
    2, 3, each one row of events that never overlap: a visit (its number,
    how long its worker waited for the lock, its report), a rest, a wait.
    An arrow (a flow) from each visit to the next where the lock was handed
    over to a worker already waiting; counters of the workers waiting and of
    the workers in the region; a track of collisions (two or more workers in
    the region at once) and an instant event for each breach."""
    found = [v for v in checker.visits if v.worker in WORKERS]
    lock = guarantees.takes_lock(program)
    parts, told_apart = schedule(found, allowance=checker.allowance, lock=lock)
    ready = ready_times(found, parts) if told_apart and lock else {}
    names = {'visit': 'in the critical region', 'rest': 'resting', 'wait': 'waiting for the lock'}
    events = [{'ph': 'M', 'pid': 1, 'name': 'process_name', 'args': {'name': program}}]
    tracks = {worker: 'worker %d' % worker for worker in WORKERS}
    tracks[COLLISION_TRACK] = 'COLLISIONS: workers in the region at once'
    for tid, name in tracks.items():
        events.append({'ph': 'M', 'pid': 1, 'tid': tid, 'name': 'thread_name', 'args': {'name': name}})
        events.append({'ph': 'M', 'pid': 1, 'tid': tid, 'name': 'thread_sort_index',
                       'args': {'sort_index': tid}})

    # One track's parts in order; where a worker came back before its visit
    # was over (a breach), the visit is cut where the next part begins.
    spans = {}
    for worker in WORKERS:
        mine = sorted((p for p in parts if p[0] == worker), key=lambda p: (p[2], p[3]))
        for k, (_, kind, begin, end, visit) in enumerate(mine):
            stop = min(end, mine[k + 1][2]) if k + 1 < len(mine) else end
            event = {'ph': 'X', 'pid': 1, 'tid': worker, 'name': names[kind], 'cat': kind,
                     'ts': _us(begin), 'dur': _us(stop) - _us(begin)}
            if kind == 'visit':
                line = found[visit].line
                event['args'] = {'visit': visit + 1, 'line': line, 'report': '\n'.join(
                    text for _, text in lines[line - 1:line + 1])}
                if visit in ready:
                    event['args']['waited (s)'] = round(max(0.0, found[visit].start - ready[visit]), 6)
                spans[visit] = (event['ts'], event['ts'] + event['dur'])
            events.append(event)

    # Flows bind to the slice that encloses them: just inside each visit.
    for i in hand_overs(found, ready, checker.allowance):
        if i - 1 in spans and i in spans and spans[i - 1][1] - spans[i - 1][0] > 1 \
                and spans[i][1] - spans[i][0] > 1:
            flow = {'pid': 1, 'id': i, 'cat': 'hand-over', 'name': 'lock handed over'}
            events.append({**flow, 'ph': 's', 'tid': found[i - 1].worker, 'ts': spans[i - 1][1] - 1})
            events.append({**flow, 'ph': 'f', 'bp': 'e', 'tid': found[i].worker,
                           'ts': spans[i][0] + 1})

    waits = [(b, e) for _, kind, b, e, _ in parts if kind == 'wait']
    events += _counter(WAITING, 'waiting', [(b, 1) for b, _ in waits] + [(e, -1) for _, e in waits])
    # Only a collision counts two: where the overlap is the stamps' noise,
    # the checker has ended the visit as the next began.
    timed = [v for v in found if v.start is not None]
    events += _counter(INSIDE, 'inside', [(v.start, 1) for v in timed] + [(v.end, -1) for v in timed])

    for begin, end, workers in checker.collisions():
        events.append({'ph': 'X', 'pid': 1, 'tid': COLLISION_TRACK, 'cat': 'collision',
                       'name': 'COLLISION: workers %s in the region' % ', '.join(
                           str(w) for w in sorted(workers)),
                       'cname': 'terrible', 'ts': _us(begin), 'dur': _us(end) - _us(begin)})
    for breach in checker.breaches:
        if breach.at is not None:
            events.append({'ph': 'i', 's': 'g', 'pid': 1, 'tid': COLLISION_TRACK,
                           'cat': 'breach', 'name': 'BROKEN: ' + breach.guarantee,
                           'ts': _us(breach.at),
                           'args': {'line': breach.line, 'what': breach.what, 'text': breach.text}})
    return {'traceEvents': events, 'displayTimeUnit': 'ms'}
