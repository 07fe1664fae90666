"""The model held to facts written by hand, not to itself: a small run of
Mendrel whose rests are the C library's first draws (4, 2, 3, 1, 4, 1, 2
s, in data/rand.txt), data/waits.txt, worked out on paper: who is in the
region and who holds the lock, who waits and since when, each worker's
kind and place in its loop, the visits so far, the hand-overs and each
visit's wait, the events and the end of the run; the same lines as a
program without the lock and as one whose build is not known; and a
collision going on."""
import os
import unittest

import helpers
from helpers import fixture
import program  # noqa: E402
import requirements  # noqa: E402
import run as runs  # noqa: E402
import schedule  # noqa: E402

WAITS = os.path.join(helpers.DATA, 'waits.txt')
LOCK, REPORT, REST = 'mutex.lock();', 'Reportar(', 'QThread::sleep('

# At each moment: (who holds the lock and since when, who waits and since
# when, each worker's kind, the visits so far, the hand-overs so far).
# All three queue as the run begins; worker 1 draws a rest of 4 s, 2 of 2
# s, 3 of 3 s, then 2 of 1 s, 1 of 4 s, 3 of 1 s.
MOMENTS = [
    (0.5, (1, 0.010), [(0.010, 2), (0.010, 3)], ('visit', 'wait', 'wait'), (1, 0, 0), 0),
    (1.5, (2, 1.010), [(0.010, 3)], ('rest', 'visit', 'wait'), (1, 1, 0), 1),
    (2.5, (3, 2.010), [], ('rest', 'rest', 'visit'), (1, 1, 1), 2),
    # The region free: 2 rests till 4.010, 1 till 5.010, 3 till 6.010.
    (3.5, None, [], ('rest', 'rest', 'rest'), (1, 1, 1), 2),
    (4.5, (2, 4.010), [], ('rest', 'visit', 'rest'), (1, 2, 1), 2),
    # 1 came to the lock as 2 left it: handed over, no wait.
    (5.5, (1, 5.010), [], ('visit', 'rest', 'rest'), (2, 2, 1), 3),
    # 2 and 3 both rested till 6.010: 3 got the lock, 2 waits.
    (6.5, (3, 6.010), [(6.010, 2)], ('rest', 'wait', 'visit'), (2, 2, 2), 4),
    (7.5, (2, 7.010), [], ('rest', 'visit', 'rest'), (2, 3, 2), 5),
]
PLACES = {'visit': REPORT, 'wait': LOCK, 'rest': REST}


