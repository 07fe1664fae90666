"""The web page of a run with and without the lock, opened in Chromium
(tests/viewer/page.mjs presses its keys and reads it): at every moment the
keys reach, each panel shows what the moment module says of the same
transcript at that moment; a fragment opens it at its moment; the arrows
stop at every event and the breach keys at each breach the check lists, in
order; it fetches nothing and logs no error; and it opens in Firefox too.
All of it in one session of each browser."""
import os
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import guarantees  # noqa: E402
import program  # noqa: E402
import test_observer  # noqa: E402
import panel as panels  # noqa: E402
import run as runs  # noqa: E402
import webpage  # noqa: E402
import words  # noqa: E402
from helpers import browse  # noqa: E402
from moment import rounded  # noqa: E402

DOCS = os.path.join(HERE, '..', 'docs')
DATA = os.path.join(HERE, 'data')
SOUND, UNGUARDED = os.path.join(DOCS, 'run.txt'), os.path.join(DOCS, 'unguarded.txt')
# Each breach as the other run, beside a sound run's few lines stamped late.
FIXTURES = sorted(os.path.join(DATA, name) for name in os.listdir(DATA) if name.startswith('breach-'))
LATE = os.path.join(DATA, 'late.txt')
STARVING = os.path.join(DATA, 'starving.txt')
STEPS, BACK = 12, 3  # arrows pressed forward, then back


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
        self.run = runs.load(path)
        self.lines, self.speed, self.name = self.run.lines, self.run.speed, self.run.name
        self.title = words.title(self.run.build)
        self.events = self.run.events()

    def at(self, t):
        return self.run.at(t)

    def names(self, t, breaches_only=False):
        """What happened at `t` as the page names it: the title once, then each event."""
        design = guarantees.by_design(self.run.build)
        said = [words.event(e) for e in self.events if rounded(e.at) == t and (
            (e.kind == 'breach' and e.guarantee not in design) or not breaches_only)]
        return ['%s: %s' % (self.title, ', '.join(said))] if said else []


class Page:
    """A page of two saved runs, written into a scratch directory."""

    def __init__(self, sound, other, scratch):
        self.runs = [Run(sound), Run(other)]
        self.html = os.path.join(scratch, os.path.basename(other) + '.html')
        with open(self.html, 'w') as out:
            out.write(webpage.page([(r.run, 'saved') for r in self.runs]))

    def moments(self, breaches_only=False):
        return sorted({rounded(e.at) for run in self.runs for e in run.events
                       if e.kind == 'breach' or not breaches_only})

    def named(self, t, breaches_only=False):
        return '; '.join(name for run in self.runs for name in run.names(t, breaches_only))


class Shows(unittest.TestCase):
    """What every look at a page is held to; a session's scratch and its
    skip where the browser's packages are missing."""

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def setUp(self):
        if self.seen is None:
            self.skipTest('puppeteer-core is not installed (scripts/setup.sh installs it)')

    def assertShowsMoment(self, shown, look):
        """Every panel of `look` shows what the moment module says at its moment."""
        t = float(look['clock'].split()[0])
        for run, panel in zip(shown.runs, look['panels']):
            now = run.at(t)
            where = '%s, %s at %s' % (os.path.basename(shown.html), run.title, t)
            self.assertEqual((panel['region'], panel['lock'], panel['late'], panel['waited']),
                             (words.region(now), words.lock(now), words.late(now.late),
                              words.waited(now.requirements, now.build)), where)
            self.assertEqual([(r['guarantee'], r['first']) for r in panel['rows']],
                             [(g, words.beside(now, held, first)) for g, held, _, first in now.guarantees()], where)
            # Counted as the checker counts the lines that had come.
            self.assertEqual([(r['held'], r['broke']) for r in panel['rows']],
                             [(held, broke) for _, held, broke, _ in now.guarantees()], where)
            self.assertEqual(panel['latest'], [words.latest(*line) for line in now.latest(panels.LATEST)], where)
            for worker in guarantees.WORKERS:
                kind = now.kind(worker)
                self.assertEqual(panel['lanes'][str(worker)], kind or '', '%s: worker %d' % (where, worker))
                marked = [place for place, who in panel['places'].items() if str(worker) in who.split()]
                self.assertEqual(marked, [now.place(worker)] if kind else [],
                                 "%s: worker %d's place in the loop" % (where, worker))
            # The lanes show the whole run around the moment.
            begin, end = panel['window']
            expected = sorted([w, rounded(b), rounded(e)] for b, e, ws in run.run.checker.collisions()
                              for w in ws if w in guarantees.WORKERS
                              and rounded(e) > begin and rounded(b) < end)
            self.assertEqual(sorted(panel['collisions']), expected, '%s: collisions drawn' % where)


