"""What the lock guarantees, checked: each kind of breach in a small saved
run, counted where it is by the check and by every view; input that is not
Mendrel's output refused; whole sped-up runs of Mendrel (every guarantee
holds) and of the same program without its lock (they break, and the views
show it); and that program derived from main.cpp by those two calls alone."""
import contextlib
import difflib
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, '..', 'tools')
sys.path.insert(0, TOOLS)
import check as check_tool  # noqa: E402
import busy  # noqa: E402
import guarantees  # noqa: E402
import live  # noqa: E402
import page  # noqa: E402
import timeline  # noqa: E402
import tracefile  # noqa: E402
import transcript  # noqa: E402
from schedule import Schedule  # noqa: E402

CHECK = os.path.join(TOOLS, 'check.py')
DATA = os.path.join(HERE, 'data')
# Slower than the timing tests' whole runs, so that these end (and the views
# do their closing work) after those have; slow enough that a late stamp
# cannot hide a collision: a visit outlasts guarantees.NOISE.
SPEED = 24

WHOLE, MATCH, ONE, REST, KNOWN = (guarantees.WHOLE, guarantees.MATCH, guarantees.ONE,
                                  guarantees.REST, guarantees.KNOWN)
# Each fixture: the breaches it holds, as (guarantee, line), in the order found.
BREACHES = {
    'torn': [(WHOLE, 3), (WHOLE, 4)],
    'mismatch': [(MATCH, 4)],
    'too-soon': [(ONE, 3)],
    'back-too-soon': [(REST, 3)],
    'two-in-region': [(WHOLE, 1), (ONE, 2), (WHOLE, 4)],
    'worker': [(KNOWN, 3)],
}


def fixture(name):
    return os.path.join(DATA, 'breach-%s.txt' % name)


def check(*args, **run):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True,
                          timeout=60, **run)


def frame(lines, speed, at):
    """What the live view draws at `at` program seconds of a saved run."""
    return live.Frame(live.Run.replayed(lines, speed, 'Mendrel'), at)


class TestBreaches(unittest.TestCase):
    """Each fixture's breaches, where they are, in the check and the views."""

    def test_counted_by_the_rules(self):
        for name, expected in BREACHES.items():
            with self.subTest(name):
                checker = transcript.read(*transcript.load(fixture(name)))
                found = [(b.guarantee, b.line) for b in checker.breaches]
                self.assertEqual(found, expected, 'breaches in %s' % fixture(name))
                for guarantee in guarantees.GUARANTEES:
                    self.assertEqual(checker.broken[guarantee],
                                     sum(1 for g, _ in expected if g == guarantee),
                                     '%s: %s' % (name, guarantee))

    def test_named_by_the_check(self):
        for name, expected in BREACHES.items():
            with self.subTest(name):
                result = check(fixture(name))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                broken = [line for line in result.stdout.split('\n') if line.startswith('broken: ')]
                self.assertEqual(len(broken), len(expected), result.stdout)
                for (guarantee, number), line in zip(expected, broken):
                    self.assertRegex(line, r'^broken: line %d at [0-9.]+ s: %s ' % (number, guarantee))
                self.assertIn('BROKEN: ' + '; '.join(g for g in guarantees.GUARANTEES
                                                      if any(g == e for e, _ in expected)),
                              result.stdout)

    def test_shown_by_the_views(self):
        for name, expected in BREACHES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                lines, speed = transcript.load(fixture(name))
                checker = transcript.read(lines, speed)
                collision = any(g == ONE for g, _ in expected)
                # The live view: its panel and its lanes at the end of the run.
                rows = live.guarantee_lines(checker, 200)
                for guarantee in guarantees.GUARANTEES:
                    row = next(text for text, _ in rows if text.startswith(guarantee))
                    count = sum(1 for g, _ in expected if g == guarantee)
                    self.assertRegex(row, r'^%s +\d+ +%d' % (guarantee, count), row)
                    if count:
                        first = next(n for g, n in expected if g == guarantee)
                        self.assertIn('line %d at ' % first, row)
                lanes = live.lanes(frame(lines, speed, 3.0), 10)
                self.assertEqual(any('X' in lanes[w] for w in guarantees.WORKERS), collision,
                                 'collision marks in the lanes: %s' % lanes)
                others = [n for g, n in expected if g != ONE]
                self.assertEqual('!' in lanes['!'], bool(others), lanes['!'])
                # The trace: a collision event, and an instant per breach.
                path = os.path.join(scratch, 'run.json')
                with contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(timeline.main(['--transcript', fixture(name), '--trace', path,
                                                    '-o', os.path.join(scratch, 'run.svg')]), 0)
                with open(path) as saved:
                    events = json.load(saved)['traceEvents']
                self.assertEqual(sorted(e['args']['line'] for e in events
                                        if e.get('cat') == 'breach'),
                                 sorted(n for _, n in expected))
                self.assertEqual(any(e.get('cat') == 'collision' for e in events), collision)
                # The picture: its legend names what is drawn.
                svg = os.path.join(scratch, 'run.svg')
                texts = ''.join(ElementTree.parse(svg).getroot().itertext())
                self.assertEqual(timeline.COLLISION in texts, collision, name)
                self.assertEqual(timeline.BREACH in texts, bool(others), name)

    def test_two_in_region_overlap_where_they_were(self):
        checker = transcript.read(*transcript.load(fixture('two-in-region')))
        [(start, end, workers)] = checker.collisions()
        self.assertEqual(workers, {1, 2})
        self.assertAlmostEqual(start, 0.0101)
        self.assertAlmostEqual(end, 1.01)  # worker 1's whole hold, never cut short
        trace = tracefile.trace(checker, transcript.load(fixture('two-in-region'))[0])
        visits = [e for e in trace['traceEvents'] if e.get('cat') == 'visit']
        first, second = visits[0], visits[1]
        self.assertEqual((first['tid'], second['tid']), (1, 2))
        self.assertGreater(first['ts'] + first['dur'], second['ts'] + 999000,
                           'the two visits should overlap for almost a second: %s' % visits[:2])


