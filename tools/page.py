#!/usr/bin/python3
"""Writes one web page that shows a run of Mendrel with its lock beside a
run of Mendrel-unguarded without it, on one clock: a lane per worker, the
worker's loop from main.cpp with each worker's place in it, who holds the
lock and who waits, each guarantee with how often it held and broke so
far, and the latest lines as printed. The page is one file, with nothing
to fetch: open it from disk, put it on a course page, send it by mail.

  page.py -o lesson.html                       runs both programs at x20 (about 15 s)
  page.py --with docs/run.txt --without docs/unguarded.txt -o lesson.html

Everything the page shows was computed here, by the checker and the
schedule that every tool uses; the page's script only draws and moves.
In the page: space plays and pauses, the arrows step from event to event,
b and B go to the next and the previous breach, + and - change the pace,
? shows the keys and the legend. A link ending in #t=123.4 opens the page
at that moment.
"""
import concurrent.futures
import html
import json
import math
import os
import sys

import command
import guarantees
import live
import schedule
import transcript

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, 'page.html')
MAIN = os.path.join(transcript.ROOT, 'main.cpp')
UNGUARDED = os.path.join(transcript.ROOT, 'build', guarantees.UNGUARDED)
SPEED = 20.0  # a whole run in 15 s, and collisions still told from noise
KINDS = {'visit': 'v', 'rest': 'r', 'wait': 'w'}
# Where a worker is in its loop, by the call it is in: the line of the loop
# that holds each.
PLACES = {'wait': 'mutex.lock();', 'visit': 'Reportar(', 'rest': 'QThread::sleep('}
LOCK_CALLS = ('mutex.lock();', 'mutex.unlock();')


class BadSource(ValueError):
    """A main.cpp whose worker loop cannot be shown."""


def worker_loop(path=MAIN):
    """The lines of the worker's run() in `path`, and the index among them
    of the line for each place in PLACES."""
    with open(path) as source:
        text = source.read().split('\n')
    start = next((i for i, line in enumerate(text) if 'void run() override' in line), None)
    if start is None:
        raise BadSource('%s: no worker run() to show' % path)
    depth, end = 0, None
    for i in range(start, len(text)):
        depth += text[i].count('{') - text[i].count('}')
        if '{' in ''.join(text[start:i + 1]) and depth == 0:
            end = i
            break
    if end is None:
        raise BadSource('%s: the worker run() does not end' % path)
    loop = text[start:end + 1]
    indent = min(len(line) - len(line.lstrip()) for line in loop if line.strip())
    loop = [line[indent:] for line in loop]
    places = {}
    for place, call in PLACES.items():
        found = [i for i, line in enumerate(loop) if line.strip().startswith(call)]
        if len(found) != 1:
            raise BadSource('%s: the worker run() should hold one line with %s' % (path, call))
        places[place] = found[0]
    left_out = [i for i, line in enumerate(loop) if line.strip() in LOCK_CALLS]
    return loop, places, left_out


def moments(run, replayed):
    """Every moment at which a line of the view can change: the start, a
    line's arrival, a part's ends, a collision's ends, and the end of a
    visit and of the rest after it as they stand before the next visit is
    seen (a visit is cut short where the next began, once it is seen)."""
    found = {0.0} | {at * run.speed for at, _ in run.lines if at is not None}
    for part in replayed.parts:
        found.update((part.start, part.stop))
    for visit in run.checker.timed_visits():
        rest = replayed.rests[visit]
        found.update((visit.start + guarantees.HOLD, visit.start + guarantees.HOLD + rest,
                      visit.end + rest))
    for begin, end, _ in run.checker.collisions():
        found.update((begin, end))
    found.add(run.ended)
    return sorted(t for t in found if t >= 0)


def rounded(t):
    """Program seconds to the millisecond, rounded up: at a moment on the
    page's millisecond grid, the page and the tools see the same lines."""
    return math.ceil(round(t * 1000, 6)) / 1000


class Texts:
    """A panel's strings, each written once: the page refers to them by index."""

    def __init__(self):
        self.strings, self._index = [], {}

    def __call__(self, text):
        if text not in self._index:
            self._index[text] = len(self.strings)
            self.strings.append(text)
        return self._index[text]


