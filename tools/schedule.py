"""What the workers did between their reports, inferred: the output shows
only the visits, but Mendrel's workers draw their rests from the C
library's rand(), never seeded, so the rests can be replayed. From them
come each worker's rests, its waits for the lock, and the hand-overs (the
lock passing from one visit straight to a worker that was waiting for it).
Where the replayed rests do not fit a run, only its visits are known; where
its program takes no lock, or its build is not known (program.py), nobody
is said to wait for one.
"""
import bisect
import collections
import math
import operator
import threading

import observer
import program
from guarantees import BEGUN, END, HOLD, RUN, START, WORKERS, Wait, changed, kept_of, sorted_in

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
        self.inside = build.rest == program.INSIDE
        if build.rest == program.NONE:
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

    def lets_go(self, visits):
        """As Seen.lets_go(): replayed, nothing is known of a hold's end."""
        return [(v.start, v.end, self.rests[v], self.released(v)) for v in visits]

    @staticmethod
    def moments(made):
        """As Seen.moments(), of what is replayed."""
        start, end, rest, released = made
        return (start + HOLD, start + HOLD + rest, end + rest, released)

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


# A sleep this long or longer (program seconds) is a rest, or the hold of
# a visit: Mendrel's are whole seconds. A shorter one is part of a wait,
# as a lock that polls sleeps between its tries.
LONG_SLEEP = 0.5


