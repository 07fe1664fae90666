"""What the web page of a run with and without the lock holds, and the
page itself: each panel as it grows line by line (Growing) or read whole
(panel), the questions of predict mode, the worker's loop read from
main.cpp, and the document around them (page.html). Every word and number
in it is said by the moment module and decided by the checker and the
schedule; page.py writes it to a file, classroom.py serves it as runs go on.
"""
import difflib
import html
import json
import math
import os
import subprocess
import tempfile

import guarantees
import legend
import moment
import questions
import schedule
import transcript
from guarantees import WORKERS
from moment import rounded

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, 'page.html')
MAIN = os.path.join(transcript.ROOT, 'main.cpp')
# What the build leaves out of main.cpp for the program without the lock.
WITHOUT_LOCK = os.path.join(transcript.ROOT, 'cmake', 'unguarded.cmake')
UNGUARDED = os.path.join(transcript.ROOT, 'build', guarantees.UNGUARDED)
LATEST = 6    # latest lines a panel shows


class BadSource(ValueError):
    """A main.cpp whose worker loop cannot be shown."""


def worker_loop(path=MAIN):
    """The lines of the worker's run() in `path`, the index among them of
    the line of each place a worker can be at (legend.Kind.place), and the
    indices of the lines the build leaves out without the lock."""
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
    for call in dict.fromkeys(k.place for k in legend.KINDS.values() if k.place):
        found = [i for i, line in enumerate(loop) if line.strip().startswith(call)]
        if len(found) != 1:
            raise BadSource('%s: the worker run() should hold one line with %s' % (path, call))
        places[call] = found[0]
    left_out = [i - start for i in without_lock(path, text) if start <= i <= end]
    return loop, places, left_out


def without_lock(path, text):
    """The indices of the lines of `text` (main.cpp at `path`) that the
    build leaves out of the program without the lock: the build's own
    script decides, here as there."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, 'main.cpp')
        made = subprocess.run(['cmake', '-DIN=' + path, '-DOUT=' + out, '-P', WITHOUT_LOCK],
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise BadSource(made.stderr.strip().replace('CMake Error at ', '') or
                            'cmake could not take the lock out of %s' % path)
        with open(out) as unguarded:
            kept = unguarded.read().split('\n')
    matcher = difflib.SequenceMatcher(None, text, kept, autojunk=False)
    return [i for tag, a, b, _, _ in matcher.get_opcodes() if tag == 'delete' for i in range(a, b)]


def moments(reading, replayed):
    """Every moment at which what a panel says can change: the start, a
    line's arrival, a part's ends, a collision's ends, and the end of a
    visit and of the rest after it as they stand before the next visit is
    seen (a visit is cut short where the next began, once it is seen)."""
    found = {0.0} | {at * reading.speed for at, _ in reading.lines if at is not None}
    for part in replayed.parts:
        found.update((part.start, part.stop))
    for visit in reading.checker.timed_visits():
        rest = replayed.rests[visit]
        found.update((visit.start + guarantees.HOLD, visit.start + guarantees.HOLD + rest,
                      visit.end + rest))
    for begin, end, _ in reading.checker.collisions():
        found.update((begin, end))
    found.add(reading.end())
    return sorted(t for t in found if t >= 0)


class Texts:
    """A panel's strings, each written once: the page refers to them by index."""

    def __init__(self):
        self.strings, self._index = [], {}

    def __call__(self, text):
        if text not in self._index:
            self._index[text] = len(self.strings)
            self.strings.append(text)
        return self._index[text]


def letters(now):
    """What each worker is doing, a letter each (a blank: not known)."""
    return ''.join(legend.KINDS[k].letter if k else ' ' for k in map(now.kind, WORKERS))


