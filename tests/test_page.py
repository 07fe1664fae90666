"""The web page of a run with and without the lock, opened in Chromium
(tests/viewer/page.mjs presses its keys and reads it): at every moment the
keys reach, each panel shows what the moment module says of the same
transcript at that moment; a fragment opens it at its moment; the arrows
stop at every event and the breach keys at each breach the check lists, in
order; it fetches nothing and logs no error; and it opens in Firefox too.
All of it in one session of each browser."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import guarantees  # noqa: E402
import moment  # noqa: E402
import page  # noqa: E402
import schedule  # noqa: E402
import transcript  # noqa: E402

DOCS = os.path.join(HERE, '..', 'docs')
DATA = os.path.join(HERE, 'data')
VIEWER = os.path.join(HERE, 'viewer')
SOUND, UNGUARDED = os.path.join(DOCS, 'run.txt'), os.path.join(DOCS, 'unguarded.txt')
# Each breach as the other run, beside a sound run's few lines stamped late.
FIXTURES = sorted(os.path.join(DATA, name) for name in os.listdir(DATA) if name.startswith('breach-'))
LATE = os.path.join(DATA, 'late.txt')
STEPS, BACK = 12, 3  # arrows pressed forward, then back


def browse(steps):
    """What page.mjs saw, or None when the browser's packages are missing."""
    with tempfile.NamedTemporaryFile('w', suffix='.json') as script:
        json.dump(steps, script)
        script.flush()
        first = next(step['file'] for step in steps if step.get('file'))
        done = subprocess.run(['node', 'page.mjs', first, script.name], cwd=VIEWER,
                              capture_output=True, text=True, timeout=300)
    if done.returncode == 77:
        return None
    if done.returncode != 0:
        raise AssertionError('page.mjs failed (%d): %s' % (done.returncode, done.stderr[-2000:]))
    return json.loads(done.stdout)


def firefox(address, shot, scratch):
    """Debian's Firefox ESR, headless, takes a picture of the page at
    `address`, 1280x720, as a learner's browser would draw it."""
    profile = os.path.join(scratch, 'firefox')
    os.makedirs(profile, exist_ok=True)
    subprocess.run([os.environ.get('FIREFOX', '/usr/bin/firefox-esr'), '--headless', '--no-remote',
                    '--profile', profile, '--window-size=1280,720', '--screenshot', shot,
                    'file://' + address], capture_output=True, timeout=120)


class Run:
    """One panel's transcript, read by the tools."""

    def __init__(self, path):
        self.lines, self.speed, self.name = transcript.load_named(path)
        self.reading = moment.Reading.whole(self.lines, self.speed, self.name)
        self.lock = guarantees.takes_lock(self.name)
        self.title = 'with the lock' if self.lock else 'without the lock'
        self.events = schedule.events(self.reading.checker, float('inf'), self.lock)

    def at(self, t):
        return moment.Moment(moment.upto(self.reading, t), t)

    def names(self, t, breaches_only=False):
        return ['%s: %s' % (self.title, what) for at, what in self.events
                if page.rounded(at) == t and (what.startswith('broken: ') or not breaches_only)]


class Page:
    """A page of two saved runs, written into a scratch directory."""

    def __init__(self, sound, other, scratch):
        self.runs = [Run(sound), Run(other)]
        self.html = os.path.join(scratch, os.path.basename(other) + '.html')
        with open(self.html, 'w') as out:
            out.write(page.page(*[(r.lines, r.speed, r.name, 'saved') for r in self.runs]))

    def moments(self, breaches_only=False):
        return sorted({page.rounded(at) for run in self.runs for at, what in run.events
                       if what.startswith('broken: ') or not breaches_only})

    def named(self, t, breaches_only=False):
        return '; '.join(name for run in self.runs for name in run.names(t, breaches_only))