def panel(lines, speed, name):
    """What the page shows of one run, all of it decided here."""
    run = live.Run.replayed(lines, speed, name)
    checker = run.checker
    lock = guarantees.takes_lock(name)
    replayed = schedule.Schedule(checker.visits, checker.allowance, lock=lock)
    parts = replayed.parts
    text = Texts()
    # The panel's lines at each moment they change, as live.py writes them.
    states, last = [], None
    # Each is read on the page's millisecond grid, at the first point at
    # or after the moment, and at the next: a wait begins just after its
    # worker's rest ends, not at that moment.
    grid = sorted({round(rounded(m) + step, 3) for m in moments(run, replayed) for step in (0, 0.001)})
    for t in grid:
        frame = live.Frame(run, t)
        state = (live.status_lines(frame)[0].split('   ', 1)[1], live.lock_line(frame))
        if state != last:
            states.append([t, text(state[0]), text(state[1])])
            last = state
    # How often each guarantee held and broke after each line (the first
    # entry before any, the last once the output ended), and the breaches
    # with the entry from which each is known.
    counting, found = guarantees.Checker(speed), []
    names = list(guarantees.GUARANTEES)

    def counted():
        return [counting.held[g] for g in names] + [counting.broken[g] for g in names]

    counts = [counted()]
    for at, line in lines:
        found += [(b, len(counts)) for b in counting.feed(at, line)]
        counts.append(counted())
    found += [(b, len(counts)) for b in counting.finish()]
    counts.append(counted())
    return {
        'name': name,
        'speed': speed,
        'lock': lock,
        'fits': replayed.fits,
        'end': rounded(run.ended),
        'lines': [[rounded(at * speed), text(line)] for at, line in lines],
        'counts': counts,
        'breaches': [[b.line, rounded(b.at), names.index(b.guarantee), text(b.what), text(b.text), known]
                     for b, known in found],
        'parts': [[p.worker, KINDS[p.kind], rounded(p.start), rounded(p.stop)] for p in parts],
        'collisions': [[rounded(b), rounded(e), sorted(w & set(guarantees.WORKERS))]
                       for b, e, w in checker.collisions()],
        'handOvers': [[rounded(before.end), rounded(after.start), before.worker, after.worker]
                      for before, after in (replayed.hand_overs() if replayed.fits and lock else [])],
        # Each event, and whether it is a breach (a stop for the breach keys).
        'events': [[rounded(t), text(what), what.startswith('broken: ')]
                   for t, what in schedule.events(checker, float('inf'), lock)],
        'states': states,
        'texts': text.strings,
    }


def page(with_lock, without_lock):
    """The whole page, as text. `with_lock` and `without_lock` are
    (lines, speed, name) of each run."""
    source, places, left_out = worker_loop()
    data = {
        'panels': [dict(panel(*with_lock), title='with the lock'),
                   dict(panel(*without_lock), title='without the lock')],
        'guarantees': list(guarantees.GUARANTEES),
        'workers': list(guarantees.WORKERS),
        'loop': source,
        'places': places,
        'leftOut': left_out,
        'collisionGuarantee': list(guarantees.GUARANTEES).index(guarantees.ONE),
    }
    with open(TEMPLATE) as template:
        text = template.read()
    # Inside a script element, only "</" could end it early.
    payload = json.dumps(data, separators=(',', ':')).replace('</', '<\\/')
    title = html.escape('%s and %s: one run with the lock, one without'
                        % (with_lock[2], without_lock[2]))
    return text.replace('{{title}}', title).replace('{{data}}', payload)


def recorded(program, speed):
    print('page: running %s at x%g (about %.0f s)' % (program, speed, guarantees.RUN / speed),
          file=sys.stderr)
    lines = transcript.record(program, speed)
    transcript.read(lines, speed)  # refuses what is not a run
    return lines, speed, os.path.basename(program)


def saved(path):
    lines, speed, name = transcript.load_named(path)
    transcript.read(lines, speed)  # refuses what is not a run
    if any(at is None for at, _ in lines):
        raise transcript.BadTranscript('%s has no times: save a run with --save' % path)
    return lines, speed, name


@command.tool('page')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('-o', '--output', required=True, help='write the page into this file (.html)')
    parser.add_argument('--with', dest='with_lock', metavar='TRANSCRIPT',
                        help='a saved run of Mendrel (default: run build/Mendrel)')
    parser.add_argument('--without', metavar='TRANSCRIPT',
                        help='a saved run of Mendrel-unguarded (default: run build/Mendrel-unguarded)')
    parser.add_argument('--speed', type=command.speed, default=SPEED,
                        help='the clock speed-up of the runs the page makes (default %g)' % SPEED)
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='the program with the lock to run (default: build/Mendrel in this '
                             'source tree)')
    parser.add_argument('--unguarded', default=UNGUARDED,
                        help='the program without it to run (default: build/Mendrel-unguarded)')
    args = parser.parse_args(argv)
    runs = [saved(path) if path else None for path in (args.with_lock, args.without)]
    # The runs it makes go side by side: they sleep nearly all the time.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        making = [None if run else pool.submit(recorded, program, args.speed)
                  for run, program in zip(runs, (args.program, args.unguarded))]
        with_lock, without = [run or made.result() for run, made in zip(runs, making)]
    try:
        text = page(with_lock, without)
    except BadSource as error:
        print('page: %s' % error, file=sys.stderr)
        return 1
    with open(args.output, 'w') as out:
        out.write(text)
    print('page: %s written (%d KB); open it in a browser, or send it: it needs nothing else'
          % (args.output, (len(text.encode()) + 1023) // 1024))
    return 0


if __name__ == '__main__':
    command.run(main)
