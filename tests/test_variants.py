"""The variants the build makes from main.cpp: each source differs from
main.cpp in the lines its one idea needs and no others, and a main.cpp not
as the build's script expects is refused in plain words; each variant, run
whole at x20 beside Mendrel, breaks the requirement it should and no
other, while Mendrel holds all three. Where a break depends on the
machine's scheduling (when a deadlock comes, whether a worker starves)
and did not come in this run, the test says so, with how often it came in
20 runs, and skips: that is the machine's, not the tools'."""
import bisect
import concurrent.futures
import difflib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import busy
import helpers
import loop  # noqa: E402
import panel as panels  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402
import schedule  # noqa: E402
import words  # noqa: E402
from guarantees import MUTUAL, PROGRESS, BOUNDED  # noqa: E402

SPEED = 20
MAIN = os.path.join(helpers.HERE, '..', 'main.cpp')
SCRIPT = os.path.join(helpers.HERE, '..', 'cmake', 'variant.cmake')

# What each variant's source leaves out of main.cpp and adds, line by line.
CHANGES = {
    'unguarded': (['mutex.lock();', 'mutex.unlock();'], []),
    'torn': (['mutex.unlock();'], ['mutex.unlock(); // let go before the report is done']),
    'deadlock': (['mutex.lock();', 'mutex.unlock();', 'mutex.lock();'], [
        'QMutex other; // a second lock, taken with the first', 'int visits = 0;',
        '// mutex, then other; from its third visit on, worker 3 the other way round.',
        'const bool reversed = mNumero == 3 && ++visits > 2;',
        'QMutex &first = reversed ? other : mutex;', 'QMutex &second = reversed ? mutex : other;',
        'first.lock();', 'second.lock();', 'second.unlock();', 'first.unlock();',
        '// Deadlocked workers hold the locks for good, nobody mid-report:',
        '// take both as a worker does, but give up after three seconds.',
        'for (int ms = 0; ms < 3000; ++ms) {', 'if (mutex.tryLock()) {', 'if (other.tryLock())', 'break;',
        'mutex.unlock();', '}', 'QThread::msleep(1);', '}']),
    'starving': (['mutex.lock();', "// The workers take turns drawing from the C library's one",
                  '// generator, never seeded: every run draws the same rests, in',
                  '// the order of the visits, and the test tools replay them.',
                  'const int rest = rand() % 5 + 1;', 'QThread::sleep(static_cast<unsigned long>(rest));'],
                 ['while (!mutex.tryLock()) // polls, never waiting in line', 'QThread::msleep(1);']),
    'no-rest': (["// The workers take turns drawing from the C library's one",
                 '// generator, never seeded: every run draws the same rests, in',
                 '// the order of the visits, and the test tools replay them.',
                 'const int rest = rand() % 5 + 1;', 'QThread::sleep(static_cast<unsigned long>(rest));'], []),
    'rest-inside': (['mutex.unlock();'], ['mutex.unlock();']),
}

# The requirement each program should break; those it may break, as
# bench/variants.py measured over 20 runs (without rest the lock passes
# waiting workers over far more than a fair lock would: each of 20 runs);
# and, where the break depends on the machine's scheduling, in how many of
# those 20 runs it came.
EXPECTED = {
    'mendrel': (set(), set(), None),
    'unguarded': ({MUTUAL}, set(), None),
    'torn': ({MUTUAL}, set(), None),
    'deadlock': ({PROGRESS}, set(), 18),
    'starving': ({BOUNDED}, set(), 20),
    'no-rest': (set(), {BOUNDED}, None),
    'rest-inside': (set(), {BOUNDED}, None),
}


def changes(made):
    """(lines left out, lines added) of the source text `made` against main.cpp."""
    with open(MAIN) as main:
        diff = list(difflib.ndiff(main.read().split('\n'), made.split('\n')))
    return ([line[2:].strip() for line in diff if line.startswith('- ')],
            [line[2:].strip() for line in diff if line.startswith('+ ')])