class Seen:
    """What each worker did, as the kernel saw it (observer.Seen), up to
    `now` program seconds if given, else up to the last thing seen: the
    same parts, rests, waits and hand-overs as Schedule, for any program
    and any lock. A worker is the thread that wrote its reports; one that
    has not reported yet is the thread started in its place (main starts
    1, 2 and 3 in that order): that is inferred. A visit lasts from its
    first line to the end of the sleep it began inside the region (or, with
    no such sleep, as the Checker has it); a rest is a long sleep after a
    visit; a wait, from the end of the worker's last visit or rest to its
    next entry, whatever the lock does meanwhile (blocks, spins, polls)."""

    seen = True
    fits = True

    def __init__(self, visits, observed, speed, allowance=0.0, now=None, build=program.UNKNOWN, index=None,
                 memo=None):
        # What a run keeps from one moment to the next (Memo): each visit
        # that is over is worked out once, however often the run is drawn.
        memo = memo if memo is not None else Memo()
        memo.read(visits)
        self.visits = list(memo.visits)
        self.allowance, self.speed, self.observed = allowance, speed, observed
        self.inside = False
        index = index or Index(observed, speed)
        self._index = index
        self.now = index.last if now is None else now
        # Facts after the moment are not yet known at it.
        self.upto = min(self.now, observed.upto * speed)
        self.threads = self._threads(observed, memo)
        self.countdown = index.countdown
        self.calls = {tid: index.by(tid, self.now) for tid in index.calls}
        self._long = {tid: index.by(tid, self.now, index.long) for tid in index.long}
        self._open, self._waits = {}, {}  # each worker's waits still open to change, and all its waits
        self._own = {}  # each worker's parts: (of its visits over, the rest)
        # All three want in as the run begins: from the first report, or,
        # where none came, from the start.
        first = memo.timed[0].start if memo.timed else (0.0 if self.threads else None)
        chains = {worker: self._over(worker, memo.mine[worker], first, memo) for worker in WORKERS}
        # The visits over as the memo has them, each still open put in.
        self.rests, self._released, self.ready, self._left = \
            dict(memo.rests), dict(memo.released), dict(memo.ready), dict(memo.left)
        for worker in WORKERS:
            self._worker(worker, memo.mine[worker], chains[worker])
        self.memo = memo
        # Up to when everything is settled: before each worker's last visit
        # began (less the stamps' allowance: a visit to come may be stamped
        # so much earlier), unless the worker is out since it let go (its
        # next visit comes after all that was seen; not so while a worker
        # has yet to come in at all), and within what was seen and read of
        # the counters.
        every = all(memo.mine.values())
        after = {w: self._next_after(w, memo.mine[w][-1]) if every else memo.mine[w][-1].start
                 for w in WORKERS if memo.mine[w]}
        self._held_out = {w for w, at in after.items() if at == math.inf}
        last = list(after.values())
        self.settled = -math.inf if not last or not observed.cpu else \
            min(min(last) - allowance, self.upto, observed.cpu[-1][0] * speed)
        # A program built without a lock has nobody waiting for one: what
        # looks like a wait is the worker on its way in.
        self.waits = build.lock is not False
        # In order: the visits over kept so, each part still open put in its place.
        parts, keys = memo.ordered()
        for worker in WORKERS:
            for part in self._own[worker][1]:
                placed(parts, keys, part)
        self.parts = parts
        if not self.waits:
            self.parts = [part for part in self.parts if part.kind != 'wait']
            self.ready = {}

    def _next_after(self, worker, visit):
        """The earliest the worker's next visit can begin, as far as it is
        known: after its last, or, where its thread is seen in a call since
        it let the lock go (its wake seen), wrote nothing since its report
        and is still in that call, after all that was seen: what its last
        visit was (its hold, when it let go, its rests) is known for good
        then, as none of its calls before that one is still to come."""
        tid = self.threads.get(worker)
        calls = self.calls.get(tid)
        left = self._left.get(visit)
        if not calls or left is None or worker in self.inferred:
            return visit.start
        call = calls[-1]
        if (call.end is not None and call.end <= self.upto) or self._woke(tid, left, call.start) is None:
            return visit.start
        writes = self._index.writes.get(tid, ())
        before = bisect.bisect_left(writes, call.start)
        if not before or writes[before - 1] > self._reported(visit, tid):
            return visit.start
        return math.inf

    def _threads(self, observed, memo):
        """{worker: thread}: the thread that wrote its first report, else
        the one started in its order."""
        mine = memo.reporting(observed)
        self.inferred = set()
        # The last three main started: a sanitizer's run-time starts a
        # thread of its own before them.
        for worker, tid in zip(WORKERS, observed.started[-len(WORKERS):]):
            if worker not in mine and tid not in mine.values():
                mine[worker] = tid
                self.inferred.add(worker)
        return mine

    def _among(self, tid, since, until):
        """The thread's long sleeps (as _sleeps() lists them) begun from
        `since` to before `until`, and the last one begun before `since`:
        sleeps never overlap, so one begun before `since` ends by it or is
        the one just before. Read from around `since` only."""
        calls = self._long.get(tid)
        if not calls:
            return []
        starts = self._index.starts[id(self._index.long[tid])]
        at = bisect.bisect_left(starts, since, 0, len(calls))
        found = []
        back = at - 1
        while back >= 0:
            if self._is_long(calls[back]):
                found.append(self._span(calls[back]))
                break
            back -= 1
        for call in calls[at:bisect.bisect_left(starts, until, at, len(calls))]:
            if self._is_long(call):
                found.append(self._span(call))
        return found

    def _is_long(self, call):
        return (call.on is not None and call.on * self.speed >= LONG_SLEEP) \
            or ((self.now if call.end is None else call.end) - call.start >= LONG_SLEEP)

    def _span(self, call):
        return call.start, self.now if call.end is None else call.end

    def _woke(self, tid, left, following):
        """The first wake the thread made from `left` to `following`, or None."""
        calls = self.calls.get(tid)
        if not calls:
            return None
        starts = self._index.starts[id(self._index.calls[tid])]
        for call in calls[bisect.bisect_left(starts, left, 0, len(calls)):]:
            if call.start > following:
                return None
            if call.kind == 'wake':
                return call.start
        return None

    def _visited(self, worker, tid, visit, free, following):
        """What a visit and the time before it were: (parts, when its
        worker was ready, when it let go, its rest, when it was out, when
        its hold ended)."""
        parts, ready = [], None
        if free is not None and visit.start >= free:
            parts, ready = self._outside(worker, free, visit.start, self._among(tid, free, visit.start), visit)
        # The visit ends with the sleep it began inside the region, as
        # its report was done (a crowded machine may hold a thread up
        # between its two lines too).
        done = self._reported(visit, tid)
        inside = self._among(tid, visit.start, following)
        hold = next(((s, e) for s, e in inside if visit.start <= s <= done + HOLD_WITHIN), None)
        left = max(visit.end, hold[1]) if hold else visit.end
        if hold and hold[1] > following:
            left = following
        parts.append(Part(worker, 'visit', visit.start, visit.end, visit))
        # Where it rested before it woke a waiter, it rested holding the lock.
        rests = [(s, e) for s, e in inside if s >= left - self.allowance and e <= following]
        woke = self._woke(tid, left, following)
        held = [e for s, e in rests if woke is not None and e <= woke]
        return (parts, ready, max(held) if held else left, sum(e - s for s, e in rests),
                max(left, visit.end), left)

    def _keep(self, visit, made):
        parts, ready, self._released[visit], self.rests[visit], free, self._left[visit] = made
        self.parts += parts
        if ready is not None:
            self.ready[visit] = ready
        return free

    def _over(self, worker, mine, first, memo):
        """The worker's Chain, grown by its visits over since."""
        tid = self.threads.get(worker)
        # Each visit before the worker's last is over once the next has
        # begun: worked out once, the same at every later moment.
        chain = memo.chain(worker, tid, first)
        while chain.count + 1 < len(mine):
            n = chain.count
            visit = mine[n]
            # By what it was worked out from: the same in every run of these
            # lines (run.Run.upto's of one run share what was seen).
            key = (worker, tid, visit.line, visit.start, visit.end, chain.free, mine[n + 1].start)
            made = self._index.settled.get(key)
            if made is None:
                made = self._index.settled[key] = self._visited(worker, tid, visit, chain.free, mine[n + 1].start)
            elif made[0][-1].visit is not visit:
                # Worked out in another run of these lines: its parts are of this run's visit.
                made = ([part._replace(visit=visit) for part in made[0]],) + made[1:]
            memo.settle(chain.add(visit, made))
            memo.over(chain, visit)
        return chain

    def _worker(self, worker, mine, chain):
        tid = self.threads.get(worker)
        # This worker's parts still open: those of its visits over are the chain's.
        self.parts = []
        free = chain.free  # when the worker last stood outside the region, wanting in or resting
        if mine:
            free = self._keep(mine[-1], self._visited(worker, tid, mine[-1], free, self.now))
        if free is not None and self.now > free:
            self.parts += self._outside(worker, free, self.now, self._among(tid, free, self.now), None, bool(mine))[0]
        self._own[worker] = (chain.parts, self.parts)
        self._open[worker] = [Wait(p.worker, p.start, p.stop if p.visit is not None else None, 0)
                              for p in self.parts if p.kind == 'wait']
        self._waits[worker] = chain.waits + self._open[worker]

    def _called(self, worker, since, until):
        """Whether the worker's thread was seen to make a call from `since`
        to `until` (a block, a wake: it is on its way back in)."""
        for call in reversed(self.calls.get(self.threads.get(worker), [])):
            if call.start <= since:
                return False
            if call.start <= until:
                return True
        return False

    def lets_go(self, visits):
        """Of each of `visits` (timed, in order): (its start, end, rest,
        when its worker let go of the lock, when its hold ended), all a
        visit's moments() are made of: made for them all at once."""
        ends = list(map(END, visits))
        return list(zip(map(START, visits), ends, map(self.rests.__getitem__, visits),
                        map(self._released.get, visits, ends), map(self._left.get, visits)))

    def moments(self, made):
        """The moments of a visit (as lets_go() made it) at which what a
        panel says can change: where its hold and the rest after it end as
        they stand before the next visit is seen, where it let the lock go
        (seen, that may be after its part ends: its hold's sleep ran on),
        and where what its worker does after it left becomes known without
        a part beginning then: the moment it has been gone long enough for
        no call to mean it waits (its next call: called()), and where its
        hold ended (before its worker is seen letting the lock go, the
        region looks free from then)."""
        found = Schedule.moments(made[:4]) + (made[3] + LEAVING * self.speed,)
        return found if made[4] is None else found + (made[4],)

    @staticmethod
    def called(call):
        """The moments of one of its calls at which what a worker does is
        known: where it blocks or wakes, and where a block ends (a block's
        end uses up a wake: one still blocked on that lock is then shut out
        again)."""
        if call.kind == 'wake':
            return (call.start,)
        if call.kind == 'block':
            return (call.start,) if call.end is None else (call.start, call.end)
        return ()

    def _reported(self, visit, tid):
        """When the visit's report was done: its second line's write, where
        its worker's thread wrote it next, else its first's."""
        wrote = self.observed.wrote
        if visit.line is not None and visit.line < len(wrote) and wrote[visit.line].tid == tid:
            return max(visit.start, wrote[visit.line].at * self.speed)
        return visit.start

    def _outside(self, worker, since, until, sleeps, visit, left=True):
        """The worker out of the region from `since` to `until`: (its rests,
        then a wait to `until`, as parts; when it was ready). Where it has
        only just `left` the region, and nothing more is seen of it yet,
        what it does is not known; nor is the moment between leaving and a
        rest begun as it left (no wait)."""
        parts, ready = [], since
        leaving = LEAVING * self.speed
        for start, end in sleeps:
            if end <= since or start >= until:
                continue
            start, end = max(start, since), min(end, until)
            if start > ready + leaving:
                parts.append(Part(worker, 'wait', ready, start, visit))
            parts.append(Part(worker, 'rest', start, end, visit))
            ready = end
        if visit is None and left and ready == since and until - since < leaving \
                and not self._called(worker, since, until):
            return parts, ready  # only just left: its next call is not seen yet
        if until > ready:
            parts.append(Part(worker, 'wait', ready, until, visit))
        return parts, ready

    def released(self, visit):
        """When the visit's worker let go of the lock: as it left the
        region, or after a rest it took before waking a waiter."""
        if visit.end is None:
            return None
        return self._released.get(visit, visit.end)

    def queued(self, worker, start, stop):
        """Real seconds the worker's thread (or, given observer.TRACER, the
        tracer, whom each call waits for) was ready to run between `start`
        and `stop` program seconds but had no core (the kernel's counters,
        each reading's share laid evenly on the time it spans)."""
        tid = self.threads.get(worker) if worker != observer.TRACER else observer.TRACER
        start, stop = start / self.speed, stop / self.speed
        found = 0.0
        for (t0, c0), (t1, c1) in self._readings(start, stop):
            if tid in c0 and tid in c1:
                found += (c1[tid][1] - c0[tid][1]) * (min(t1, stop) - max(t0, start)) / (t1 - t0)
        return found

    def _readings(self, start, stop):
        """Each two readings of the kernel's counters in a row that span
        part of `start` to `stop` real seconds: found by their times, in
        order (observer.Seen keeps them so), as a run holds thousands."""
        cpu = self.observed.cpu
        first = max(0, bisect.bisect_right(cpu, start, key=operator.itemgetter(0)) - 1)
        for n in range(first, len(cpu) - 1):
            if cpu[n][0] >= stop:
                break
            if cpu[n + 1][0] > start:
                yield cpu[n], cpu[n + 1]

    def held_up(self, start, stop):
        """Real seconds between `start` and `stop` program seconds that the
        tools' own reading of the kernel's counters was held up beyond
        its period (observer.SAMPLE): a machine, or a tracer, too busy then
        to run everyone on time."""
        start, stop = start / self.speed, stop / self.speed
        found = 0.0
        for (t0, _), (t1, _) in self._readings(start, stop):
            if t1 - t0 > 2 * observer.SAMPLE:
                found += (min(t1, stop) - max(t0, start)) * (1 - observer.SAMPLE / (t1 - t0))
        return found

    def blocked(self, worker, at):
        """The futex the worker is blocked on at `at`, or None."""
        tid = self.threads.get(worker)
        for call in reversed(self.calls.get(tid, [])):
            if call.kind == 'block' and call.start <= at and (call.end is None or call.end > at):
                return call.on
            if call.start <= at:
                break
        return None

    def locks(self):
        """The futexes the workers blocked on once the reports began (or
        still do), the one they block on first in most waits first (the
        lock their loop takes first), then in the order first blocked on:
        the program's locks, as far as they block (before any report, those
        still blocked on). A thread also waits as it starts, on a futex of
        its own that the thread starting it holds, on a crowded machine past
        the first report: a futex only one worker blocked on, and only
        before its own first report, is none of the program's locks."""
        first = min((v.start for v in self.visits if v.start is not None), default=None)
        # Before any report, those blocked on still: the threads' own start-up ones are over.
        mine = sorted((c for tid in set(self.threads.values()) for c in self.calls.get(tid, ())
                       if c.kind == 'block' and (c.end is None or (first is not None and c.end >= first))),
                      key=lambda c: c.start)
        reported = {tid: next((v.start for v in self.memo.mine[w] if v.start is not None), None)
                    for w, tid in self.threads.items()}
        blockers, taken = {}, set()
        for c in mine:
            blockers.setdefault(c.on, set()).add(c.tid)
            if reported.get(c.tid) is not None and c.start >= reported[c.tid]:
                taken.add(c.on)
        mine = [c for c in mine if c.on in taken or len(blockers[c.on]) > 1]
        seen = list(dict.fromkeys(c.on for c in mine))
        leading = {}
        for part in self.parts:
            if part.kind == 'wait':
                blocks = [c for c in mine if self.threads.get(part.worker) == c.tid
                          and c.start < part.stop and (c.end is None or c.end > part.start)]
                if blocks:
                    leading[blocks[0].on] = leading.get(blocks[0].on, 0) + 1
        return sorted(seen, key=lambda on: (-leading.get(on, 0), seen.index(on)))

    def deadlock(self, at=None):
        """(since, [(worker, lock)]) where at `at` every worker is blocked on
        a lock and nobody has woken a thread blocked on one of those locks
        since the last of them blocked: nobody runs that could let one go.
        None otherwise. `lock` is its index in locks()."""
        at = self.upto if at is None else min(at, self.upto)
        if len(self.threads) < len(WORKERS):
            return None
        blocks = []
        for worker in WORKERS:
            call = next((c for c in reversed(self.calls.get(self.threads[worker], [])) if c.start <= at), None)
            if call is None or call.kind != 'block' or (call.end is not None and call.end <= at):
                return None
            blocks.append((worker, call))
        since = max(call.start for _, call in blocks)
        if any(self._woken(call.on, call.start, at) for _, call in blocks):
            return None
        locks = self.locks()
        if any(call.on not in locks for _, call in blocks):
            return None
        return since, [(worker, locks.index(call.on)) for worker, call in blocks]

    def shut_out(self, at):
        """The workers blocked at `at` on a lock nobody has let go of
        since they blocked (no wake on it they could take), in order: that
        lock is held, whoever holds it."""
        at = min(at, self.upto)
        out = []
        for worker in WORKERS:
            call = next((c for c in reversed(self.calls.get(self.threads.get(worker), [])) if c.start <= at), None)
            if call is not None and call.kind == 'block' and (call.end is None or call.end > at) \
                    and not self._woken(call.on, call.start, at):
                out.append(worker)
        return out

    def held_asleep(self, at):
        """Whether at `at` the lock looks held by a worker that sleeps: one
        or more workers in a long sleep, every other blocked on a lock
        nobody has woken them from (a lock that blocks its waiters is held).
        Until the sleeper wakes someone, a region that looks free is not."""
        at = min(at, self.upto)
        asleep, blocked = 0, 0
        for worker in WORKERS:
            tid = self.threads.get(worker)
            call = next((c for c in reversed(self.calls.get(tid, [])) if c.start <= at), None)
            if call is None or (call.end is not None and call.end <= at):
                return False
            if call.kind == 'sleep' and call in self._long.get(tid, ()):
                asleep += 1
            elif call.kind == 'block' and not self._woken(call.on, call.start, at):
                blocked += 1
            else:
                return False
        return asleep > 0 and blocked > 0

    def _woken(self, on, since, at):
        """Whether a thread blocked on `on` since `since` may have been
        woken by `at`: a wake on it since then that no block's end (the
        woken thread's) has used up yet. A woken thread runs when the
        machine lets it: until then it still looks blocked."""
        # Every caller asks at or before the moment (at <= now): an end
        # after it is after `at` too, and left out as it would be.
        return self._index.woken(on, since, at)

    def waited(self, visit):
        return Schedule.waited(self, visit)

    def hand_overs(self):
        """[(visit, next visit)] where the next began as the visit ended,
        its worker already waiting as it was let go: seen, so to the
        moment (the start may still be as late as the machine's). Those
        between visits over are found once."""
        memo = self.memo
        looked, found = memo.handed
        last = [memo.place[memo.mine[w][-1]] for w in WORKERS if memo.mine[w] and w not in self._held_out]
        # Pairs before every worker's last visit are over (a worker's last
        # is over too where it is held out since: _next_after()).
        if not last and self._held_out:
            last = [len(self.visits)]
        over = max(looked, min(last) - 1) if last else looked
        pairs = self._handed(looked, len(self.visits) - 1)
        kept = [pair for pair in pairs if memo.place[pair[0]] < over]
        if over > looked:
            memo.handed = (over, found + kept)
        return found + pairs

    def _handed(self, start, stop):
        visits = self.visits
        return [(before, visit) for before, visit in zip(visits[start:stop], visits[start + 1:stop + 1])
                if visit in self.ready and before.end is not None and visit.start is not None
                and before.worker != visit.worker
                and self.ready[visit] <= self.released(before)
                and abs(visit.start - self.released(before)) <= self.allowance]

    def wait_list(self):
        """Every wait for the lock, in the order of the parts."""
        return sorted_in(self.memo.waits, [w for worker in WORKERS for w in self._open.get(worker, ())], BEGUN)

    def latest(self, worker):
        """The worker's parts, the latest first (before a program without a
        lock has its waits left out)."""
        over, rest = self._own.get(worker, ((), ()))
        yield from reversed(rest)
        yield from reversed(over)

    def open_waits(self):
        """The waits not among the visits over (Memo.waits): each worker's latest."""
        return [w for worker in WORKERS for w in self._open.get(worker, ())]

    def waits_of(self, worker):
        """The worker's waits, in order."""
        return list(self._waits.get(worker, ()))


