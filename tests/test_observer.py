"""What the kernel saw, held to small traces written by hand, in strace's
own format, at x1: a mutex handing over to the workers blocked on it, the
workers taking turns as the run grows moment by moment, a
lock that spins (no futex at all), with a prompt and a late entry, a
deadlock on two locks, and a crash. Each trace is read by the observer,
made into a Run, judged, saved and loaded again."""
import bisect
import contextlib
import io
import os
import tempfile
import unittest

import helpers  # noqa: F401
import loop  # noqa: E402
import observer  # noqa: E402
import panel as panels  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402
import schedule as schedules  # noqa: E402
import transcript  # noqa: E402
import words  # noqa: E402
from guarantees import BOUNDED, MUTUAL, PROGRESS  # noqa: E402
from moment import rounded  # noqa: E402

ZERO = 1797634488.0  # the epoch second the traces begin at
MAIN, ONE, TWO, THREE = 100, 101, 102, 103
WORKER = {ONE: 1, TWO: 2, THREE: 3}
FIRST, SECOND = '0x5628192320e0', '0x5628192320e8'
STARTING = '0x7f3002ef0ea4'  # a futex a thread is started under, not the program's


class Trace:
    """A trace as strace -f -ttt -T -xx writes it: a call that takes time is
    printed unfinished as it begins and resumed as it ends, where that is
    before the trace ends (`end` real seconds)."""

    def __init__(self, end):
        self.end = end
        self.events = []  # (at, order, text)
        for n, tid in enumerate((ONE, TWO, THREE)):
            self.line(0.001 * n, MAIN, 'clone3({flags=CLONE_VM|CLONE_THREAD, ...}, 88) = %d <0.000050>' % tid)

    def line(self, at, tid, body):
        self.events.append((at, len(self.events), '%d  %.6f %s' % (tid, ZERO + at, body)))

    def lasting(self, tid, start, end, name, args, result='0'):
        self.line(start, tid, '%s(%s <unfinished ...>' % (name, args))
        if end is not None and end <= self.end:
            self.line(end, tid, '<... %s resumed>) = %s <%.6f>' % (name, result, end - start))

    def report(self, tid, at, hold=1.0):
        """A visit: its two lines, then the second of sleep inside the region."""
        worker = WORKER[tid]
        for n, text in enumerate(('Thread %d En Region Critica \n' % worker, 'Var %d\n' % worker)):
            data = ''.join('\\x%02x' % b for b in text.encode())
            self.line(at + 0.0001 * n, tid, 'write(1, "%s", %d) = %d <0.000010>' % (data, len(text), len(text)))
        self.sleep(tid, at + 0.0002, at + 0.0002 + hold)

    def sleep(self, tid, start, end):
        self.lasting(tid, start, end, 'clock_nanosleep',
                     'CLOCK_REALTIME, 0, {tv_sec=%d, tv_nsec=%d}, ' % divmod(round((end - start) * 1e9), 10 ** 9))

    def block(self, tid, start, end, on=FIRST):
        self.lasting(tid, start, end, 'futex', '%s, FUTEX_WAIT_PRIVATE, 2, NULL' % on)

    def wake(self, tid, at, woke, on=FIRST):
        self.line(at, tid, 'futex(%s, FUTEX_WAKE_PRIVATE, 1) = %d <0.000005>' % (on, woke))

    def ticks(self):
        """The main thread's countdown: a second's sleep after another."""
        for second in range(int(self.end) + 1):
            self.sleep(MAIN, second + 0.0005, second + 1.0005)

    def text(self):
        return [text for _, _, text in sorted(self.events)]


def seen_run(trace, now=None, counted=False, exit=None, unread=0):
    """The trace read as the observer reads it: its Run, with what was
    seen; `counted`, with each thread's counters read every tenth of a
    second, none of them ever waiting for a core (without readings, what
    a run saw is never settled, and each moment is judged whole); `exit`,
    how the tool said it ended; `unread`, how many of the last lines
    written have not reached the run yet (a reader behind the trace)."""
    seen = observer.Seen()
    lines = []
    for text in trace.text():
        for done in seen.read(text + '\n', ZERO):
            lines.append((seen.wrote[len(lines)].at, done))
    lines = lines[:len(lines) - unread]
    if counted:
        for tenth in range(int(trace.end * 10) + 1):
            seen.sample(tenth / 10, {tid: (0.0, 0.0) for tid in (MAIN, ONE, TWO, THREE)})
    made = runs.Run.whole(lines, 1.0, 'Mendrel', program.BUILDS['mendrel'], seen=seen, exit=exit)
    return made


def in_turn(trace, rested, third=True):
    """Worker 1 first; 2 and 3 blocked on the lock from the start, each
    woken by the one leaving; workers 1 and 2 rest after their visits
    until `rested` (theirs). Not `third`: worker 3 is never let in."""
    trace.ticks()
    trace.block(TWO, 0.005, 1.0105)
    trace.block(THREE, 0.006, 2.0112 if third else None)
    trace.report(ONE, 0.010)
    trace.wake(ONE, 1.0103, 1)
    trace.sleep(ONE, 1.0104, rested[0])
    trace.report(TWO, 1.0106)
    trace.wake(TWO, 2.0109, 1)
    trace.sleep(TWO, 2.0110, rested[1])
    if third:
        trace.report(THREE, 2.0113)
    return trace


