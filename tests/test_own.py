"""A learner's own change of main.cpp, through tools/own.py as a learner
types it: each case built as it is, in a build tree of its own, all at
once; run beside Mendrel on a sped-up clock, its page written with the
changed lines marked and every requirement judged as far as its output
shows. The lock taken twice before it is let go breaks progress; races
not looked at are not known; a file
that does not build gets one line and the compiler's own; a crash and a
flood are said, and what was printed is still judged; a timeout of its own
is refused at a speed-up."""
import concurrent.futures
import json
import os
import re
import shutil
import tempfile
import unittest

import helpers
import guarantees  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402

# A whole run in 10 s: the fastest a collision is still told from a late
# stamp, with room (guarantees.TOO_FAST, x33.3), the suite's learners' checks run at.
SPEED = 30
MAIN = os.path.join(helpers.HERE, '..', 'main.cpp')
LOCK = '            mutex.lock();\n'
REPORT = '    std::cout << "Thread " << pNumThread << " En Region Critica " << std::endl;\n'


def changed(old, new):
    """main.cpp with `old` replaced by `new`, once."""
    with open(MAIN) as main:
        text = main.read()
    assert old in text, old
    return text.replace(old, new, 1)


def sources():
    """Each case's file: the lock taken twice, a crash, a flood, and three
    that own.py refuses (one does not build, one waits on a timeout of its
    own at a speed-up, one has no run())."""
    return {
        'twice': changed(LOCK, LOCK * 2),
        'crash': changed(REPORT, REPORT + '    if (pNumThread == 3)\n        *(volatile int *)nullptr = 0;\n'),
        'flood': changed('    sleep(1);\n', '').replace('QThread::sleep(static_cast<unsigned long>(rest));', ''),
        # Built with ThreadSanitizer it ends before any worker starts.
        'unsanitized': changed('    uno.start();\n', '#if defined(__SANITIZE_THREAD__)\n    return 0;\n#endif\n'
                                                      '    uno.start();\n'),
        'broken': changed(LOCK, '            mutex.lok();\n'),
        'timeout': changed(LOCK, '            mutex.tryLock(100);\n'),
        'noloop': changed('void run() override', 'void go()'),
    }


# Checked at once in one build tree: each must run its own program.
SHARED = ('twice', 'crash')


def own(scratch, name, source, copies=1):
    """own.py on `source` as NAME.cpp, in a build tree of its own (one
    for the SHARED), its program run `copies` times at once: (its
    CompletedProcess, the page's data or None, the saved run or None)."""
    folder = os.path.join(scratch, name)
    os.mkdir(folder)
    path = os.path.join(folder, name + '.cpp')
    with open(path, 'w') as mine:
        mine.write(source)
    page, saved = (os.path.join(folder, name + ext) for ext in ('.html', '.txt'))
    done = helpers.tool('own', path, '-o', page, '--save', saved, '--speed', str(SPEED), '--runs', str(copies),
                        '--build', os.path.join(scratch if name in SHARED else folder, 'build'))
    data = None
    if os.path.exists(page):
        with open(page) as text:
            data = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>',
                                        text.read(), re.DOTALL).group(1).replace('<\\/', '</'))
    return done, data, runs.load(saved) if os.path.exists(saved) and os.path.getsize(saved) > 80 else None


class TestOwn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        # All at once: a case is mostly its two programs' whole runs,
        # waited out, and each build tree costs a few core-seconds.
        cases = sources()
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            done = pool.map(lambda case: own(cls.scratch, *case), cases.items())
            cls.done = dict(zip(cases, done))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_the_lock_taken_twice(self):
        done, data, _ = self.done['twice']
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn('ran past its end', done.stderr)
        # Why: main waits for the lock too before it ends.
        self.assertRegex(done.stderr, r'your program had its main thread blocked on the first lock from [0-9.]+ s '
                                      r'until it was stopped')
        self.assertRegex(done.stdout, r"\nown: your program broke progress: not a sound lock")
        mendrel, mine = data['panels']
        self.assertEqual((mendrel['title'], mine['title']), ('with the lock', 'your own change of main.cpp'))
        # The added line marked in the loop, and nothing else.
        self.assertEqual([text.strip() for text, mark in zip(mine['loop'], mine['changed']) if mark],
                         ['mutex.lock();'])
        self.assertEqual(mine['changed'].count('added'), 1)
        # Progress broke as the run began: nobody ever entered.
        said = {g: n for n, g in enumerate(data['guarantees'])}
        last = mine['required'][-1]
        held = len(guarantees.GUARANTEES)
        self.assertEqual(last['broke'][said[guarantees.PROGRESS] - held], 1, last)
        self.assertIn('at 0.0 s', mine['texts'][last['first'][said[guarantees.PROGRESS] - held]])
        self.assertEqual(mendrel['required'][-1]['broke'], [0, 0, 0], 'Mendrel broke a requirement')

    def test_crash_and_flood_said_and_judged(self):
        for name, said in (('crash', r'crashed \(killed by SIGSEGV\) after \d+ lines, the last at [0-9.]+ s'),
                           ('flood', 'flooded its output: stopped after 2000 lines')):
            with self.subTest(name):
                done, data, saved = self.done[name]
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertRegex(done.stderr, 'your program %s' % said)
                # Said on the page too, on the panel as the run ends.
                mine = data['panels'][1]
                self.assertRegex(mine['texts'][mine['states'][-1]['trouble']], 'the program %s' % said)
                self.assertEqual(saved.build, program.BUILDS['own'])
                self.assertTrue(saved.lines, 'nothing it printed was kept')
                self.assertEqual(len(data['panels'][1]['lines']), len(saved.lines))

    def test_one_tree_one_check_at_a_time(self):
        # Each judged its own program (the tests above); the one that came
        # second waited, saying so.
        waited = [name for name in SHARED if 'own: waiting for another check' in self.done[name][0].stderr]
        self.assertEqual(len(waited), 1, [self.done[name][0].stderr for name in SHARED])

    def test_races_not_known(self):
        """A sanitized run that showed no lock at work, run once more all
        the same: the races are not known, and the status says so."""
        done, data, _ = self.done['unsanitized']
        self.assertIn('running it once more', done.stderr)
        self.assertIn('\nown: data races: not known: ', done.stdout)
        self.assertIn('\nown: your program broke nothing in 1 run; data races not known\n', done.stdout)
        self.assertEqual(done.returncode, 4, done.stdout + done.stderr)
        self.assertIsNotNone(data, 'no page written')

    def test_refused(self):
        cases = [
            ('broken', 1, r"^own: building .*\nown: .*broken\.cpp does not build; the compiler says:\n(.*\n)*.*error: .*lok"),
            ('timeout', 2, r'^own: your program waits on its own timeout \(tryLock\(100\)\): libfaketime does not speed'),
            ('noloop', 2, r'^own: .*noloop\.cpp: no worker run\(\) to show\n$'),
        ]
        for name, status, said in cases:
            with self.subTest(name):
                done, data, saved = self.done[name]
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertRegex(done.stderr, said)
                self.assertNotIn('running it', done.stderr, 'it ran')
                self.assertEqual((data, saved, done.stdout), (None, None, ''))


if __name__ == '__main__':
    unittest.main()