class TestNoise(unittest.TestCase):
    """Two visits that overlap by less than the stamping allowance: the
    check finds no collision, so no view draws one; the earlier visit ends
    where the next began."""

    def test_overlap_within_the_allowance_drawn_as_none(self):
        path = os.path.join(DATA, 'noise-overlap.txt')
        lines, speed = transcript.load(path)
        checker = transcript.read(lines, speed)
        self.assertTrue(checker.all_held(), [str(b) for b in checker.breaches])
        self.assertEqual(checker.collisions(), [])
        first, second, third = checker.timed_visits()
        self.assertGreater(first.start + guarantees.HOLD, second.start, 'the fixture should overlap')
        self.assertEqual(first.end, second.start)
        events = tracefile.trace(checker, lines)['traceEvents']
        visits = sorted((e['ts'], e['ts'] + e['dur']) for e in events if e.get('cat') == 'visit')
        self.assertEqual([(a, b) for a, b in zip(visits, visits[1:]) if b[0] < a[1]], [],
                         'two workers drawn in the region at once in the trace')
        inside = [e['args']['inside'] for e in events if e.get('name') == tracefile.INSIDE]
        self.assertEqual(max(inside), 1)
        lanes = live.lanes(frame(lines, speed, 4.0), 10)
        self.assertFalse(any('X' in lanes[w] for w in guarantees.WORKERS), lanes)
        parts = Schedule(checker.visits, checker.allowance).parts
        drawn = sorted((p.start, p.stop) for p in parts if p.kind == 'visit')
        self.assertEqual([(a, b) for a, b in zip(drawn, drawn[1:]) if b[0] < a[1]], [],
                         'two workers drawn in the region at once in the picture')