class TestPage(Shows):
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
        cls.script += [{'address': '#t=77', 'written': '#t=290'}, {'look': 'address changed'}]
        for shown in cls.pages[1:]:
            cls.script += [{'open': '', 'file': shown.html}, {'look': True}]
            cls.script += [{'key': 'b', 'frame': False}, {'look': True}] * 3
            cls.script += [{'open': '#t=0'}] + [{'key': 'ArrowRight', 'frame': False}, {'look': True}] * 8
        # Seen, a deadlock of the loop that takes two locks (the trace written by hand).
        traced = test_observer.seen_run(test_observer.deadlocked())
        dead = runs.Run.whole(traced.lines, traced.speed, 'Mendrel-deadlock', program.BUILDS['deadlock'],
                              seen=traced.seen)
        cls.deadlock = os.path.join(cls.scratch.name, 'deadlock.html')
        with open(cls.deadlock, 'w') as out:
            out.write(webpage.page([(cls.docs.runs[0].run, 'saved'), (dead, 'written by hand')]))
        cls.script += [{'open': '#t=8', 'file': cls.deadlock}, {'look': 'deadlocked'}]
        # A variant that breaks a rule on purpose: the breach keys pass it by.
        cls.starving = Page(SOUND, STARVING, cls.scratch.name)
        cls.script += [{'open': '', 'file': cls.starving.html}, {'look': True}, {'key': 'b', 'frame': False},
                       {'look': True}]
        # And Firefox's picture of a collision, beside it.
        cls.collision = rounded(cls.docs.runs[1].run.checker.collisions()[3][0])
        cls.shot = os.path.join(cls.scratch.name, 'page.png')
        beside = threading.Thread(target=firefox, args=(cls.docs.html + '#t=%s' % cls.collision, cls.shot,
                                                        cls.scratch.name))
        beside.start()
        cls.seen = browse(cls.script)
        beside.join()

    def looks(self, shown):
        return [look for look in self.seen['looks'] if look['page'].endswith(os.path.basename(shown.html))]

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

    def test_the_address_as_changed(self):
        # Not the one the page wrote as it followed the moment, since.
        self.assertEqual(next(look for look in self.seen['looks'] if look['name'] == 'address changed')['clock'],
                         '77.000 s')

    def test_a_worker_waits_at_the_lock_it_waits_for(self):
        look = next(look for look in self.seen['looks'] if look['name'] == 'deadlocked')
        # Worker 1 is blocked on the second lock, workers 2 and 3 on the first.
        self.assertEqual(look['panels'][1]['at'], [['first.lock();', '2 3'], ['second.lock();', '1']])

    def test_breaches_by_design_passed_by_and_named_once(self):
        opened, first = self.looks(self.starving)
        self.assertIn('breaks "a rest before coming back" by design', opened['body'])
        bounded = min(b.at for b in self.starving.runs[1].run.breaches() if b.guarantee == guarantees.BOUNDED)
        self.assertEqual(first['clock'], '%.3f s' % rounded(bounded))
        self.assertIn('broken: bounded waiting', first['event'])
        self.assertNotIn(guarantees.REST, first['event'])
        # Each panel's title once, however many of its events came then.
        title = words.title(self.starving.runs[1].run.build)
        self.assertEqual(first['event'].count(title), 1, first['event'])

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
        self.assertIsNotNone(self.docs.runs[1].at(self.collision).colliding)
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