def make(variant, source=MAIN):
    """The build's script run on `source`: (its completed process, the
    variant's source text or None)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, 'main.cpp')
        made = subprocess.run(['cmake', '-DIN=' + source, '-DOUT=' + out, '-DVARIANT=' + variant,
                               '-P', SCRIPT], capture_output=True, text=True)
        if made.returncode != 0:
            return made, None
        with open(out) as text:
            return made, text.read()


class TestSources(unittest.TestCase):
    def test_each_changes_only_its_lines(self):
        self.assertEqual(sorted(CHANGES), sorted(program.VARIANTS))
        for variant, expected in CHANGES.items():
            with self.subTest(variant):
                made, out = make(variant)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(changes(out), expected)

    def test_each_loop_as_the_page_shows_it(self):
        """The page's loop of each program: main.cpp's, the lines left out
        struck and those added marked, in run() and in every other function
        the change altered, and a worker waiting for the lock shown at the
        line that takes it in that program."""
        taking = {'mendrel': 'mutex.lock();', 'unguarded': 'mutex.lock();', 'torn': 'mutex.lock();',
                  'deadlock': 'first.lock();',
                  'starving': 'while (!mutex.tryLock()) // polls, never waiting in line',
                  'no-rest': 'mutex.lock();', 'rest-inside': 'mutex.lock();'}
        for key, line in taking.items():
            with self.subTest(key):
                shown = loop.of(program.BUILDS[key])
                self.assertEqual(shown.lines[shown.places['mutex.lock();']].strip(), line)
                # Every change, in run() and in each function it altered, and only changes.
                left, added = CHANGES.get(key, ([], []))
                marked = {mark: {text.strip() for text, m in zip(shown.lines, shown.marks) if m == mark}
                          for mark in ('left-out', 'added')}
                self.assertEqual(marked['left-out'], set(left))
                self.assertEqual(marked['added'], set(added))
                self.assertEqual(any(shown.marks), key != 'mendrel')

    def test_refused_when_main_is_not_as_expected(self):
        with open(MAIN) as main:
            text = main.read()
        cases = [
            ('torn', text.replace('            mutex.unlock();\n', '            mutex.unlock(); x();\n'),
             "'mutex.unlock();' shares its line with more"),
            ('no-rest', text.replace('QThread::sleep(static_cast<unsigned long>(rest));', 'sleep(rest);'),
             "no 'QThread::sleep(static_cast<unsigned long>(rest));' after 'void run() override'"),
            ('deadlock', text.replace('void run() override', 'void run()'), "no 'void run() override'"),
            ('sideways', text, "no variant 'sideways'"),
        ]
        for variant, source, said in cases:
            with self.subTest(variant=variant, said=said):
                with tempfile.NamedTemporaryFile('w', suffix='.cpp') as changed:
                    changed.write(source)
                    changed.flush()
                    made, _ = make(variant, changed.name)
                self.assertNotEqual(made.returncode, 0)
                self.assertIn(said, ' '.join(made.stderr.split()))

    @unittest.skipUnless(os.environ.get('MENDREL_BUILD_DIR'), 'needs MENDREL_BUILD_DIR, to build as it was built')
    def test_an_edited_main_builds_without_the_variants_it_cannot_make(self):
        """A learner who edits main.cpp itself (here its rest) gets Mendrel
        built, each variant that needs the old rest left out in one line,
        and the variants back once main.cpp is as before."""
        root = os.path.join(helpers.HERE, '..')
        with open(os.path.join(os.environ['MENDREL_BUILD_DIR'], 'CMakeCache.txt')) as cache:
            kept = [line.strip() for line in cache if line.startswith((
                'QT_VERSION_MAJOR:', 'CMAKE_CXX_COMPILER:', 'CMAKE_TOOLCHAIN_FILE:', 'CMAKE_MAKE_PROGRAM:'))]
        with open(MAIN) as main:
            text = main.read()
        rest = 'QThread::sleep(static_cast<unsigned long>(rest));'
        self.assertIn(rest, text)
        with tempfile.TemporaryDirectory() as scratch:
            source, tree = os.path.join(scratch, 'source'), os.path.join(scratch, 'build')
            os.mkdir(source)
            for name in ('CMakeLists.txt', 'Mendrel.1', 'cmake'):
                (shutil.copytree if name == 'cmake' else shutil.copy)(
                    os.path.join(root, name), os.path.join(source, name))
            edited = os.path.join(source, 'main.cpp')
            with open(edited, 'w') as out:
                out.write(text.replace(rest, 'QThread::msleep(static_cast<unsigned long>(rest) * 500);'))
            configured = subprocess.run(['cmake', '-S', source, '-B', tree, '-DBUILD_TESTING=OFF'] +
                                        ['-D' + line for line in kept], capture_output=True, text=True)
            self.assertEqual(configured.returncode, 0, configured.stderr)
            said = [line for line in configured.stderr.splitlines() if 'left out' in line]
            self.assertEqual([line.split()[0] for line in said],
                             ['Mendrel-starving', 'Mendrel-no-rest', 'Mendrel-rest-inside'], configured.stderr)
            for line in said:
                self.assertIn("left out: %s: no '%s' after 'void run() override'" % (edited, rest), line)
            built = subprocess.run(['cmake', '--build', tree, '--target', 'Mendrel'], capture_output=True, text=True)
            self.assertEqual(built.returncode, 0, built.stdout[-2000:] + built.stderr)
            self.assertTrue(os.access(os.path.join(tree, 'Mendrel'), os.X_OK), 'no Mendrel built')
            # main.cpp as it was: the build configures again, and the variant is back.
            with open(edited, 'w') as out:
                out.write(text)
            again = subprocess.run(['cmake', '--build', tree, '--target', 'Mendrel'], capture_output=True, text=True)
            self.assertEqual(again.returncode, 0, again.stdout[-2000:] + again.stderr)
            self.assertNotIn('left out', again.stdout + again.stderr)
            targets = subprocess.run(['cmake', '--build', tree, '--target', 'help'], capture_output=True, text=True)
            self.assertIn('Mendrel-no-rest', targets.stdout, 'the variant did not come back')


@unittest.skipUnless(os.environ.get('MENDREL_BUILD_DIR'), 'needs MENDREL_BUILD_DIR, where the programs are built')
class TestRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pressure, cls.began = busy.Pressure(), time.monotonic()
        keys = ['mendrel'] + program.VARIANTS
        paths = [os.path.join(os.environ['MENDREL_BUILD_DIR'], program.BUILDS[k].program) for k in keys]
        # Each sleeps nearly all the time: all run at once.
        with concurrent.futures.ThreadPoolExecutor(len(paths)) as pool:
            cls.runs = dict(zip(keys, pool.map(runs.record, paths, [SPEED] * len(paths))))
        cls.pressure.stop()

    def test_each_breaks_what_it_should(self):
        for key, (should, may, seen) in EXPECTED.items():
            made = self.runs[key]
            with self.subTest(key):
                self.assertEqual(made.build, program.BUILDS[key], 'the build its note says')
                broke = {row.rule for row in made.requirements().rows if row.broke}
                for rule in should - broke:
                    if seen is not None:
                        self.skipTest('%s: %s did not break in this run, as the machine scheduled it '
                                      '(it broke in %d of 20 runs)' % (key, rule, seen))
                    self.fail('%s: %s held' % (key, rule))
                # A requirement breaking that should hold may be a machine
                # too busy to wake a thread in time.
                stood = next((row.first.at for row in made.requirements().rows
                              if row.rule == PROGRESS and row.broke), None)
                crowded = None if stood is None else busy.stall(self.pressure, self.began, SPEED, stood)
                with busy.judged(self, self.pressure, crowded):
                    self.assertEqual(broke - should - may, set(), '%s: %s' % (key, [
                        str(row.first.what) for row in made.requirements().rows if row.broke]))

    def test_seen_waits_agree_with_replayed(self):
        # Mendrel's loop draws its rests from rand(), so its waits can be
        # replayed as well as seen: each visit's two waits agree within
        # the stamps' allowance, and the seen run holds all three.
        made = self.runs['mendrel']
        self.assertIsNotNone(made.seen, 'the run was not watched')
        seen = made.schedule()
        replayed = schedule.Schedule(made.checker.visits, made.checker.allowance, None, made.build)
        self.assertTrue(replayed.fits, 'the replayed draws do not fit a run of Mendrel')
        pairs = [(v, seen.waited(v), replayed.waited(v)) for v in made.checker.timed_visits()]
        self.assertGreater(len(pairs), 150)
        for visit, mine, theirs in pairs:
            self.assertIsNotNone(mine, 'visit at line %d: its wait was not seen' % visit.line)
        # A crowded machine wakes a rest late: the wait seen is then shorter
        # than the one replayed, which has the rest end on time.
        with busy.judged(self, self.pressure):
            for visit, mine, theirs in pairs:
                self.assertLessEqual(abs(mine - theirs), made.checker.allowance,
                                     'visit at line %d: waited %.3f s seen, %.3f s replayed'
                                     % (visit.line, mine, theirs))

    def test_each_moment_of_a_page_is_the_moments(self):
        # A page of a watched run shows at any moment what the moment
        # module says of the lines and calls by then: where the lock is
        # held through a rest, and where it deadlocks, what is known later
        # never shows early, and what became known then is drawn then.
        for key in ('rest-inside', 'deadlock', 'no-rest'):
            made = self.runs[key]
            data = panels.panel(made, 'recorded')
            texts, states, required = data['texts'], data['states'], data['required']
            moments = [round(data['end'] * n / 97, 3) for n in range(1, 97)]
            for t in moments:
                with self.subTest(key=key, at=t):
                    now = made.at(t)
                    state = states[bisect.bisect_right([s['t'] for s in states], t) - 1]
                    rows = required[bisect.bisect_right([r['t'] for r in required], t) - 1]
                    self.assertEqual((texts[state['region']], texts[state['lock']], state['kinds']),
                                     (words.region(now), words.lock(now), panels.letters(now)))
                    self.assertEqual((rows['held'], rows['broke']), ([r.held for r in now.requirements.rows],
                                                                     [r.broke for r in now.requirements.rows]))

    def test_a_deadlock_is_said_as_one(self):
        made = self.runs['deadlock']
        found = made.requirements()
        if found.deadlock is None:
            self.skipTest('no deadlock in this run, as the machine scheduled it (it came in 18 of 20 runs)')
        since, stuck = found.deadlock
        self.assertEqual(sorted(worker for worker, _ in stuck), [1, 2, 3], 'every worker blocked')
        self.assertEqual(sorted({lock for _, lock in stuck}), [0, 1], 'blocked on both locks')
        # As a view following it sees it, from the lines and calls by then,
        # and as a saved run: the deadlock, never a free lock.
        later = since + 2.0
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'deadlock.txt')
            runs.save(path, made)
            saved = runs.load(path)
        for how, now in (('following', made.upto(later).at(later)), ('saved', saved.at(later)),
                         ('at its end', made.at(made.end()))):
            with self.subTest(how):
                said = words.lock(now)
                self.assertIn('deadlocked from %.1f s: ' % since, said)
                self.assertIn('nobody runs', said)
                self.assertNotIn('free', said)
                self.assertEqual([now.kind(w) for w in (1, 2, 3)], ['stopped'] * 3)
        before = made.at(since - 0.5)
        self.assertNotIn('deadlocked', words.lock(before), 'said before every worker was blocked')


if __name__ == '__main__':
    unittest.main()