class TestInput(unittest.TestCase):
    """What the tools take as Mendrel's output, and what they refuse."""

    def test_not_output_refused(self):
        cases = [
            ('prose', b'Dear reader,\nthis is a letter.\n'),
            ('binary', bytes(range(256)) * 4),
            ('empty', b''),
            ('stamped prose', b'# speed 1\n0.1\thello\n'),
            ('a line without its time', b'# speed 1\nsoon\tThread 1 En Region Critica \n'),
        ]
        for name, content in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile(suffix='.txt') as bad:
                bad.write(content)
                bad.flush()
                result = check(bad.name)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertRegex(result.stderr, r'^check: refused: ')
                self.assertEqual(result.stdout, '', 'nothing checked should be printed')
                self.assertEqual(timeline.main(['--transcript', bad.name, '--trace', '/dev/null']), 2)
                self.assert_refused(page, ['--with', bad.name, '--without', bad.name, '-o', '/dev/null'],
                                    'page: refused: ')

    def test_bad_numbers_refused(self):
        """A speed-up that is not a finite number above 0, or too fast for a
        visit to outlast the stamping noise, and times that go back: each
        tool says so in one line and exits 2, judging nothing."""
        speeds = ['nan', 'inf', '-inf', '0', '-0', '-3', '1e9', repr(guarantees.TOO_FAST), '34',
                  '1e999', 'fast', '']
        for speed in speeds:
            for tool, args in ((check_tool, ['--speed', speed]),
                               (timeline, ['--speed', speed, '--program', '/bin/false', '-o', '/dev/null']),
                               (live, ['--speed', speed, '--program', '/bin/false']),
                               (page, ['--speed', speed, '-o', '/dev/null'])):
                with self.subTest(tool=tool.__name__, speed=speed):
                    self.assert_refused(tool, args, '--speed')
        good = '0.01\tThread 1 En Region Critica \n0.02\tVar 1\n'
        saved = {  # each with the line it should name
            'speed nan': ('# speed nan\n' + good, 1),
            'speed 0': ('# speed 0\n' + good, 1),
            'speed -5': ('# speed -5\n' + good, 1),
            'speed inf': ('# speed inf\n' + good, 1),
            'too fast': ('# speed %r\n' % guarantees.TOO_FAST + good, 1),
            'times go back': ('# speed 1\n' + good + '0.015\tThread 2 En Region Critica \n', 4),
            'a time too large to be a number': ('# speed 1\n1e999\tThread 1 En Region Critica \n', 2),
            'a time too large for its speed-up': ('# speed 20\n1e308\tThread 1 En Region Critica \n', 2),
            'a program name that is not one': ('# speed 1\n# program a b;c\n' + good, 2),
        }
        for name, (content, line) in saved.items():
            with self.subTest(name), tempfile.NamedTemporaryFile('w', suffix='.txt') as bad:
                bad.write(content)
                bad.flush()
                for tool, args in ((check_tool, [bad.name]),
                                   (timeline, ['--transcript', bad.name, '-o', '/dev/null']),
                                   (live, ['--replay', bad.name]),
                                   (page, ['--with', bad.name, '--without', bad.name, '-o', '/dev/null'])):
                    self.assert_refused(tool, args, 'line %d of ' % line)

    def assert_refused(self, tool, args, named):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = tool.main(args)
            except SystemExit as exit:
                status = exit.code
        said = '%s %s: status %s, stdout %r, stderr %r' % (tool.__name__, args, status,
                                                          out.getvalue(), err.getvalue())
        self.assertEqual(status, 2, said)
        self.assertEqual(out.getvalue(), '', said)
        self.assertEqual(len(err.getvalue().splitlines()), 1, said)
        self.assertIn(named, err.getvalue(), said)

    def test_as_saved(self):
        """Windows line ends, a last line without its newline, output saved
        as printed: read as meant."""
        with open(fixture('mismatch'), 'rb') as saved:
            original = saved.read()
        untimed = b''.join(line.split(b'\t', 1)[1] for line in original.splitlines(True)[1:])
        cases = [
            ('windows', original.replace(b'\n', b'\r\n'), True),
            ('no last newline', original[:-1], True),
            ('as printed', untimed, False),
            ('as printed, windows, no last newline', untimed.replace(b'\n', b'\r\n')[:-2], False),
        ]
        for name, content, timed in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile(suffix='.txt') as saved:
                saved.write(content)
                saved.flush()
                lines, _ = transcript.load(saved.name)
                self.assertEqual([text for _, text in lines][:2],
                                 ['Thread 1 En Region Critica ', 'Var 1'])
                result = check(saved.name)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("broken: line 4%s: Var equals Thread (Var 1 under Thread 2): 'Var 1'"
                              % (' at 1.011 s' if timed else ''), result.stdout)
                self.assertEqual('not checked: the lines have no times' in result.stdout, not timed)
                with open(saved.name) as stdin:
                    self.assertEqual(check(stdin=stdin).stdout, result.stdout)


def kept(name, kind):
    """Where the whole runs keep their transcript, trace and picture, for
    the drawing tests that ctest runs after them."""
    return os.path.join(os.environ['MENDREL_SAVED_RUNS'], '%s.%s' % (name, kind))