def contrast(colour, background=(255, 255, 255)):
    """WCAG's contrast ratio of an 'rgb(r, g, b)' colour against a background."""
    def luminance(rgb):
        c = [v / 255 for v in rgb]
        c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    rgb = [int(v) for v in colour[colour.index('(') + 1:colour.index(')')].split(',')[:3]]
    light, dark = sorted((luminance(rgb), luminance(background)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


WAITING = "document.querySelector('#choices button:not([disabled])') !== null"
REVEALED = "document.getElementById('verdict').textContent !== ''"
AT_END = "Number(document.getElementById('slider').value) >= Number(document.getElementById('slider').max)"
SIZES = [(1280, 720), (1920, 1080)]
PHONE = (390, 844)


class TestPredict(Shows):
    """Predict mode in one Chromium session, and who can use the page: a
    walk through every question of the saved runs in docs/, some answered
    right and some wrong, one by keyboard alone; axe-core's WCAG 2.2 A and
    AA rules in each state; the status region; the single keys switched
    off; reduced motion; the layout on a projector's two sizes."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.docs = Page(SOUND, UNGUARDED, cls.scratch.name)
        cls.asked = webpage.asked([r.run for r in cls.docs.runs])
        # Right for every other question; the second answered wrong by Tab and Enter.
        cls.chosen = [q['answer'] if k % 2 == 0 else (q['answer'] + 1) % len(q['choices'])
                      for k, q in enumerate(cls.asked)]
        collision = rounded(cls.docs.runs[1].run.checker.collisions()[3][0])
        script = [{'open': '', 'file': cls.docs.html}, {'axe': 'just opened'}, {'look': 'just opened'}]
        # A phone, upright: the panels one above the other.
        script += [{'viewport': PHONE}, {'layout': 'phone'}, {'axe': 'phone'}, {'viewport': SIZES[0]}]
        # Playing: nothing said while it moves; then paused at a collision.
        script += [{'key': ' '}, {'frames': 20}, {'axe': 'playing'}, {'look': 'playing'}, {'key': ' '},
                   {'open': '#t=%s' % collision}, {'axe': 'paused at a collision'}]
        # The single keys switched off, then the button that does the same.
        script += [{'open': '#t=58'}, {'click': '#shortcuts'}, {'key': 'ArrowRight', 'frame': False},
                   {'key': 'b', 'frame': False}, {'look': 'keys off'}, {'click': '#forward'},
                   {'look': 'button'}, {'click': '#shortcuts'}]
        # Reduced motion: play steps, and nothing moves by itself.
        # (The page told of the change before the key: a busy machine tells it late.)
        script += [{'motion': 'reduce'}, {'wait': "matchMedia('(prefers-reduced-motion: reduce)').matches"},
                   # The moment opened shown before the key: seen once in a
                   # busy root, the key stepped on from where the button left it.
                   {'open': '#t=58.0'}, {'wait': "document.getElementById('clock').textContent === '58.000 s'"},
                   {'key': ' '}, {'look': 'stepped'},
                   {'frames': 30}, {'look': 'still'}, {'motion': 'no-preference'}]
        # By keyboard alone from the top of the page: every control in
        # order, then back to predict, and Enter.
        script += [{'open': ''}, {'tab': len(CONTROLS)}, {'tab': BACK_TO_PREDICT, 'shift': True},
                   {'key': 'Enter', 'frame': False}, {'look': 'predict by keyboard'}]
        # Every question, faster: + four times.
        script += [{'key': '+', 'times': 4, 'frame': False}]
        for k, q in enumerate(cls.asked):
            script += [{'key': 'ArrowRight', 'until': WAITING}, {'look': 'asked %d' % k}]
            if k == 0:
                script += [{'axe': 'a question waiting'}]
            if k == len(cls.asked) - 1:
                for size in SIZES:
                    script += [{'viewport': size}, {'layout': '%dx%d' % size}, {'key': 'L', 'frame': False},
                               {'layout': '%dx%d, larger type' % size}, {'key': 'L', 'frame': False}]
                script += [{'viewport': SIZES[0]}]
            if k == 1:
                script += [{'tab': cls.chosen[k]}, {'key': 'Enter', 'frame': False}]
            else:
                script += [{'key': str(cls.chosen[k] + 1), 'frame': False}]
            script += [{'wait': REVEALED}, {'look': 'revealed %d' % k}]
            if k == 0:
                script += [{'axe': 'an answer shown'}, {'key': 'L', 'frame': False},
                           {'axe': 'larger type'}, {'key': 'L', 'frame': False}]
        script += [{'key': 'ArrowRight', 'until': AT_END}, {'look': 'end'}, {'key': 'R', 'frame': False},
                   {'look': 'reset'}]
        cls.seen = browse(script)

    def look(self, name):
        return next(look for look in self.seen['looks'] if look['name'] == name)

    def test_no_axe_violation_in_any_state(self):
        states = [scan['name'] for scan in self.seen['axe']]
        self.assertEqual(states, ['just opened', 'phone', 'playing', 'paused at a collision', 'a question waiting',
                                  'an answer shown', 'larger type'])
        for scan in self.seen['axe']:
            self.assertEqual(scan['violations'], [], 'axe-core, %s' % scan['name'])
        self.assertEqual(self.seen['errors'], [], 'the page logged errors')

    def test_status_says_each_step_once_and_nothing_while_playing(self):
        playing = self.look('playing')
        self.assertGreater(float(playing['clock'].split()[0]), 0, 'it did not play')
        self.assertEqual(playing['said'], [], 'announced while playing')
        stepped = self.look('button')
        self.assertEqual(stepped['said'], [self.docs.named(float(stepped['clock'].split()[0]))])

    def test_single_keys_switched_off(self):
        after = [t for t in self.docs.moments() if t > 58][0]
        self.assertEqual(self.look('keys off')['clock'], '58.000 s', 'a single key acted while switched off')
        self.assertEqual(self.look('button')['clock'], '%.3f s' % after, 'the button did not step')

    def test_reduced_motion_steps(self):
        after = [t for t in self.docs.moments() if t > 58][0]
        stepped, still = self.look('stepped'), self.look('still')
        self.assertEqual(stepped['clock'], '%.3f s' % after, 'play should step with reduced motion')
        self.assertEqual(still['clock'], stepped['clock'], 'the page moved by itself')
        self.assertEqual(stepped['said'], [self.docs.named(after)])

    def test_keyboard_alone(self):
        focus = self.seen['focus']
        self.assertEqual([f['id'] for f in focus[:len(CONTROLS)]], CONTROLS, 'Tab should reach every control in order')
        self.assertEqual(focus[len(CONTROLS) + BACK_TO_PREDICT - 1]['id'], 'predict')
        self.assertEqual([f['id'] for f in focus if not f['shown']], [], 'focus not shown')
        self.assertTrue(self.look('predict by keyboard')['question']['shown'], 'Enter on predict did nothing')
        # The second question was answered by Tab and Enter.
        self.assertEqual(self.look('asked 1')['focus']['text'], '1. ' + self.asked[1]['choices'][0])

    def test_walk_through_every_question(self):
        self.assertTrue(self.asked, 'the saved runs ask nothing')
        right = guess = 0
        for k, (q, chose) in enumerate(zip(self.asked, self.chosen)):
            with self.subTest(question=k, at=q['at']):
                asked, revealed = self.look('asked %d' % k), self.look('revealed %d' % k)
                self.assertEqual(asked['clock'], '%.3f s' % q['at'])
                self.assertEqual((asked['question']['asked'], asked['question']['choices'], asked['question']['verdict']),
                                 (q['text'], ['%d. %s' % (n + 1, c) for n, c in enumerate(q['choices'])], ''))
                self.assertEqual([said for said in asked['said'] if said.startswith(q['text'])][-1:],
                                 asked['said'][-1:], 'the question should be said last, once')
                # Nothing after the moment shown while the question waits.
                self.assertShowsMoment(self.docs, asked)
                for panel in asked['panels']:
                    self.assertLessEqual(panel['ahead'], 0.01, 'lanes drawn past the moment asked')
                self.assertNotIn(q['explanation'], asked['body'])
                right += chose == q['answer']
                guess += 1 / len(q['choices'])
                verdict = ('Right. ' if chose == q['answer'] else 'Not this time: the answer is "%s". '
                           % q['choices'][q['answer']]) + q['explanation']
                self.assertEqual(revealed['clock'], '%.3f s' % q['decide'])
                self.assertEqual(revealed['question']['verdict'], verdict)
                self.assertEqual(revealed['said'], [verdict])
                self.assertTrue(revealed['question']['score'].startswith(
                    'Score: %d right of %d asked (guessing would score %.1f).' % (right, k + 1, guess)),
                    revealed['question']['score'])
        missed = [short(q['at']) for q, chose in zip(self.asked, self.chosen) if chose != q['answer']]
        self.assertEqual(self.look('end')['question']['missed'], ['#t=' + at for at in missed])
        self.assertTrue(self.look('reset')['question']['score'].startswith('Score: 0 right of 0 asked'))

    def test_layout_on_a_phone(self):
        phone = next(layout for layout in self.seen['layouts'] if layout['name'] == 'phone')
        self.assertEqual(phone['window'], list(PHONE))
        self.assertFalse(phone['sideways'], 'the page scrolls sideways on a phone')
        self.assertEqual(len(phone['panels']), 2)
        for width in phone['panels']:
            self.assertGreaterEqual(width, 300, 'a panel narrower than the phone allows: %s' % phone['panels'])
        self.assertEqual(phone['overlaps'], [], 'text over text')
        self.assertEqual(phone['cut'], [], 'text cut')
        self.assertEqual(phone['lanes'], [], 'lane labels over the lanes')
        # Small print on a phone is 10 px or so; the lanes scale with their width.
        self.assertGreaterEqual(phone['laneType'], 10, 'lane labels too small to read')

    def test_opens_on_each_verdict_and_hides_it_to_predict(self):
        opened = self.look('just opened')
        self.assertEqual((opened['mode'], opened['predicting']), ('paused', False))
        self.assertEqual([p['verdict'] for p in opened['panels']],
                         [words.whole(shown.run) for shown in self.docs.runs])
        self.assertIn('mutual exclusion broke', opened['panels'][1]['verdict'])
        for k in range(len(self.asked)):
            asked = self.look('asked %d' % k)
            self.assertEqual(asked['mode'], 'predicting')
            self.assertEqual([p['verdict'] for p in asked['panels']], ['', ''])

    def test_layout_on_a_projector(self):
        projected = [layout for layout in self.seen['layouts'] if layout['name'] != 'phone']
        self.assertEqual(len(projected), 2 * len(SIZES))
        for layout in projected:
            with self.subTest(layout=layout['name']):
                self.assertEqual(layout['overlaps'], [], 'text over text')
                self.assertEqual(layout['cut'], [], 'text cut')
                self.assertEqual(layout['lanes'], [], 'lane labels over the lanes')
                self.assertEqual(layout['inView'], {'question': True, 'lanes': True, 'guarantees': True, 'tally': True},
                                 'the question, the lanes and the guarantees should be in view together')

    def test_shapes_stand_out(self):
        colours = self.look('asked 0')['colours']
        self.assertGreaterEqual(len(colours), 4, colours)
        for colour in colours:
            self.assertGreaterEqual(contrast(colour), 3, '%s against white' % colour)


def short(t):
    """A moment as the page writes it in a link."""
    return ('%.3f' % t).rstrip('0').rstrip('.')


CONTROLS = ['play', 'back', 'forward', 'now', 'breachBack', 'breachNext', 'slower', 'faster', 'slider', 'predict',
            'bigger', 'shortcuts', 'keys']
BACK_TO_PREDICT = 3


if __name__ == '__main__':
    unittest.main()