def handing_over():
    """Workers in turn (in_turn()), each resting 2 s after its visit."""
    trace = in_turn(Trace(4.0), (3.0118, 4.0110))
    trace.wake(THREE, 3.0116, 0)
    trace.sleep(THREE, 3.0117, 5.0117)
    trace.report(ONE, 3.0120)  # back from its rest to a free lock
    return trace


def spinning(late):
    """A lock that spins: worker 2 waits from the start with no call at
    all, and gets in as worker 1 leaves, or, `late`, 2.5 s after."""
    trace = Trace(4.55 if late else 2.05)
    trace.ticks()
    trace.report(ONE, 0.010)
    trace.sleep(ONE, 1.0104, 4.0104)
    trace.report(TWO, 3.5 if late else 1.0106)
    trace.sleep(THREE, 0.004, 6.0)  # worker 3 rests throughout
    return trace


def woken_late(report=1.2001):
    """No rest: worker 1 leaves, wakes worker 2 and blocks on the lock at
    once; worker 2, woken, runs only 0.2 s later (a crowded machine), so
    all three look blocked a while, though one was woken. Its block ends
    at 1.2 s (it has the lock), its report comes at `report`: between
    them the lock is held, though nobody is in the region."""
    trace = Trace(max(1.5, report + 0.3))
    trace.ticks()
    trace.block(TWO, 0.005, 1.2)
    trace.block(THREE, 0.006, None)
    trace.report(ONE, 0.010)
    trace.wake(ONE, 1.0103, 1)
    trace.block(ONE, 1.0104, None)
    trace.report(TWO, report)
    return trace


def deadlocked(held_starting=False, second_at_start=True):
    """Two locks taken in the same order by workers 1 and 2, the other
    way round by worker 3: from 5.0 s each is blocked on one the others
    hold, and nobody wakes anyone. `held_starting`: worker 2 is held up
    as it starts, on a futex main holds while it starts the thread, until
    after the first report (a crowded machine). `second_at_start`: worker
    3 blocks on the second lock as the run begins; else only worker 1
    ever blocks on it, as the deadlock comes."""
    trace = Trace(9.0)
    trace.ticks()
    if held_starting:
        trace.block(TWO, 0.002, 0.0115, STARTING)
        trace.wake(MAIN, 0.0114, 1, STARTING)
    trace.block(TWO, 0.0116 if held_starting else 0.005, 1.0120)
    if second_at_start:
        # Worker 3 is the first to block on the second lock.
        trace.block(THREE, 0.004, 0.0102, SECOND)
    trace.block(THREE, 0.0103, 2.0160)
    trace.report(ONE, 0.010)
    trace.wake(ONE, 1.0110, 0, SECOND)
    trace.wake(ONE, 1.0112, 1)
    trace.sleep(ONE, 1.0114, 4.0300)
    trace.report(TWO, 1.0130)
    trace.wake(TWO, 2.0150, 0, SECOND)
    trace.wake(TWO, 2.0152, 1)
    trace.sleep(TWO, 2.0154, 5.0)
    trace.report(THREE, 2.0170)
    trace.wake(THREE, 3.0180, 0, SECOND)
    trace.wake(THREE, 3.0182, 0)
    trace.sleep(THREE, 3.0184, 4.0200)
    # Worker 3 takes the second lock, worker 1 the first; each then
    # waits for the other's, and worker 2 for the first.
    trace.block(ONE, 4.0310, None, SECOND)
    trace.block(THREE, 4.0320, None)
    trace.block(TWO, 5.0, None)
    return trace


def taking_turns(visits=9):
    """The workers in turn, 1, 2, 3, 1, ..., each visit beginning 1.001 s
    after the one before: each worker rests 1.5 s after its visit, then
    blocks on the lock half a second until the one in the region wakes it
    as it leaves; 2 and 3 blocked from the start."""
    starts = [0.010 + 1.001 * k for k in range(visits)]
    tids = [(ONE, TWO, THREE)[k % 3] for k in range(visits)]
    trace = Trace(starts[-1] + 0.9)
    trace.ticks()
    trace.block(TWO, 0.005, starts[1] - 0.0004)
    trace.block(THREE, 0.006, starts[2] - 0.0004)
    for k, (start, tid) in enumerate(zip(starts, tids)):
        trace.report(tid, start)
        if k + 1 < visits:
            trace.wake(tid, start + 1.0003, 1)
        trace.sleep(tid, start + 1.0004, start + 2.5)
        trace.block(tid, start + 2.5001, starts[k + 3] - 0.0004 if k + 3 < visits else None)
    return trace, starts


