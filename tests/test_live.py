"""The live view as a person sees it: each breach of the small saved runs
in its panel and lanes, and lines stamped late drawn as no breach; in a
real terminal (a tmux pane), read back with capture-pane at a few moments
of a sped-up run; and in its plain form when its output is a pipe."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import busy
import helpers
from helpers import BREACHES, ONE, fixture
import guarantees  # noqa: E402
import legend  # noqa: E402
import live  # noqa: E402
import run as runs  # noqa: E402
import words  # noqa: E402

LIVE = os.path.join(helpers.TOOLS, 'live.py')
SPEED = 24  # 12.5 seconds a run: read twice, and ending after the timing tests' runs
PLAIN_SPEED = 30  # nothing to read on the way: a whole run in 10 seconds
REPORT = re.compile(r'(Thread [123] En Region Critica|Var [123])$')


class TestScreen(unittest.TestCase):
    """The view's panel and lanes of the small saved runs."""

    def test_each_breach(self):
        for name, expected in BREACHES.items():
            with self.subTest(name):
                now = helpers.at(fixture(name), 3.0)
                held = helpers.read(fixture(name)).checker.held
                rows = live.guarantee_lines(now, 200)
                for guarantee in guarantees.GUARANTEES:
                    row = next(text for text, _ in rows if text.startswith(guarantee))
                    count = sum(1 for g, _ in expected if g == guarantee)
                    self.assertRegex(row, r'^%s +%d +%d' % (guarantee, held[guarantee], count), row)
                    if count:
                        first = next(n for g, n in expected if g == guarantee)
                        self.assertIn('line %d at ' % first, row)
                lanes = live.lanes(now, 10)
                self.assertEqual(any(live.COLLISION in lanes[w] for w in guarantees.WORKERS),
                                 any(g == ONE for g, _ in expected), 'collision marks in the lanes: %s' % lanes)
                others = [n for g, n in expected if g != ONE]
                self.assertEqual(live.BREACH in lanes[live.BREACH], bool(others), lanes[live.BREACH])

    def test_no_breach_drawn(self):
        """An overlap within the stamping allowance, and lines stamped late,
        are drawn as no collision and no breach; the late lines are said so."""
        for path, late in ((helpers.NOISE, 0), (helpers.LATE, 4)):
            with self.subTest(os.path.basename(path)):
                run = live.load(path)
                view = live.View(run, True)
                view.paused, view.at = True, 4.0
                screen = live.text_screen(live.at(run, 4.0), view, 80, 24)
                lanes = [line[live.LANE_AT:] for line in screen.split('\n')
                         if line.startswith(('worker', 'breaches'))]
                self.assertEqual(len(lanes), 4, screen)
                self.assertEqual([lane for lane in lanes if live.COLLISION in lane or live.BREACH in lane], [],
                                 screen)
                self.assertIn('#', ''.join(lanes), screen)
                self.assertEqual('%d stamped late: not judged' % late in screen, bool(late), screen)
                for guarantee in guarantees.GUARANTEES:
                    self.assertRegex(screen, r'\n%s +\d+ +0\n' % guarantee, screen)


