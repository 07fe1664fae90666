"""The picture and the trace: drawn from a stamped transcript of a sound run
(its bars are the reports, each a whole second, no two colliding; the trace
as timeline viewers read it); each breach of the small saved runs, an
overlap within the stamping allowance and lines stamped late, shown as
they are; and the pictures of the whole runs test_whole_runs.py saved."""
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
import summary  # noqa: E402
import timeline  # noqa: E402
import tracefile  # noqa: E402
import transcript  # noqa: E402
from schedule import Schedule  # noqa: E402

FIXTURE = os.path.join(helpers.DATA, 'run.txt')


def drawn(path, scratch):
    """The picture and the trace of a saved run: (the picture's text, the
    trace's events)."""
    picture, trace = os.path.join(scratch, 'run.svg'), os.path.join(scratch, 'run.json')
    with contextlib.redirect_stdout(io.StringIO()):
        status = timeline.main(['--transcript', path, '--trace', trace, '-o', picture])
    assert status == 0, '%s: timeline exited %s' % (path, status)
    with open(trace) as saved:
        events = json.load(saved)['traceEvents']
    return ''.join(ElementTree.parse(picture).getroot().itertext()), events


class TestShown(unittest.TestCase):
    """What the small saved runs hold, drawn and traced as it is."""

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


