"""What the lock guarantees, checked: each kind of breach in a small saved
run, counted where it is by the rules and named by tools/check.py; two
visits overlapping by less than the stamping allowance, no collision; lines
its reader stamped late, and knew it, never judged."""
import unittest

import helpers
from helpers import BREACHES, ONE, fixture
import check  # noqa: E402
import guarantees  # noqa: E402
import transcript  # noqa: E402


class TestRules(unittest.TestCase):
    def test_each_breach_counted_where_it_is(self):
        for name, expected in BREACHES.items():
            with self.subTest(name):
                checker = helpers.read(fixture(name)).checker
                found = [(b.guarantee, b.line) for b in checker.breaches]
                self.assertEqual(found, expected, 'breaches in %s' % fixture(name))
                for guarantee in guarantees.GUARANTEES:
                    self.assertEqual(checker.broken[guarantee],
                                     sum(1 for g, _ in expected if g == guarantee),
                                     '%s: %s' % (name, guarantee))
                self.assertEqual(bool(checker.collisions()), any(g == ONE for g, _ in expected), name)

    def test_two_in_region_overlap_where_they_were(self):
        checker = helpers.read(fixture('two-in-region')).checker
        [(start, end, workers)] = checker.collisions()
        self.assertEqual(workers, {1, 2})
        self.assertAlmostEqual(start, 0.0101)
        self.assertAlmostEqual(end, 1.01)  # worker 1's whole hold, never cut short

    def test_collisions_as_the_lines_come(self):
        # Asked after each report: the visit that began last may still be
        # cut short by the next, and a report may be stamped before the
        # one before it. (x1: a hold of 1 s, an allowance of 0.03 s.)
        cases = [
            ('the last cut short by the next', [(1, 0.0), (2, 0.01), (3, 0.99)],
             [[], [(0.01, 1.0, {1, 2})], [(0.01, 0.99, {1, 2})]]),
            ('one stamped before the two before it', [(1, 0.0), (2, 2.0), (3, 3.5), (1, 1.8)],
             [[], [], [], [(2.0, 2.8, {1, 2})]]),
            ('three at once, then apart', [(1, 0.0), (2, 0.2), (3, 0.4), (1, 3.0)],
             [[], [(0.2, 1.0, {1, 2})], [(0.2, 1.2, {1, 2, 3})], [(0.2, 1.2, {1, 2, 3})]]),
        ]
        for name, reports, expected in cases:
            with self.subTest(name):
                checker = guarantees.Checker(1.0)
                for (worker, at), then in zip(reports, expected):
                    checker.feed(at, 'Thread %d En Region Critica ' % worker)
                    checker.feed(at, 'Var %d' % worker)
                    found = [(round(a, 3), round(b, 3), set(w)) for a, b, w in checker.collisions()]
                    self.assertEqual(found, then, '%s: the collisions once worker %d reported at %.2f s'
                                     % (name, worker, at))

    def test_overlap_within_the_allowance_is_none(self):
        checker = helpers.read(helpers.NOISE).checker
        self.assertTrue(checker.all_held(), [str(b) for b in checker.breaches])
        self.assertEqual(checker.collisions(), [])
        first, second, _ = checker.timed_visits()
        self.assertGreater(first.start + guarantees.HOLD, second.start, 'the fixture should overlap')
        self.assertEqual(first.end, second.start, 'the earlier visit should end where the next began')

    def test_lines_stamped_late_not_judged(self):
        """The reader held up, two workers' first reports stamped together:
        known late, they are counted as such and judged as lines without a time.
        Without the reader's measure, the same stamps break a guarantee."""
        lines, speed = transcript.load(helpers.LATE)
        checker = guarantees.read(lines, speed)
        self.assertEqual((checker.late, checker.breaches), (4, []))
        self.assertEqual(checker.collisions(), [])
        unmeasured = [(float(at), text) for at, text in lines]
        self.assertEqual([(b.guarantee, b.line) for b in guarantees.read(unmeasured, speed).breaches],
                         [(ONE, 5)], 'the fixture should break a guarantee without the measure')


class TestCheck(unittest.TestCase):
    def test_each_breach_named(self):
        for name, expected in BREACHES.items():
            with self.subTest(name):
                status, out, err = helpers.call(check, [fixture(name)])
                self.assertEqual(status, 1, out + err)
                broken = [line for line in out.split('\n') if line.startswith('broken: ')]
                self.assertEqual(len(broken), len(expected), out)
                for (guarantee, number), line in zip(expected, broken):
                    self.assertRegex(line, r'^broken: line %d at [0-9.]+ s: %s ' % (number, guarantee))
                self.assertIn('BROKEN: ' + '; '.join(g for g in guarantees.GUARANTEES
                                                      if any(g == e for e, _ in expected)), out)

    def test_late_stamps_said_and_not_judged(self):
        status, out, err = helpers.call(check, [helpers.LATE])
        self.assertEqual(status, 0, out + err)
        self.assertIn('\n4 lines stamped late (the reader held up more than 30 ms): their times '
                      'were not judged\n', out)
        self.assertTrue(out.endswith('every guarantee and requirement held\n'), out)


if __name__ == '__main__':
    unittest.main()