def resting_at_once(how=None):
    """Workers in turn (in_turn()), each letting the lock go with a wake,
    then resting: from 3.0117 s all three rest, the region free. `how`:
    'wrote', worker 3 wrote a report after it let go (at 3.2 s, not yet
    read) and then rested; 'back', its rest ended at 3.4 s; 'unwoken', it
    let go with no wake seen; 'waiting', it never got in (blocked to the
    end). The trace ends at 3.5 s."""
    trace = in_turn(Trace(3.5), (4.0, 5.0), how != 'waiting')
    if how == 'waiting':
        return trace
    if how != 'unwoken':
        trace.wake(THREE, 3.0116, 0)
    if how == 'wrote':
        trace.report(THREE, 3.2, hold=0.05)
    trace.sleep(THREE, 3.3 if how == 'wrote' else 3.0117, 3.4 if how == 'back' else 6.0)
    return trace


def passed_over():
    """No rests: workers 1 and 2 take turns, each blocking on the lock as
    it leaves and woken by the other; worker 3, blocked from the start, is
    let in only after five of their visits, then the three take turns.
    Each visit begins 1.0006 s after the one before; its starts."""
    tids = [ONE, TWO, ONE, TWO, ONE, TWO, THREE, ONE, TWO, THREE, ONE]
    starts = [0.010 + 1.0006 * k for k in range(len(tids))]
    trace = Trace(starts[-1] + 0.9)
    trace.ticks()
    trace.block(TWO, 0.005, starts[1] - 0.0002)
    trace.block(THREE, 0.006, starts[6] - 0.0002)
    for k, (start, tid) in enumerate(zip(starts, tids)):
        trace.report(tid, start)
        trace.wake(tid, start + 1.0003, 1)
        later = [s for s, t in zip(starts[k + 1:], tids[k + 1:]) if t == tid]
        trace.block(tid, start + 1.0005, later[0] - 0.0002 if later else None)
    return trace, starts