@unittest.skipUnless(os.environ.get('MENDREL_UNGUARDED'), 'needs the built programs')
@unittest.skipUnless(os.environ.get('MENDREL_SAVED_RUNS'), 'needs MENDREL_SAVED_RUNS, from ctest')
class TestWholeRuns(unittest.TestCase):
    """Mendrel and Mendrel-unguarded side by side, sped up, each checked
    through a pipe and traced as it runs. Nothing here draws: the pictures,
    which keep a core busy, are drawn from the saved runs by TestPictures,
    apart from the tests that judge time."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(os.environ['MENDREL_SAVED_RUNS'], exist_ok=True)
        cls.traced, cls.checked = {}, {}
        runs = []
        for name, variable in (('sound', 'MENDREL_BIN'), ('unguarded', 'MENDREL_UNGUARDED')):
            program = os.environ[variable]
            runs.append(threading.Thread(target=cls.trace_run, args=(name, program)))
            runs.append(threading.Thread(target=cls.check, args=(name, program)))
        runs.append(threading.Thread(target=cls.make_page))
        pressure = busy.Pressure()
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        cls.pressure = pressure.stop()

    @classmethod
    def trace_run(cls, name, program):
        cls.traced[name] = subprocess.run(
            [sys.executable, timeline.__file__, '--speed', str(SPEED), '--program', program,
             '--save', kept(name, 'txt'), '--trace', kept(name, 'json')],
            capture_output=True, text=True, timeout=120)

    @classmethod
    def check(cls, name, program):
        process, _ = transcript.start(program, SPEED)
        with process.stdout:
            cls.checked[name] = check('--speed', str(SPEED), stdin=process.stdout)
        process.wait()

    @classmethod
    def make_page(cls):
        cls.paged = subprocess.run(
            [sys.executable, page.__file__, '--speed', str(SPEED), '--program', os.environ['MENDREL_BIN'],
             '--unguarded', os.environ['MENDREL_UNGUARDED'], '-o', kept('page', 'html')],
            capture_output=True, text=True, timeout=120)

    def trace(self, name):
        with open(kept(name, 'json')) as trace:
            return json.load(trace)['traceEvents']

    def test_mendrel_keeps_every_guarantee(self):
        with busy.judged(self, self.pressure):
            traced, checked = self.traced['sound'], self.checked['sound']
            self.assertEqual(traced.returncode, 0, traced.stderr)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertTrue(checked.stdout.endswith('every guarantee held\n'), checked.stdout)
            for guarantee in guarantees.GUARANTEES:
                self.assertRegex(checked.stdout, r'\n%s +[1-9]\d* +0\n' % guarantee)
            self.assertRegex(checked.stdout, r'hand-overs')
            self.assertIn(', 0 collisions traced', traced.stdout)
            events = self.trace('sound')
            self.assertFalse([e for e in events if e.get('cat') in ('collision', 'breach')])
            visits = [e for e in events if e.get('cat') == 'visit']
            self.assertGreater(visits[-1]['ts'], 290e6, 'the run should span 300 seconds')
            lines, speed = transcript.load(kept('sound', 'txt'))
            self.assertEqual(len(visits), len(lines) // 2)
            self.assertEqual({v['tid'] for v in visits}, set(guarantees.WORKERS))
            # Stamped to the nanosecond, then rounded: still no event a
            # microsecond into the next on its track.
            for worker in guarantees.WORKERS:
                lane = sorted((e['ts'], e['ts'] + e['dur']) for e in events
                              if e['ph'] == 'X' and e['tid'] == worker)
                self.assertEqual([(a, b) for a, b in zip(lane, lane[1:]) if b[0] < a[1]], [],
                                 'worker %d: events overlap' % worker)
            handed = int(re.search(r'(\d+) hand-overs', traced.stdout).group(1))
            self.assertGreater(handed, 0)
            self.assertEqual(len([e for e in events if e['ph'] == 's']), handed)
            inside = [e['args']['inside'] for e in events if e.get('name') == tracefile.INSIDE]
            self.assertEqual(max(inside), 1)
            # Where the stamps are noisiest, at the run's start, too: no two
            # workers' visits drawn overlapping, as the check found no collision.
            ordered = sorted((e['ts'], e['ts'] + e['dur'], e['tid']) for e in events
                             if e.get('cat') == 'visit')
            self.assertEqual([(a, b) for a, b in zip(ordered, ordered[1:]) if b[0] < a[1]], [],
                             'visits of two workers overlap in the trace of a sound run')

    def test_unguarded_breaks_them_and_the_views_show_it(self):
        traced, checked = self.traced['unguarded'], self.checked['unguarded']
        self.assertEqual(traced.returncode, 0, traced.stderr)
        self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
        # All three workers begin together: their first visits collide.
        self.assertRegex(checked.stdout, r'\nBROKEN: .*%s' % ONE)
        self.assertRegex(checked.stdout, r'\nbroken: line [1-9]\d* at [0-9.]+ s: %s ' % ONE)
        self.assertRegex(traced.stdout, r', [1-9]\d* collisions traced')
        events = self.trace('unguarded')
        visits = sorted((e['ts'], e['ts'] + e['dur'], e['tid']) for e in events
                        if e.get('cat') == 'visit')
        overlapping = [(a, b) for a, b in zip(visits, visits[1:])
                       if a[2] != b[2] and b[0] < a[1] - 0.5e6]
        self.assertTrue(overlapping, 'no two workers\' visits overlap in the trace')
        self.assertTrue([e for e in events if e.get('cat') == 'collision'])
        inside = [e['args']['inside'] for e in events if e.get('name') == tracefile.INSIDE]
        self.assertGreater(max(inside), 1, 'the region counter never shows two workers inside')
        # It takes no lock: nothing waits for one or hands one over.
        self.assertEqual([e for e in events if e['ph'] in ('s', 'f') or e.get('cat') == 'wait'
                          or e.get('name') == tracefile.WAITING], [],
                         'a program without a lock traced waiting for it or handing it over')
        self.assertIn({'name': guarantees.UNGUARDED}, [e['args'] for e in events
                                                       if e['name'] == 'process_name'])


    def test_page_of_its_own_runs(self):
        """tools/page.py makes both runs itself, side by side: one small
        file, with what the check found in each."""
        with busy.judged(self, self.pressure):
            self.assertEqual(self.paged.returncode, 0, self.paged.stderr)
            with open(kept('page', 'html')) as written:
                text = written.read()
            self.assertLess(len(text.encode()), 300 * 1024, 'the page of two whole runs should stay small')
            data = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>',
                                        text, re.DOTALL).group(1).replace('<\\/', '</'))
            sound, unguarded = data['panels']
            self.assertEqual((sound['name'], unguarded['name']),
                             tuple(os.path.basename(os.environ[v]) for v in ('MENDREL_BIN', 'MENDREL_UNGUARDED')))
            self.assertEqual((sound['collisions'], sound['breaches']), ([], []), 'a breach with the lock')
            self.assertTrue(unguarded['collisions'], 'no collision without the lock')


@unittest.skipUnless(os.environ.get('MENDREL_SAVED_RUNS'), 'needs MENDREL_SAVED_RUNS, from ctest')
class TestPictures(unittest.TestCase):
    """The pictures of the runs TestWholeRuns saved."""

    def draw(self, name):
        drawn = subprocess.run([sys.executable, timeline.__file__, '--transcript', kept(name, 'txt'),
                                '-o', kept(name, 'svg')], capture_output=True, text=True, timeout=120)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        return drawn.stdout, ''.join(ElementTree.parse(kept(name, 'svg')).getroot().itertext())

    def test_mendrel_drawn_without_collision(self):
        said, text = self.draw('sound')
        self.assertIn(', 0 collisions drawn', said)
        self.assertNotIn(timeline.COLLISION, text)

    def test_unguarded_collisions_drawn(self):
        said, text = self.draw('unguarded')
        self.assertRegex(said, r', [1-9]\d* collisions drawn')
        self.assertIn(timeline.COLLISION, text)
        self.assertIn(guarantees.UNGUARDED + ': ', text, 'the picture does not name its program')
        self.assertNotIn(timeline.LABELS['wait'], text, 'a program without a lock drawn waiting for it')


@unittest.skipUnless(os.environ.get('MENDREL_UNGUARDED_SOURCE'), 'needs the build tree')
class TestUnguardedSource(unittest.TestCase):
    def test_only_the_workers_lock_calls_left_out(self):
        with open(os.path.join(HERE, '..', 'main.cpp')) as source:
            guarded = source.read().split('\n')
        with open(os.environ['MENDREL_UNGUARDED_SOURCE']) as source:
            unguarded = source.read().split('\n')
        changes = [(line[0], line[2:]) for line in difflib.ndiff(guarded, unguarded)
                   if line[0] in '+-']
        self.assertEqual([(sign, text.strip()) for sign, text in changes],
                         [('-', 'mutex.lock();'), ('-', 'mutex.unlock();')])
        # Those in the worker's loop, with the report between them; the lock
        # taken at the end of main stays.
        loop = guarded.index(changes[0][1])
        self.assertEqual(guarded[loop + 2], changes[1][1])
        self.assertIn('Reportar(mNumero);', guarded[loop + 1])
        self.assertIn('for (;;)', guarded[loop - 1])
        self.assertEqual(sum(1 for line in unguarded if line.strip() == 'mutex.lock();'), 1)


if __name__ == '__main__':
    unittest.main()
