"""The three requirements of a critical section, each judged by a judge of
its own behind one interface: judge(checker, schedule, waits, now)
returns a Verdict, its row, its breaches, the waits it marks (passed
over, stopped) and when each breach became known, all as data. A
schedule is what the workers did (schedule.py): seen by the kernel, or
replayed from the draws; each rule says which it holds to, and why each
allowance is what it is. judged() puts the three together.
"""
import bisect
import collections
import itertools
import math
import operator

import observer
import words

from guarantees import (AT, BEGUN, BOUNDED, MUTUAL, ONE, PROGRESS, LONGEST_REST, STALL, PASSES, WORKERS,
                        Breach, Judged, Requirements, Wait, merged, sorted_in, workers)

# A seen hand-over: the lock let go, the waiter it woke gets in. On this
# machine it takes well under a millisecond; a woken thread on a crowded
# machine may be held up 100 ms before it runs (seen on CI), which a wake
# seen explains (the lock did hand over). What is left for a lock that
# wakes nobody (a spin lock, a turn to wait for): a waiter spinning on a
# crowded core gets it within a few of the scheduler's slices. Real
# seconds: sped up N times, N times as many program seconds.
HAND_OVER = 0.05

# What a judge marks of a wait: worker, kind (a key of legend.KINDS),
# from, until (None: to the end).
Mark = collections.namedtuple('Mark', 'worker kind since until')
# waits: the waits with how often each was passed over, where a judge counts them.
# deadlock: a Deadlock where the judge found one.
# aggregates: (the wait passed over most, the longest over), where the judge worked them out.
Verdict = collections.namedtuple('Verdict', 'row breaches marks decided waits deadlock aggregates',
                                 defaults=(None, None, None))
# The Progress judge's state after the stretches judged once (`count`
# of them, `free`): its counts so far, each worker's place among its
# waits and those waits, the bound they were judged to, and the moment
# by which all they were judged on was settled.
Settled = collections.namedtuple('Settled', 'count free judged found decided upto waits bound settled')
SINCE = operator.attrgetter('since')


def unchanged(kept, free, mine, bound, now):
    """Whether what the stretches in `kept` were judged on is as it was:
    the stretches, the bound, a moment past when it was all settled (a
    page asks of its present and of the end of what it has seen, by
    turns: both judge the same), and each worker's waits begun before the
    last of them ended (the last of those may have ended since: it went
    on past them all)."""
    if kept is None or kept.bound != bound or now < kept.settled or free[:kept.count] != kept.free:
        return False
    for worker, old in kept.waits.items():
        new = mine[worker][:len(old)]
        if new[:-1] != old[:-1] or len(new) != len(old):
            return False
        if old and (new[-1].since != old[-1].since or (old[-1].until is not None and new[-1].until != old[-1].until)):
            return False
        end = kept.free[-1][1] if kept.free else -math.inf
        if len(mine[worker]) > len(old) and mine[worker][len(old)].since < end:
            return False
    return True
# Every worker blocked on a lock that nobody will let go: since when, and
# [(worker, lock)], lock the index of the lock in the order first blocked on.
Deadlock = collections.namedtuple('Deadlock', 'since stuck')


class MutualExclusion:
    """At most one worker in the region at once: one worker in the region,
    the Checker's guarantee, as the lines show it."""
    rule = MUTUAL

    def judge(self, checker, schedule, waits, now):
        found = checker.first_breach(ONE)
        return Verdict(Judged(MUTUAL, checker.held[ONE], checker.broken[ONE], found), [], [], [])


