"""What the workers did between their reports, inferred: the output shows
only the visits, but Mendrel's workers draw their rests from the C
library's rand(), never seeded, so the rests can be replayed. From them
come each worker's rests, its waits for the lock, and the hand-overs (the
lock passing from one visit straight to a worker that was waiting for it).
Where the replayed rests do not fit a run, only its visits are known; where
its program takes no lock, or its build is not known (program.py), nobody
is said to wait for one.
"""
import collections
import threading

import program
from guarantees import WORKERS

# Rests are whole seconds: a worker back within half a second of the rest
# replayed for it tells that the replay is this run's. Where lines may be
# stamped later than that (the checker's allowance, on a busy machine), the
# allowance counts instead, but never a whole second: a draw off by one
# must still show.
FIT = 0.5
FIT_MOST = 0.9

# One stretch of a worker's time: kind is 'visit', 'rest' or 'wait', and
# visit the Visit it is or ends in (None for a rest or wait still going on).
Part = collections.namedtuple('Part', 'worker kind start stop visit')


def fit(allowance):
    return min(max(FIT, allowance), FIT_MOST)


def c_rand(count):
    """The first `count` values of the C library's rand() in a process that
    never seeds it (glibc: seed 1, additive feedback over 31 words), on a
    state of its own."""
    with _drawing:
        while len(_drawn) < 344 + count:
            _drawn.append((_drawn[-31] + _drawn[-3]) & 0xffffffff)
    return [word >> 1 for word in _drawn[344:344 + count]]


# The generator's words so far, grown by one thread at a time: every
# schedule replays the same draws, from the start.
_drawing = threading.Lock()
_drawn = [1]
for _i in range(1, 31):
    _drawn.append(16807 * _drawn[_i - 1] % 2147483647)
_drawn += _drawn[:3]


def replayed_rests(count):
    """The first `count` rests the workers draw, in visit order."""
    return [value % 5 + 1 for value in c_rand(count)]


class Schedule:
    """What each worker did, up to `now` if given, else up to its last
    visit, in the loop its program's `build` has. `visits` are a Checker's;
    only workers 1 to 3 have a schedule, and only the visits whose times
    are known are in its parts. Unless the build takes the lock, no worker
    waits: what would look like a wait is a line stamped late, or a lock
    the tools cannot see."""

    def __init__(self, visits, allowance=0.0, now=None, build=program.BUILDS['mendrel']):
        self.visits = [v for v in visits if v.worker in WORKERS]
        self.allowance = allowance
        # The rest each visit's worker drew as it left.
        self.inside = build.rest == 'inside'
        if build.rest == 'none':
            self.rests = drawn = dict.fromkeys(self.visits, 0)
        else:
            self.rests = drawn = dict(zip(self.visits, replayed_rests(len(self.visits))))
        self.fits = self._fits(drawn)
        self.parts = []
        last = {}
        for visit in self.visits:
            before = last.get(visit.worker)
            last[visit.worker] = visit
            if visit.start is None:
                continue
            if before is not None and self.fits and before.end is not None:
                self._between(before, drawn[before], visit.start, visit)
            self.parts.append(Part(visit.worker, 'visit', visit.start, visit.end, visit))
        if now is not None and self.fits:
            for before in last.values():
                if before.end is not None:
                    self._between(before, drawn[before], now, None)
        # Whether the waits for the lock, and so the hand-overs, are known.
        self.waits = self.fits and build.lock is True
        if self.waits:
            self._queued(now)
        else:
            self.parts = [part for part in self.parts if part.kind != 'wait']
        self.ready = self._ready() if self.waits else {}

    def _fits(self, drawn):
        """Whether no worker comes back before the rest it drew was over."""
        last = {}
        for visit in self.visits:
            before = last.get(visit.worker)
            if before is not None and visit.start is not None and before.end is not None \
                    and visit.start < before.end + drawn[before] - fit(self.allowance):
                return False
            last[visit.worker] = visit
        return True

    def _queued(self, now):
        """All three workers call mutex.lock() as the run begins: each
        waits from the first report to its own first visit, or to `now`
        where it has had none yet."""
        first = self.visits[0].start if self.visits else None
        if first is None:
            return
        seen = set()
        for visit in self.visits:
            if visit.worker not in seen and visit.start is not None and visit.start > first:
                self.parts.append(Part(visit.worker, 'wait', first, visit.start, visit))
            seen.add(visit.worker)
        if now is not None and now > first:
            self.parts += [Part(worker, 'wait', first, now, None) for worker in WORKERS if worker not in seen]

    def _between(self, before, rest, until, visit):
        left, ready = before.end, before.end + rest
        if until > left and rest:
            self.parts.append(Part(before.worker, 'rest', left, min(ready, until), visit))
        if until > ready:
            self.parts.append(Part(before.worker, 'wait', ready, until, visit))

    def _ready(self):
        """When each visit's worker began to wait for the lock, where the
        parts tell it. All three queue as the run begins: a worker's first
        visit waits from the first report."""
        ready, seen = {}, set()
        first = self.visits[0].start if self.visits else None
        for visit in self.visits:
            # A visit stamped late has no time: nor has its wait.
            if visit.worker not in seen and first is not None and visit.start is not None:
                ready[visit] = first
            seen.add(visit.worker)
        for part in self.parts:
            if part.visit is not None and part.kind == 'rest':
                ready[part.visit] = part.stop
            elif part.visit is not None and part.kind == 'wait':
                ready[part.visit] = part.start
        return ready

    def released(self, visit):
        """When the visit's worker let go of the lock: as it left the
        region, or, where it rests inside, once that rest was over."""
        if visit.end is None:
            return None
        return visit.end + self.rests[visit] if self.inside and self.fits else visit.end

    def mark(self, kind, worker, since, until=None):
        """The worker's waits from `since` (to `until`, if given) are of
        `kind`: what the Checker judged of them (passed over, stopped)."""
        marked = []
        for part in self.parts:
            end = part.stop if until is None else min(part.stop, until)
            if part.worker != worker or part.kind != 'wait' or part.stop <= since or end <= part.start:
                marked.append(part)
                continue
            if part.start < since:
                marked.append(part._replace(stop=since))
            marked.append(part._replace(kind=kind, start=max(since, part.start), stop=end))
            if end < part.stop:
                marked.append(part._replace(start=end))
        self.parts = marked

    def waited(self, visit):
        """Program seconds the visit's worker waited for the lock before
        it, or None where that is not known."""
        return max(0.0, visit.start - self.ready[visit]) if visit in self.ready else None

    def hand_overs(self):
        """[(visit, next visit)] where the next began as the visit ended,
        its worker already waiting: the lock handed over. None are known
        where the waits are not."""
        allowance = self.allowance
        return [(before, visit) for before, visit in zip(self.visits, self.visits[1:])
                if visit in self.ready and before.end is not None and visit.start is not None
                and before.worker != visit.worker
                and self.ready[visit] <= self.released(before) + allowance
                and abs(visit.start - self.released(before)) <= allowance]