# The order of the parts: by start, then worker; so of their waits.
ORDER = operator.attrgetter('start', 'worker')


def placed(items, keys, item, key=None):
    """Puts `item` into `items`, kept in the order of their `keys`, after
    any of the same key (by default its ORDER): as a stable sort of them
    all would have it."""
    key = ORDER(item) if key is None else key
    at = bisect.bisect_right(keys, key)
    keys.insert(at, key)
    items.insert(at, item)


class Chain:
    """One worker's visits that are over, as Seen worked them out, in order,
    and what they come to: their parts, when each let go, rested, was
    ready and left, and when the worker last stood outside the region."""

    def __init__(self, tid, first):
        self.tid, self.first = tid, first
        self.count, self.free = 0, first
        self.parts, self.released, self.rests, self.ready, self.left = [], {}, {}, {}, {}
        self.waits = []

    def add(self, visit, made):
        parts, ready, self.released[visit], self.rests[visit], self.free, self.left[visit] = made
        self.parts += parts
        if ready is not None:
            self.ready[visit] = ready
        self.count += 1
        waits = [Wait(p.worker, p.start, p.stop, 0) for p in parts if p.kind == 'wait']
        self.waits += waits
        return waits


class Memo:
    """What a run keeps from one moment it is drawn at to the next: its
    visits of workers 1 to 3 (all, timed, each worker's), read as they
    come; the thread that wrote each worker's first report; each worker's
    Chain. A checker's visits only grow, a visit's start never changes,
    and a visit is over once its worker's next has begun: the same at
    every later moment, however much more is seen."""

    def __init__(self):
        self.visits, self.timed, self.mine = [], [], {w: [] for w in WORKERS}
        self.place = {}       # each visit's index among the visits
        self.waits = []       # the waits of the visits over, in the order of their parts
        self.handed = (0, [])  # the hand-overs among the visits over: (pairs looked at, those found)
        self._of, self._read = None, 0
        self._chains = {}
        # Every chain's tables in one, for a moment to copy once: each
        # visit's rest (0 until it is over), and of those over when each let
        # go, was ready and left.
        self.rests, self.released, self.ready, self.left = {}, {}, {}, {}
        self._ordered = None  # the chains' parts in ORDER, as of how many of each
        self.progress = None  # the Progress judge's state, once settled (requirements.Settled)
        self.busy = None      # the stretches the region was busy, once settled (requirements.Busy)
        self.came = []        # the same waits in the order they were settled: a judge reads on from where it was
        self.bounded = None   # Bounded Waiting's judgement of those settled (requirements.Folded)
        self.once = {}        # each wait that is over and settled, as Bounded Waiting judged it
        self._began, self._starts = [], []  # the timed visits in the order they began, and their starts
        self._own = {w: [] for w in WORKERS}  # and each worker's starts, in order
        self._wrote, self._reporting, self._looked = None, {}, 0

    def read(self, visits):
        if visits is not self._of:
            self.__init__()
            self._of = visits
        for visit in visits[self._read:]:
            if visit.worker in WORKERS:
                self.place[visit] = len(self.visits)
                self.visits.append(visit)
                self.rests[visit] = 0.0
                if visit.start is not None:
                    self.timed.append(visit)
                    self.mine[visit.worker].append(visit)
        self._read = len(visits)

    def by_start(self, checker):
        """The checker's timed visits of workers 1 to 3 in the order they
        began (of those that began at once, in the order they came), and
        their starts: copies."""
        began, starts = self.began(checker)
        return list(began), list(starts)

    def began(self, checker):
        """by_start(), as kept: not to be changed."""
        self.read(checker.visits)
        for visit in self.timed[len(self._began):]:
            placed(self._began, self._starts, visit, visit.start)
            bisect.insort(self._own[visit.worker], visit.start)
        return self._began, self._starts

    def starts_of(self, worker):
        """The starts of the worker's timed visits, in order, as began() has
        read them: not to be changed."""
        return self._own[worker]

    def reporting(self, observed):
        """{worker: the thread that wrote its first report}, of the reports
        seen written so far: a copy."""
        if observed is not self._wrote:
            self._wrote, self._reporting, self._looked = observed, {}, 0
        wrote, mine = observed.wrote, self._reporting
        while self._looked < len(self.visits) and len(mine) < len(WORKERS):
            visit = self.visits[self._looked]
            if visit.line is not None and visit.line > len(wrote):
                break  # its line is not seen written yet, nor any after it
            if visit.line is not None:
                mine.setdefault(visit.worker, wrote[visit.line - 1].tid)
            self._looked += 1
        return dict(mine)

    def chain(self, worker, tid, first):
        made = self._chains.get(worker)
        if made is None or made.tid != tid or made.first != first or made.count > len(self.mine[worker]):
            if made is not None:
                # Worked out again from the start: its waits too.
                for visit in made.rests:
                    self.rests[visit] = 0.0
                    for table in (self.released, self.ready, self.left):
                        table.pop(visit, None)
                self.waits = [w for w in self.waits if w.worker != worker]
                self.came = list(self.waits)
                self.handed, self.busy, self.progress, self.bounded = (0, []), None, None, None
            made = self._chains[worker] = Chain(tid, first)
        return made

    def ordered(self):
        """Every chain's parts in ORDER, and their keys: copies, of what is
        kept in order as the chains grow (worked out again where a chain was)."""
        chains = [self._chains.get(w) for w in WORKERS]
        kept = self._ordered
        if kept is None or any(a is not b for a, b in zip(kept[0], chains)):
            kept = self._ordered = (chains, [0] * len(WORKERS), [], [])
        _, done, parts, keys = kept
        for n, chain in enumerate(chains):
            if chain is not None:
                for part in chain.parts[done[n]:]:
                    placed(parts, keys, part)
                done[n] = len(chain.parts)
        return list(parts), list(keys)

    def over(self, chain, visit):
        """Puts into the tables what `chain` has of `visit`, now over."""
        self.rests[visit], self.released[visit], self.left[visit] = \
            chain.rests[visit], chain.released[visit], chain.left[visit]
        if visit in chain.ready:
            self.ready[visit] = chain.ready[visit]

    def settle(self, waits):
        self.came += waits
        for wait in waits:
            self.waits.insert(bisect.bisect_right(self.waits, (wait.since, wait.worker), key=BEGUN), wait)