class Progress:
    """While the region is free and a worker wants in, one gets in. Each
    stretch the region stood free is judged. Where the workers were seen,
    a worker waiting while the region is free gets in within a hand-over
    (HAND_OVER, and the stamps' allowance), unless the lock was seen
    handing over (a wake) and the woken worker ran late, or, for the time
    beyond it, the worker that let the lock go, the worker that got in, or
    the tracer their calls wait for, was ready to run but had no core
    (their counters say so: a lock let go late is let go late), or the tools' own
    reading of the kernel was held up (a crowded
    machine's, or a tracer's, not the lock's); the countdown over, main
    ends the program as it gets the lock (not judged); every worker
    blocked on a lock nobody lets go is a deadlock, said as one. Where
    the waits are replayed, a worker waiting for a free lock gets it
    within STALL; where the waits are not known, a worker that left is
    back within the longest rest, so the region stands free no longer
    than that (a stretch with an entry of unknown time in it not judged)."""
    rule = PROGRESS

    def judge(self, checker, schedule, waits, now):
        memo = getattr(schedule, 'memo', None)
        timed = list(memo.visits) if memo is not None else [v for v in checker.visits if v.worker in WORKERS]
        seen = getattr(schedule, 'seen', False)
        stuck = schedule.deadlock(now) if seen else None
        stuck = Deadlock(*stuck) if stuck else None
        bound = (HAND_OVER * checker.speed if seen else STALL) + checker.allowance
        if stuck is not None and now - stuck.since <= bound:
            stuck = None
        busy, free = stretches(timed, schedule)
        if not busy:
            # Nobody entered at all: every worker wanted in from the start.
            limit = LONGEST_REST + checker.allowance
            if stuck is not None:
                found = Breach(PROGRESS, 'nobody entered: ' + words.deadlocked(stuck), None, 0.0, None)
                return self._stopped(found, 0.0, [stuck.since + bound])._replace(deadlock=stuck)
            if now > limit and not timed:
                found = Breach(PROGRESS, 'nobody entered in %.1f s' % now, None, 0.0, None)
                return self._stopped(found, 0.0, [limit])
            return Verdict(Judged(PROGRESS, 0, 0, None), [], [], [])
        if now > busy[-1][1]:
            free.append((busy[-1][1], now, busy[-1][2], len(timed)))
        judged, found, stopped, decided = 0, [], None, []
        # Each worker's waits in order, and the first not over by the
        # stretch at hand: the stretches come in order too.
        if waits is None:
            mine = {}
        elif hasattr(schedule, 'waits_of'):
            mine = {w: schedule.waits_of(w) for w in WORKERS}
        else:
            mine = {w: sorted((x for x in waits if x.worker == w), key=lambda x: x.since) for w in WORKERS}
        upto = dict.fromkeys(mine, 0)
        ending = getattr(schedule, 'countdown', None)
        # The stretches over before anything still open began are judged
        # once: the same at every later moment (seen, where that is known).
        settled = getattr(schedule, 'settled', None) if waits is not None else None
        start, kept, reused = 0, None, None
        if settled is not None and memo is not None:
            if unchanged(memo.progress, free, mine, bound, now):
                reused = memo.progress
                start, judged, found, decided = reused.count, reused.judged, list(reused.found), list(reused.decided)
                upto = dict(reused.upto)
            kept = start
        for at in range(start, len(free)):
            # Settled: the busy stretch after it, too, was over before anything still open began.
            if kept == at and at + 1 < len(free) and free[at + 1][0] <= settled and free[at][3] < len(timed):
                # The state after the stretches before this one, all settled
                # (as it was kept, where it was: made again, it copies them all).
                if reused is None or reused.count != at:
                    end = free[at - 1][1] if at else -math.inf
                    memo.progress = Settled(at, free[:at], judged, list(found), list(decided), dict(upto),
                                            {w: mine[w][:bisect.bisect_left(mine[w], end, key=SINCE)] for w in mine},
                                            bound, settled)
                kept = at + 1
            begin, end, before, after = free[at]
            if any(v.start is None for v in timed[before + 1:after]):
                continue
            if ending is not None and after == len(timed) and begin >= ending and stuck is None:
                continue
            judged += 1
            if waits is None:
                since, limit, who = begin, LONGEST_REST + checker.allowance, []
            else:
                wanting = []
                for worker, theirs in mine.items():
                    while upto[worker] < len(theirs) and theirs[upto[worker]].until is not None \
                            and theirs[upto[worker]].until <= begin:
                        upto[worker] += 1
                    if upto[worker] < len(theirs) and theirs[upto[worker]].since < end:
                        wanting.append((max(begin, theirs[upto[worker]].since), worker))
                if not wanting:
                    continue
                since, limit = min(wanting)[0], bound
                who = sorted({worker for _, worker in wanting})
            last = after == len(timed)
            if end - since <= limit:
                continue
            if seen and last and stuck is None and schedule.held_asleep(end):
                continue  # the lock held through a sleep: known once it is let go
            if seen and not last and (handed(schedule, timed[after], since, limit) or
                                      (schedule.queued(timed[after].worker, since, end)
                                       + schedule.queued(timed[before].worker, since, end)
                                       + schedule.queued(observer.TRACER, since, end)
                                       + schedule.held_up(since, end)) * checker.speed >= end - since - limit):
                continue
            wanted = ' while %s wanted in' % workers(who) if who else ''
            if last and stuck is not None:
                stopped, line = begin, timed[before].line
                what = 'nobody entered after %.1f s: %s' % (begin, words.deadlocked(stuck))
                decided.append(stuck.since + bound)  # when it is known a deadlock
            elif last:
                stopped = begin
                what = 'nobody entered after %.1f s%s' % (begin, wanted)
                line = timed[before].line
            else:
                what = 'the region stood free %.1f s from %.1f s%s' % (end - since, since, wanted)
                line = timed[after].line
            found.append(Breach(PROGRESS, what, line, since, None))
            decided.append(since + limit)
        marks = [Mark(worker, 'stopped', stopped, None) for worker in WORKERS] if stopped is not None else []
        return Verdict(Judged(PROGRESS, judged - len(found), len(found), found[0] if found else None),
                       found, marks, decided, deadlock=stuck if stopped is not None else None)

    def _stopped(self, found, since, decided):
        return Verdict(Judged(PROGRESS, 0, 1, found), [found],
                       [Mark(worker, 'stopped', since, None) for worker in WORKERS], decided)


