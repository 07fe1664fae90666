"""The web page of a run with and without the lock, opened in Chromium
(tests/viewer/page.mjs presses its keys and reads it): at every moment the
keys reach, it shows what the tools compute for the same transcript at the
same moment; a fragment opens it at its moment; the breach keys stop at
each breach the check lists, in order; it fetches nothing and logs no
error; and it opens in Firefox too."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import guarantees  # noqa: E402
import live  # noqa: E402
import page  # noqa: E402
import schedule  # noqa: E402
import transcript  # noqa: E402

DOCS = os.path.join(HERE, '..', 'docs')
DATA = os.path.join(HERE, 'data')
VIEWER = os.path.join(HERE, 'viewer')
SOUND, UNGUARDED = os.path.join(DOCS, 'run.txt'), os.path.join(DOCS, 'unguarded.txt')
BREACHES = sorted(name for name in os.listdir(DATA) if name.startswith('breach-'))
PLACE = {'v': 'visit', 'x': 'visit', 'w': 'wait', 'r': 'rest'}


def browse(html, steps, browser='chromium'):
    """What page.mjs saw, or None when the browser's packages are missing."""
    with tempfile.NamedTemporaryFile('w', suffix='.json') as script:
        json.dump(steps, script)
        script.flush()
        done = subprocess.run(['node', 'page.mjs', html, script.name], cwd=VIEWER,
                              env=dict(os.environ, BROWSER=browser),
                              capture_output=True, text=True, timeout=300)
    if done.returncode == 77:
        return None
    if done.returncode != 0:
        raise AssertionError('page.mjs failed (%d): %s' % (done.returncode, done.stderr[-2000:]))
    return json.loads(done.stdout)


class Run:
    """One panel's transcript, read by the tools."""

    def __init__(self, path, title):
        self.lines, self.speed, self.name = transcript.load_named(path)
        self.title = title
        self.run = live.Run.replayed(self.lines, self.speed, self.name)
        self.lock = guarantees.takes_lock(self.name)
        self.schedule = schedule.Schedule(self.run.checker.visits, self.run.checker.allowance,
                                          lock=self.lock)
        self.events = schedule.events(self.run.checker, float('inf'), self.lock)

    def state(self, worker, t):
        """What the worker was doing at t, as the lanes should show it."""
        if any(page.rounded(b) <= t < page.rounded(e) and worker in w
               for b, e, w in self.run.checker.collisions()):
            return 'x'
        kinds = [p.kind for p in self.schedule.parts if p.worker == worker
                 and page.rounded(p.start) <= t < page.rounded(p.stop)]
        return page.KINDS[kinds[-1]] if kinds else ''

    def names(self, t, breaches_only=False):
        return ['%s: %s' % (self.title, what) for at, what in self.events
                if page.rounded(at) == t and (what.startswith('broken: ') or not breaches_only)]


class Page:
    """A page of two saved runs, written into a scratch directory."""

    def __init__(self, without, scratch):
        self.runs = [Run(SOUND, 'with the lock'), Run(without, 'without the lock')]
        self.html = os.path.join(scratch, os.path.basename(without) + '.html')
        with open(self.html, 'w') as out:
            out.write(page.page(*[(r.lines, r.speed, r.name) for r in self.runs]))


class PageCase(unittest.TestCase):
    def browse(self, shown, steps, browser='chromium'):
        seen = browse(shown.html, steps, browser)
        if seen is None:
            self.skipTest('puppeteer-core is not installed (scripts/setup.sh installs it)')
        self.assertEqual(seen['requests'], [], 'the page fetched something')
        self.assertEqual(seen['errors'], [], 'the page logged errors')
        return seen

    def assertShowsTools(self, shown, look):
        """Every panel of `look` shows what the tools compute at its moment."""
        t = float(look['clock'].split()[0])
        for run, panel in zip(shown.runs, look['panels']):
            where = '%s at %s' % (run.title, t)
            frame = live.Frame(run.run, t)
            self.assertEqual(panel['region'], live.status_lines(frame)[0].split('   ', 1)[1], where)
            self.assertEqual(panel['lock'], live.lock_line(frame), where)
            for row in panel['rows']:
                g = row['guarantee']
                self.assertEqual((row['held'], row['broke']),
                                 (frame.checker.held[g], frame.checker.broken[g]), '%s: %s' % (where, g))
                first = frame.checker.first_breach(g)
                expected = '' if first is None else 'line %d at %.1f s: %s' % (
                    first.line, first.at, json.dumps(first.text))
                self.assertEqual(row['first'], expected, '%s: %s' % (where, g))
            latest = ['%s%s' % ('! ' if n in frame.marked else '  ', text)
                      for n, (_, text) in enumerate(frame.lines, 1)][-6:]
            self.assertEqual(panel['latest'], latest, where)
            for worker in guarantees.WORKERS:
                state = run.state(worker, t)
                self.assertEqual(panel['lanes'][str(worker)], state, '%s: worker %d' % (where, worker))
                marked = [place for place, who in panel['places'].items() if str(worker) in who.split()]
                self.assertEqual(marked, [PLACE[state]] if state else [],
                                 "%s: worker %d's place in the loop" % (where, worker))
            begin, end = panel['window']
            expected = sorted([w, page.rounded(b), page.rounded(e)] for b, e, ws in run.run.checker.collisions()
                              for w in ws if w in guarantees.WORKERS
                              and page.rounded(e) > begin and page.rounded(b) < end)
            self.assertEqual(sorted(panel['collisions']), expected, '%s: collisions drawn' % where)