class Index:
    """What was seen (observer.Seen) in program seconds, each thread's calls
    in order, read once for every moment of a run drawn after it: the
    calls, the sleeps that are or may grow long, the countdown's end."""

    def __init__(self, observed, speed):
        self.speed, self.observed = speed, observed  # what it reads, as it grows
        self.calls, self.long, self.starts = {}, {}, {}
        self.woke = {}  # each lock's Wakes, by the address its threads wait on
        # Each visit over, as Seen worked it out, by what it was worked out from.
        self.settled = {}
        self.last, self.countdown, self._counted = 0.0, RUN, False
        self._read, self._wrote = 0, 0
        self.writes = {}  # each thread's writes, when each began, in order
        self._going = {}  # each call seen begun and not yet over: its place here
        self.grow(observed)

    def grow(self, observed):
        """Reads what more was seen: the calls begun since, and those that
        went on and have ended since."""
        speed = self.speed
        for n, (tid, at, long_at) in list(self._going.items()):
            call = observed.calls[n]
            if call.end is None:
                continue
            del self._going[n]
            made = self._scaled(call)
            was = self.calls[tid][at]
            self.calls[tid][at] = made
            if made.kind in ('block', 'wake'):
                self.woke[made.on].ended(was, made)
            if long_at is not None:
                if self._long(made):
                    self.long[tid][long_at] = made
                else:
                    # A sleep that went on may yet end short. A thread has
                    # one call going on at a time: it is its latest.
                    del self.long[tid][long_at]
                    del self.starts[id(self.long[tid])][long_at]
        for n in range(self._read, len(observed.calls)):
            call = observed.calls[n]
            made = self._scaled(call)
            mine = self._list(self.calls, call.tid)
            mine.append(made)
            self.starts[id(mine)].append(made.start)
            long_at = None
            if self._long(made):
                longs = self._list(self.long, call.tid)
                long_at = len(longs)
                longs.append(made)
                self.starts[id(longs)].append(made.start)
            if made.kind in ('block', 'wake'):
                self.woke.setdefault(made.on, Wakes()).add(made)
            if made.end is None:
                self._going[n] = (call.tid, len(mine) - 1, long_at)
        self._read = len(observed.calls)
        for wrote in observed.wrote[self._wrote:]:
            self.last = max(self.last, wrote.at * speed)
            self.writes.setdefault(wrote.tid, []).append(wrote.at * speed)
        self._wrote = len(observed.wrote)
        self.last = max(self.last, observed.upto * speed)
        if not self._counted:
            self._count(observed)

    def woken(self, on, since, at):
        """Whether a thread blocked on `on` since `since` may have been
        woken by `at` (Seen._woken)."""
        wakes = self.woke.get(on)
        return wakes is not None and wakes.left_at(since, at)

    def _scaled(self, call):
        return call._replace(start=call.start * self.speed, end=None if call.end is None else call.end * self.speed)

    def _long(self, made):
        return made.kind == 'sleep' and (made.on is None or made.on * self.speed >= LONG_SLEEP
                                         or made.end is None or made.end - made.start >= LONG_SLEEP)

    def _list(self, table, tid):
        if tid not in table:
            table[tid] = []
            self.starts[id(table[tid])] = []
        return table[tid]

    def _count(self, observed):
        asked = 0.0
        # The countdown is over as main's sleeps come to RUN: a crowded
        # machine wakes each late, and the countdown outlasts the clock,
        # through no fault of the program's. Once over, it stays so.
        for call in self.calls.get(observed.threads[0] if observed.threads else None, ()):
            if call.kind == 'sleep' and call.on and call.end is not None:
                asked += call.on * self.speed
                if asked >= RUN - HOLD / 2:
                    self.countdown, self._counted = max(RUN, call.end), True
                    break

    def by(self, tid, now, table=None):
        """The thread's calls begun by `now`, those not over by then going on."""
        calls = (self.calls if table is None else table)[tid]
        cut = bisect.bisect_right(self.starts[id(calls)], now)
        mine = calls[:cut]
        n = len(mine) - 1
        while n >= 0 and mine[n].end is not None and mine[n].end > now:
            mine[n] = mine[n]._replace(end=None)
            n -= 1
        return mine