# The stretches the region was busy that no visit to come can change
# (`count` visits in them, the first so many): each as (start, end, the
# last visit in it, the first), and the stretches free between them.
Busy = collections.namedtuple('Busy', 'count spans free')


def stretches(timed, schedule):
    """The stretches the region was busy, each as (start, end, the last of
    the visits in it, the first: their index among `timed`), overlapping
    visits merged, in order; and the stretches it stood free between
    them, as (start, end, the last visit before, the first after)."""
    memo = getattr(schedule, 'memo', None)
    kept = memo.busy if memo is not None else None
    count, spans, free = (kept.count, list(kept.spans), list(kept.free)) if kept else (0, [], [])
    joined = merged((v.start, max(v.end, schedule.released(v)), {n})
                    for n, v in enumerate(timed[count:], count) if v.start is not None)
    more = [(a, b, max(c), min(c)) for a, b, c in joined]
    busy = spans + more
    free += [(a[1], b[0], a[2], b[3]) for a, b in zip(busy[len(spans) - 1 if spans else 0:], busy[len(spans) or 1:])]
    if memo is not None:
        # Settled: over before anything still open began, its visits the next so many.
        settled, done = getattr(schedule, 'settled', -math.inf), len(spans)
        for span, (_, _, members) in zip(more, joined):
            if span[1] > settled or len(members) != sum(1 for v in timed[count:span[2] + 1] if v.start is not None):
                break
            count, done = span[2] + 1, done + 1
        if done > len(spans):
            memo.busy = Busy(count, busy[:done], free[:done - 1])
    return busy, free


def handed(schedule, visit, since, limit):
    """Whether the lock was seen handed to `visit`'s worker in time: it was
    blocked on a lock another thread woke within `limit` of `since`, so it
    was let in, and only ran late."""
    tid = schedule.threads.get(visit.worker)
    blocks = [c for c in schedule.calls.get(tid, ()) if c.kind == 'block'
              and c.start <= visit.start and (c.end is None or c.end >= since)]
    for block in blocks:
        for calls in schedule.calls.values():
            if any(c.kind == 'wake' and c.on == block.on and c.tid != tid and c.woke != 0
                   and max(block.start, since - schedule.allowance) <= c.start <= since + limit for c in calls):
                return True
    return False