class Growing:
    """What the page shows of one run, as its lines come: add() each line,
    draw() the moments up to the present, finish() when the output ends,
    data() for the page. Everything in it is said by the moment module and
    decided by the checker and the schedule."""

    def __init__(self, speed, name, source):
        self.speed, self.name, self.source = speed, name, source
        self.lock = guarantees.takes_lock(name)
        self.lines, self.times = [], []  # each line, and its moment on the page
        self.reading = moment.Reading(speed, name)  # every line so far
        self.sofar = moment.Reading(speed, name)    # the lines by the last moment drawn
        self.text = Texts()
        self.states, self.last, self.drawn = [], None, -math.inf
        self.said = []
        self.finished = False
        self.say()

    def add(self, at, line):
        self.lines.append((at, line))
        # A line that came before reading began is there from the start.
        self.times.append(0 if at is None else rounded(at * self.speed))
        self.reading.add(at, line)
        self.say()

    def finish(self):
        """The output has ended: what was still open is judged."""
        self.reading.finish()
        self.said[-1:] = []
        self.say()
        self.finished = True

    def say(self):
        """What the lines so far say: the guarantees, each first breach, the
        latest lines, the late stamps."""
        now = moment.Moment(self.reading, 0)
        rows = now.guarantees()
        self.said.append([[held for _, held, _, _ in rows], [broke for _, _, broke, _ in rows],
                          [self.text(first) for _, _, _, first in rows],
                          [self.text(line) for _, line in now.latest(LATEST)],
                          self.text(now.late())])

    def schedule(self, now=None):
        checker = self.reading.checker
        return schedule.Schedule(checker.visits, checker.allowance, now, lock=self.lock)

    def draw(self, until=math.inf):
        """What the panel says at each moment it changes, up to `until`
        program seconds. Each is read on the page's millisecond grid, at the
        first point at or after the moment, and at the next: a wait begins
        just after its worker's rest ends."""
        # Only the moments after those drawn: a run seen as it happens is drawn often.
        grid = sorted({round(rounded(m) + step, 3) for m in moments(self.reading, self.schedule())
                       if m > self.drawn - 0.002 for step in (0, 0.001)})
        come = len(self.sofar.lines)
        for t in grid:
            if t <= self.drawn or t > until:
                continue
            # The lines come by the moment, as upto() reads them.
            while come < len(self.lines) and (self.lines[come][0] or 0) * self.speed <= t:
                self.sofar.add(*self.lines[come])
                come += 1
            whole = self.finished and come == len(self.lines)
            now = moment.Moment(self.reading if whole else self.sofar, t)
            state = [self.text(now.region()), self.text(now.lock_line()), letters(now)]
            if state != self.last:
                self.states.append([t] + state)
                self.last = state
        self.drawn = max(self.drawn, until)

    def data(self, now=None):
        """The panel as the page holds it; `now`: the present of a run
        still going on, in program seconds."""
        checker = self.reading.checker
        replayed = self.schedule(now)
        end = self.reading.end() if now is None else now
        return {
            'name': self.name,
            'title': 'with the lock' if self.lock else 'without the lock',
            'source': self.source,
            'lock': self.lock,
            'fits': replayed.fits,
            'end': rounded(end),
            'lines': self.times,
            # The last entry is what the lines say once the output ended.
            'said': self.said,
            'parts': [[p.worker, KINDS.index(p.kind), rounded(p.start), rounded(p.stop)] for p in replayed.parts],
            'collisions': [[rounded(b), rounded(e), sorted(w & set(WORKERS))] for b, e, w in checker.collisions()],
            # Collisions have lanes of their own: the other breaches are marked below them.
            'marks': [rounded(b.at) for b in checker.breaches if b.at is not None and b.guarantee != guarantees.ONE],
            'handOvers': [[rounded(before.end), rounded(after.start), before.worker, after.worker]
                          for before, after in (replayed.hand_overs() if replayed.fits and self.lock else [])],
            # Each event, and whether it is a breach (a stop for the breach keys).
            'events': [[rounded(t), self.text(what), what.startswith('broken: ')]
                       for t, what in schedule.events(checker, float('inf'), self.lock)],
            'states': self.states,
            'texts': self.text.strings,
        }


KINDS = list(legend.KINDS)


def panel(lines, speed, name, source):
    """What the page shows of one run saved whole."""
    growing = Growing(speed, name, source)
    for at, line in lines:
        growing.add(at, line)
    growing.finish()
    growing.draw()
    return growing.data()


def page(with_lock, without_lock):
    """The whole page, as text. `with_lock` and `without_lock` are
    (lines, speed, name, where the run comes from) of each run."""
    runs = (with_lock, without_lock)
    return document([panel(*run) for run in runs], asked([run[:3] for run in runs]))


def asked(runs, until=math.inf, loop=None):
    """The questions of predict mode for `runs` ((lines, speed, name) each),
    as the page holds them; with `until`, those chosen for good by then.
    `loop`: the worker's loop as worker_loop() read it."""
    source, places, _ = loop or worker_loop()
    lines = {call: source[n].strip() for call, n in places.items()}
    return [dict(q._asdict(), panel=n) for n, q in questions.questions(runs, lines, until)]


def document(panels, asking, live=None, loop=None):
    """The page of two panels, and the questions it asks, as text. `live`:
    where a page of runs still going on follows them; `loop`: the worker's
    loop as worker_loop() read it."""
    source, places, left_out = loop or worker_loop()
    data = {
        'live': live,
        'questions': list(asking),
        'questionKinds': questions.KINDS,
        'panels': panels,
        'guarantees': list(guarantees.GUARANTEES),
        'workers': list(WORKERS),
        'kinds': [dict(k._asdict(), name=name) for name, k in legend.KINDS.items()],
        'keys': legend.keys('page'),
        'pace': [legend.SLOWEST, legend.FASTEST],
        'loop': source,
        'places': places,
        'leftOut': left_out,
    }
    with open(TEMPLATE) as template:
        text = template.read()
    # Inside a script element, only "</" could end it early.
    payload = json.dumps(data, separators=(',', ':')).replace('</', '<\\/')
    title = html.escape('%s and %s: two runs on one clock' % tuple(p['name'] for p in panels))
    return text.replace('{{title}}', title).replace('{{data}}', payload)
