"""The three requirements of a critical section held to facts worked out by
hand on small runs at x1 (a line may be stamped 0.03 s late): the run of
data/waits.txt, whose rests are the C library's first draws (4, 2, 3, 1,
4, 1, 2 s), ending as it does or going silent; the same lines from a
program whose loop is not known; a program that prints nothing; one worker
taking every turn while the others wait; and each allowance's edge on both
sides."""
import os
import unittest

import helpers
from helpers import fixture
import guarantees  # noqa: E402
import requirements  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402
import transcript  # noqa: E402
from guarantees import MUTUAL, PROGRESS, BOUNDED  # noqa: E402

WAITS = runs.load(os.path.join(helpers.DATA, 'waits.txt'))
# A waiting worker gets a free lock within this, at x1.
STALL = guarantees.STALL + guarantees.NOISE
EDGE = 0.005


def visits(*starts, build=program.BUILDS['mendrel'], ended=None):
    """A run of one report per (worker, start), its second line at once."""
    lines = []
    for worker, start in starts:
        lines += [(start, 'Thread %d En Region Critica ' % worker), (start + 0.0001, 'Var %d' % worker)]
    return runs.Run.whole(lines, 1.0, 'Mendrel', build, ended)


def rows(run):
    return {row.rule: (row.held, row.broke) for row in run.requirements().rows}


def first(run, rule):
    found = run.requirements().first(rule)
    return None if found is None else (round(found.at, 3), found.line, found.what)


class TestProgress(unittest.TestCase):
    def test_the_region_stood_free(self):
        """After the last visit of waits.txt (worker 2, 7.010 to 8.010)
        worker 3 is back from its rest of 1 s at 8.010, workers 1 and 2 at
        10.010: an output still going on with nobody in stops there, once
        the stall's allowance is over; a program whose loop is not known
        is given the longest rest."""
        unknown = program.UNKNOWN
        cases = [
            # (build, output ended at, progress broke where, or None)
            ('mendrel', 8.010 + STALL - EDGE, None),
            ('mendrel', 8.010 + STALL + EDGE,
             (8.010, 13, 'nobody entered after 8.0 s while workers 1, 2 and 3 wanted in')),
            ('mendrel', 20.0, (8.010, 13, 'nobody entered after 8.0 s while workers 1, 2 and 3 wanted in')),
            (None, 8.010 + guarantees.LONGEST_REST + guarantees.NOISE - EDGE, None),
            (None, 8.010 + guarantees.LONGEST_REST + guarantees.NOISE + EDGE,
             (8.010, 13, 'nobody entered after 8.0 s')),
        ]
        for key, ended, broke in cases:
            with self.subTest(build=key, ended=ended):
                build = program.named(key) if key else unknown
                run = runs.Run.whole(WAITS.lines, 1.0, 'Mendrel', build, ended)
                self.assertEqual(first(run, PROGRESS), broke)
                self.assertEqual(run.requirements().stopped, broke and broke[0])
                # Once stopped, every worker waiting is drawn so (1 and 2
                # rest till 10.010).
                if broke and key:
                    kinds = ['stopped'] * 3 if ended > 10.010 else ['rest', 'rest', 'stopped']
                    self.assertEqual([run.at(ended).kind(w) for w in guarantees.WORKERS], kinds)

    def test_a_gap_between_visits(self):
        """Without known waits, a gap longer than the longest rest breaks
        progress where it began; a gap with an entry of no known time in
        it is not judged."""
        gap = guarantees.HOLD + guarantees.LONGEST_REST + guarantees.NOISE
        for late, shift, broke in ((False, gap - EDGE, None), (False, gap + EDGE, 1.01), (True, gap + 5, None)):
            with self.subTest(late=late, gap=shift):
                run = visits((1, 0.01), (2, 0.01 + shift), build=program.UNKNOWN)
                if late:  # a third visit between them, stamped late: no time
                    late = transcript.Stamp(3.0, 2 * guarantees.NOISE)  # its time says nothing
                    lines = run.lines[:2] + [(late, 'Thread 3 En Region Critica '), (late, 'Var 3')] + run.lines[2:]
                    run = runs.Run.whole(lines, 1.0, 'Mendrel', program.UNKNOWN)
                found = run.requirements().first(PROGRESS)
                self.assertEqual(None if found is None else round(found.at, 3), broke)

    def test_nothing_printed(self):
        """A program that takes its lock twice prints nothing: nobody
        entered, judged once the longest rest is over."""
        for ended, broke in ((guarantees.LONGEST_REST, None), (30.0, (0.0, None, 'nobody entered in 30.0 s'))):
            with self.subTest(ended=ended):
                run = runs.Run.whole([], 1.0, 'Mendrel-own', program.BUILDS['own'], ended)
                self.assertEqual(first(run, PROGRESS), broke)

    def test_mendrel_holds_all_three(self):
        run = runs.Run.whole(WAITS.lines, 1.0, 'Mendrel', WAITS.build, 8.02)
        # Six hand-overs or entries after the one before, seven times the
        # region came free (the last as the run ended), three waits over.
        self.assertEqual(rows(run), {MUTUAL: (6, 0), PROGRESS: (7, 0), BOUNDED: (3, 0)})
        found = run.requirements()
        # Worker 3 queued with the others as the run began, worker 1 got
        # the lock, then worker 2: passed over once, for 2 s.
        self.assertEqual((found.most_passed.worker, found.most_passed.passed), (3, 1))
        self.assertEqual((found.longest.worker, round(found.lasted(found.longest), 3)), (3, 2.0))