class BoundedWaiting:
    """A worker that waits is not passed over without end: for each wait,
    how often others entered while it lasted; past PASSES (a first-come
    lock lets each other worker in once; QMutex's luck a little more),
    a breach where the one too many entered. Not judged where the waits
    are not known."""
    rule = BOUNDED

    def judge(self, checker, schedule, waits, now):
        if waits is None:
            return Verdict(Judged(BOUNDED, None, None, None), [], [], [])
        memo = getattr(schedule, 'memo', None)
        timed, starts = memo.began(checker) if memo is not None else by_start(checker.timed_visits())
        own = memo.starts_of if memo is not None else None
        # A wait over before everything still open began is judged once.
        settled = getattr(schedule, 'settled', -math.inf)
        once = memo.once if memo is not None else {}

        def judge(wait):
            made = once.get(wait)
            if made is None:
                made = self.passed(checker, timed, starts, wait, now, own)
                if wait.until is not None and wait.until <= settled:
                    once[wait] = made
            return made
        fold, opened = None, getattr(schedule, 'open_waits', None)
        if memo is not None and opened is not None:
            # The waits of the visits over, once settled, are folded into
            # what they come to: a moment judges only the rest.
            fold = memo.bounded = memo.bounded or Folded()
            fold.read(memo.came, settled, judge)
            judged = sorted(map(judge, fold.pending + opened()), key=JUDGED)
        else:
            judged = [judge(wait) for wait in waits]
        over = [(w, b) for w, b in judged if b]
        done = sum(1 for w, b in judged if w.until is not None and not b)
        mine = waits = [w for w, _ in judged]
        if fold is None:
            most = max(mine, key=PASSED, default=None)
            longest = max((w for w in mine if w.until is not None), key=LASTED, default=None)
            marks = [passed_over(made) for made in over]
            breaches = [b for _, b in over]
            return Verdict(Judged(BOUNDED, done, len(breaches), breaches[0] if breaches else None),
                           sorted(breaches, key=AT), marks, [b.at for b in breaches], waits,
                           aggregates=(most, longest))
        # What the moment adds to what was folded, each list kept in its order.
        # The first of the most passed over, and of the longest over, in the order they began.
        aggregate = sorted(fold.most + fold.longest + mine, key=BEGUN)
        most = max(aggregate, key=PASSED, default=None)
        longest = max((w for w in aggregate if w.until is not None), key=LASTED, default=None)
        listed, marks, decided = list(fold.over), list(fold.marks), list(fold.decided)
        for made in over:
            at = bisect.bisect_right(listed, JUDGED(made), key=JUDGED)
            listed.insert(at, made)
            marks.insert(at, passed_over(made))
            decided.insert(at, made[1].at)
        return Verdict(Judged(BOUNDED, done + fold.done, len(listed), listed[0][1] if listed else None),
                       fold.by_at(over), marks, decided, sorted_in(fold.waits, mine, BEGUN),
                       aggregates=(most, longest))

    def passed(self, checker, timed, starts, wait, now, own=None):
        """(the wait with how often it was passed over, its Breach or None);
        `own`, where given, the starts of a worker's visits, in order (a
        long wait is then counted without looking at every visit in it)."""
        until = now if wait.until is None else wait.until
        since = wait.since + checker.allowance
        first, last = bisect.bisect_right(starts, since), bisect.bisect_left(starts, until)
        if own is None:
            passes = [v for v in timed[first:last] if v.worker != wait.worker]
            count = len(passes)
        else:
            mine = own(wait.worker)
            count = last - first - (bisect.bisect_left(mine, until) - bisect.bisect_right(mine, since))
            passes, at = [], first
            while at < last and len(passes) <= PASSES:
                if timed[at].worker != wait.worker:
                    passes.append(timed[at])
                at += 1
        found = None
        if count > PASSES:
            over = passes[PASSES]
            found = Breach(BOUNDED, 'worker %d waited from %.1f s while others entered %d times'
                           % (wait.worker, wait.since, count), over.line, over.start, None)
        return wait._replace(passed=count), found


PASSED = operator.attrgetter('passed')


def passed_over(made):
    """The Mark of a wait passed over too often, (wait, Breach): from the
    one too many entered."""
    wait, breach = made
    return Mark(wait.worker, 'passed-over', breach.at, wait.until)


def JUDGED(made):
    """The order of judged waits, (wait, Breach or None): their waits'."""
    return BEGUN(made[0])


def LASTED(wait):
    """Program seconds a wait that is over lasted."""
    return wait.until - wait.since