class Wakes:
    """One lock's wakes and the ends of the blocks on it, in the order of
    their times, and after each how many woken threads are still to run:
    a wake adds those it woke (one while its count is not known yet), a
    block's end takes one of them, if any (the woken thread ran). A wake
    that no block's end after it has used up yet may still be running in
    its waiter: a thread blocked since before it may have been woken. Kept
    as the calls come, each worked out from the one before."""

    WAKE, END = 0, 1  # at one time, a wake comes before an end: the end may use it

    def __init__(self):
        self.events, self.times, self.left = [], [], []  # (time, WAKE or END, threads woken), in order
        self.starts = []  # the starts of the wakes that woke any, in order

    @staticmethod
    def woke(call):
        """How many a wake woke: one while not known; a failing wake (below
        0) as many as are left to run."""
        woke = 1 if call.woke is None else call.woke
        return math.inf if woke < 0 else woke

    def add(self, call):
        if call.kind == 'wake' and self.woke(call):
            self._put((call.start, self.WAKE, self.woke(call)))
            bisect.insort(self.starts, call.start)
        elif call.kind == 'block' and call.end is not None:
            self._put((call.end, self.END, 1))

    def ended(self, was, call):
        """A call that went on (`was`) has ended (`call`)."""
        if call.kind == 'wake' and self.woke(was):
            del self.starts[bisect.bisect_left(self.starts, was.start)]
            at = bisect.bisect_left(self.events, (was.start, self.WAKE, self.woke(was)))
            del self.events[at], self.times[at], self.left[at]
            self._from(at)
        self.add(call)

    def _put(self, event):
        at = bisect.bisect_right(self.events, event)
        self.events.insert(at, event)
        self.times.insert(at, event[0])
        self.left.insert(at, 0)
        self._from(at)

    def _from(self, at):
        left = self.left[at - 1] if at else 0
        for n in range(at, len(self.events)):
            _, kind, woke = self.events[n]
            left = left + woke if kind == self.WAKE else max(0, left - 1)
            self.left[n] = left

    def left_at(self, since, at):
        """Whether by `at` a wake begun from `since` is still to be used up:
        wakes are used up in the order they came, so the last of them is
        the last to be."""
        n = bisect.bisect_right(self.times, at)
        if not n or self.left[n - 1] <= 0:
            return False
        last = bisect.bisect_right(self.starts, at)
        return last > 0 and self.starts[last - 1] >= since


