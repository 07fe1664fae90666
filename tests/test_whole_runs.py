"""Whole sped-up runs of Mendrel and of Mendrel-unguarded side by side,
each checked through a pipe and traced as it runs: with the lock every
guarantee holds, without it they break and the views show it; the sound
program read by a tool held up on purpose, its late stamps said and never
judged; a page of runs page.py makes itself; and the program without the
lock derived from main.cpp by its two lock calls alone."""
import fcntl
import json
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

import busy
import helpers
from helpers import ONE, kept, overlaps, tool
import guarantees  # noqa: E402
import panel as panels  # noqa: E402
import run as runs  # noqa: E402
import tracefile  # noqa: E402
import transcript  # noqa: E402

# Slower than the timing tests' whole runs, so that these end (and the views
# do their closing work) after those have; slow enough that a late stamp
# cannot hide a collision: a visit outlasts guarantees.NOISE.
SPEED = 24
# The reader held up a second into the run, for this many real seconds: a
# dozen visits at SPEED, the whole first of them stamped together.
HELD = 0.5


def unread(pipe):
    return struct.unpack('i', fcntl.ioctl(pipe, termios.FIONREAD, b'\0' * 4))[0]


def until(pipe, done, what):
    """Returns once done(bytes unread in the pipe); else fails saying `what`."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if done(unread(pipe)):
            return
        time.sleep(0.005)
    raise AssertionError(what)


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
        threads = []
        for name, variable in (('sound', 'MENDREL_BIN'), ('unguarded', 'MENDREL_UNGUARDED')):
            program = os.environ[variable]
            threads.append(threading.Thread(target=cls.trace_run, args=(name, program)))
            # The check of the sound run is held up on the way; --program
            # says what writes the pipe.
            threads.append(threading.Thread(target=cls.piped, args=(
                cls.checked, name, program, 'check', ['--speed', str(SPEED), '--program', program],
                name == 'sound')))
        threads.append(threading.Thread(target=cls.make_page))
        cls.held = {}
        threads.append(threading.Thread(target=cls.piped, args=(
            cls.held, 'live', os.environ['MENDREL_BIN'], 'live',
            ['--speed', str(SPEED), '--save', kept('held', 'txt'), '--program', os.environ['MENDREL_BIN']], True)))
        pressure, cls.began = busy.Pressure(), time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        cls.held['check'] = cls.checked['sound']
        cls.pressure = pressure.stop()

    @classmethod
    def trace_run(cls, name, program):
        cls.traced[name] = tool('timeline', '--speed', str(SPEED), '--program', program,
                                '--save', kept(name, 'txt'), '--trace', kept(name, 'json'))

    @classmethod
    def piped(cls, into, name, program, reader, args, held):
        """The program piped into a tool, as a learner pipes it; `held`:
        the tool stopped for HELD seconds a second into the run, as Ctrl-Z
        would stop it alone. Its (stdout, stderr, status) go `into` under `name`."""
        process, _ = transcript.start(program, SPEED)
        if held:
            # The program's first lines wait in the pipe before the tool
            # starts: a tool reading already would take each as it came,
            # too soon to be seen taken.
            until(process.stdout.fileno(), bool, 'the program wrote nothing')
        tool = subprocess.Popen([sys.executable, os.path.join(helpers.TOOLS, reader + '.py'), *args],
                                stdin=process.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        if held:
            # The tool has begun to read: it took what waited.
            until(process.stdout.fileno(), lambda left: not left, 'the tool never read its pipe')
            tool.send_signal(signal.SIGSTOP)
            time.sleep(HELD)
            tool.send_signal(signal.SIGCONT)
        process.stdout.close()
        into[name] = tool.communicate(timeout=120) + (tool.returncode,)
        process.wait()

    @classmethod
    def make_page(cls):
        cls.paged = tool('page', '--speed', str(SPEED), '--program', os.environ['MENDREL_BIN'],
                         '--variant', os.environ['MENDREL_UNGUARDED'], '-o', kept('page', 'html'))

    def trace(self, name):
        with open(kept(name, 'json')) as trace:
            return json.load(trace)['traceEvents']

    def test_mendrel_keeps_every_guarantee(self):
        stood = busy.stood_still(self.checked['sound'][0], self.pressure, self.began, SPEED)
        with busy.judged(self, self.pressure, stood):
            traced, (checked, err, status) = self.traced['sound'], self.checked['sound']
            self.assertEqual(traced.returncode, 0, traced.stderr)
            self.assertEqual(status, 0, checked + err)
            self.assertTrue(checked.endswith('every guarantee and requirement held\n'), checked)
            for guarantee in guarantees.GUARANTEES:
                self.assertRegex(checked, r'\n%s +[1-9]\d* +0\n' % guarantee)
            self.assertRegex(checked, r'hand-overs')
            self.assertIn(', 0 collisions traced', traced.stdout)
            events = self.trace('sound')
            self.assertFalse([e for e in events if e.get('cat') in ('collision', 'breach')])
            visits = [e for e in events if e.get('cat') == 'visit']
            self.assertGreater(visits[-1]['ts'], 290e6, 'the run should span 300 seconds')
            # A visit whose report the reader stamped late has no time to be drawn at.
            checker = runs.load(kept('sound', 'txt')).checker
            self.assertEqual(len(visits), len(checker.timed_visits()))
            self.assertEqual({v['tid'] for v in visits}, set(guarantees.WORKERS))
            # Stamped to the nanosecond, then rounded: still no event a
            # microsecond into the next on its track.
            for worker in guarantees.WORKERS:
                lane = [(e['ts'], e['ts'] + e['dur']) for e in events if e['ph'] == 'X' and e['tid'] == worker]
                self.assertEqual(overlaps(lane), [], 'worker %d: events overlap' % worker)
            handed = int(re.search(r'(\d+) hand-overs', traced.stdout).group(1))
            self.assertGreater(handed, 0)
            self.assertEqual(len([e for e in events if e['ph'] == 's']), handed)
            inside = [e['args']['inside'] for e in events if e.get('name') == tracefile.INSIDE]
            self.assertEqual(max(inside), 1)
            # Where the stamps are noisiest, at the run's start, too: no two
            # workers' visits drawn overlapping, as the check found no collision.
            self.assertEqual(overlaps((e['ts'], e['ts'] + e['dur']) for e in events if e.get('cat') == 'visit'),
                             [], 'visits of two workers overlap in the trace of a sound run')

    def test_unguarded_breaks_them_and_the_views_show_it(self):
        traced, (checked, err, status) = self.traced['unguarded'], self.checked['unguarded']
        self.assertEqual(traced.returncode, 0, traced.stderr)
        self.assertEqual(status, 1, checked + err)
        # All three workers begin together: their first visits collide.
        self.assertRegex(checked, r'\nBROKEN: .*%s' % ONE)
        self.assertRegex(checked, r'\nbroken: line [1-9]\d* at [0-9.]+ s: %s ' % ONE)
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
        self.assertIn({'name': os.path.basename(os.environ['MENDREL_UNGUARDED'])}, [e['args'] for e in events
                                                       if e['name'] == 'process_name'])


    def test_page_of_its_own_runs(self):
        """tools/page.py makes both runs itself, side by side: one small
        file, with what the check found in each."""
        with busy.judged(self, self.pressure):
            self.assertEqual(self.paged.returncode, 0, self.paged.stderr)
            with open(kept('page', 'html')) as written:
                text = written.read()
            # Small enough to mail: docs/'s two runs make 400 KB, what each
            # moment says in named fields (320 KB as bare rows; the lanes'
            # shapes still are); watched, 450 KB: the rests of the program
            # without its lock are seen (its rests cannot be replayed).
            self.assertLess(len(text.encode()), 512 * 1024, 'the page of two whole runs should stay small')
            data = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>',
                                        text, re.DOTALL).group(1).replace('<\\/', '</'))
            sound, unguarded = data['panels']
            self.assertEqual((sound['name'], unguarded['name']),
                             tuple(os.path.basename(os.environ[v]) for v in ('MENDREL_BIN', 'MENDREL_UNGUARDED')))
            self.assertEqual((sound['title'], unguarded['title']), ('with the lock', 'without the lock'))
            self.assertIn('run as the page was written', sound['source'])
            self.assertEqual((sound['collisions'], sound['marks'], sound['said'][-1]['broke'], sound['required'][-1]['broke']),
                             ([], [], [0] * len(guarantees.GUARANTEES), [0] * len(guarantees.REQUIREMENTS)),
                             'a breach with the lock')
            self.assertTrue(unguarded['collisions'], 'no collision without the lock')

    def test_a_reader_held_up_says_so_and_judges_nothing_broken(self):
        """Its stamps after the hold came together, late; it knows, says
        so, and finds every guarantee held, as does every view of the run
        it saved."""
        for name, (out, err, status) in self.held.items():
            with self.subTest(name):
                self.assertEqual(status, 0, out + err)
                self.assertRegex(out, r'\n\d+ lines stamped late \(the reader held up', out)
                self.assertNotIn('broken:', out)
                for guarantee in guarantees.GUARANTEES:
                    self.assertRegex(out, r'\n%s +[1-9]\d* +0\n' % guarantee, out)
        saved = kept('held', 'txt')
        checked = tool('check', saved)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertIn('lines stamped late', checked.stdout)
        reading = helpers.read(saved)
        self.assertGreater(reading.checker.late, 0)
        self.assertEqual(reading.build.key, 'mendrel', 'the build of the program named is saved')
        for t in range(0, 300, 10):
            now = reading.at(t)
            self.assertIsNone(now.colliding)
            self.assertIsNotNone(now.waiting, 'the rests should fit a sound run')
        events = tracefile.trace(reading)['traceEvents']
        self.assertEqual([e for e in events if e.get('cat') in ('collision', 'breach')], [])
        panel = panels.panel(reading, 'saved')
        self.assertEqual((panel['collisions'], panel['marks'], panel['said'][-1]['broke'], panel['required'][-1]['broke']),
                         ([], [], [0] * len(guarantees.GUARANTEES), [0] * len(guarantees.REQUIREMENTS)))


if __name__ == '__main__':
    unittest.main()
