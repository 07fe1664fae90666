"""A run as every tool reads it: its lines with the real seconds at which
each came (None: unknown), the name of its program and what that program
is (program.Build, from its build, never from its name), the Checker that
has read the lines, the Schedule that replays the loop the program has,
its events, and the run as it stood at any moment (at()). A run grows a
line at a time (add, then finish when the output ends), or is read whole
from a transcript (load) or from a program run to its end (record).
"""
import collections
import os

import guarantees
import moment
import program
import transcript
from schedule import Schedule

# What happened at a moment, as facts: kind is 'enter', 'leave',
# 'hand-over' (worker `other` left and worker `worker` took the lock),
# or 'breach' (of `guarantee`, at `line`).
Event = collections.namedtuple('Event', 'at kind worker other guarantee line')
EVENTS = ('enter', 'leave', 'hand-over', 'breach')


class Run:
    def __init__(self, speed, name, build=program.UNKNOWN):
        self.speed, self.name, self.build = speed, name, build
        self.lines, self.checker, self.marked = [], guarantees.Checker(speed), set()

    def add(self, at, text):
        """Reads one more line; returns the breaches it shows."""
        self.lines.append((at, text))
        return self._marking(self.checker.feed(at, text))

    def finish(self):
        """The output has ended: what was still open is judged. Returns
        the breaches that shows."""
        return self._marking(self.checker.finish())

    def _marking(self, found):
        self.marked.update(b.line for b in found)
        return found

    @classmethod
    def whole(cls, lines, speed, name, build=program.UNKNOWN):
        """A Run of output read whole."""
        run = cls(speed, name, build)
        for at, text in lines:
            run.add(at, text)
        run.finish()
        return run

    def end(self):
        """Program seconds at which the last thing the lines show ended."""
        return max([v.end for v in self.checker.timed_visits()]
                   + [at * self.speed for at, _ in self.lines if at is not None], default=0.0)

    def schedule(self, now=None):
        return Schedule(self.checker.visits, self.checker.allowance, now, self.build)

    def upto(self, t):
        """A Run of the lines that had come by `t` program seconds; the run
        itself when that is all of them."""
        if all(stamp is None or stamp * self.speed <= t for stamp, _ in self.lines):
            return self
        then = Run(self.speed, self.name, self.build)
        for stamp, text in self.lines:
            if stamp is None or stamp * self.speed <= t:
                then.add(stamp, text)
        return then

    def at(self, t):
        """The run as it stood at `t` program seconds."""
        return moment.Moment(self.upto(t), t)

    def events(self, until=float('inf')):
        """Each Event up to `until` program seconds, in order: a worker
        entering the region, leaving it, handing the lock over to a worker
        that was waiting (one event), a guarantee broken."""
        schedule = self.schedule()
        handed = dict(schedule.hand_overs())
        took = {after: before for before, after in handed.items()}
        happened = []
        for visit in schedule.visits:
            if visit.start is None:
                continue
            if visit in took:
                happened.append(Event(visit.start, 'hand-over', visit.worker, took[visit].worker, None, None))
            else:
                happened.append(Event(visit.start, 'enter', visit.worker, None, None, None))
            if visit not in handed:
                happened.append(Event(visit.end, 'leave', visit.worker, None, None, None))
        for breach in self.checker.breaches:
            if breach.at is not None:
                happened.append(Event(breach.at, 'breach', None, None, breach.guarantee, breach.line))
        order = {kind: n for n, kind in enumerate(EVENTS)}
        return sorted((e for e in happened if e.at <= until),
                      key=lambda e: (e.at, order[e.kind], e.worker or 0, e.line or 0))


def load(path):
    """The Run saved at `path`; BadTranscript where it is not a run."""
    lines, speed, name, build = transcript.load_named(path)
    run = Run.whole(lines, speed, name, build)
    refuse_unless_output(run)
    return run


def load_timed(path):
    """load(), refusing output saved as printed: it has no times."""
    run = load(path)
    transcript.refuse_untimed(path, run.lines)
    return run


def record(path, speed):
    """Runs the program at `path` to its end: its whole Run."""
    return Run.whole(transcript.record(path, speed), speed, os.path.basename(path), program.of(path))


def refuse_unless_output(run):
    try:
        guarantees.refuse_unless_output(run.checker)
    except guarantees.NotATranscript as error:
        raise transcript.BadTranscript('not the output of Mendrel: %s' % error)