# A worker that leaves the region is seen at its next call within this
# (real seconds): Mendrel's rest begins well under a millisecond after its
# hold ends. Until then, what it does is not known: the live views stay
# this far behind what was seen, so that what they draw is never redrawn.
LEAVING = 0.05

# How long after a visit's report was done its hold's sleep may begin.
HOLD_WITHIN = 0.5


def marked(parts, marks):
    """`parts` with each wait in `marks` (requirements.Mark) given its
    mark's kind, from its since to its until, the marks taken in order (a
    wait marked once is marked no more there): a new list. Each wait is
    cut only by the marks of its worker that overlap it, found as the
    waits are swept in the order they began."""
    if not marks:
        return list(parts)
    cut = _cuts(parts, marks)
    found = []
    for n, part in enumerate(parts):
        found += cut.get(n, [part])
    return found


def _cuts(parts, marks):
    """{n: the pieces of parts[n]}, of each wait marked() cuts."""
    cut = {}
    for worker in {m.worker for m in marks}:
        mine = sorted(((m.since, n, m) for n, m in enumerate(marks) if m.worker == worker), key=lambda x: x[:2])
        waits = sorted((p.start, n) for n, p in enumerate(parts) if p.worker == worker and p.kind == 'wait')
        active, added, reach = [], 0, -math.inf
        for start, n in waits:
            part = parts[n]
            reach = max(reach, part.stop)
            while added < len(mine) and mine[added][0] < reach:
                active.append(mine[added][1:])
                added += 1
            # A mark over by the time this wait began is over for every later one.
            active = [(k, m) for k, m in active if m.until is None or m.until > start]
            pieces = [part]
            for _, mark in sorted(active, key=lambda x: x[0]):
                pieces = _cut(pieces, mark)
            cut[n] = pieces
    return cut


