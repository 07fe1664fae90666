"""The picture: three lanes of a sound run, each breach of the small saved
runs (with its trace), an overlap within the stamping allowance and lines
stamped late, shown as they are; a run that stops and one where a worker
starves, in the picture, the trace, the live view and the check; and the
pictures of the whole runs test_whole_runs.py saved. The trace of a sound
run is test_trace.py's."""
import contextlib
import io
import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import helpers
from helpers import BREACHES, ONE, fixture, kept, overlaps
import guarantees  # noqa: E402
import legend  # noqa: E402
import live  # noqa: E402
import run as runs  # noqa: E402
import timeline  # noqa: E402
import tracefile  # noqa: E402

FIXTURE = os.path.join(helpers.DATA, 'run.txt')


def drawn(path, scratch):
    """The picture and the trace of a saved run: (the picture's text, the
    trace's events)."""
    picture, trace = os.path.join(scratch, 'run.svg'), os.path.join(scratch, 'run.json')
    with contextlib.redirect_stdout(io.StringIO()):
        status = timeline.main([path, '--trace', trace, '-o', picture])
    assert status == 0, '%s: timeline exited %s' % (path, status)
    with open(trace) as saved:
        events = json.load(saved)['traceEvents']
    return ''.join(ElementTree.parse(picture).getroot().itertext()), events


class TestShown(unittest.TestCase):
    """What the small saved runs hold, drawn and traced as it is."""

    def test_a_requirement_broken_in_every_view(self):
        """A deadlocked run's progress, and a starving worker's bounded
        waiting: named by the check, marked in the live view's lanes and
        legend, drawn in the picture's legend, sliced and marked in the trace."""
        cases = [('deadlock.txt', guarantees.PROGRESS, 'stopped'),
                 ('starving.txt', guarantees.BOUNDED, 'passed-over')]
        for name, broken, kind in cases:
            path = os.path.join(helpers.DATA, name)
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                checked = helpers.tool('check', path)
                self.assertEqual(checked.returncode, 1, checked.stderr)
                self.assertIn('BROKEN: ', checked.stdout)
                self.assertIn(broken, checked.stdout.rsplit('BROKEN: ', 1)[1])
                run = runs.load(path)
                now = run.at(run.end())
                screen = live.text_screen(now, live.View(run, True), 80, 24)
                lanes = [line[live.LANE_AT:] for line in screen.split('\n') if line.startswith('worker')]
                self.assertTrue(any(legend.KINDS[kind].mark in lane for lane in lanes), screen)
                self.assertIn('%s %s' % (legend.KINDS[kind].mark, legend.KINDS[kind].short), screen)
                self.assertRegex(screen, r'\n%s +\d+ +[1-9]' % broken)
                texts, events = drawn(path, scratch)
                self.assertIn(legend.KINDS[kind].label, texts)
                self.assertTrue([e for e in events if e.get('cat') == kind], 'no %s slice traced' % kind)
                self.assertIn('BROKEN: ' + broken, [e['name'] for e in events if e.get('cat') == 'breach'])

    def test_each_breach(self):
        for name, expected in BREACHES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                texts, events = drawn(fixture(name), scratch)
                collision = any(g == ONE for g, _ in expected)
                others = [n for g, n in expected if g != ONE]
                # The trace: a collision event, and an instant per breach.
                self.assertEqual(sorted(e['args']['line'] for e in events if e.get('cat') == 'breach'),
                                 sorted(n for _, n in expected))
                self.assertEqual(any(e.get('cat') == 'collision' for e in events), collision)
                # The picture: its legend names what is drawn.
                self.assertEqual(timeline.COLLISION in texts, collision, name)
                self.assertEqual(timeline.BREACH in texts, bool(others), name)

    def test_two_in_region_overlap_for_almost_a_second(self):
        with tempfile.TemporaryDirectory() as scratch:
            _, events = drawn(fixture('two-in-region'), scratch)
        first, second = [e for e in events if e.get('cat') == 'visit'][:2]
        self.assertEqual((first['tid'], second['tid']), (1, 2))
        self.assertGreater(first['ts'] + first['dur'], second['ts'] + 999000,
                           'the two visits should overlap for almost a second: %s' % ([first, second],))

    def test_no_breach_drawn(self):
        """An overlap within the stamping allowance, and lines stamped late:
        no two workers in the region at once, no breach; late lines said so."""
        for path, late in ((helpers.NOISE, 0), (helpers.LATE, 4)):
            with self.subTest(os.path.basename(path)), tempfile.TemporaryDirectory() as scratch:
                texts, events = drawn(path, scratch)
                self.assertEqual([e for e in events if e.get('cat') in ('collision', 'breach')], [])
                visits = [(e['ts'], e['ts'] + e['dur']) for e in events if e.get('cat') == 'visit']
                self.assertTrue(visits)
                self.assertEqual(overlaps(visits), [], 'two workers traced in the region at once')
                inside = [e['args']['inside'] for e in events if e.get('name') == tracefile.INSIDE]
                self.assertEqual(max(inside), 1)
                self.assertNotIn(timeline.COLLISION, texts)
                labels = [e['args']['labels'] for e in events if e.get('name') == 'process_labels']
                said = '%d lines stamped late' % late
                self.assertEqual([said in label for label in labels], [True] if late else [])
                self.assertEqual(said in texts, bool(late), texts)

    def test_draws_three_lanes(self):
        with tempfile.TemporaryDirectory() as scratch:
            image = os.path.join(scratch, 'run.svg')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(timeline.main([FIXTURE, '-o', image]), 0)
            texts = ''.join(ElementTree.parse(image).getroot().itertext())
            for label in ('worker 1', 'worker 2', 'worker 3', 'seconds', legend.KINDS['wait'].label):
                self.assertIn(label, texts)
            self.assertNotIn(timeline.COLLISION, texts)


@unittest.skipUnless(os.environ.get('MENDREL_SAVED_RUNS'), 'needs MENDREL_SAVED_RUNS, from ctest')
class TestPictures(unittest.TestCase):
    """The pictures of the whole runs test_whole_runs.py saved."""

    def draw(self, name):
        status, out, err = helpers.call(timeline, [kept(name, 'txt'), '-o', kept(name, 'svg')])
        self.assertEqual(status, 0, err)
        return out, ''.join(ElementTree.parse(kept(name, 'svg')).getroot().itertext())

    def test_mendrel_drawn_without_collision(self):
        said, text = self.draw('sound')
        self.assertIn(', 0 collisions drawn', said)
        self.assertNotIn(timeline.COLLISION, text)

    def test_unguarded_collisions_drawn(self):
        said, text = self.draw('unguarded')
        self.assertRegex(said, r', [1-9]\d* collisions drawn')
        self.assertIn(timeline.COLLISION, text)
        self.assertIn('Mendrel-unguarded: ', text, 'the picture does not name its program')
        self.assertNotIn(legend.KINDS['wait'].label, text, 'a program without a lock drawn waiting for it')


if __name__ == '__main__':
    unittest.main()
