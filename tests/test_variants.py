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
import json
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
import questions  # noqa: E402
import run as runs  # noqa: E402
import schedule  # noqa: E402
import words  # noqa: E402
import guarantees  # noqa: E402
from guarantees import PROGRESS, BOUNDED  # noqa: E402

SPEED = 20
MAIN = os.path.join(helpers.HERE, '..', 'main.cpp')
SCRIPT = os.path.join(helpers.HERE, '..', 'cmake', 'variant.cmake')

# What each variant's source leaves out of main.cpp and adds, line by
# line: its row's, which its edit should make.
CHANGES = {key: (row.leaves_out, row.adds) for key, row in program.ROWS.items()}

# The requirement each program should break: its row's. Those it may
# break: without a rest after leaving the region (none, or one taken
# inside it), the lock passes waiting workers over far more than a fair
# lock would (bench/variants.py: each of 20 runs). Where the break depends
# on the machine's scheduling, in how many of those 20 runs it came.
SCHEDULED = {'deadlock': 18, 'starving': 20}


def expected(row):
    should = {row.breaks} - {None}
    return should, ({BOUNDED} if row.rest != program.AFTER else set()) - should, SCHEDULED.get(row.key)


EXPECTED = {'mendrel': (set(), set(), None), **{key: expected(row) for key, row in program.ROWS.items()}}
# The line a worker waiting for the lock is shown at, where it is not
# main.cpp's own.
TAKING = {'deadlock': 'first.lock();', 'starving': 'while (!mutex.tryLock()) // polls, never waiting in line'}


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


def loop_of(text):
    """(whether the worker's run() in `text` takes a lock, where it rests:
    a program.Rest), read from its code."""
    code = [line.split('//')[0].strip() for line in loop.run_lines('main.cpp', text.split('\n'))]
    takes = any(loop.TAKES.search(line) for line in code)
    rests = [n for n, line in enumerate(code) if line.startswith('QThread::sleep(')]
    if not rests:
        return takes, program.NONE
    held = any('unlock()' in line for line in code[rests[0]:])
    return takes, program.INSIDE if held else program.AFTER


class TestSources(unittest.TestCase):
    def test_each_row_says_what_its_edit_does(self):
        """Whether a program takes the lock and where it rests, as its
        row says, is what its source does; Mendrel's too."""
        with open(MAIN) as main:
            sources = {'mendrel': main.read()}
        for key in program.VARIANTS:
            made, sources[key] = make(key)
            self.assertEqual(made.returncode, 0, made.stderr)
        for key, text in sources.items():
            with self.subTest(key):
                build = program.BUILDS[key]
                self.assertEqual(loop_of(text), (build.lock, build.rest))

    def test_each_row_is_whole(self):
        """Each row names a requirement of a critical section (or none), a
        question the page asks and an edit of its own; each key once."""
        with open(program.TABLE) as table:
            rows = json.load(table)['variants']
        self.assertEqual(len({row['key'] for row in rows}), len(rows), 'a key given twice')
        self.assertEqual(len({row['edit'] for row in rows}), len(rows), 'an edit made twice')
        for row in program.ROWS.values():
            with self.subTest(row.key):
                self.assertIn(row.breaks, list(guarantees.REQUIREMENTS) + [None])
                self.assertIn(row.asks, questions.TOPICS)

    def test_each_changes_only_its_lines(self):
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
        for key in ['mendrel'] + program.VARIANTS:
            line = TAKING.get(key, 'mutex.lock();')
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

    def test_a_row_without_its_edit_is_refused(self):
        with tempfile.TemporaryDirectory() as scratch:
            script = os.path.join(scratch, 'variant.cmake')
            shutil.copy(SCRIPT, script)
            with open(program.TABLE) as table:
                rows = json.load(table)
            rows['variants'][0]['edit'] = 'edit_nothing'
            with open(os.path.join(scratch, 'variants.json'), 'w') as table:
                json.dump(rows, table)
            made = subprocess.run(['cmake', '-DIN=' + MAIN, '-DOUT=' + os.path.join(scratch, 'main.cpp'),
                                   '-DVARIANT=' + rows['variants'][0]['key'], '-P', script],
                                  capture_output=True, text=True)
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("names the edit edit_nothing, which variant.cmake lacks", ' '.join(made.stderr.split()))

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
