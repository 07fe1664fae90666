"""A run as the classroom grows it, its lines and what the kernel saw
coming as they came, drawn ten times a second: what is kept from one
moment to the next (each visit that is over, each settled stretch and
wait, the hand-overs found, the collisions and events so far, the
panel's rows and the moments it has drawn past) never makes a moment say other than the
same moment worked out afresh; what was seen, read as it grows, is what
reading it at once makes of it; and what a moment finds near it (who is
in the region, who waits, what each worker does) is what its definition
over the whole run says. Runs of Mendrel and of the variants whose waits
are passed over, starved and deadlocked, watched at x20, side by side."""
import collections
import multiprocessing
import os
import threading
import unittest

import helpers  # noqa: F401 (puts the tools on the path)
import guarantees
import observer
import panel
import program
import requirements
import run as runs
import schedule
from guarantees import WORKERS

SPEED = 20
PUBLISH = 0.1  # real seconds between the classroom's ticks
# Each program, and how many ticks of it are compared: worked out afresh,
# a moment costs what the run so far does, and one whose waits are passed
# over hundreds of times costs the square of that.
PROGRAMS = {'Mendrel': None, 'Mendrel-starving': None, 'Mendrel-deadlock': None, 'Mendrel-unguarded': None,
            'Mendrel-no-rest': 100}


class Afresh(schedule.Seen):
    """A moment's schedule that keeps nothing from the moments before: each
    worked out from the start, with a memo of its own, and every wait
    judged one by one (no waits told apart as open, as a replayed
    schedule has them)."""

    open_waits = None

    def __init__(self, visits, observed, speed, allowance=0.0, now=None, build=program.UNKNOWN, index=None,
                 memo=None):
        super().__init__(visits, observed, speed, allowance, now, build, index, schedule.Memo())


RUNS = {}  # each program's run, recorded once: the processes that compare are forked with them


def compared(name):
    """The first tick at which `name`'s panel as kept differs from it
    worked out afresh, as (tick, key), else None; and how many ticks."""
    saved = RUNS[name]
    kept = replayed(saved, PROGRAMS[name])
    schedule.Seen = Afresh
    # Nor is anything else kept from one tick to the next: the panel's
    # rows and the moments it drew past, the run's collisions, events and
    # parts as marked: every list as if asked of for the first time.
    guarantees.Checker.collisions = lambda self: guarantees.collisions(self.visits, self.allowance)
    panel.Growing.listed = lambda self, name, items, make: [make(item) for item in items]
    schedule.Marking.__call__ = lambda self, parts, marks: schedule.marked(parts, marks)
    happened = runs.Happened.update
    runs.Happened.update = lambda self, visits, pairs, breaches: happened(runs.Happened(), visits, pairs, breaches)
    panel.Moments._late = lambda self, name, items, since, moments: [t for item in items for t in moments(item)
                                                                    if t >= since]
    afresh = replayed(saved, PROGRAMS[name])
    if len(kept) != len(afresh):
        return ('the ticks', len(kept), len(afresh)), len(kept)
    for (at, mine), (_, theirs) in zip(kept, afresh):
        for key in theirs:
            if mine[key] != theirs[key]:
                return (at, key), len(kept)
    return None, len(kept)


def replayed(saved, ticks=None):
    """Each tick's panel data of `saved` grown as the classroom grows it
    (the first `ticks` of them, where given), then the panel once the
    output ended."""
    growing = panel.Growing(saved.speed, saved.name, saved.build, 'replayed')
    seen = observer.Replay(saved.seen)
    growing.watch(seen.seen)
    said, come, real = [], 0, 0.0
    end = saved.end() / saved.speed
    while real < end and (ticks is None or len(said) < ticks):
        real += PUBLISH
        seen.grow(real)
        while come < len(saved.lines) and (saved.lines[come][0] or 0) <= real:
            growing.add(*saved.lines[come])
            come += 1
        growing.draw(real * saved.speed)
        said.append((round(real, 1), growing.data(real * saved.speed)))
    if ticks is None:
        seen.grow(float('inf'))
        growing.finish(saved.ended, saved.exit)
        growing.draw()
        said.append(('whole', growing.data()))
    return said


def woken(calls, since, at):
    """Whether a thread blocked since `since` may have been woken by `at`,
    worked out from every call on its lock: the wakes in order, each used
    up by the ends of blocks from it on, as many as it woke (one if not
    known, without end if the wake failed); one left over, begun from
    `since`, may be running in its waiter."""
    calls = [c for c in calls if c.start <= at]
    ends = sorted(c.end for c in calls if c.kind == 'block' and c.end is not None and c.end <= at)
    used = 0
    for wake in sorted((c for c in calls if c.kind == 'wake' and c.woke != 0), key=lambda c: c.start):
        left = 1 if wake.woke is None else wake.woke
        while left and used < len(ends):
            if ends[used] >= wake.start:
                left -= 1
            used += 1
        if left and wake.start >= since:
            return True
    return False