class TestBoundedWaiting(unittest.TestCase):
    def test_one_worker_takes_every_turn(self):
        """With no rest and a lock taken by polling, worker 1 comes back at
        once: workers 2 and 3 wait from the first report. Others may enter
        four times while one waits (twice for a first-come, first-served
        lock, twice more for QMutex's luck); the fifth breaks it, for each."""
        starving = program.BUILDS['starving']
        for turns, broke in ((5, None), (6, 2)):
            with self.subTest(turns=turns):
                run = visits(*[(1, 0.01 + n) for n in range(turns)], build=starving, ended=turns + 0.01)
                self.assertEqual(rows(run)[BOUNDED][1], broke or 0)
                if broke:
                    over = 5.01  # the sixth visit, the fifth while they waited
                    self.assertEqual(first(run, BOUNDED)[:2], (over, 11))
                    self.assertEqual(run.at(over + 0.5).kind(2), 'passed-over')
                    self.assertEqual(run.at(over - 0.5).kind(2), 'wait')
                    # The whole run drawn: passed over from that entry on, not before.
                    self.assertEqual([(round(p.start, 3), p.kind) for p in run.parts() if p.worker == 2],
                                     [(0.01, 'wait'), (over, 'passed-over')])
                    self.assertEqual(run.requirements().most_passed.passed, turns - 1)

    def test_an_entry_as_the_wait_began(self):
        """Worker 2 leaves at 1.01 and waits at once; worker 1 entering
        within a stamp's allowance of that may have been first in line,
        and is not counted as passing it."""
        starving = program.BUILDS['starving']
        for after, broke in ((guarantees.NOISE - EDGE, 0), (guarantees.NOISE + EDGE, 1)):
            with self.subTest(after=after):
                run = visits((2, 0.01), *[(1, 1.01 + after + n) for n in range(5)], build=starving,
                             ended=6.01 + after)
                passed = [w.passed for w in run.requirements().waits if w.worker == 2 and w.since > 1]
                self.assertEqual(passed, [4 + broke])
                self.assertEqual(rows(run)[BOUNDED][1], 1 + broke)  # worker 3, waiting since the start, too

    def test_passed_over_counted(self):
        """How often others entered while a wait lasted, from later than a
        stamp's allowance after it began to before it ended (a wait still
        going on, to the moment): counted from the visits in the order
        they began, or by each worker's starts, the same; the visit past
        the bound is the one where it broke. A worker's own entry in its
        wait (a torn line's) does not pass it."""
        bound = guarantees.PASSES
        others = [(2 + n % 2, 1.0 + n) for n in range(bound + 1)]
        cases = [
            # (visits as (worker, start), the wait's until, moment, passed, broke at)
            ('others only', [(2, 1.0), (3, 2.0), (2, 3.0)], 20.0, None, 3, None),
            ('its own among them', [(2, 1.0), (1, 2.0), (3, 3.0)], 20.0, None, 2, None),
            ('past the bound', others, 20.0, None, bound + 1, others[bound][1]),
            ('past it with its own between', sorted(others + [(1, 1.5), (1, 3.5)], key=lambda v: v[1]), 20.0, None,
             bound + 1, others[bound][1]),
            ('at the edges', [(2, 0.5 + guarantees.NOISE), (3, 0.5 + guarantees.NOISE + EDGE), (2, 20.0)], 20.0, None,
             1, None),
            ('still going on', [(2, 1.0), (3, 2.0), (2, 7.0)], None, 6.0, 2, None),
        ]
        checker = guarantees.Checker(1.0)
        for name, made, until, now, passed, at in cases:
            timed = [guarantees.Visit(worker, start, n) for n, (worker, start) in enumerate(made)]
            starts = [v.start for v in timed]
            mine = {w: [v.start for v in timed if v.worker == w] for w in guarantees.WORKERS}
            wait = guarantees.Wait(1, 0.5, until, 0)
            for how, own in (('in order', None), ('by starts', mine.get)):
                with self.subTest(name, counted=how):
                    counted, found = requirements.BoundedWaiting().passed(checker, timed, starts, wait, now, own)
                    self.assertEqual(counted.passed, passed, 'how often others entered while worker 1 waited')
                    self.assertEqual(found and found.at, at, 'where waiting broke the bound')

    def test_not_known_without_waits(self):
        """Without the lock nobody waits, and where the build is not known
        the waits are not: not judged, never guessed."""
        for build in (program.BUILDS['unguarded'], program.UNKNOWN):
            with self.subTest(build.key):
                run = runs.Run.whole(WAITS.lines, 1.0, 'Mendrel', build, 8.02)
                self.assertEqual(rows(run)[BOUNDED], (None, None))
                self.assertIsNone(run.requirements().waits)