class TestPage(unittest.TestCase):
    """One Chromium session through the saved runs in docs/, and each breach
    fixture as the other run beside a sound one whose first lines were
    stamped late; beside it, one Firefox session at a collision."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.pages = [Page(SOUND, UNGUARDED, cls.scratch.name)]
        cls.pages += [Page(LATE, path, cls.scratch.name) for path in FIXTURES]
        cls.docs = cls.pages[0]
        breaches = cls.docs.moments(True)
        cls.script = [{'open': '#t=123.4', 'file': cls.docs.html}, {'look': True},
                      {'open': '#t=58'}, {'look': True}]
        cls.script += [{'key': 'ArrowRight', 'frame': False}, {'follow': True}, {'look': True}]
        cls.script += [{'key': 'ArrowRight', 'frame': False}, {'look': True}] * (STEPS - 1)
        cls.script += [{'key': 'ArrowLeft', 'frame': False}, {'look': True}] * BACK
        cls.script += [{'open': ''}] + [{'key': 'b', 'frame': False}, {'look': True}] * (len(breaches) + 1)
        cls.script += [{'key': 'B', 'frame': False}, {'look': True}] * 2
        for t in (5, 150, 290):
            cls.script += [{'open': '#t=%d' % t}, {'look': True}]
        for shown in cls.pages[1:]:
            cls.script += [{'open': '', 'file': shown.html}, {'look': True}]
            cls.script += [{'key': 'b', 'frame': False}, {'look': True}] * 3
            cls.script += [{'open': '#t=0'}] + [{'key': 'ArrowRight', 'frame': False}, {'look': True}] * 8
        # And Firefox's picture of a collision, beside it.
        cls.collision = page.rounded(cls.docs.runs[1].reading.checker.collisions()[3][0])
        cls.shot = os.path.join(cls.scratch.name, 'page.png')
        beside = threading.Thread(target=firefox, args=(cls.docs.html + '#t=%s' % cls.collision, cls.shot,
                                                        cls.scratch.name))
        beside.start()
        cls.seen = browse(cls.script)
        beside.join()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        if self.seen is None:
            self.skipTest('puppeteer-core is not installed (scripts/setup.sh installs it)')

    def looks(self, shown):
        return [look for look in self.seen['looks'] if look['page'].endswith(os.path.basename(shown.html))]

    def assertShowsMoment(self, shown, look):
        """Every panel of `look` shows what the moment module says at its moment."""
        t = float(look['clock'].split()[0])
        for run, panel in zip(shown.runs, look['panels']):
            now = run.at(t)
            where = '%s, %s at %s' % (os.path.basename(shown.html), run.title, t)
            self.assertEqual((panel['region'], panel['lock'], panel['late']),
                             (now.region(), now.lock_line(), now.late()), where)
            self.assertEqual([(r['guarantee'], r['first']) for r in panel['rows']],
                             [(g, first) for g, _, _, first in now.guarantees()], where)
            # Counted as the checker counts the lines that had come.
            self.assertEqual([(r['held'], r['broke']) for r in panel['rows']],
                             [(now.checker.held[g], now.checker.broken[g]) for g in guarantees.GUARANTEES],
                             where)
            self.assertEqual(panel['latest'], [text for _, text in now.latest(page.LATEST)], where)
            for worker in guarantees.WORKERS:
                kind = now.kind(worker)
                self.assertEqual(panel['lanes'][str(worker)], kind or '', '%s: worker %d' % (where, worker))
                marked = [place for place, who in panel['places'].items() if str(worker) in who.split()]
                self.assertEqual(marked, [now.place(worker)] if kind else [],
                                 "%s: worker %d's place in the loop" % (where, worker))
            # The lanes show the whole run around the moment.
            begin, end = panel['window']
            expected = sorted([w, page.rounded(b), page.rounded(e)] for b, e, ws in run.reading.checker.collisions()
                              for w in ws if w in guarantees.WORKERS
                              and page.rounded(e) > begin and page.rounded(b) < end)
            self.assertEqual(sorted(panel['collisions']), expected, '%s: collisions drawn' % where)

    def test_nothing_fetched_nor_logged(self):
        self.assertEqual(self.seen['requests'], [], 'the page fetched something')
        self.assertEqual(self.seen['errors'], [], 'the page logged errors')

    def test_every_look_shows_the_moment(self):
        for shown in self.pages:
            looks = self.looks(shown)
            self.assertTrue(looks, 'no look at %s' % shown.html)
            for look in looks:
                with self.subTest(page=os.path.basename(shown.html), clock=look['clock']):
                    self.assertShowsMoment(shown, look)

    def test_fragment_opens_at_its_moment(self):
        opened, at58 = self.looks(self.docs)[:2]
        self.assertEqual((opened['clock'], at58['clock']), ('123.400 s', '58.000 s'))
        # The address follows the moment, so it can be sent on.
        stepped = self.looks(self.docs)[2]
        self.assertEqual(stepped['hash'], '#t=' + stepped['clock'].split()[0].rstrip('0').rstrip('.'))

    def test_steps_forward_and_back(self):
        looks = self.looks(self.docs)[1:2 + STEPS + BACK]
        moments = [float(look['clock'].split()[0]) for look in looks]
        after = [t for t in self.docs.moments() if t > 58][:STEPS]
        self.assertEqual(moments[1:STEPS + 1], after, 'the right arrow should stop at every event in turn')
        self.assertEqual(moments[STEPS + 1:], moments[STEPS - 1:STEPS - 1 - BACK:-1],
                         'the left arrow should give back each moment before')
        for look in looks[1:STEPS + 1]:
            self.assertEqual(look['event'], self.docs.named(float(look['clock'].split()[0])))

    def test_breach_keys_stop_at_each_breach(self):
        stops = self.docs.moments(True)
        self.assertTrue(stops, 'the run without the lock should break a guarantee')
        first = 2 + STEPS + BACK
        looks = self.looks(self.docs)[first:first + len(stops) + 3]
        moments = [float(look['clock'].split()[0]) for look in looks]
        self.assertEqual(moments[:len(stops)], stops, 'b should stop at each breach, in order')
        self.assertEqual(moments[len(stops)], stops[-1], 'b after the last breach should stay')
        self.assertEqual(moments[-2:], stops[-2:-4:-1], 'B should go back breach by breach')
        for look, t in zip(looks, stops):
            self.assertEqual(look['event'], self.docs.named(t, True))

    def test_collisions_only_without_the_lock(self):
        looks = self.looks(self.docs)
        self.assertEqual([look['clock'] for look in looks if look['panels'][0]['collisions']], [],
                         'a collision drawn with the lock')
        self.assertTrue(any(look['panels'][1]['collisions'] for look in looks), 'no collision drawn without the lock')
        self.assertTrue(any(look['panels'][0]['handOvers'] for look in looks), 'no hand-over drawn')


    def test_firefox_screenshot(self):
        """The page opens in Firefox ESR too, at a collision, both panels
        drawn: the visits in both, the collision's red in the one without
        the lock alone."""
        import matplotlib.image
        self.assertTrue(os.path.exists(self.shot), 'Firefox took no picture')
        self.assertTrue(self.docs.runs[1].at(self.collision).region().startswith('COLLISION'))
        pixels = matplotlib.image.imread(self.shot)[:, :, :3]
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