class Folded:
    """Bounded Waiting's judgement of the waits of the visits over, each
    folded in once settled (judged the same at every later moment): the
    waits read (of Memo.came) and those not settled yet; of those folded,
    the waits with how often each was passed over and those passed over
    too often (wait, Breach), both in the order they began, how many were
    over and not passed over too often, and the first of the most passed
    over and of the longest (a list of one, or empty)."""

    def __init__(self):
        self.count, self.pending = 0, []
        self.waits, self.over, self.done = [], [], 0
        self.most, self.longest = [], []
        # Of those passed over too often, as `over` has them: each mark and
        # when its breach became known; and the breaches in the order they
        # came (their moment, then as `over` has them: the keys kept).
        self.marks, self.decided = [], []
        self._by_at, self._keys = [], []

    def by_at(self, more):
        """The breaches of those folded and of `more` (wait, Breach), in
        the order they came: what sorting them all by their moment makes."""
        found, keys = list(self._by_at), list(self._keys)
        for made in more:
            key = (made[1].at,) + JUDGED(made)
            at = bisect.bisect_right(keys, key)
            keys.insert(at, key)
            found.insert(at, made[1])
        return found

    def read(self, came, settled, judge):
        """Reads the waits settled since, folding in each over by `settled`."""
        self.pending += came[self.count:]
        self.count = len(came)
        still = []
        for wait in self.pending:
            if wait.until is None or wait.until > settled:
                still.append(wait)
                continue
            made, found = judge(wait)
            at = bisect.bisect_right(self.waits, BEGUN(made), key=BEGUN)
            self.waits.insert(at, made)
            if found:
                at = bisect.bisect_right(self.over, BEGUN(made), key=JUDGED)
                self.over.insert(at, (made, found))
                self.marks.insert(at, passed_over((made, found)))
                self.decided.insert(at, found.at)
                key = (found.at,) + BEGUN(made)
                at = bisect.bisect_right(self._keys, key)
                self._keys.insert(at, key)
                self._by_at.insert(at, found)
            else:
                self.done += 1
            self.most = _first(self.most, made, PASSED)
            self.longest = _first(self.longest, made, LASTED)
        self.pending = still


def _first(best, made, key):
    """[the one of `best` (a list of one, or empty) and `made` with the
    greater key; of equals, the one begun first]."""
    if not best or key(made) > key(best[0]) or (key(made) == key(best[0]) and BEGUN(made) < BEGUN(best[0])):
        return [made]
    return best


def by_start(visits):
    """The visits in the order they began, and their starts."""
    timed = sorted(visits, key=lambda v: v.start)
    return timed, [v.start for v in timed]


JUDGES = (MutualExclusion(), Progress(), BoundedWaiting())


def judged(checker, schedule, now):
    """The three requirements as the run shows them up to `now` program
    seconds, `schedule` (up to now) saying who wanted in and when."""
    waits = None
    if schedule.waits and hasattr(schedule, 'wait_list'):
        waits = schedule.wait_list()
    elif schedule.waits:
        waits = [Wait(p.worker, p.start, p.stop if p.visit is not None else None, 0)
                 for p in schedule.parts if p.kind == 'wait']
    verdicts = []
    for judge in JUDGES:
        verdicts.append(judge.judge(checker, schedule, waits, now))
    waits = next((v.waits for v in verdicts if v.waits is not None), waits)
    breaches = by_at([v.breaches for v in verdicts])
    marks = list(itertools.chain.from_iterable(v.marks for v in verdicts))
    # A judge's marks are all of one kind: Progress's the region stopped.
    stopped = next((v.marks[0].since for v in verdicts if v.marks and v.marks[0].kind == 'stopped'), None)
    stuck = next((v.deadlock for v in verdicts if v.deadlock is not None), None)
    aggregates = next((v.aggregates for v in verdicts if v.aggregates is not None), None)
    found = Requirements([v.row for v in verdicts], breaches, waits, stopped, marks, now,
                         list(itertools.chain.from_iterable(v.decided for v in verdicts)), aggregates)
    found.deadlock = stuck
    return found


def by_at(lists):
    """The breaches of `lists` in the order of their moments: of those at
    one moment, as they are listed (what sorting them all by their moment
    makes). The last list (Bounded Waiting's, as a rule the longest, and
    in order) is copied; the others' breaches are put in, from the last,
    each before those at its moment put in already."""
    found = list(lists[-1]) if lists else []
    for breaches in lists[-2::-1]:
        for breach in reversed(breaches):
            found.insert(bisect.bisect_left(found, breach.at, key=AT), breach)
    return found
