"""What a page shows of one run: each panel as it grows line by line
(Growing) or read whole (panel). Every fact in it is the moment's, the
Checker's and the Schedule's, and every word is said by words.py; the
page's script only looks them up and draws them. webpage.py puts panels
into a page; classroom.py grows them as runs go on.
"""
import bisect
import math

import guarantees
import legend
import loop as loops
import moment
import run as runs
import words
from guarantees import WORKERS, changed
from moment import rounded

LATEST = 6    # latest lines a panel shows
# The fields of each row of the lanes' lists, in order: rows, not objects,
# for these are most of a page (named, a page of two whole runs doubles).
SHAPES = {
    'parts': ['worker', 'kind', 'begin', 'end'],  # kind: its index in legend.ORDER
    'collisions': ['begin', 'end', 'workers'],
    'handOvers': ['end', 'start', 'from', 'to'],
}


class Moments:
    """Every moment from `since` on at which what a panel says can change:
    the start, a line's arrival, a part's ends, a collision's ends, where
    each visit let the lock go, and the end of a visit and of the rest
    after it as they stand before the next visit is seen (a visit is cut
    short where the next began, once it is seen). Asked again and again of
    one growing run, with `since` never going back: the lines are kept in
    order as they come, and a part, a visit or a thread's call is looked
    at again only while it may still end after `since`, or where it changed."""

    def __init__(self, speed):
        self.speed = speed
        self.stamps = []  # each line's moment, in order
        # Of each list asked of (the parts, each thread's calls): the list
        # as it was, and which of its items may still come from `since` on.
        self.kept = {}

    def add(self, at):
        if at is not None:
            bisect.insort(self.stamps, at * self.speed)

    def __call__(self, reading, replayed, since=0.0):
        since = max(since, 0.0)
        found = {0.0}
        found.update(self.stamps[bisect.bisect_left(self.stamps, since):])
        found.update(self._late('parts', reading.parts(), since, lambda p: (p.start, p.stop)))
        found.update(self._late('visits', replayed.lets_go(reading.checker.timed_visits()), since,
                                replayed.moments))
        for begin, end, _ in reading.checker.collisions():
            found.update((begin, end))
        # A stall is a breach only once it has lasted long enough.
        found.update(reading.requirements().decided)
        # Seen, what a worker does is known as it calls.
        for tid, calls in getattr(replayed, 'calls', {}).items():
            found.update(self._late(tid, calls, since, replayed.called))
        found.add(reading.end())
        return sorted(t for t in found if t >= since)

    def _late(self, name, items, since, moments):
        """The moments(item) of `items` from `since` on. An item the last
        call had over before its `since` is over before this one too, where
        it is still the same item in the same place: of the items as they
        were, only those with a moment later, and those that changed."""
        before, late = self.kept.get(name, ((), []))
        redo = list(changed(before, items))
        again = set(redo)
        found = {}
        for n in [n for n in late if n not in again and n < len(items)] + redo:
            mine = [t for t in moments(items[n]) if t >= since]
            if mine:
                found[n] = mine
        self.kept[name] = (items, sorted(found))
        return [t for mine in found.values() for t in mine]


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

    def __init__(self, speed, name, build, source, loop=None):
        self.speed, self.name, self.build, self.source = speed, name, build, source
        # The worker's loop of its program, the lines it changed marked.
        self.loop = loop or loops.of(build)
        self.lines, self.times = [], []  # each line, and its moment on the page
        self.moments = Moments(speed)
        self.reading = runs.Run(speed, name, build)  # every line so far
        self.sofar = runs.Run(speed, name, build)    # the lines by the last moment drawn
        self.text = Texts()
        self.states, self.last, self.drawn = [], None, -math.inf
        self.required, self.last_required = [], None
        self.said = []
        # Each part's and event's row as the page holds it, made once: from
        # one tick to the next most stay as they were.
        self.rows = {}
        self.lists = {}  # each list's items as last asked for, and their rows
        self.finished = False
        self.say()

    def add(self, at, line):
        self.lines.append((at, line))
        # A line that came before reading began is there from the start.
        self.times.append(0 if at is None else rounded(at * self.speed))
        self.reading.add(at, line)
        self.moments.add(at)
        self.say()

    def watch(self, seen):
        """What the kernel sees of the run (observer.Seen), as it grows."""
        self.reading.seen = self.sofar.seen = seen

    def finish(self, ended=None, exit=None):
        """The output has ended (at `ended` real seconds, where known; the
        program ended as `exit` says): what was still open is judged."""
        self.reading.finish(ended, exit)
        self.said[-1:] = []
        self.say()
        self.finished = True

    def say(self):
        """What the lines so far say: the guarantees, each first breach, the
        latest lines, the late stamps. (The requirements depend on time as
        well, and are said at each moment drawn.)"""
        # Of all the lines so far: only the counts and the latest lines are read.
        now = moment.Moment(self.reading, 0)
        rows = now.guarantees(requirements=False)
        self.said.append({'held': [held for _, held, _, _ in rows], 'broke': [broke for _, _, broke, _ in rows],
                          'first': [self.text(words.first(first)) for _, _, _, first in rows],
                          # Each as printed, a line that broke one marked (words.latest).
                          'latest': [self.text(words.latest(broke, line)) for broke, line in now.latest(LATEST)],
                          'late': self.text(words.late(now.late))})

    def schedule(self, now=None):
        return self.reading.schedule(now)

    def draw(self, until=math.inf):
        """What the panel says at each moment it changes, up to `until`
        program seconds. Each is read on the page's millisecond grid, at the
        first point at or after the moment, and at the next: a wait begins
        just after its worker's rest ends."""
        # Only the moments after those drawn: a run seen as it happens is drawn often.
        since = self.drawn - 0.002
        grid = sorted({round(rounded(m) + step, 3) for m in self.moments(self.reading, self.schedule(), since)
                       if m > since for step in (0, 0.001)}
                      # A run going on, at its present: a stall shows as it lasts.
                      | ({rounded(until)} if math.isfinite(until) else set()))
        come = len(self.sofar.lines)
        for t in grid:
            if t <= self.drawn or t > until:
                continue
            # The lines come by the moment, as upto() reads them.
            while come < len(self.lines) and (self.lines[come][0] or 0) * self.speed <= t:
                self.sofar.add(*self.lines[come])
                come += 1
            whole = self.finished and come == len(self.lines)
            now = (self.reading if whole else self.sofar).at(t)
            # Whether a collision is going on is said, not read from the letters.
            state = {'region': self.text(words.region(now)), 'lock': self.text(words.lock(now)),
                     'kinds': letters(now)}
            # Said only where so: most moments have no collision and no trouble.
            at = {str(w): self.loop.takes[n] for w in WORKERS
                  for n in [now.line(w, self.loop.takes)] if n is not None}
            if at:
                # Workers waiting for a later lock their loop takes, at its line.
                state['at'] = at
            if now.colliding is not None:
                state['colliding'] = True
            if words.troubles(now):
                state['trouble'] = self.text(words.troubles(now))
            if state != self.last:
                self.states.append(dict(state, t=t))
                self.last = state
            # The requirements so far, which change more seldom.
            rows = now.requirements.rows
            required = {'held': [row.held for row in rows], 'broke': [row.broke for row in rows],
                        'first': [self.text(words.beside(now, row.held, row.first)) for row in rows],
                        'waited': self.text(words.waited(now.requirements, self.build))}
            if required != self.last_required:
                self.required.append(dict(required, t=t))
                self.last_required = required
        self.drawn = max(self.drawn, until)

    def row(self, key, make):
        """The row of `key`, made by make(key) the first time it is asked for."""
        row = self.rows.get(key)
        if row is None:
            row = self.rows[key] = make(key)
        return row

    def listed(self, name, items, make):
        """The rows of `items`, made as make(item): those of the items in
        the places they had in the list asked for last, as made then."""
        before, rows = self.lists.get(name, ((), []))
        made, done = [], 0
        for n in changed(before, items):
            made += rows[done:n]
            made.append(make(items[n]))
            done = n + 1
        made += rows[done:len(items)]
        self.lists[name] = (items, made)
        return made

    def data(self, now=None):
        """The panel as the page holds it; `now`: the present of a run
        still going on, in program seconds."""
        checker = self.reading.checker
        replayed = self.schedule(now)
        design = guarantees.by_design(self.build)
        end = self.reading.end() if now is None else now
        return {
            'name': self.name,
            'title': words.title(self.build),
            'source': self.source,
            'inferred': words.inferred(self.build, replayed.fits, getattr(replayed, 'seen', False)),
            'loop': self.loop.lines,
            'places': self.loop.places,
            'takes': self.loop.takes,
            'changed': self.loop.marks,
            'fits': replayed.fits,
            # Whether what the workers did was seen, not replayed.
            'seen': getattr(replayed, 'seen', False),
            'end': rounded(end),
            'lines': self.times,
            # The last entry is what the lines say once the output ended.
            'said': self.said,
            # What the lanes draw, the most of a page: each as a row of SHAPES' fields.
            'parts': self.listed('parts', self.reading.parts(now),
                                 lambda p: self.row((p.worker, p.kind, p.start, p.stop), part_row)),
            'collisions': self.listed('collisions', checker.collisions(),
                                      lambda c: [rounded(c[0]), rounded(c[1]), sorted(c[2] & set(WORKERS))]),
            # Collisions have lanes of their own: the other breaches are marked below them.
            'marks': self.listed('marks', self.reading.marks(now), rounded),
            'handOvers': self.listed('handOvers', replayed.hand_overs(), lambda pair: [
                rounded(pair[0].end), rounded(pair[1].start), pair[0].worker, pair[1].worker]),
            # Each event in words, and its kind (a breach is a stop for the breach keys).
            # A breach of a rule the program breaks on purpose is no stop for the breach keys.
            'events': self.listed('events', self.reading.events(), lambda e: self.row(e, lambda e: {
                't': rounded(e.at), 'text': self.text(words.event(e)),
                'kind': 'by design' if e.kind == 'breach' and e.guarantee in design else e.kind})),
            'design': words.by_design(design),
            # Of a run read whole, its verdict in a line: a page opens on it.
            'verdict': words.whole(self.reading) if self.finished and now is None else None,
            'states': self.states,
            'required': self.required,
            'texts': self.text.strings,
        }


def part_row(key):
    """A part's row of SHAPES' fields, from its worker, kind, start and stop."""
    worker, kind, start, stop = key
    return [worker, legend.ORDER.index(kind), rounded(start), rounded(stop)]


def panel(run, source, loop=None):
    """What the page shows of one run.Run read whole."""
    growing = Growing(run.speed, run.name, run.build, source, loop)
    growing.watch(run.seen)
    for at, line in run.lines:
        growing.add(at, line)
    growing.finish(run.ended, run.exit)
    growing.draw()
    return growing.data()
