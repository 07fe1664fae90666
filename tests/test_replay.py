"""The tools replay the rests the program's workers draw; the draws must be
the C library's own, as stored once in data/rand.txt."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import schedule  # noqa: E402


def stored():
    with open(os.path.join(HERE, 'data', 'rand.txt')) as text:
        return [int(line) for line in text if not line.startswith('#')]


class TestReplay(unittest.TestCase):
    def test_draws_are_the_c_librarys(self):
        values = stored()
        replayed = schedule.c_rand(len(values))
        first = next((i for i, (a, b) in enumerate(zip(replayed, values)) if a != b), None)
        if first is not None:
            self.fail('draw %d: replayed %d, the C library drew %d' % (first + 1, replayed[first], values[first]))
        self.assertEqual(schedule.replayed_rests(len(values)), [v % 5 + 1 for v in values])


if __name__ == '__main__':
    unittest.main()