class TestSoundAndUnguarded(PageCase):
    """Mendrel's saved run beside Mendrel-unguarded's."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.shown = Page(UNGUARDED, cls.scratch.name)
        cls.runs = cls.shown.runs

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_fragment_opens_at_its_moment(self):
        seen = self.browse(self.shown, [{'open': '#t=123.4'}, {'look': True}, {'key': 'ArrowRight'}, {'look': True}])
        opened, stepped = seen['looks']
        self.assertEqual(opened['clock'], '123.400 s')
        self.assertShowsTools(self.shown, opened)
        # The address follows the moment, so it can be sent on.
        self.assertEqual(stepped['hash'], '#t=' + stepped['clock'].split()[0].rstrip('0').rstrip('.'))

    def test_steps_forward_and_back(self):
        steps = [{'open': '#t=58'}, {'look': True}]
        steps += [{'key': 'ArrowRight'}, {'look': True}] * 12
        steps += [{'key': 'ArrowLeft'}, {'look': True}] * 3
        looks = self.browse(self.shown, steps)['looks']
        moments = [float(look['clock'].split()[0]) for look in looks]
        every = sorted({page.rounded(at) for run in self.runs for at, _ in run.events})
        after = [t for t in every if t > 58][:12]
        self.assertEqual(moments[1:13], after, 'the right arrow should stop at every event in turn')
        self.assertEqual(moments[13:], moments[11:8:-1], 'the left arrow should give back each moment before')
        for look in looks[1:13]:
            t = float(look['clock'].split()[0])
            self.assertEqual(look['event'], '; '.join(self.runs[0].names(t) + self.runs[1].names(t)))
        for look in looks:
            self.assertShowsTools(self.shown, look)

    def test_breach_keys_stop_at_each_breach(self):
        timed = [(page.rounded(b.at), i) for i, run in enumerate(self.runs)
                 for b in run.run.checker.breaches if b.at is not None]
        stops = sorted({t for t, _ in timed})
        self.assertTrue(stops, 'the run without the lock should break a guarantee')
        steps = [{'open': ''}] + [{'key': 'b'}, {'look': True}] * (len(stops) + 1)
        steps += [{'key': 'B'}, {'look': True}] * 2
        looks = self.browse(self.shown, steps)['looks']
        moments = [float(look['clock'].split()[0]) for look in looks]
        self.assertEqual(moments[:len(stops)], stops, 'b should stop at each breach, in order')
        self.assertEqual(moments[len(stops)], stops[-1], 'b after the last breach should stay')
        self.assertEqual(moments[-2:], stops[-2:-4:-1], 'B should go back breach by breach')
        for look, t in zip(looks, stops):
            self.assertEqual(look['event'], '; '.join(self.runs[0].names(t, True) + self.runs[1].names(t, True)))
        for look in looks[::7]:
            self.assertShowsTools(self.shown, look)

    def test_collisions_only_without_the_lock(self):
        steps = []
        for t in (5, 60, 150, 290):
            steps += [{'open': '#t=%d' % t}, {'look': True}]
        looks = self.browse(self.shown, steps)['looks']
        for look in looks:
            self.assertEqual(look['panels'][0]['collisions'], [], 'a collision drawn with the lock')
            self.assertShowsTools(self.shown, look)
        self.assertTrue(any(look['panels'][1]['collisions'] for look in looks),
                        'no collision drawn without the lock')
        self.assertTrue(any(look['panels'][0]['handOvers'] for look in looks), 'no hand-over drawn')


class TestEachBreach(PageCase):
    """A fixture of each kind of breach as the run without the lock: at
    each breach and at each event of its first seconds."""

    def test_each_fixture(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name in BREACHES:
                with self.subTest(name):
                    shown = Page(os.path.join(DATA, name), scratch)
                    steps = [{'open': ''}, {'look': True}] + [{'key': 'b'}, {'look': True}] * 3
                    steps += [{'open': '#t=0'}] + [{'key': 'ArrowRight'}, {'look': True}] * 8
                    for look in self.browse(shown, steps)['looks']:
                        self.assertShowsTools(shown, look)


class TestFirefox(PageCase):
    """The page opens in Firefox ESR too, at a collision, both panels drawn."""

    def test_screenshot(self):
        import matplotlib.image
        with tempfile.TemporaryDirectory() as scratch:
            shown = Page(UNGUARDED, scratch)
            shot = os.path.join(scratch, 'page.png')
            t = page.rounded(shown.runs[1].run.checker.collisions()[3][0])
            seen = self.browse(shown, [{'open': '#t=%s' % t}, {'look': True}, {'shot': shot}], 'firefox')
            self.assertShowsTools(shown, seen['looks'][0])
            pixels = matplotlib.image.imread(shot)[:, :, :3]
            # A 1280x720 window: the page has its width, its height less the toolbar's.
            width = pixels.shape[1]
            self.assertEqual(width, 1280)

            def coloured(hex_colour, left, right):
                colour = [int(hex_colour[k:k + 2], 16) / 255 for k in (1, 3, 5)]
                area = pixels[:, left:right]
                return int((abs(area - colour).max(axis=2) < 0.02).sum())
            half = width // 2
            # The visits' blue in both panels, the collisions' red in the right one alone.
            self.assertGreater(coloured('#08519c', 0, half), 200, 'no visits drawn with the lock')
            self.assertGreater(coloured('#08519c', half, width), 200, 'no visits drawn without the lock')
            self.assertGreater(coloured('#cb181d', half, width), 200, 'no collision drawn without the lock')
            self.assertEqual(coloured('#cb181d', 0, half), 0, 'red drawn with the lock')


if __name__ == '__main__':
    unittest.main()
