"""The state of a run at one moment, as facts: who is in the region, who
holds the lock and who waits for it and since when, the collision going
on, what each worker is doing and where it is in its loop, the visits,
the guarantees so far with the first breach of each, the latest lines
with the ones that broke one, the hand-overs and the lines stamped late.
Each fact is worked out here once, from the Checker and the Schedule;
words.py says them in words, and every view draws them.
"""
import bisect
import functools
import math
import operator

import guarantees
import legend
import schedule as schedules
from guarantees import WORKERS

SINCE = operator.attrgetter('since')


class Moment:
    """A run at `at` program seconds, as `run` (a run.Run of the lines that
    had come by then) shows it."""

    def __init__(self, run, at):
        self.run, self.at = run, at
        self.checker = run.checker
        self.build = run.build

    @functools.cached_property
    def schedule(self):
        return self.run.schedule(self.at)

    @functools.cached_property
    def parts(self):
        """The schedule's parts, each wait marked as the judges found it."""
        return self.run.parts(self.at)

    @property
    def seen(self):
        """Whether what the workers did was seen, rather than replayed."""
        return getattr(self.schedule, 'seen', False)

    @functools.cached_property
    def collisions(self):
        return self.checker.collisions()

    @functools.cached_property
    def inside(self):
        """The visits going on, in the order they began."""
        memo = getattr(self.schedule, 'memo', None)
        if memo is None:
            return [v for v in self.checker.timed_visits() if v.start <= self.at < v.end]
        # A visit lasts a hold at most: only those begun within one can be going on.
        began, starts = memo.began(self.checker)
        near = began[bisect.bisect_left(starts, self.at - 2 * guarantees.HOLD):bisect.bisect_right(starts, self.at)]
        return sorted((v for v in near if v.start <= self.at < v.end), key=memo.place.get)

    @functools.cached_property
    def shut_out(self):
        """Seen: the workers blocked on a lock nobody has let go since; []
        where nothing was seen."""
        return self.schedule.shut_out(self.at) if self.seen else []

    @functools.cached_property
    def colliding(self):
        """The collision going on: (start, end, workers), or None."""
        return next((c for c in self.collisions if c[0] <= self.at < c[1]), None)

    @property
    def latest_in(self):
        """The visit that began last of those going on, or None."""
        return max(self.inside, key=lambda v: v.start) if self.inside else None

    @property
    def holder(self):
        """The visit that holds the lock, or None: a program that takes no
        lock, or whose build is not known, is said to hold none."""
        return self.inside[-1] if self.inside and self.build.lock else None

    @functools.cached_property
    def waiting(self):
        """[(since, worker)] of the workers waiting for the lock, longest
        first; None where the waits are not known."""
        waits = self.requirements.waits
        if waits is None:
            return None
        if not hasattr(self.schedule, 'waits_of'):
            return sorted((w.since, w.worker) for w in waits
                          if w.since <= self.at and (w.until is None or self.at < w.until))
        # Seen, a worker's waits follow one another: only its last begun by now can go on.
        going = []
        for worker in WORKERS:
            theirs = self.schedule.waits_of(worker)
            n = bisect.bisect_right(theirs, self.at, key=SINCE) - 1
            if n >= 0 and (theirs[n].until is None or self.at < theirs[n].until):
                going.append((theirs[n].since, worker))
        return sorted(going)

    @functools.cached_property
    def hand_overs(self):
        """How many times the lock has been handed over so far."""
        return len(self.schedule.hand_overs())

    def visits(self):
        """{worker: its visits so far}."""
        return self.checker.counts()

    def left(self):
        """Program seconds left of the countdown."""
        return max(0.0, guarantees.RUN - self.at)

    def kind(self, worker):
        """What the worker is doing, a key of legend.KINDS, or None where
        that is not known."""
        if self.colliding and worker in self.colliding[2]:
            return 'collision'
        if self.seen:
            return self._kinds.get(worker)
        # A rest or wait still going on ends at the moment itself.
        now = [p.kind for p in self.parts if p.worker == worker and p.start <= self.at
               and (self.at < p.stop or (p.visit is None and self.at == p.stop))]
        return now[-1] if now else None

    @functools.cached_property
    def _kinds(self):
        """Seen, {worker: the kind of its part going on}: a worker's parts
        follow one another in order, so the last going on is found from
        the end, and none before one that began before the moment."""
        # The parts that may be going on, before they are marked (a part
        # marked is cut into parts within it): from the end, each worker's
        # to the first that began before the moment.
        near = []
        for worker in WORKERS:
            for p in self.schedule.latest(worker):
                if p.kind != 'wait' or self.schedule.waits:
                    near.append(p)
                if p.start < self.at:
                    break
        found = {}
        for p in schedules.marked(near[::-1], self.requirements.marks):
            if p.start <= self.at and (self.at < p.stop or (p.visit is None and self.at == p.stop)):
                found[p.worker] = p.kind
        return found

    def lock_waited(self, worker):
        """Seen: which of the program's locks (its index in the order the
        loop takes them, schedule.Seen.locks) the worker is blocked on; None
        where it is not blocked, or nothing was seen."""
        if not self.seen:
            return None
        on = self.schedule.blocked(worker, self.at)
        locks = self.schedule.locks() if on is not None else []
        return locks.index(on) if on in locks else None

    def line(self, worker, takes):
        """The index among `takes` (loop.Loop.takes) of the line a waiting
        worker is at, where its loop takes more than one lock and it waits
        for a later one; None otherwise (it is at its kind's place)."""
        if len(takes) < 2 or self.place(worker) != legend.KINDS['wait'].place:
            return None
        waited = self.lock_waited(worker)
        return waited if waited and waited < len(takes) else None

    def place(self, worker):
        """The call of the worker's loop it is at, or None."""
        kind = self.kind(worker)
        return legend.KINDS[kind].place if kind else None

    def marks(self):
        """Where the views mark a breach, so far (run.Run.marks)."""
        return self.run.marks(self.at)

    @functools.cached_property
    def requirements(self):
        """The Checker's Requirements of the run so far."""
        return self.run.requirements(self.at)

    def guarantees(self, requirements=True):
        """[(rule, held, broke, its first Breach or None)]: each guarantee,
        then, unless left out, each requirement (held and broke None where
        not judged)."""
        rows = [(g, self.checker.held[g], self.checker.broken[g], self.checker.first_breach(g))
                for g in guarantees.GUARANTEES]
        return rows + ([tuple(row) for row in self.requirements.rows] if requirements else [])

    def latest(self, count):
        """The latest `count` lines: [(whether it broke a guarantee, text)]."""
        lines = self.run.lines
        first = max(0, len(lines) - count)
        return [(number in self.run.marked, text)
                for number, (_, text) in enumerate(lines[first:], first + 1)]

    def trouble(self):
        """What went wrong beside the rules so far (run.Run.trouble)."""
        return self.run.trouble(self.at)

    @property
    def late(self):
        """How many lines were stamped late so far: their times not judged."""
        return self.checker.late


def rounded(t):
    """Program seconds to the millisecond, rounded up: at a moment on the
    page's millisecond grid, the page and the tools see the same lines. Up
    means never below t, even where t carries a float's last-digit noise."""
    up = math.ceil(round(t * 1000, 6)) / 1000
    return up if up >= t else round(up + 0.001, 3)