class TestObserved(unittest.TestCase):
    def test_a_worker_passed_over_too_often(self):
        """Worked out by hand: worker 3 waits from the first report to its
        entry at the seventh visit while the others enter five times (the
        first visit began as its wait did): one more than Bounded Waiting
        allows, broken at the fifth. Every other wait is passed over at
        most once: a visit begun as a wait begins is the hand-over, no pass.
        The waits over are judged as settled (the counters read throughout)."""
        trace, starts = passed_over()
        made = seen_run(trace, counted=True)
        found = made.requirements()
        rows = {row.rule: (row.held, row.broke) for row in found.rows}
        self.assertEqual(rows[BOUNDED], (9, 1), 'ten waits over, one passed over too often')
        self.assertEqual([(w.worker, w.passed) for w in found.waits],
                         [(2, 0), (3, 5), (1, 0), (2, 0), (1, 0), (2, 0), (1, 1), (2, 1), (3, 1), (1, 1), (2, 1), (3, 0)])
        (breach,) = found.breaches
        self.assertEqual((breach.what, round(breach.at, 3)),
                         ('worker 3 waited from 0.0 s while others entered 5 times', round(starts[5], 3)))
        kept = (3, round(starts[0], 3), round(starts[6], 3), 5)
        for name, wait in (('the most passed over', found.most_passed), ('the longest over', found.longest)):
            self.assertEqual((wait.worker, round(wait.since, 3), round(wait.until, 3), wait.passed), kept, name)
        self.assertIn(3, [w.worker for w, _ in made._memo.bounded.over],
                      "worker 3's wait was not judged as settled")


    def test_the_page_says_what_the_moment_says_at_each_call(self):
        """What the lock line says changes with the calls: the page has a
        moment at each (a block's end uses up a wake, for one)."""
        for name, trace in (('handing over', handing_over()), ('woken late', woken_late()),
                            ('got in late', woken_late(report=1.3)), ('deadlocked', deadlocked())):
            made = seen_run(trace)
            data = panels.panel(made, 'traced')
            starts = [state['t'] for state in data['states']]
            ends = {t for c in made.seen.calls for t in (c.start, c.end) if t is not None}
            for t in sorted(round(rounded(t) + 0.001, 3) for t in ends if t < data['end']):
                with self.subTest(trace=name, at=t):
                    state = data['states'][bisect.bisect_right(starts, t) - 1]
                    self.assertEqual(data['texts'][state['lock']], words.lock(made.at(t)))
        # Worked out by hand: until worker 2's block ends, the one wake may
        # be worker 3's (blocked before it), never worker 1's (blocked just
        # after it); once worker 2's block has used it, workers 1 and 3 block
        # on a lock nobody let go.
        late = seen_run(woken_late(report=1.3))
        self.assertEqual([late.at(t).shut_out for t in (1.1, 1.25)], [[1], [1, 3]])

    def test_a_mutex_hands_over(self):
        made = seen_run(handing_over())
        schedule = made.schedule()
        self.assertEqual(schedule.threads, {1: ONE, 2: TWO, 3: THREE})
        self.assertEqual(schedule.inferred, set(), 'every worker reported: none is inferred')
        waited = {v.line: round(schedule.waited(v), 3) for v in schedule.visits}
        # Worker 2 waited from the first report, worker 3 too and was
        # passed over once; worker 1 came back from its rest to a free lock.
        self.assertEqual(waited, {1: 0.0, 3: 1.001, 5: 2.001, 7: 0.0}, 'each visit\'s wait as seen')
        self.assertEqual([(a.line, b.line) for a, b in schedule.hand_overs()], [(1, 3), (3, 5)])
        self.assertEqual(schedule.blocked(3, 1.5), FIRST, 'worker 3 is blocked on the lock at 1.5 s')
        self.assertIsNone(schedule.blocked(1, 1.5), 'worker 1 rests at 1.5 s, blocked on nothing')
        self.assertEqual(schedule.locks(), [FIRST])
        self.assertIsNone(schedule.deadlock(), 'nobody is blocked at the end')
        # Worked out by hand: before worker 1's first wake (1.0103 s), workers
        # 2 and 3 block on a lock nobody has let go; a wake still to come
        # does not count at a moment before it.
        self.assertEqual([made.schedule(t).shut_out(t) for t in (0.5, 1.0102)], [[2, 3], [2, 3]])
        rows = {row.rule: (row.held, row.broke) for row in made.requirements().rows}
        self.assertEqual(rows[BOUNDED], (3, 0))
        self.assertEqual(rows[PROGRESS][1], 0)
        self.assertEqual(rows[MUTUAL], (3, 0))
        self.assertEqual(max(w.passed for w in made.requirements().waits), 1)

    def test_parts_in_the_order_they_began(self):
        # Worked out from the trace: visit k begins at 0.010 + 1.001 k s,
        # its worker rests from 1.0004 s after to 2.5 s after, then waits
        # for its next, to the end; workers 2 and 3 wait from the first report. The
        # parts in the order they began (of those at once, by worker), read
        # whole and grown a tenth of a second at a time, the visits over
        # kept between moments as the classroom keeps them.
        trace, starts = taking_turns()
        expected = [(2, 'wait', 0.010), (3, 'wait', 0.010)]
        for k, start in enumerate(starts):
            worker = k % 3 + 1
            expected.append((worker, 'visit', start))
            expected += [(worker, kind, at) for kind, at in (('rest', start + 1.0004), ('wait', start + 2.5))
                         if at < trace.end]
        expected = sorted(((worker, kind, round(at, 3)) for worker, kind, at in expected),
                          key=lambda part: (part[2], part[0]))
        whole = seen_run(trace, counted=True)
        replay = observer.Replay(whole.seen)
        grown = runs.Run(1.0, 'Mendrel', program.BUILDS['mendrel'], seen=replay.seen)
        come = 0
        for tenth in range(1, int(trace.end * 10) + 1):
            replay.grow(tenth / 10)
            while come < len(whole.lines) and whole.lines[come][0] <= tenth / 10:
                grown.add(*whole.lines[come])
                come += 1
            grown.schedule(tenth / 10)
        replay.grow(trace.end)
        for name, made in (('whole', whole), ('grown', grown)):
            with self.subTest(run=name):
                parts = made.schedule(trace.end).parts
                self.assertEqual([(p.worker, p.kind, round(p.start, 3)) for p in parts], expected)

    def test_taking_turns_as_the_run_grows(self):
        # Worked out by hand: three-quarters of a second into visit k, k
        # hand-overs so far (each visit after the first began as the one
        # before let go, its worker blocked), k waits over and none passed
        # over more than once (worker 3's first, by worker 2), k stretches
        # free between visits judged; the worker whose turn is next waits
        # since its rest ended (both others from the first report, then
        # worker 3 alone), the one before rests. The same at each moment
        # of a run grown as the classroom grows it, and of the run read whole.
        trace, starts = taking_turns()
        whole = seen_run(trace)
        # The kernel's counters, read every tenth of a second: nobody ever
        # kept waiting for a core.
        whole.seen.cpu = [(n / 10, dict.fromkeys((ONE, TWO, THREE), (0.0, 0.0))) for n in range(100)]
        replay = observer.Replay(whole.seen)
        growing = runs.Run(1.0, 'Mendrel', program.BUILDS['mendrel'], seen=replay.seen)
        come = 0
        for k, start in enumerate(starts):
            t = start + 0.75
            replay.grow(t)
            while come < len(whole.lines) and whole.lines[come][0] <= t:
                growing.add(*whole.lines[come])
                come += 1
            if k == 0:
                waiting = [(0.01, 2), (0.01, 3)]
            elif k == 1:
                waiting = [(0.01, 3)]
            else:
                waiting = [(round(starts[k - 2] + 2.5, 3), (k + 1) % 3 + 1)]
            kinds = {k % 3 + 1: 'visit', (k + 1) % 3 + 1: 'wait', (k + 2) % 3 + 1: 'rest' if k else 'wait'}
            for name, made in (('grown', growing), ('whole', whole)):
                with self.subTest(run=name, visit=k):
                    now = made.at(t)
                    rows = {row.rule: (row.held, row.broke) for row in now.requirements.rows}
                    self.assertEqual(now.hand_overs, k, 'the hand-overs so far')
                    self.assertEqual((rows[BOUNDED], rows[PROGRESS], rows[MUTUAL]), ((k, 0), (k, 0), (k, 0)))
                    self.assertEqual(max(w.passed for w in now.requirements.waits), 1 if k else 0)
                    self.assertEqual([(round(since, 3), w) for since, w in now.waiting], waiting, 'who waits')
                    self.assertEqual({w: now.kind(w) for w in (1, 2, 3)}, kinds, 'what each worker does')

    def test_settled_while_all_rest(self):
        # What no line to come can change: past the workers' last visits
        # only where each is seen out since it let the lock go, still out,
        # having written nothing since its report.
        for how, unread in ((None, 0), ('wrote', 2), ('back', 0), ('unwoken', 0), ('waiting', 0)):
            with self.subTest(how=how):
                made = seen_run(resting_at_once(how), counted=True, unread=unread)
                self.assertEqual(len(made.checker.visits), 2 if how == 'waiting' else 3, 'the visits read')
                settled = made.schedule(3.5).settled
                if how == 'waiting':
                    self.assertLess(settled, 1.0106, 'worker 3 may come in at any moment: settled no later '
                                                     "than worker 2's last visit")
                elif how is None:
                    # The trace says nothing after 3.0117 s, as worker 3 began its rest.
                    self.assertEqual(round(settled, 4), 3.0117, 'all three rest since they let go: settled to '
                                                                'all that was seen')
                else:
                    self.assertLess(settled, 2.0113, 'worker 3 may have begun a visit since its last: '
                                                     'settled no later than that')

    def test_a_spin_lock(self):
        for late, broke in ((False, 0), (True, 1)):
            with self.subTest(late=late):
                made = seen_run(spinning(late))
                schedule = made.schedule()
                wait = next(p for p in schedule.parts if p.worker == 2 and p.kind == 'wait')
                self.assertEqual((round(wait.start, 3), round(wait.stop, 3)), (0.01, 3.5 if late else 1.011),
                                 'worker 2 waits from the first report with no call seen')
                self.assertIsNone(schedule.blocked(2, 0.5), 'a spinning worker blocks on nothing')
                found = made.requirements()
                self.assertEqual(found.rows[1].broke, broke, 'progress: the region free while worker 2 waits')
                if late:
                    self.assertEqual(words.what(found.first(PROGRESS)),
                                     'the region stood free 2.5 s from 1.0 s while worker 2 wanted in')

    def test_a_deadlock_on_two_locks(self):
        # A worker held up as it starts blocks on a futex that is none of
        # the program's locks; a lock one worker alone blocks on is one.
        for held_starting, second_at_start in ((False, True), (True, True), (False, False)):
            with self.subTest(held_starting=held_starting, second_at_start=second_at_start):
                self.deadlock_on_two_locks(seen_run(deadlocked(held_starting, second_at_start)))

    def deadlock_on_two_locks(self, made):
        schedule = made.schedule()
        self.assertEqual(schedule.locks(), [FIRST, SECOND], 'the lock most waits block on first is the first')
        for at, stuck in ((4.9, None), (5.05, 'not yet judged'), (8.0, 'deadlocked')):
            with self.subTest(at=at):
                now = made.at(at)
                found = schedule.deadlock(at) if at < 8 else made.schedule(at).deadlock(at)
                if stuck is None:
                    self.assertIsNone(made.schedule(at).deadlock(at), 'worker 2 still rests at 4.9 s')
                    # Yet both locks are held: the two blocked on them were let go by nobody.
                    said = words.lock(now)
                    self.assertIn('lock: held: workers 1 and 3 block on a lock nobody has let go yet', said)
                    self.assertNotIn('free', said)
                    continue
                self.assertEqual(made.schedule(at).deadlock(at), (5.0, [(1, 1), (2, 0), (3, 0)]))
                deadlock = now.requirements.deadlock
                if stuck == 'not yet judged':
                    # Every worker blocked a moment ago: not a deadlock before a hand-over's time.
                    self.assertIsNone(deadlock)
                    continue
                self.assertIsNotNone(found)
                self.assertEqual((deadlock.since, deadlock.stuck), (5.0, [(1, 1), (2, 0), (3, 0)]))
                said = words.lock(now)
                self.assertIn('deadlocked from 5.0 s: worker 1 blocked on the second lock, '
                              'workers 2 and 3 on the first lock; nobody runs', said)
                self.assertNotIn('free', said)
                self.assertEqual(now.kind(2), 'stopped')
                # In a loop that takes two locks, the worker blocked on the
                # second is at the line that takes it; the others at the first.
                takes = loop.of(program.BUILDS['deadlock']).takes
                self.assertEqual([now.line(w, takes) for w in (1, 2, 3)], [1, None, None])
                self.assertEqual([now.line(w, takes[:1]) for w in (1, 2, 3)], [None] * 3, 'one lock, one line')
                self.assertEqual(now.requirements.rows[1].broke, 1, 'a deadlock breaks progress')

    def test_a_deadlock_before_any_report(self):
        # The lock taken twice: worker 1 waits for itself, the others for
        # it, nobody reports. As they started, workers 2 and 3 each waited
        # a moment on a futex of the threads' own: none of the program's locks.
        trace = Trace(3.0)
        trace.ticks()
        trace.block(TWO, 0.002, 0.0025, STARTING)
        trace.block(THREE, 0.0021, 0.0026, STARTING)
        trace.block(ONE, 0.003, None)
        trace.block(TWO, 0.004, None)
        trace.block(THREE, 0.005, None)
        made = seen_run(trace)
        self.assertEqual(made.schedule().locks(), [FIRST])
        (breach,) = made.requirements().breaches
        self.assertEqual(breach.what, 'nobody entered: deadlocked from 0.0 s: workers 1, 2 and 3 blocked on '
                                      'the first lock; nobody runs')

    def test_woken_is_no_deadlock(self):
        made = seen_run(woken_late())
        self.assertIsNone(made.schedule(1.15).deadlock(1.15), 'worker 2 was woken at 1.01 s')
        self.assertIsNone(made.requirements().deadlock)

    def test_a_crash(self):
        trace = handing_over()
        for tid in (MAIN, ONE, TWO, THREE):
            trace.line(3.5, tid, '+++ killed by SIGSEGV (core dumped) +++')
        trace.events = [e for e in trace.events if e[0] <= 3.5 or '+++' in e[2]]
        made = seen_run(trace)
        made.finish(3.5)
        self.assertEqual(made.seen.ended, 'killed by SIGSEGV')
        (kind, (signal, last, lines)), = made.trouble()
        self.assertEqual((kind, signal, round(last, 3), lines), ('crash', 'SIGSEGV', 3.012, 8))
        self.assertEqual(words.verdict(made), 'TROUBLE: the program crashed (killed by SIGSEGV) after 8 lines, '
                                              'the last at 3.0 s; nothing broke as far as it ran')

    def test_stopped_past_its_end(self):
        # Where main was blocked as the tool stopped the program: on the
        # workers' lock (the program's first), on a futex of its own, or
        # no longer; what the program is said to have done.
        stopped = 'stopped: ran past its end: stopped 5 real s after its 300 s were over'
        past = 'ran past its end: stopped 5 real s after its 300 s were over'
        for name, block, said in (
                ('on the lock', (3.6, None, FIRST), [past, 'had its main thread blocked on the first lock '
                                                           'from 3.6 s until it was stopped']),
                ('on a futex of its own', (3.6, None, STARTING), [past]),
                ('let in', (3.6, 3.7, FIRST), [past])):
            with self.subTest(main=name):
                trace = handing_over()
                # Its countdown cut short: main blocks instead of its last sleep.
                trace.events = [e for e in trace.events if not (e[0] >= 3 and e[2].startswith('%d ' % MAIN))]
                trace.block(MAIN, *block)
                for tid in (MAIN, ONE, TWO, THREE):
                    trace.line(4.0, tid, '+++ killed by SIGKILL +++')
                made = seen_run(trace, exit=stopped)
                self.assertEqual([words.trouble(*found) for found in made.trouble()], said)

    def test_printed_past_its_end(self):
        # Its countdown's 300 sleeps of a second each woke late, ending at
        # 303 s (a crowded machine); worker 1 printed on until 341 s.
        trace = handing_over()
        trace.events = [e for e in trace.events if not e[2].startswith('%d ' % MAIN) or 'clone' in e[2]]
        trace.end = 345.0
        for second in range(300):
            trace.lasting(MAIN, 0.0005 + 1.01 * second, 0.0005 + 1.01 * (second + 1), 'clock_nanosleep',
                          'CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, ')
        trace.report(ONE, 341.0)
        made = seen_run(trace)
        self.assertEqual([words.trouble(*found) for found in made.trouble()],
                         ['printed until 341.0 s, 38 s after its countdown ended at 303.0 s'])

    def test_saved_and_loaded(self):
        for name, trace in (('mutex', handing_over()), ('deadlock', deadlocked())):
            with self.subTest(trace=name):
                made = seen_run(trace)
                with tempfile.TemporaryDirectory() as scratch:
                    path = os.path.join(scratch, 'run.txt')
                    runs.save(path, made)
                    again = runs.load(path)
                self.assertEqual(again.seen.calls, made.seen.calls)
                self.assertEqual(again.seen.wrote, made.seen.wrote)
                self.assertEqual([(r.held, r.broke, r.first and r.first.at) for r in again.requirements().rows],
                                 [(r.held, r.broke, r.first and r.first.at) for r in made.requirements().rows])

    def test_what_is_not_a_call(self):
        # Lines of other kinds are passed by, a call's end without its
        # beginning too, and a call the process's end cut short goes on:
        # resumed with '?', printed whole with '?', or its line cut off
        # (the tracer stopped with the program).
        seen = observer.Seen()
        for text in ('strace: Process 5 attached', '', 'garbage', '100  12.5 <... futex resumed>) = 0 <0.1>',
                     '101  1797634488.000100 futex(0x1, FUTEX_WAIT_PRIVATE, 2, NULL <unfinished ...>',
                     '102  1797634488.000200 futex(0x2, FUTEX_WAIT_PRIVATE, 2, NULL) = ?',
                     '100  1797634488.000300 futex(0x1, FUTEX_WAIT_PRIVATE, 2, NULL) = 0 <0.000010>',
                     '100  1797634489.000000 +++ exited with 0 +++',
                     '101  1797634489.000100 <... futex resumed>) = ?',
                     '103  1797634489.000200 futex(0x3, FUTEX_WAIT_PRIVATE, 2, NUL',
                     '104  1797634489.000300 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, NULL) '
                     '= ? ERESTART_RESTARTBLOCK (Interrupted by signal) <0.500000>',
                     '105  1797634489.000400 futex(0x5, FUTEX_WAIT_PRIVATE, 2, NULL) '
                     '= -1 EAGAIN (Resource temporarily unavailable) <0.000020>'):
            self.assertEqual(seen.read(text, ZERO), [])
        self.assertEqual([c._replace(start=round(c.start, 4), end=c.end and round(c.end, 5)) for c in seen.calls],
                         [observer.Call(101, 'block', 0.0001, None, '0x1', None),
                          observer.Call(102, 'block', 0.0002, None, '0x2', None),
                          observer.Call(100, 'block', 0.0003, 0.00031, '0x1', None),
                          observer.Call(103, 'block', 1.0002, None, '0x3', None),
                          # A sleep a signal came in: the kernel goes on with it, unseen;
                          # an error with its time.
                          observer.Call(104, 'sleep', 1.0003, None, 1.0, None),
                          observer.Call(105, 'block', 1.0004, 1.00042, '0x5', None)])
        self.assertEqual(seen.ended, 'exited with 0')