class TestMoment(unittest.TestCase):
    def setUp(self):
        self.run = runs.load(WAITS)

    def test_each_moment(self):
        for at, holder, waiting, kinds, counts, hand_overs in MOMENTS:
            with self.subTest(at=at):
                now = self.run.at(at)
                self.assertEqual(None if now.holder is None else (now.holder.worker, now.holder.start), holder)
                self.assertEqual([(round(since, 3), worker) for since, worker in now.waiting], waiting)
                self.assertEqual(tuple(map(now.kind, (1, 2, 3))), kinds)
                self.assertEqual(tuple(map(now.place, (1, 2, 3))), tuple(PLACES[k] for k in kinds))
                self.assertEqual(tuple(now.visits().values()), counts)
                self.assertEqual(now.hand_overs, hand_overs)
                self.assertIsNone(now.colliding)

    def test_waits_and_the_end(self):
        schedule = self.run.schedule()
        self.assertTrue(schedule.fits)
        self.assertEqual([round(schedule.waited(v), 3) for v in schedule.visits], [0, 1, 2, 0, 0, 0, 1])
        self.assertEqual([(b.worker, a.worker, a.start) for b, a in schedule.hand_overs()],
                         [(1, 2, 1.010), (2, 3, 2.010), (2, 1, 5.010), (1, 3, 6.010), (3, 2, 7.010)])
        self.assertAlmostEqual(self.run.end(), 8.010)

    def test_events(self):
        self.assertEqual([(round(e.at, 3), e.kind, e.worker, e.other) for e in self.run.events()], [
            (0.010, 'enter', 1, None), (1.010, 'hand-over', 2, 1), (2.010, 'hand-over', 3, 2),
            (3.010, 'leave', 3, None), (4.010, 'enter', 2, None), (5.010, 'hand-over', 1, 2),
            (6.010, 'hand-over', 3, 1), (7.010, 'hand-over', 2, 3), (8.010, 'leave', 2, None)])

    def test_no_lock_seen_no_waits(self):
        """The same lines from a program without the lock, or one whose
        build is not known: nobody holds a lock or waits for one; the rests
        still replay."""
        for build in (program.BUILDS['unguarded'], program.UNKNOWN):
            with self.subTest(build.key):
                run = runs.Run.whole(self.run.lines, 1.0, 'Mendrel', build)
                self.assertEqual([e.kind for e in run.events()].count('hand-over'), 0)
                early, later = run.at(0.5), run.at(6.5)
                self.assertEqual((early.holder, early.waiting, later.waiting), (None, None, None))
                self.assertEqual(tuple(map(early.kind, (1, 2, 3))), ('visit', None, None))
                # Worker 2's rest was over at 6.010; with no lock to wait
                # for, what it did until 7.010 is not known.
                self.assertEqual(tuple(map(later.kind, (1, 2, 3))), ('rest', None, 'visit'))

    def test_a_collision_going_on(self):
        run = helpers.read(fixture('two-in-region'))
        now = run.at(0.5)
        self.assertEqual(sorted(now.colliding[2]), [1, 2])
        self.assertEqual([now.kind(w) for w in (1, 2)], ['collision', 'collision'])
        self.assertEqual([v.worker for v in now.inside], [1, 2])
        self.assertIsNone(run.at(1.5).colliding)

    def test_visits_begun_at_once(self):
        # Worker 2's report and worker 1's stamped together at 0.5 s, 2's
        # read first, then worker 3's at 2.0 s: in the order they began,
        # those begun at once in the order they came, as the lines grow.
        lines = [(0.5, 'Thread 2 En Region Critica '), (0.5, 'Var 2'), (0.5, 'Thread 1 En Region Critica '),
                 (0.5, 'Var 1'), (2.0, 'Thread 3 En Region Critica '), (2.0, 'Var 3')]
        run = runs.Run(1.0, 'Mendrel-unguarded', program.BUILDS['unguarded'])
        memo = schedule.Memo()
        for at, text in lines:
            run.add(at, text)
            memo.by_start(run.checker)
        began, starts = memo.by_start(run.checker)
        self.assertEqual([(v.worker, v.start) for v in began], [(2, 0.5), (1, 0.5), (3, 2.0)])
        self.assertEqual(starts, [0.5, 0.5, 2.0])

    def test_parts_marked_as_they_grow(self):
        # Asked of two moments by turns, as a page asks: the parts as marked
        # at once, whatever was asked before, where the marks change over
        # parts kept as they were and where the parts grow under the same.
        Part, Mark = schedule.Part, requirements.Mark
        wait1, visit2, wait3 = Part(1, 'wait', 0.0, 2.0, None), Part(2, 'visit', 0.0, 1.0, None), \
            Part(3, 'wait', 1.0, 3.0, None)
        later = Part(3, 'wait', 3.5, 5.0, None)
        passed = Mark(1, 'passed-over', 1.0, 2.0)
        stopped = [Mark(w, 'stopped', 2.5, None) for w in (1, 2, 3)]
        asked = [
            ('none marked', [wait1, visit2, wait3], []),
            ('a mark over a part kept', [wait1, visit2, wait3], [passed]),
            ('the other moment', [wait1, visit2], [passed]),
            ('grown under the same marks', [wait1, visit2, wait3, later], [passed]),
            ('stopped from a moment past', [wait1, visit2, wait3, later], [passed] + stopped),
            ('grown after it stopped', [wait1, visit2, wait3, later, Part(3, 'wait', 5.5, 7.0, None)],
             [passed] + stopped),
            ('the first moment again', [wait1, visit2], []),
            # A wait grown where it is, into a mark: it is cut in two, and
            # those after it, as they were, begin a piece further on.
            ('before a mark', [Part(1, 'wait', 0.0, 0.8, None), visit2, wait3, later], [passed]),
            ('grown into it, and one after', [Part(1, 'wait', 0.0, 1.5, None), visit2, wait3._replace(stop=3.2),
                                              later], [passed]),
            ('the one after grown again', [Part(1, 'wait', 0.0, 1.5, None), visit2, wait3._replace(stop=3.4),
                                           later], [passed]),
        ]
        marking = schedule.Marking()
        for name, parts, marks in asked:
            with self.subTest(name):
                self.assertEqual(marking(parts, marks), schedule.marked(parts, marks),
                                 'the parts marked as they grew are not as marked at once')


if __name__ == '__main__':
    unittest.main()
