"""How the tests tell a machine too busy to judge time from a program at
fault: the most crowded stretch of a run, read from the kernel's CPU
pressure sampled as it goes, and where a sound run stood still."""
import unittest

import busy
from helpers import guarantees

SPEED = 24
# A run's summary whose progress broke: the region stood free 10 s from 35 s.
STOOD = ('\nprogress                      20      1\n'
         '  first, line 47 at 35.000 s: the region stood free 10.0 s from 35.0 s while worker 2 wanted in\n')


def sampled(crowded):
    """A Pressure sampled every LOOK seconds for 4 s from 100, some task
    waiting for a core all through the (begin, end) stretches `crowded`."""
    pressure = busy.Pressure()
    pressure.stop()
    look, total, pressure.samples = busy.Pressure.LOOK, 0.0, []
    for n in range(int(4 / look) + 1):
        at = 100 + n * look
        pressure.samples.append((at, total))
        total += look if any(begin <= at < end for begin, end in crowded) else 0.0
    return pressure


class TestCrowd(unittest.TestCase):

    CASES = [
        # (name, crowded stretches, the share stood_still reads, too busy)
        ('quiet', [], 0.0, False),
        ('held up just while it stood still', [(101.45, 101.9)], 1.0, True),
        ('crowded, but seconds after', [(103.0, 104.0)], 0.0, False),
        ('crowded for a moment only', [(101.5, 101.55)], 0.25, False),
    ]

    def test_where_a_run_stood_still(self):
        for name, crowded, share, busier in self.CASES:
            with self.subTest(name):
                found = busy.stood_still(STOOD, sampled(crowded), 100.0, SPEED)
                self.assertAlmostEqual(found, share, delta=0.05)
                self.assertEqual(found > busy.BUSIEST, busier)

    def test_a_run_that_did_not_stand_still(self):
        held = STOOD.replace('20      1', '21      0').split('\n  first')[0] + '\n'
        self.assertIsNone(busy.stood_still(held, sampled([(101.45, 101.9)]), 100.0, SPEED))

    def test_the_stretch_is_as_long_as_progress_allows(self):
        # Crowded for half the bound: half the share, wherever it lies.
        stretch = guarantees.STALL / SPEED
        found = busy.stood_still(STOOD, sampled([(101.5, 101.5 + stretch / 2)]), 100.0, SPEED)
        self.assertAlmostEqual(found, 0.5, delta=0.15)


if __name__ == '__main__':
    unittest.main()