class Marking:
    """marked() of a run's parts as it grows, asked of two moments by turns
    (a page's present and the end of what was seen): each wait is marked
    by the marks of its worker that overlap it, whatever came before it,
    so where the marks are as they were, the parts that begin the list as
    they began it then keep their pieces, and only the rest are marked."""

    def __init__(self):
        self.kept = []  # the last two: (parts, marks, pieces, where each part's pieces begin)

    def __call__(self, parts, marks):
        best, kept = None, 0
        for made in self.kept:
            if made[1] == marks:
                n = kept_of(made[0], parts)
                if best is None or n > kept:
                    best, kept = made, n
        if best is None:
            pieces, begins, cut = [], [], _cuts(parts, marks)
            for n, part in enumerate(parts):
                begins.append(len(pieces))
                pieces += cut.get(n, [part])
        else:
            # A part's pieces are its own and its worker's marks': those of
            # the parts as they were in their places are kept.
            old, was, began = best[0], best[2], best[3]
            mine = {}
            for mark in marks:
                mine.setdefault(mark.worker, []).append(mark)
            pieces, begins, done = [], [], 0

            def keep(stop):
                # The pieces of the parts from `done` to `stop`, as they were.
                if done < stop:
                    shift = len(pieces) - began[done]
                    begins.extend(began[done:stop] if not shift else [n + shift for n in began[done:stop]])
                    pieces.extend(was[began[done]:began[stop] if stop < len(old) else len(was)])
            for n in changed(old, parts):
                keep(n)
                begins.append(len(pieces))
                made = [parts[n]]
                if parts[n].kind == 'wait':
                    for mark in mine.get(parts[n].worker, ()):
                        made = _cut(made, mark)
                pieces += made
                done = n + 1
            keep(len(parts))
        self.kept = [made for made in self.kept if made is not best][-1:] + [(list(parts), list(marks), pieces, begins)]
        return list(pieces)


def _cut(parts, mark):
    cut = []
    for part in parts:
        end = part.stop if mark.until is None else min(part.stop, mark.until)
        if part.kind != 'wait' or part.stop <= mark.since or end <= part.start:
            cut.append(part)
            continue
        if part.start < mark.since:
            cut.append(part._replace(stop=mark.since))
        cut.append(part._replace(kind=mark.kind, start=max(mark.since, part.start), stop=end))
        if end < part.stop:
            cut.append(part._replace(start=end))
    return cut