# The kernel's counters for worker 1's thread and the tracer, as read at
# 0, 1, 1.02, 1.5 and 3 real seconds: (at, seconds ready for a core).
READINGS = [(0.0, 0.0), (1.0, 0.5), (1.02, 0.5), (1.5, 0.9), (3.0, 1.2)]


def wakes(*calls):
    """Calls on one lock, (kind, start, end, woke) each, as a run's Index
    reads them: a call with an end of None is going on."""
    kept = schedules.Wakes()
    for tid, (kind, start, end, woke) in enumerate(calls, 101):
        kept.add(observer.Call(tid, kind, start, end, '0x1', woke))
    return kept


class TestWoken(unittest.TestCase):
    # A thread blocked on the lock since 0.5 s, asked at 1.5 s: may a wake
    # still be running in it? (the other calls on the lock, the answer)
    CASES = [
        ('a wake since, nobody woken ran yet', [('wake', 1.0, 1.0, 1)], True),
        ('the woken thread ran: the wake used up', [('wake', 1.0, 1.0, 1), ('block', 0.7, 1.2, None)], False),
        ('a woken thread runs as it is woken', [('wake', 1.0, 1.0, 1), ('block', 0.7, 1.0, None)], False),
        ('a wake as it blocked', [('wake', 0.5, 0.5, 1)], True),
        ('a wake before it blocked', [('wake', 0.4, 0.4, 1)], False),
        ('a block ended before any wake uses none', [('block', 0.6, 0.8, None), ('wake', 1.0, 1.0, 1)], True),
        ('one wake for two, one of them ran', [('wake', 1.0, 1.0, 2), ('block', 0.7, 1.1, None)], True),
        ('two wakes, two ran', [('wake', 0.9, 0.9, 1), ('wake', 1.0, 1.0, 1), ('block', 0.6, 1.1, None),
                                ('block', 0.7, 1.2, None)], False),
        ('a wake that woke nobody', [('wake', 1.0, 1.0, 0)], False),
        ('a wake not over yet counts as one', [('wake', 1.0, None, None)], True),
        ('a failing wake is never used up', [('wake', 1.0, 1.0, -1), ('block', 0.7, 1.1, None),
                                             ('block', 0.8, 1.2, None)], True),
        ('after the moment, not yet', [('wake', 1.6, 1.6, 1)], False),
    ]

    def test_each_case(self):
        for case, calls, woken in self.CASES:
            with self.subTest(case):
                self.assertIs(wakes(*calls).left_at(0.5, 1.5), woken, case)

    def test_a_wake_ended_as_it_said(self):
        # Going on it counts as one; over, as many as it woke.
        for woke, left in ((0, False), (1, False), (2, True)):
            with self.subTest(woke=woke):
                kept = wakes(('block', 0.7, 1.2, None))
                going = observer.Call(102, 'wake', 1.0, None, '0x1', None)
                kept.add(going)
                self.assertTrue(kept.left_at(0.5, 1.1), 'a wake going on, before the end')
                kept.ended(going, going._replace(end=1.0, woke=woke))
                self.assertIs(kept.left_at(0.5, 1.5), left, 'woke %d, one ran' % woke)