def said(found):
    """What a requirements.judged verdict says, as plain data."""
    return {'rows': [tuple(row[:3]) + (breach(row.first),) for row in found.rows],
            'breaches': [breach(b) for b in found.breaches], 'waits': found.waits,
            'marks': found.marks, 'kept_out': found.kept_out, 'stopped': found.stopped,
            'most': found.most_passed, 'longest': found.longest, 'decided': found.decided}


def breach(found):
    return None if found is None else (found.guarantee, found.what, found.line, found.at)


@unittest.skipUnless(os.environ.get('MENDREL_BUILD_DIR'), 'needs the built programs')
class TestGrowing(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        why = observer.available()
        if why:
            raise unittest.SkipTest('nothing is seen here: %s' % why)
        build = os.environ['MENDREL_BUILD_DIR']
        cls.runs = RUNS

        def record(name):
            RUNS[name] = runs.record(os.path.join(build, name), SPEED)
        threads = [threading.Thread(target=record, args=(name,)) for name in PROGRAMS
                   if os.path.exists(os.path.join(build, name))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for name, saved in RUNS.items():
            if saved.seen is None:
                raise AssertionError('%s was not watched' % name)

    def test_kept_says_what_afresh_says(self):
        # Each program in a process of its own: afresh costs the square of a run's length.
        with multiprocessing.get_context('fork').Pool(len(RUNS)) as pool:
            found = dict(zip(sorted(RUNS), pool.map(compared, sorted(RUNS))))
        for name, (differs, ticks) in found.items():
            with self.subTest(program=name):
                self.assertGreaterEqual(ticks, 100, '%s: too few ticks to compare' % name)
                self.assertIsNone(differs, "%s: the panel as kept is not as worked out afresh (tick, what): %r"
                                  % (name, differs))

    def test_grown_reads_as_read_at_once(self):
        """What was seen, read as it grows (each call as it begins, its end
        as it comes), is at every tenth tick and at the end what reading
        it all at once then makes of it: each thread's calls, the long
        sleeps, each lock's wakes, the countdown."""
        for name, saved in sorted(self.runs.items()):
            with self.subTest(program=name):
                seen = observer.Replay(saved.seen)
                grown = schedule.Index(seen.seen, saved.speed)
                real, tick, looked = 0.0, 0, -1.0
                while real < saved.end() / saved.speed + PUBLISH:
                    real += PUBLISH
                    tick += 1
                    seen.grow(real if real < saved.end() / saved.speed else float('inf'))
                    grown.grow(seen.seen)
                    if tick % 10 and real < saved.end() / saved.speed:
                        continue
                    once = schedule.Index(seen.seen, saved.speed)
                    for table in ('calls', 'long', 'countdown', 'last'):
                        self.assertEqual(getattr(grown, table), getattr(once, table),
                                         '%s at %.1f s: %s grown differ from read at once' % (name, real, table))
                    self.assertEqual({on: vars(w) for on, w in grown.woke.items()},
                                     {on: vars(w) for on, w in once.woke.items()},
                                     "%s at %.1f s: the locks' wakes grown differ from read at once" % (name, real))
                    # Whether a thread blocked may have been woken, asked as
                    # Seen asks it, of each block going on as each call on
                    # its lock began or ended since the last look.
                    last = min(real * saved.speed, grown.last)
                    locks = {}
                    for calls in grown.calls.values():
                        for call in calls:
                            if call.kind in ('block', 'wake'):
                                locks.setdefault(call.on, []).append(call)
                    for on, calls in locks.items():
                        for at in {t for c in calls for t in (c.start, c.end) if t is not None and looked < t <= last}:
                            for block in (c for c in calls if c.kind == 'block' and c.start <= at
                                          and (c.end is None or c.end > at)):
                                self.assertEqual(grown.woken(on, block.start, at), woken(calls, block.start, at),
                                                 '%s: a block from %.4f s on %s, woken by %.4f s' % (
                                                     name, block.start, on, at))
                    looked = last

    def test_waits_folded_as_judged_one_by_one(self):
        """Bounded Waiting folds each settled wait into what the waits come
        to once: at every tick of the whole run, and at its end, that says
        what judging every wait one by one says."""
        for name, saved in sorted(self.runs.items()):
            with self.subTest(program=name):
                seen = observer.Replay(saved.seen)
                grown = runs.Run(saved.speed, name, saved.build, seen.seen)
                come, real = 0, 0.0
                while not grown.finished:
                    real += PUBLISH
                    seen.grow(real)
                    while come < len(saved.lines) and (saved.lines[come][0] or 0) <= real:
                        grown.add(*saved.lines[come])
                        come += 1
                    if real > saved.end() / saved.speed:
                        seen.grow(float('inf'))
                        grown.finish(saved.ended, saved.exit)
                    now = None if grown.finished else real * saved.speed
                    made, folded, _ = grown.judged(now)
                    made.open_waits = None  # every wait judged one by one, as a replayed schedule has them
                    one_by_one = requirements.judged(grown.checker, made, folded.now)
                    del made.open_waits
                    mine, theirs = said(folded), said(one_by_one)
                    self.assertEqual(mine, theirs, '%s at %.1f s: the waits folded say otherwise' % (name, real))
                if name != 'Mendrel-unguarded':
                    # A wait settles once every worker's last visit began after it, within
                    # the counters read: where one worker was kept out from early on (no
                    # rest, a busy machine), or nothing was read of them, none did.
                    if not any(w.until is not None and w.until <= made.settled for w in grown._memo.came):
                        last = min((grown._memo.mine[w][-1].start for w in (1, 2, 3) if grown._memo.mine[w]),
                                   default=None)
                        self.skipTest('%s: no wait settled, as the machine scheduled it: settled to %s s, the '
                                      'last visit of one worker began at %s s' % (name, made.settled, last))
                    fold = grown._memo.bounded
                    self.assertTrue(fold and fold.waits, '%s: no wait was folded' % name)

    def test_a_settled_stretch_judged_once(self):
        """A panel asks of its present and of the end of what it has seen,
        by turns, each tick: Progress keeps each stretch it judged once
        settled, for each of the panel's two runs (every line so far, and
        the lines by the moment drawn), and never judges it again."""
        made, judging = collections.Counter(), []
        judge, settled = requirements.Progress.judge, requirements.Settled

        def watched(progress, checker, schedule, waits, now):
            judging.append(id(getattr(schedule, 'memo', None)))
            try:
                return judge(progress, checker, schedule, waits, now)
            finally:
                judging.pop()

        class Counted(settled):
            __slots__ = ()

            def __new__(cls, *fields):
                made[judging[-1], fields[0]] += 1
                return super().__new__(cls, *fields)
        requirements.Progress.judge, requirements.Settled = watched, Counted
        try:
            for name, saved in sorted(self.runs.items()):
                with self.subTest(program=name):
                    made.clear()
                    replayed(saved)
                    again = sorted(count for (_, count), times in made.items() if times > 1)
                    if again:
                        self.fail('%s: %d of the %d states kept were kept again, the state after %d '
                                  'stretches first' % (name, len(again), len(made), again[0]))
                    # Without a lock the waits are not known: nothing is judged on them to keep.
                    if saved.build.lock and not made:
                        whole = saved.schedule()
                        _, free = requirements.stretches([v for v in saved.checker.visits if v.worker in WORKERS],
                                                         whole)
                        if len(free) < 2 or free[1][0] > whole.settled:
                            self.skipTest('%s: no stretch settled, as the machine scheduled it: settled to %s s'
                                          % (name, whole.settled))
                        self.fail('%s: no stretch was kept, where %d settled' % (
                            name, sum(1 for f in free[1:] if f[0] <= whole.settled)))
        finally:
            requirements.Progress.judge, requirements.Settled = judge, settled

    def test_near_a_moment_as_over_the_run(self):
        for name, saved in sorted(self.runs.items()):
            with self.subTest(program=name):
                moments = [t / 10 for t in range(0, int(saved.end() * 10), 7)]
                for t in moments:
                    now = saved.at(t)
                    inside = [v for v in now.checker.timed_visits() if v.start <= t < v.end]
                    self.assertEqual(now.inside, inside, '%s at %.1f s: who is in the region' % (name, t))
                    waits = now.requirements.waits
                    waiting = None if waits is None else sorted(
                        (w.since, w.worker) for w in waits if w.since <= t and (w.until is None or t < w.until))
                    self.assertEqual(now.waiting, waiting, '%s at %.1f s: who waits' % (name, t))
                    for worker in WORKERS:
                        if now.colliding and worker in now.colliding[2]:
                            continue
                        doing = [p.kind for p in now.parts if p.worker == worker and p.start <= t
                                 and (t < p.stop or (p.visit is None and t == p.stop))]
                        self.assertEqual(now.kind(worker), doing[-1] if doing else None,
                                         '%s at %.1f s: what worker %d does' % (name, t, worker))
                made = saved.schedule()
                handed = [(a, b) for a, b in zip(made.visits, made.visits[1:])
                          if b in made.ready and a.end is not None and b.start is not None and a.worker != b.worker
                          and made.ready[b] <= made.released(a) and abs(b.start - made.released(a)) <= made.allowance]
                self.assertEqual(made.hand_overs(), handed, '%s: the hand-overs' % name)


if __name__ == '__main__':
    unittest.main()
