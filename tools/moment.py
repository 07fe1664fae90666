"""The state of a run at one moment, in the words every view shows: who is
in the region, who holds the lock and who waits for it, what each worker
is doing and where it is in its loop, the visits and the guarantees so
far with the first breach of each, the latest lines with their marks, and
the lines stamped late. It reads the run through the Checker and the
Schedule and draws nothing: live.py draws it in a terminal, page.py
writes it into a page.
"""
import functools
import math

import guarantees
import legend
import summary
from guarantees import WORKERS
from schedule import Schedule


class Reading:
    """Lines of a run, in real seconds since its start (None: unknown),
    read by a checker of their own; the numbers of those that broke a
    guarantee are marked."""

    def __init__(self, speed, name):
        self.speed, self.name = speed, name
        self.lines, self.checker, self.marked = [], guarantees.Checker(speed), set()

    def add(self, at, text):
        self.lines.append((at, text))
        self.marked.update(b.line for b in self.checker.feed(at, text))

    def finish(self):
        """The output has ended: what was still open is judged."""
        self.marked.update(b.line for b in self.checker.finish())

    @classmethod
    def whole(cls, lines, speed, name):
        """A Reading of a run saved whole."""
        reading = cls(speed, name)
        for at, text in lines:
            reading.add(at, text)
        reading.finish()
        return reading

    def end(self):
        """Program seconds at which the last thing the lines show ended."""
        return max([v.end for v in self.checker.timed_visits()]
                   + [at * self.speed for at, _ in self.lines if at is not None], default=0.0)


def upto(reading, at):
    """A Reading of the lines of `reading` that had come by `at` program
    seconds; `reading` itself when that is all of them."""
    if all(stamp is None or stamp * reading.speed <= at for stamp, _ in reading.lines):
        return reading
    then = Reading(reading.speed, reading.name)
    for stamp, text in reading.lines:
        if stamp is None or stamp * reading.speed <= at:
            then.add(stamp, text)
    return then


class Moment:
    """A run at `at` program seconds, as `reading` (the lines that had come
    by then) shows it: one schedule and one set of collisions for all."""

    def __init__(self, reading, at):
        self.reading, self.at = reading, at
        self.checker = reading.checker
        self.lock = guarantees.takes_lock(reading.name)

    @functools.cached_property
    def schedule(self):
        return Schedule(self.checker.visits, self.checker.allowance, self.at, self.lock)

    @functools.cached_property
    def collisions(self):
        return self.checker.collisions()

    @functools.cached_property
    def inside(self):
        """The visits going on."""
        return [v for v in self.checker.timed_visits() if v.start <= self.at < v.end]

    @functools.cached_property
    def colliding(self):
        """The collision going on: (start, end, workers), or None."""
        return next((c for c in self.collisions if c[0] <= self.at < c[1]), None)

    def region(self):
        """Who is in the region, in words."""
        if self.colliding:
            return 'COLLISION: workers %s in the region' % ', '.join(
                map(str, sorted(self.colliding[2])))
        if self.inside:
            latest = max(self.inside, key=lambda v: v.start)
            return 'worker %d in the region since %.1f s' % (latest.worker, latest.start)
        return 'the region is free'

    def lock_line(self):
        """Who holds the lock and since when, who waits for it and since
        when, and the hand-overs so far."""
        if not self.lock:
            return 'no lock: %s takes none; in the region: %s' % (self.reading.name, ', '.join(
                'worker %d since %.1f s' % (v.worker, v.start) for v in self.inside) or 'nobody')
        last = self.inside[-1] if self.inside else None
        held = 'worker %d since %.1f s' % (last.worker, last.start) if last else 'free'
        if not self.schedule.fits:
            return 'lock: %s; waits unknown: the rests drawn do not fit this run' % held
        # A wait still going on is the last part of its worker, up to now.
        waiting = sorted((p.start, p.worker) for p in self.schedule.parts
                         if p.kind == 'wait' and p.start <= self.at
                         and (p.visit is None or self.at < p.stop))
        return 'lock: %s; waiting: %s; %d hand-overs' % (
            held, ', '.join('%d since %.1f' % (w, b) for b, w in waiting) or 'none',
            len(self.schedule.hand_overs()))

    def visits(self):
        """{worker: its visits so far}."""
        counts = dict.fromkeys(WORKERS, 0)
        for visit in self.checker.visits:
            if visit.worker in counts:
                counts[visit.worker] += 1
        return counts

    def left(self):
        """Program seconds left of the countdown."""
        return max(0.0, guarantees.RUN - self.at)

    def kind(self, worker):
        """What the worker is doing, a key of legend.KINDS, or None where
        that is not known."""
        if self.colliding and worker in self.colliding[2]:
            return 'collision'
        # A rest or wait still going on ends at the moment itself.
        now = [p.kind for p in self.schedule.parts if p.worker == worker and p.start <= self.at
               and (self.at < p.stop or (p.visit is None and self.at == p.stop))]
        return now[-1] if now else None

    def place(self, worker):
        """The call of the worker's loop it is at, or None."""
        kind = self.kind(worker)
        return legend.KINDS[kind].place if kind else None

    def guarantees(self):
        """[(guarantee, held, broke, its first breach in words or '')]."""
        return [(g, self.checker.held[g], self.checker.broken[g], first_breach(self.checker, g))
                for g in guarantees.GUARANTEES]

    def latest(self, count):
        """The latest `count` lines as printed, each marked where it broke
        a guarantee: [(broke one, the line with its mark)]."""
        lines = self.reading.lines
        first = max(0, len(lines) - count)
        mark = legend.KINDS['breach'].mark
        return [(number in self.reading.marked,
                 '%-2s%s' % (mark if number in self.reading.marked else '', text))
                for number, (_, text) in enumerate(lines[first:], first + 1)]

    def late(self):
        """The lines stamped late so far, in words; '' if none."""
        return summary.stamped_late(self.checker)


def first_breach(checker, guarantee):
    """Where and how `guarantee` first broke, in words; '' if it held."""
    first = checker.first_breach(guarantee)
    if first is None:
        return ''
    when = '' if first.at is None else ' at %.1f s' % first.at
    return 'line %d%s: %r' % (first.line, when, first.text)


def rounded(t):
    """Program seconds to the millisecond, rounded up: at a moment on the
    page's millisecond grid, the page and the tools see the same lines. Up
    means never below t, even where t carries a float's last-digit noise."""
    up = math.ceil(round(t * 1000, 6)) / 1000
    return up if up >= t else round(up + 0.001, 3)