class TestTimeline(unittest.TestCase):
    def setUp(self):
        self.lines, self.speed = transcript.load(FIXTURE)
        self.checker = transcript.read(self.lines, self.speed)
        self.visits = self.checker.visits

    def test_bars_are_the_reports(self):
        self.assertEqual(self.speed, 25)
        self.assertEqual(len(self.visits), len(self.lines) // 2)
        for n, visit in enumerate(self.visits):
            at, text = self.lines[2 * n]
            self.assertEqual(text, 'Thread %d En Region Critica ' % visit.worker, 'visit %d' % n)
            self.assertAlmostEqual(visit.start, at * self.speed, msg='visit %d' % n)
            self.assertAlmostEqual(visit.end - visit.start, 1.0, msg='visit %d' % n)

    def test_no_collision_and_one_thing_at_a_time(self):
        self.assertTrue(self.checker.all_held(), [str(b) for b in self.checker.breaches])
        self.assertEqual(self.checker.collisions(), [])
        schedule = Schedule(self.visits)
        self.assertTrue(schedule.fits, 'the rests should fit this transcript')
        for worker in guarantees.WORKERS:
            lane = [(p.start, p.stop) for p in schedule.parts if p.worker == worker]
            self.assertEqual(overlaps(lane), [], 'worker %d does two things at once' % worker)

    def test_rests_are_one_to_five_seconds(self):
        for p in Schedule(self.visits).parts:
            if p.kind == 'rest':
                self.assertTrue(0 < p.stop - p.start <= 5.0, 'rest of %s s for worker %d at %s'
                                % (p.stop - p.start, p.worker, p.start))

    def test_draws_three_lanes(self):
        with tempfile.TemporaryDirectory() as scratch:
            image = os.path.join(scratch, 'run.svg')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(timeline.main(['--transcript', FIXTURE, '-o', image]), 0)
            texts = ''.join(ElementTree.parse(image).getroot().itertext())
            for label in ('worker 1', 'worker 2', 'worker 3', 'seconds', legend.KINDS['wait'].label):
                self.assertIn(label, texts)
            self.assertNotIn(timeline.COLLISION, texts)


class TestTrace(unittest.TestCase):
    """The trace of the saved run, as a timeline viewer reads it."""

    def setUp(self):
        self.lines, self.speed = transcript.load(FIXTURE)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'run.json')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(timeline.main(['--transcript', FIXTURE, '--trace', path]), 0)
            with open(path) as saved:
                self.trace = json.load(saved)
        self.events = self.trace['traceEvents']
        self.visits = sorted((e for e in self.events if e.get('cat') == 'visit'),
                             key=lambda e: e['ts'])

    def test_shape(self):
        for event in self.events:
            # A sound run: no breach, so no instant events.
            self.assertIn(event['ph'], ('M', 'X', 's', 'f', 'C'), event)
            self.assertEqual(event['pid'], 1, event)
            if event['ph'] != 'M':
                self.assertIsInstance(event['ts'], int, event)
            if event['ph'] in 'Xsf':
                self.assertIn(event['tid'], guarantees.WORKERS, event)
            if event['ph'] == 'X':
                self.assertIsInstance(event['dur'], int, event)
                self.assertGreater(event['dur'], 0, event)

    def test_tracks_named_and_sorted(self):
        names = {e['tid']: e['args']['name'] for e in self.events if e['name'] == 'thread_name'}
        self.assertEqual(names, {1: 'worker 1', 2: 'worker 2', 3: 'worker 3',
                                 tracefile.COLLISION_TRACK: 'COLLISIONS: workers in the region at once'})
        order = {e['tid']: e['args']['sort_index'] for e in self.events
                 if e['name'] == 'thread_sort_index'}
        self.assertEqual(sorted(order, key=order.get), [1, 2, 3, tracefile.COLLISION_TRACK])

    def test_visits_numbered_with_their_waits(self):
        self.assertEqual([v['args']['visit'] for v in self.visits],
                         list(range(1, len(self.visits) + 1)))
        checker = transcript.read(self.lines, self.speed)
        waits = [v['args']['waited (s)'] for v in self.visits]
        self.assertTrue(all(w >= 0 for w in waits), waits)
        # The summary's waits are these, summed per worker.
        for line in summary.fairness(checker)[:3]:
            worker, total = int(line.split()[1].rstrip(':')), float(line.split('waited ')[1].split()[0])
            mine = sum(v['args']['waited (s)'] for v in self.visits if v['tid'] == worker)
            self.assertAlmostEqual(mine, total, delta=0.05, msg=line)

    def test_a_flow_for_each_hand_over(self):
        checker = transcript.read(self.lines, self.speed)
        said = int(summary.fairness(checker)[-1].split('; ')[1].split()[0])
        starts = {e['id']: e for e in self.events if e['ph'] == 's'}
        ends = {e['id']: e for e in self.events if e['ph'] == 'f'}
        self.assertEqual(len(starts), said, 'one flow per hand-over the summary counts')
        self.assertEqual(set(starts), set(ends), 'every flow begins and ends')
        # All three workers queue as the run begins: the lock passes from the
        # first visit to the second and from it to the third (flows 1, 2).
        self.assertTrue({1, 2} <= set(starts), 'no hand-over to the workers queued at the start: %s'
                        % sorted(starts))

        def enclosing(event):
            return [v for v in self.visits
                    if v['tid'] == event['tid'] and v['ts'] < event['ts'] < v['ts'] + v['dur']]
        for flow, start in starts.items():
            end = ends[flow]
            self.assertEqual(end.get('bp'), 'e', end)
            left, right = enclosing(start), enclosing(end)
            self.assertEqual(len(left), 1, 'flow %d begins inside no visit of its worker' % flow)
            self.assertEqual(len(right), 1, 'flow %d ends inside no visit of its worker' % flow)
            self.assertEqual(right[0]['args']['visit'], left[0]['args']['visit'] + 1, flow)
            self.assertNotEqual(start['tid'], end['tid'], flow)

    def test_without_the_lock_nothing_waits_for_it(self):
        """The same run, as the program without the lock's: nothing waits
        for a lock or hands one over, in the trace or the picture."""
        checker = transcript.read(self.lines, self.speed)
        events = tracefile.trace(checker, self.lines, guarantees.UNGUARDED)['traceEvents']
        self.assertTrue([e for e in self.events if e['ph'] == 's' or e.get('cat') == 'wait'],
                        'the fixture should have waits and hand-overs')
        self.assertEqual([e for e in events if e['ph'] in ('s', 'f') or e.get('cat') == 'wait'
                          or e.get('name') == tracefile.WAITING], [])
        self.assertEqual(len([e for e in events if e.get('cat') == 'visit']), len(self.visits))
        parts = Schedule(checker.visits, checker.allowance, lock=False).parts
        self.assertNotIn('wait', {p.kind for p in parts})

    def test_counters(self):
        counts = {}
        for event in self.events:
            if event['ph'] == 'C':
                (key, value), = event['args'].items()
                counts.setdefault(event['name'], []).append(value)
        self.assertEqual(set(counts), {tracefile.WAITING, tracefile.INSIDE})
        self.assertEqual(max(counts[tracefile.INSIDE]), 1, 'one worker in the region at most')
        self.assertEqual(max(counts[tracefile.WAITING]), 2, 'two workers waiting at most, here')
        for name, values in counts.items():
            self.assertEqual(values[-1], 0, '%s: the last count' % name)
            self.assertTrue(all(v >= 0 for v in values), name)

    def test_visits_are_the_reports(self):
        self.assertEqual(len(self.visits), len(self.lines) // 2)
        for n, visit in enumerate(self.visits):
            first, second = self.lines[2 * n][1], self.lines[2 * n + 1][1]
            self.assertEqual(visit['args']['report'], first + '\n' + second, 'visit %d' % n)
            self.assertEqual(visit['args']['line'], 2 * n + 1, 'visit %d' % n)
            self.assertEqual(first, 'Thread %d En Region Critica ' % visit['tid'], 'visit %d' % n)
            self.assertAlmostEqual(visit['ts'], self.lines[2 * n][0] * self.speed * 1e6, delta=1,
                                   msg='visit %d' % n)

    def test_visits_hold_one_second_and_none_collide(self):
        for visit in self.visits:
            self.assertAlmostEqual(visit['dur'], 1e6, delta=1, msg=visit)
        self.assertEqual([e for e in self.events if e.get('cat') == 'collision'], [])

    def test_rests_and_waits_fill_each_lane(self):
        for worker in guarantees.WORKERS:
            lane = sorted((e['ts'], e['ts'] + e['dur']) for e in self.events
                          if e['ph'] == 'X' and e['tid'] == worker)
            # Not a microsecond over: a viewer that stacks events would take
            # the later one for a call inside the earlier.
            self.assertEqual([(a, b) for a, b in zip(lane, lane[1:]) if b[0] < a[1]], [],
                             'worker %d' % worker)
            gaps = [b[0] - a[1] for a, b in zip(lane, lane[1:])]
            self.assertTrue(all(abs(g) <= 1 for g in gaps), 'worker %d has gaps %s' % (worker, gaps))


@unittest.skipUnless(os.environ.get('MENDREL_SAVED_RUNS'), 'needs MENDREL_SAVED_RUNS, from ctest')
class TestPictures(unittest.TestCase):
    """The pictures of the whole runs test_whole_runs.py saved."""

    def draw(self, name):
        status, out, err = helpers.call(timeline, ['--transcript', kept(name, 'txt'), '-o', kept(name, 'svg')])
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
        self.assertIn(guarantees.UNGUARDED + ': ', text, 'the picture does not name its program')
        self.assertNotIn(legend.KINDS['wait'].label, text, 'a program without a lock drawn waiting for it')


if __name__ == '__main__':
    unittest.main()