class TestCounters(unittest.TestCase):
    """Each reading's share laid evenly on the time it spans: held to
    sums worked out by hand, a span that begins inside a reading's among
    them."""

    def schedule(self, speed=1.0):
        seen = observer.Seen()
        seen.threads, seen.started, seen.upto = [MAIN, ONE, TWO, THREE], [ONE, TWO, THREE], 3.0
        for at, ready in READINGS:
            seen.sample(at, {ONE: (0.0, ready), observer.TRACER: (0.0, ready)})
        return schedules.Seen([], seen, speed)

    def test_laid_on_a_span(self):
        # (case, speed, start, stop in program seconds, worker 1's ready
        # seconds, the readings' lateness past their period)
        cases = [
            ('inside the first reading', 1, 0.25, 0.75, 0.25, 0.5 * 0.98),
            ('across readings', 1, 0.5, 1.25, 0.25 + 0.4 * 0.23 / 0.48, 0.5 * 0.98 + 0.23 - 0.23 / 0.48 * 0.02),
            ('from one reading to another', 1, 1.0, 1.5, 0.4, 0.48 - 0.02),
            ('all of them', 1, -1.0, 10.0, 1.2, 0.98 + 0.46 + 1.5 - 0.02),
            ('before the first', 1, -1.0, 0.0, 0.0, 0.0),
            ('after the last', 1, 3.0, 4.0, 0.0, 0.0),
            ('at x2', 2, 1.0, 2.5, 0.25 + 0.4 * 0.23 / 0.48, 0.5 * 0.98 + 0.23 - 0.23 / 0.48 * 0.02),
        ]
        for case, speed, start, stop, ready, late in cases:
            with self.subTest(case):
                made = self.schedule(speed)
                self.assertAlmostEqual(made.queued(1, start, stop), ready, msg='worker 1 ready')
                self.assertAlmostEqual(made.queued(observer.TRACER, start, stop), ready, msg='the tracer ready')
                self.assertEqual(made.queued(2, start, stop), 0.0, 'worker 2 has no counters')
                self.assertAlmostEqual(made.held_up(start, stop), late, msg='the readings held up')

    def test_in_time_order(self):
        # A reading no later than the last is not kept as read, and
        # refused in a saved run.
        seen = observer.Seen()
        for at in (1.0, 0.5, 1.0, 2.0):
            seen.sample(at, {ONE: (0.0, at)})
        self.assertEqual([at for at, _ in seen.cpu], [1.0, 2.0])
        with self.assertRaisesRegex(observer.BadSeen, 'run backwards'):
            observer.parsed([observer.MARK + 'cpu 1.0 101:0:0', observer.MARK + 'cpu 0.5 101:0:0'])


