"""Learners' own locks, through tools/own.py as a learner types it, judged
as locks: each file in data/ built as Mendrel is and with ThreadSanitizer,
run twice at once (once on a single core) beside Mendrel, watched from the
kernel. A filter lock on plain ints has its races named and is not passed;
the same on atomics passes; a test-and-set spin lock without the rest lets
a worker starve and its waiting is seen on a core; a ticket lock keeps to
the first-come bound; strict rotation breaks progress; a crash is said, in
the terminal and on the page. A starving worker is the machine's
scheduling's to allow: where every worker got in, that is said and the
case skipped."""
import concurrent.futures
import os
import shutil
import tempfile
import unittest

import helpers
import guarantees  # noqa: E402
import test_own

SPEED = test_own.SPEED
RUNS = 2
LOCKS = ('filter-plain', 'filter-atomic', 'spin', 'ticket', 'rotation', 'crash')


class TestLocks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()

        def one(name):
            with open(os.path.join(helpers.DATA, 'own-%s.cpp' % name)) as source:
                return test_own.own(cls.scratch, name, source.read(), RUNS)
        # Two at a time on two cores: each is its builds and three
        # programs at once, spinning ones among them.
        with concurrent.futures.ThreadPoolExecutor(helpers.at_once(2)) as pool:
            cls.done = dict(zip(LOCKS, pool.map(one, LOCKS)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def verdict(self, name):
        done, data, saved = self.done[name]
        lines = done.stdout.splitlines()
        self.assertTrue(lines, done.stderr)
        return done, data, saved, lines

    def test_races_named(self):
        done, _, _, lines = self.verdict('filter-plain')
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        named = [line for line in lines if line.startswith('own: a data race on ')]
        self.assertTrue(named, 'no race named: %s' % done.stdout)
        self.assertTrue(any(variable in line for line in named for variable in ('level', 'victim')),
                        'no race on the lock itself: %s' % named)
        for line in named:
            self.assertRegex(line, r'worker [123] (reads|writes) it at filter-plain\.cpp:\d+ while '
                                   r'worker [123] (reads|writes) it at filter-plain\.cpp:\d+')
        self.assertRegex(lines[-3], r'raced \(\d+ data races\): not a sound lock')

    def test_sound_locks_pass(self):
        for name in ('filter-atomic', 'ticket'):
            with self.subTest(name):
                done, _, saved, lines = self.verdict(name)
                self.assertRegex('\n'.join(lines), r'(?m)^own: data races: none reported by ThreadSanitizer '
                                                    r'in a run of \d+ visits$')
                if saved.broken() == [guarantees.PROGRESS]:
                    # A spinning lock's waiter on a crowded core: once in 20
                    # runs of the ticket lock with ten programs on five cores.
                    self.skipTest("%s: progress broke as the machine's scheduling had it (%s)"
                                  % (name, saved.requirements().first(guarantees.PROGRESS).what))
                self.assertEqual(lines[-3], 'own: your program held every guarantee and requirement in all '
                                            '%d runs, with no data race' % RUNS, done.stdout)
                self.assertEqual(done.returncode, 0, done.stdout)
                if name == 'ticket':
                    # First come, first served: passed over by each of the others once at most.
                    most = saved.requirements().most_passed.passed
                    self.assertLessEqual(most, guarantees.FIRST_COME, 'a ticket lock passed a worker over '
                                                                      '%d times' % most)

    def test_a_spin_lock_starves_and_spins(self):
        done, _, saved, lines = self.verdict('spin')
        spun = [line for line in lines if line.endswith(': it spins')]
        self.assertTrue(spun, 'no waiting worker seen on a core: %s' % done.stdout)
        if guarantees.BOUNDED not in saved.broken():
            self.skipTest("the machine's scheduling let every worker in: no worker starved in %d runs" % RUNS)
        self.assertEqual(done.returncode, 3)
        self.assertRegex(lines[-3], r'broke .*bounded waiting.*: not a sound lock')

    def test_strict_rotation_breaks_progress(self):
        done, _, saved, lines = self.verdict('rotation')
        self.assertIn(guarantees.PROGRESS, saved.broken(), done.stdout)
        first = saved.requirements().first(guarantees.PROGRESS)
        self.assertRegex(first.what, r'^the region stood free \d+\.\d s from \d+\.\d s while workers? ')
        self.assertEqual(done.returncode, 3)

    def test_a_crash_is_said(self):
        done, data, saved, lines = self.verdict('crash')
        self.assertEqual(done.returncode, 3)
        self.assertRegex(done.stderr, r'own: your program crashed \(killed by SIGSEGV\) after \d+ lines')
        mine = data['panels'][1]
        self.assertRegex(mine['texts'][mine['states'][-1]['trouble']], r'^the program crashed \(killed by SIGSEGV\)')
        self.assertEqual(saved.trouble()[0][0], 'crash')


if __name__ == '__main__':
    unittest.main()
