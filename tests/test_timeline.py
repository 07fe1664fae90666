"""The timeline drawn from a stamped transcript: its bars are the
transcript's reports, and no two of them overlap in time."""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import timeline  # noqa: E402

FIXTURE = os.path.join(HERE, 'data', 'run.txt')


def overlaps(spans):
    spans = sorted(spans)
    return [(a, b) for a, b in zip(spans, spans[1:]) if b[0] < a[1] - 1e-9]


class TestTimeline(unittest.TestCase):
    def setUp(self):
        self.lines, self.speed = timeline.load(FIXTURE)
        self.visits = timeline.visits(self.lines, self.speed)

    def test_bars_are_the_reports(self):
        self.assertEqual(self.speed, 100)
        self.assertEqual(len(self.visits), len(self.lines) // 2)
        for n, (worker, start, stop) in enumerate(self.visits):
            at, text = self.lines[2 * n]
            self.assertEqual(text, 'Thread %d En Region Critica ' % worker, 'visit %d' % n)
            self.assertAlmostEqual(start, at * self.speed, msg='visit %d' % n)
            self.assertTrue(0 < stop - start <= 1.0, 'visit %d lasts %s s' % (n, stop - start))

    def test_no_two_bars_overlap(self):
        parts, told_apart = timeline.segments(self.visits)
        self.assertTrue(told_apart, 'the rests should fit this transcript')
        bars = [(start, stop) for _, kind, start, stop in parts if kind == 'visit']
        self.assertEqual(overlaps(bars), [], 'two workers in the region at once')
        for worker in (1, 2, 3):
            lane = [(start, stop) for w, _, start, stop in parts if w == worker]
            self.assertEqual(overlaps(lane), [], 'worker %d does two things at once' % worker)

    def test_rests_are_one_to_five_seconds(self):
        parts, _ = timeline.segments(self.visits)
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
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertRaises(timeline.BadTranscript, timeline.visits, lines, 1)
        with tempfile.NamedTemporaryFile('w', suffix='.txt') as bad:
            bad.write('Thread 1 En Region Critica \n')
            bad.flush()
            self.assertRaises(timeline.BadTranscript, timeline.load, bad.name)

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
            lines, speed = timeline.load(saved)
            visits = timeline.visits(lines, speed)
            self.assertGreater(visits[-1][1], 290, 'the run should span 300 seconds')
            self.assertEqual({v[0] for v in visits}, {1, 2, 3})
            self.assertEqual(overlaps([(v[1], v[2]) for v in visits]), [])


if __name__ == '__main__':
    unittest.main()