@unittest.skipUnless(os.environ.get('MENDREL_BIN'), 'needs MENDREL_BIN, the built program')
class TestWatched(unittest.TestCase):
    def watch(self, refused):
        """Mendrel's first lines at x30, watched unless tracing is `refused`
        (as where strace is missing): (the Watched, its lines, what it said)."""
        saved = (observer._available[0], transcript.Watched.told)
        observer._available[0] = refused if refused else saved[0]
        transcript.Watched.told = False
        said = io.StringIO()
        try:
            with contextlib.redirect_stderr(said):
                watched = transcript.Watched(os.environ['MENDREL_BIN'], 30)
                lines = []
                for line in watched.lines():
                    lines.append(line)
                    if len(lines) == 4:
                        watched.stop()
                if refused:
                    again = transcript.Watched(os.environ['MENDREL_BIN'], 30)
                    again.stop()
                    again.process.communicate()
        finally:
            observer._available[0], transcript.Watched.told = saved
        return watched, lines, said.getvalue()

    def test_watched_or_not(self):
        for refused in (None, 'strace is not installed (sudo apt-get install strace)'):
            with self.subTest(refused=refused):
                watched, lines, said = self.watch(refused)
                first, second = (text for _, text in lines[:2])
                self.assertRegex(first + '\n' + second, r'^Thread ([123]) En Region Critica \nVar \1$')
                if refused:
                    self.assertIsNone(watched.seen)
                    # Said once, however many programs the tool starts.
                    self.assertEqual(said.count('is not seen'), 1, said)
                    self.assertIn(refused + ': what the workers do between their lines is not seen', said)
                    continue
                self.assertEqual(said, '')
                self.assertEqual(len(watched.seen.wrote), len(lines))
                self.assertEqual([round(at, 6) for at, _ in lines], [round(w.at, 6) for w in watched.seen.wrote],
                                 "a line's time is its write's")
                self.assertEqual(len({w.tid for w in watched.seen.wrote[:2]}), 1, 'one thread wrote a report')
                # Main started the three workers (a sanitizer's run-time may start one more first).
                self.assertLessEqual({w.tid for w in watched.seen.wrote}, set(watched.seen.started[-3:]))
                self.assertEqual(watched.exit(), 'killed by SIGTERM')
                # Once it has ended, what was seen grows no more: the kernel's
                # counters are read no more (a page made then, and the run
                # saved later, told the same run two ways).
                read = len(watched.seen.cpu)
                self.assertFalse(watched.watch._sampler.is_alive(), 'its counters are still being read')
                self.assertEqual(len(watched.seen.cpu), read)

    def test_counters_read_afresh(self):
        # Six visits at x30, some ten readings of the kernel's counters:
        # the writer of the first report is in each, its time on a core
        # growing (a file read once and kept would say no more).
        watched, lines = transcript.Watched(os.environ['MENDREL_BIN'], 30), []
        for line in watched.lines():
            lines.append(line)
            if len(lines) == 12:
                watched.stop()
        writer = watched.seen.wrote[0].tid
        mine = [read[writer][0] for _, read in watched.seen.cpu if writer in read]
        self.assertGreater(len(mine), 2, "the writer's counters were read %d times" % len(mine))
        self.assertGreater(mine[-1], mine[0], "the writer's time on a core never grew: %s" % mine)


if __name__ == '__main__':
    unittest.main()
