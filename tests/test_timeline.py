"""The tools that read a run: the transcript reader, the timeline drawn
from a stamped transcript (its bars are the reports, no two overlapping in
time), and the trace written for timeline viewers."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import timeline  # noqa: E402
import transcript  # noqa: E402

FIXTURE = os.path.join(HERE, 'data', 'run.txt')


def overlaps(spans):
    spans = sorted(spans)
    return [(a, b) for a, b in zip(spans, spans[1:]) if b[0] < a[1] - 1e-9]


class TestTimeline(unittest.TestCase):
    def setUp(self):
        self.lines, self.speed = transcript.load(FIXTURE)
        self.visits = transcript.visits(self.lines, self.speed)

    def test_bars_are_the_reports(self):
        self.assertEqual(self.speed, 100)
        self.assertEqual(len(self.visits), len(self.lines) // 2)
        for n, (worker, start, stop) in enumerate(self.visits):
            at, text = self.lines[2 * n]
            self.assertEqual(text, 'Thread %d En Region Critica ' % worker, 'visit %d' % n)
            self.assertAlmostEqual(start, at * self.speed, msg='visit %d' % n)
            self.assertTrue(0 < stop - start <= 1.0, 'visit %d lasts %s s' % (n, stop - start))

    def test_no_two_bars_overlap(self):
        parts, told_apart = transcript.segments(self.visits)
        self.assertTrue(told_apart, 'the rests should fit this transcript')
        bars = [(start, stop) for _, kind, start, stop in parts if kind == 'visit']
        self.assertEqual(overlaps(bars), [], 'two workers in the region at once')
        for worker in (1, 2, 3):
            lane = [(start, stop) for w, _, start, stop in parts if w == worker]
            self.assertEqual(overlaps(lane), [], 'worker %d does two things at once' % worker)

    def test_rests_are_one_to_five_seconds(self):
        parts, _ = transcript.segments(self.visits)
        for worker, kind, start, stop in parts:
            if kind == 'rest':
                self.assertTrue(0 < stop - start <= 5.0, 'rest of %s s for worker %d at %s'
                                % (stop - start, worker, start))

    def test_bad_transcripts_are_refused(self):
        good = self.lines[:4]
        cases = {
            'report split by another': [good[0], good[2], good[1], good[3]],
            'wrong shared value': [good[0], (good[1][0], 'Var 9')],
            'first line without its blank': [(good[0][0], good[0][1].rstrip()), good[1]],
            'worker 12': [(0, 'Thread 12 En Region Critica '), (0, 'Var 12')],
            'worker 0': [(0, 'Thread 0 En Region Critica '), (0, 'Var 0')],
            'a line without a blank': [(0, 'Thread'), (0, 'Var')],
            'empty lines': [(0, ''), (0, '')],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertRaises(transcript.BadTranscript, transcript.visits, lines, 1)
        for text in ('Thread 1 En Region Critica \n', 'soon\tThread 1 En Region Critica \n'):
            with self.subTest(saved=text), tempfile.NamedTemporaryFile('w', suffix='.txt') as bad:
                bad.write(text)
                bad.flush()
                self.assertRaises(transcript.BadTranscript, transcript.load, bad.name)

    def test_draws_three_lanes(self):
        with tempfile.TemporaryDirectory() as scratch:
            image = os.path.join(scratch, 'run.svg')
            self.assertEqual(timeline.main(['--transcript', FIXTURE, '-o', image]), 0)
            texts = ''.join(ElementTree.parse(image).getroot().itertext())
            for label in ('worker 1', 'worker 2', 'worker 3', 'seconds', 'waiting for the lock'):
                self.assertIn(label, texts)

    @unittest.skipUnless(os.environ.get('MENDREL_BIN'), 'needs MENDREL_BIN, the built program')
    def test_whole_run_sped_up(self):
        with tempfile.TemporaryDirectory() as scratch:
            saved = os.path.join(scratch, 'run.txt')
            result = subprocess.run([sys.executable, timeline.__file__, '--speed', '100',
                                     '--program', os.environ['MENDREL_BIN'], '--save', saved,
                                     '-o', os.path.join(scratch, 'run.png')],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            lines, speed = transcript.load(saved)
            visits = transcript.visits(lines, speed)
            self.assertGreater(visits[-1][1], 290, 'the run should span 300 seconds')
            self.assertEqual({v[0] for v in visits}, {1, 2, 3})
            self.assertEqual(overlaps([(v[1], v[2]) for v in visits]), [])


class TestTrace(unittest.TestCase):
    """The trace of the saved run, as a timeline viewer reads it."""

    def setUp(self):
        self.lines, self.speed = transcript.load(FIXTURE)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'run.json')
            self.assertEqual(timeline.main(['--transcript', FIXTURE, '--trace', path]), 0)
            with open(path) as saved:
                self.trace = json.load(saved)
        self.events = self.trace['traceEvents']
        self.visits = [e for e in self.events if e.get('cat') == 'visit']

    def test_shape(self):
        for event in self.events:
            self.assertIn(event['ph'], ('M', 'X'), event)
            self.assertEqual(event['pid'], 1, event)
            if event['ph'] == 'X':
                self.assertIn(event['tid'], (1, 2, 3), event)
                self.assertIsInstance(event['ts'], int, event)
                self.assertGreater(event['dur'], 0, event)

    def test_tracks_named(self):
        names = {e['tid']: e['args']['name'] for e in self.events if e['name'] == 'thread_name'}
        self.assertEqual(names, {1: 'worker 1', 2: 'worker 2', 3: 'worker 3'})

    def test_visits_are_the_reports(self):
        self.assertEqual(len(self.visits), len(self.lines) // 2)
        for n, visit in enumerate(self.visits):
            first, second = self.lines[2 * n][1], self.lines[2 * n + 1][1]
            self.assertEqual(visit['args']['report'], first + '\n' + second, 'visit %d' % n)
            self.assertEqual(first, 'Thread %d En Region Critica ' % visit['tid'], 'visit %d' % n)
            self.assertAlmostEqual(visit['ts'], self.lines[2 * n][0] * self.speed * 1e6, delta=1,
                                   msg='visit %d' % n)

    def test_visits_hold_one_second_and_never_overlap(self):
        # The next report's stamp may come a little early against this one's.
        for visit in self.visits:
            self.assertAlmostEqual(visit['dur'], 1e6, delta=0.02e6, msg=visit)
        spans = [(v['ts'], v['ts'] + v['dur']) for v in self.visits]
        self.assertEqual(overlaps(spans), [])

    def test_rests_and_waits_fill_each_lane(self):
        for worker in (1, 2, 3):
            lane = sorted((e['ts'], e['ts'] + e['dur']) for e in self.events
                          if e['ph'] == 'X' and e['tid'] == worker)
            self.assertEqual(overlaps(lane), [], 'worker %d' % worker)
            gaps = [b[0] - a[1] for a, b in zip(lane, lane[1:])]
            self.assertTrue(all(abs(g) <= 1 for g in gaps), 'worker %d has gaps %s' % (worker, gaps))


if __name__ == '__main__':
    unittest.main()