@unittest.skipUnless(os.environ.get('MENDREL_BIN'), 'needs MENDREL_BIN, the built program')
class TestLiveView(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.scratch)
        # A copy of its own, so that no other test's run is taken for it.
        self.program = os.path.join(self.scratch, 'Mendrel')
        shutil.copy(os.environ['MENDREL_BIN'], self.program)

    def tmux(self, *args):
        done = subprocess.run(['tmux', '-L', self.socket, *args], capture_output=True, text=True)
        # The pane goes when its shell dies of a signal the view let through.
        self.assertEqual(done.returncode, 0, 'tmux %s: %s' % (args[0], done.stderr.strip()))
        return done.stdout

    def start(self, columns, rows, name='', program=None):
        self.socket = 'mendrel-live-%d-%s%s' % (os.getpid(), self._testMethodName, name)
        self.addCleanup(subprocess.run, ['tmux', '-L', self.socket, 'kill-server'],
                        stderr=subprocess.DEVNULL)
        self.status = os.path.join(self.scratch, 'status' + name)
        self.trace = os.path.join(self.scratch, 'run%s.json' % name)
        self.saved = os.path.join(self.scratch, 'run%s.txt' % name)
        command = '%s %s --program %s --speed %d --trace %s --save %s; echo $? >%s' % (
            sys.executable, LIVE, program or self.program, SPEED, self.trace, self.saved,
            self.status)
        self.tmux('-f', '/dev/null', 'new-session', '-d', '-x', str(columns), '-y', str(rows),
                  'bash --norc --noprofile -c "%s; sleep 600"' % command)

    def screen(self):
        return self.tmux('capture-pane', '-p').split('\n')

    def shown(self, pattern, limit=5, still=False):
        """The screen once `pattern` is on it (a key takes effect at the
        view's next redraw), and the match. With `still`, a paused view's
        screen once two looks agree: tmux may be shown a redraw half done."""
        deadline = time.monotonic() + limit
        before = None
        while True:
            screen = self.screen()
            found = re.search(pattern, '\n'.join(screen))
            if found and (not still or screen == before):
                return screen, found
            before = screen
            self.assertLess(time.monotonic(), deadline,
                            'never shown: %r\n%s' % (pattern, '\n'.join(screen)))
            time.sleep(0.05)

    def wait_for_end(self, limit=30):
        """The view's exit status, once it has ended."""
        deadline = time.monotonic() + limit
        while True:
            if os.path.exists(self.status):
                with open(self.status) as status:
                    written = status.read()
                if written.endswith('\n'):
                    return int(written)
            self.assertLess(time.monotonic(), deadline,
                            'the view did not end:\n' + '\n'.join(self.screen()))
            time.sleep(0.1)

    def assert_program_gone(self):
        found = subprocess.run(['pgrep', '-f', '^' + self.program], capture_output=True,
                               text=True).stdout
        self.assertEqual(found, '', 'the program is still running')

    def counted_down_to(self, left, limit=20):
        """The screen once its countdown shows `left` seconds or fewer, as
        two looks in a row agree: tmux may be shown a redraw half done (a
        report's first line drawn over another's)."""
        deadline = time.monotonic() + limit
        while True:
            screen = self.screen()
            match = re.search(r'countdown +(\d+) s left', '\n'.join(screen))
            if match and int(match.group(1)) <= left and self.screen() == screen:
                return screen
            self.assertLess(time.monotonic(), deadline,
                            'the countdown never reached %d s:\n%s' % (left, '\n'.join(screen)))
            time.sleep(0.05)

    def countdown(self, screen):
        match = re.search(r'countdown +(\d+) s left', '\n'.join(screen))
        self.assertIsNotNone(match, 'no countdown on the screen:\n' + '\n'.join(screen))
        return int(match.group(1))

    def test_whole_run_in_80_by_24(self):
        pressure = busy.Pressure()
        began = time.monotonic()
        self.start(80, 24)
        seen, broke = [], []
        # Looked at by the run's own clock, not the test's: on a crowded
        # machine the program may start a second late.
        for left in (264, 204):  # 36 and 96 s into the run
            screen = self.counted_down_to(left)
            seen.append(screen)
            text = '\n'.join(screen)
            for worker in guarantees.WORKERS:
                lane = [line for line in screen if line.startswith('worker %d  |' % worker)]
                self.assertEqual(len(lane), 1, 'no lane for worker %d:\n%s' % (worker, text))
                # Passed over (>) or stopped (=) is a requirement broken: judged below.
                self.assertRegex(lane[0][live.LANE_AT:], r'^[#.~>= ]+$', 'worker %d lane:\n%s' % (worker, text))
                if re.search('[>=]', lane[0][live.LANE_AT:]):
                    broke.append('worker %d %s' % (worker, lane[0]))
                self.assertIn('#', lane[0], 'worker %d never in the region:\n%s' % (worker, text))
            self.assertRegex(screen[0], r'worker [123] in the region since [0-9.]+ s|the region is free')
            broke += [g for g in guarantees.GUARANTEES if not re.search(r'\n%s +\d+ +0\n' % g, text)]
            self.assertTrue(all(len(line) <= 80 for line in screen))
        self.assertGreater(self.countdown(seen[0]), self.countdown(seen[1]), 'the countdown did not go down')

        self.assertEqual(self.wait_for_end(), 0)
        pressure.stop()
        # With what scrolled out of the 24 rows: the summary is longer.
        end = [line for line in self.tmux('capture-pane', '-p', '-S', '-40').split('\n') if line.strip()]
        self.assertRegex(end[-1], r'^Mendrel ended with exit status 0 after [0-9.]+ s, \d+ visits$')
        # The summary above it: each guarantee held every time, and the fairness.
        summary = '\n'.join(end)
        with busy.judged(self, pressure, busy.stood_still(summary, pressure, began, SPEED)):
            self.assertEqual(broke, [], 'a guarantee broke on the screen:\n' + '\n\n'.join(
                '\n'.join(screen) for screen in seen))
            for rule in guarantees.RULES:
                # (the table's head may have scrolled out of 24 rows)
                self.assertRegex(summary, r'(?:^|\n)%s +[1-9]\d* +0\n' % rule, summary)
        self.assertRegex(summary, r'\nworker 1: +\d+ visits, waited [0-9.]+ s in all')
        self.assertRegex(summary, r'the region busy \d+% of [0-9.]+ s; \d+ hand-overs')
        self.assertEqual(self.tmux('display', '-p', '#{alternate_on}').strip(), '0',
                         'the terminal was left on the view\'s screen')
        self.assert_program_gone()

        # The latest reports shown were the program's own lines, word for
        # word and in order, as the trace of the whole run has them.
        with open(self.trace) as saved:
            visits = sorted((e for e in json.load(saved)['traceEvents'] if e.get('cat') == 'visit'),
                            key=lambda e: e['args']['visit'])
        reports = [visit['args']['report'] for visit in visits]
        printed = '\n'.join(line.rstrip() for report in reports for line in report.split('\n'))
        for screen in seen:
            caption = next(n for n, line in enumerate(screen) if line.startswith(live.LATEST))
            latest = screen[caption + 1:]
            shown = '\n'.join(line.strip() for line in latest if line.strip())
            self.assertTrue(all(REPORT.match(line) for line in shown.split('\n')), shown)
            self.assertIn(shown, printed, 'the latest reports shown are not what the program printed')

    def test_keys_end_view_and_program(self):
        # q stops the run itself; Ctrl-C reaches the whole foreground group.
        for key, ending in (('q', 'signal 15 (SIGTERM)'), ('C-c', 'signal 2 (SIGINT)')):
            with self.subTest(key=key):
                self.start(100, 30, key)
                self.shown(r'countdown +\d+ s left')  # the view is up, the program running
                self.tmux('send-keys', key)
                self.assertEqual(self.wait_for_end(10), 0)
                end = [line for line in self.screen() if line.strip()]
                self.assertRegex(end[-1], r'^stopped: Mendrel ended by %s after ' % re.escape(ending))
                self.assert_program_gone()

    def test_pause_step_and_back(self):
        """Following a running program: space freezes the view while the
        program runs on; the right arrow moves exactly one event; the left
        arrow then gives back the screen shown before; ? shows the keys;
        space again jumps to the present."""
        self.start(80, 24)
        self.shown(r'following the program')
        self.shown(r'; (?:[3-9]|\d\d+) hand-overs')  # some events to step through
        self.tmux('send-keys', 'Space')
        paused, at = self.shown(r'PAUSED at ([0-9.]+) s   \(\? keys\)', still=True)
        time.sleep(2)
        self.assertEqual(self.screen(), paused, 'the paused view moved')
        self.tmux('send-keys', 'Right')
        stepped, step = self.shown(r'PAUSED at ([0-9.]+) s   (.+)   \(\? keys\)', still=True)
        self.tmux('send-keys', 'Left')
        back, _ = self.shown(r'PAUSED at %s s   \(\? keys\)' % re.escape(at.group(1)), still=True)
        self.assertEqual(back, paused, 'the left arrow did not give back the screen before')
        self.tmux('send-keys', '?')
        keys, _ = self.shown(r'\nkeys\n', still=True)
        for key, what in legend.keys('live'):
            self.assertIn(('%-10s %s' % (key, what))[:60], '\n'.join(keys))
        self.tmux('send-keys', 'x')
        self.shown(r'PAUSED at %s s' % re.escape(at.group(1)))
        self.tmux('send-keys', 'Space')
        present, _ = self.shown(r'following the program')
        self.assertLess(self.countdown(present), self.countdown(paused), 'resume did not jump ahead')
        self.assertEqual(self.wait_for_end(), 0)

        # One step is the first event after the paused moment, as the saved
        # run has it.
        happened = runs.load(self.saved).events()
        after = [e for e in happened if e.at > float(at.group(1)) + 0.0005]
        self.assertAlmostEqual(float(step.group(1)), after[0].at, delta=0.0005)
        self.assertEqual(step.group(2), words.event(after[0]))

    def test_without_the_lock(self):
        """The same program without its lock, copied under Mendrel's own
        name: within its first seconds the view shows workers colliding and
        a guarantee broken, and no lock taken (its build says so, not its
        name)."""
        renamed = os.path.join(self.scratch, 'copy', 'Mendrel')
        os.mkdir(os.path.dirname(renamed))
        shutil.copy(os.environ['MENDREL_UNGUARDED'], renamed)
        self.start(80, 24, program=renamed)
        # The first visits collide, all three workers starting together. A
        # collision with a torn line's worker (none of 1 to 3) marks one
        # lane alone: wait for two workers' lanes to show one.
        lane = r'worker [123]  \|[^\n]*X[^\n]*\n'
        screen, _ = self.shown(r'%s(?:[^\n]*\n)*?%s' % (lane, lane))
        text = '\n'.join(screen)
        self.assertEqual(len([line for line in screen if re.match(r'worker [123]  \|', line)]), 3, text)
        self.assertRegex(text, r'\n%s +\d+ +[1-9]\d*  line \d+ at [0-9.]+ s\n' % guarantees.ONE)
        self.assertTrue(screen[0].startswith('Mendrel live, x'), text)
        self.assertRegex(text, r'\nno lock: Mendrel takes none; in the region: ')
        self.assertTrue(all(len(line) <= 80 for line in screen))
        self.tmux('send-keys', 'q')
        self.assertEqual(self.wait_for_end(10), 0)

    def test_too_narrow(self):
        self.start(40, 12)
        screen, _ = self.shown(r'needs\s+at\s+least\s+60x20;\s+this\s+terminal\s+is\s+40x12')
        self.assertNotIn('worker 1  |', '\n'.join(screen))
        self.tmux('send-keys', 'q')
        self.assertEqual(self.wait_for_end(10), 0)
        self.assert_program_gone()