class TestMutualExclusion(unittest.TestCase):
    def test_two_in_the_region(self):
        run = helpers.read(fixture('two-in-region'))
        self.assertEqual(rows(run)[MUTUAL], (1, 1))  # the third report came a second after
        self.assertEqual(run.requirements().first(MUTUAL).line, 2)


if __name__ == '__main__':
    unittest.main()


class TestOrder(unittest.TestCase):
    """What a moment adds to what it keeps comes in the order sorting them
    all would give, ties as they are listed: the breaches of the three
    judges by their moment, the waits by when they began; and what a list
    kept is told from what changed in it."""

    def test_breaches_in_the_order_they_came(self):
        def breach(name, at):
            return guarantees.Breach(name, name, None, at, None)
        p1, p2, b1, b2, b3 = (breach('p1', 1.0), breach('p2', 2.0), breach('b1', 1.0), breach('b2', 2.0),
                              breach('b3', 2.0))
        cases = [
            ('none', [[], [], []], []),
            ('one judge', [[], [], [b1, b2]], [b1, b2]),
            ('at one moment, as listed', [[], [p1, p2], [b1, b2, b3]], [p1, b1, p2, b2, b3]),
            ('an earlier judge not in order', [[], [p2, p1], [b1]], [p1, b1, p2]),
            ('two of one judge at one moment', [[p2, breach('p3', 2.0)], [], [b2]], [p2, breach('p3', 2.0), b2]),
            ('all before the last judge', [[p1], [p2], []], [p1, p2]),
        ]
        for name, lists, expected in cases:
            with self.subTest(name):
                found = requirements.by_at(lists)
                self.assertEqual([b.what for b in found], [b.what for b in expected],
                                 'breaches of %r not in the order they came' % [[b.what for b in x] for x in lists])

    def test_what_changed_where_it_was(self):
        # What a list kept is told apart from what changed: the places whose
        # items are not those in that place before.
        cases = [
            ('the same', 'abc', 'abc', []),
            ('grown', 'ab', 'abcd', [2, 3]),
            ('one changed where it was', 'abcd', 'aBcd', [1]),
            ('two apart', 'abcde', 'AbCde', [0, 2]),
            ('the last changed, and grown', 'abc', 'abCd', [2, 3]),
            ('one put in', 'abc', 'axbc', [1, 2, 3]),
            ('shrunk', 'abc', 'ab', []),
        ]
        for name, before, now, expected in cases:
            with self.subTest(name):
                self.assertEqual(list(guarantees.changed(list(before), list(now))), expected,
                                 'the places changed from %r to %r' % (before, now))

    def test_waits_put_in_where_they_began(self):
        def wait(worker, since):
            return guarantees.Wait(worker, since, None, 0)
        kept = [wait(1, 1.0), wait(2, 1.0), wait(1, 3.0)]
        cases = [
            ('nothing more', [], kept),
            ('after those begun before it', [wait(3, 2.0)], [kept[0], kept[1], wait(3, 2.0), kept[2]]),
            ('after one the same', [wait(2, 1.0)._replace(passed=1)],
             [kept[0], kept[1], wait(2, 1.0)._replace(passed=1), kept[2]]),
            ('first and last, not in order', [wait(1, 4.0), wait(3, 0.5)], [wait(3, 0.5)] + kept + [wait(1, 4.0)]),
        ]
        for name, more, expected in cases:
            with self.subTest(name):
                self.assertEqual(guarantees.sorted_in(kept, more, guarantees.BEGUN), expected,
                                 'the waits put in where they did not begin')
                self.assertEqual(len(kept), 3, 'the waits kept were changed')
