"""The trace of a saved sound run, as timeline viewers read it: its shape,
its tracks, its visits (the reports, each a whole second, numbered with
their waits), rests as long as the C library's draws, a flow for each
hand-over and the counters; and, for a program without the lock or one
whose build is not known, no waits or hand-overs at all."""
import contextlib
import io
import json
import os
import tempfile
import unittest

import helpers
import guarantees  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402
import summary  # noqa: E402
import timeline  # noqa: E402
import tracefile  # noqa: E402

FIXTURE = os.path.join(helpers.DATA, 'run.txt')


def draws():
    """The rests the workers draw, in visit order, from the C library's own
    values stored in data/rand.txt, not from the tools' replay."""
    with open(os.path.join(helpers.DATA, 'rand.txt')) as text:
        return [int(line) % 5 + 1 for line in text if not line.startswith('#')]


class TestTrace(unittest.TestCase):
    """The trace of the saved run, as a timeline viewer reads it."""

    def setUp(self):
        self.run = runs.load(FIXTURE)
        self.lines, self.speed = self.run.lines, self.run.speed
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, 'run.json')
            with contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(timeline.main([FIXTURE, '--trace', path]), 0)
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
        waits = [v['args']['waited (s)'] for v in self.visits]
        self.assertTrue(all(w >= 0 for w in waits), waits)
        # The summary's waits are these, summed per worker.
        for line in summary.fairness(self.run)[:3]:
            worker, total = int(line.split()[1].rstrip(':')), float(line.split('waited ')[1].split()[0])
            mine = sum(v['args']['waited (s)'] for v in self.visits if v['tid'] == worker)
            self.assertAlmostEqual(mine, total, delta=0.05, msg=line)

    def test_a_flow_for_each_hand_over(self):
        said = int(summary.fairness(self.run)[-1].split('; ')[1].split()[0])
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

    def test_no_lock_seen_nothing_waits_for_it(self):
        """The same run, as a program without the lock's and as one whose
        build is not known (whatever its name): nothing waits for a lock
        or hands one over."""
        self.assertTrue([e for e in self.events if e['ph'] == 's' or e.get('cat') == 'wait'],
                        'the fixture should have waits and hand-overs')
        for build in (program.BUILDS['unguarded'], program.UNKNOWN):
            with self.subTest(build.key):
                run = runs.Run.whole(self.lines, self.speed, 'Mendrel', build)
                events = tracefile.trace(run)['traceEvents']
                self.assertEqual([e for e in events if e['ph'] in ('s', 'f') or e.get('cat') == 'wait'
                                  or e.get('name') == tracefile.WAITING or 'waited (s)' in e.get('args', {})], [])
                self.assertEqual(len([e for e in events if e.get('cat') == 'visit']), len(self.visits))
                self.assertTrue([e for e in events if e.get('cat') == 'rest'], 'the rests still replay')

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

    def test_rests_are_the_draws(self):
        """Each rest lasts what its visit's worker drew as it left (the
        n-th visit draws the n-th value), unless it came back within the
        replay's tolerance of that; where it waited after, exactly."""
        drawn = draws()
        ends = {v['args']['visit']: (v['ts'] + v['dur']) for v in self.visits}
        rests = [e for e in self.events if e.get('cat') == 'rest']
        self.assertTrue(rests)
        waits = {e['ts'] for e in self.events if e.get('cat') == 'wait'}
        last = max(ends.values())
        for rest in rests:
            visit = next(n for n, end in ends.items() if abs(end - rest['ts']) <= 1)
            seconds = rest['dur'] / 1e6
            where = 'the rest after visit %d: %s s, drawn %d' % (visit, seconds, drawn[visit - 1])
            if rest['ts'] + rest['dur'] == last:  # cut short where the run ends
                self.assertLessEqual(seconds, drawn[visit - 1], where)
            elif rest['ts'] + rest['dur'] in waits:
                self.assertAlmostEqual(seconds, drawn[visit - 1], delta=1e-5, msg=where)
            else:
                self.assertLessEqual(abs(seconds - drawn[visit - 1]), 0.9, where)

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


if __name__ == '__main__':
    unittest.main()