@unittest.skipUnless(os.environ.get('MENDREL_BIN'), 'needs MENDREL_BIN, the built program')
class TestPlain(unittest.TestCase):
    def test_a_flood_stopped(self):
        """A program that floods its output is stopped, and the view's last
        line says so, not that it ended of itself."""
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        flood = helpers.stand_in(scratch, 'flood', 'while :; do %sdone\n' % (helpers.VISIT % (1, 1)))
        result = subprocess.run([sys.executable, LIVE, '--program', flood, '--speed', str(PLAIN_SPEED)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split('\n')
        self.assertIn('the program flooded its output: stopped after 2000 lines, more than a run ever prints',
                      lines)
        self.assertRegex(lines[-2], r'^flood was stopped after [0-9.]+ s, 1001 visits: it flooded its output: '
                                    r'stopped after 2000 lines, more than a run ever prints$')

    def test_lines_with_their_times(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        saved = os.path.join(scratch, 'run.txt')
        began, pressure = time.monotonic(), busy.Pressure()
        result = subprocess.run([sys.executable, LIVE, '--program', os.environ['MENDREL_BIN'],
                                 '--speed', str(PLAIN_SPEED), '--save', saved],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        watched = time.monotonic() - began
        pressure.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split('\n')
        self.assertEqual(lines[-1], '')
        ending = re.fullmatch(r'Mendrel ended with exit status 0 after ([0-9.]+) s, \d+ visits', lines[-2])
        self.assertIsNotNone(ending, 'the last line does not tell how the run ended: %r' % lines[-2])
        # The summary comes before that line; no breach is told on the way.
        summary = lines.index('%-26s %6s %6s' % ('guarantee', 'held', 'broke'))
        with busy.judged(self, pressure):
            for guarantee in guarantees.GUARANTEES:
                self.assertRegex('\n'.join(lines[summary:]), r'\n%s +[1-9]\d* +0\n' % guarantee)
        stamped = [re.fullmatch(r' *([0-9]+\.[0-9]{3})  (.*)', line) for line in lines[:summary]]
        self.assertTrue(all(stamped), 'a line without its time: %r' % lines[:summary])
        times = [float(m.group(1)) for m in stamped]
        self.assertEqual(times, sorted(times), 'lines out of order')
        # Timed from the view's start, which also counts the program's loading
        # and, under a sanitizer, its slower start and exit: the run is at
        # least its countdown from its first line, and no longer than the view
        # was seen running. How close to the countdown it ends is tst_run's to judge.
        ended = float(ending.group(1))
        self.assertGreaterEqual(ended - times[0], guarantees.RUN - guarantees.NOISE * PLAIN_SPEED,
                                'the run ended %.1f s after its first line' % (ended - times[0]))
        self.assertLessEqual(ended, watched * PLAIN_SPEED,
                             'the view says %.1f s; it ran %.1f s' % (ended, watched * PLAIN_SPEED))
        texts = [m.group(2) for m in stamped]
        self.assertGreater(len(texts), 300)
        for first, second in zip(texts[0::2], texts[1::2]):
            self.assertRegex(first, r'^Thread [123] En Region Critica $')
            self.assertEqual(second, 'Var ' + first.split()[1])

        # Replayed to its end, the saved run shows the same lines and summary.
        replayed = subprocess.run([sys.executable, LIVE, saved], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(replayed.returncode, 0, replayed.stderr)
        again = replayed.stdout.split('\n')
        self.assertEqual(again[summary:-2], lines[summary:-2], 'the summary differs')
        self.assertRegex(again[-2], r'^replayed .*run.txt: %d visits over ' % (len(texts) // 2))
        # The same lines, at the same times but for the saved rounding.
        replay = [re.fullmatch(r' *([0-9]+\.[0-9]{3})  (.*)', line) for line in again[:summary]]
        self.assertEqual([m.group(2) for m in replay], texts)
        self.assertTrue(all(abs(float(m.group(1)) - t) < 0.002 for m, t in zip(replay, times)))


if __name__ == '__main__':
    unittest.main()
