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
        self.ended = None  # real seconds at which the output ended, where known
        self.finished = False
        self._judged = {}

    def add(self, at, text):
        """Reads one more line; returns the breaches it shows."""
        self.lines.append((at, text))
        return self._marking(self.checker.feed(at, text))

    def finish(self, ended=None):
        """The output has ended (at `ended` real seconds, where known):
        what was still open is judged. Returns the breaches that shows."""
        self.ended, self.finished = ended, True
        return self._marking(self.checker.finish())

    def _marking(self, found):
        self.marked.update(b.line for b in found)
        return found

    @classmethod
    def whole(cls, lines, speed, name, build=program.UNKNOWN, ended=None):
        """A Run of output read whole."""
        run = cls(speed, name, build)
        for at, text in lines:
            run.add(at, text)
        run.finish(ended)
        return run

    def end(self):
        """Program seconds at which the last thing the lines show ended, or
        the output itself, where that is known."""
        return max([v.end for v in self.checker.timed_visits()]
                   + [at * self.speed for at, _ in self.lines if at is not None]
                   + ([self.ended * self.speed] if self.ended is not None else []), default=0.0)

    def schedule(self, now=None):
        """The Schedule up to `now` (the run's end if left out), its waits
        marked where the Checker judged them passed over or stopped."""
        return self.judged(now)[0]

    def requirements(self, now=None):
        """The Checker's Requirements up to `now` (the run's end if left out)."""
        return self.judged(now)[1]

    def breaches(self, now=None):
        """Every breach up to `now`: the guarantees' as the lines showed
        them, then the requirements' between them, in order."""
        return self.checker.breaches + self.requirements(now).breaches

    def broken(self, now=None):
        """The rules broken up to `now`: the guarantees, then the requirements."""
        return ([g for g in guarantees.GUARANTEES if self.checker.broken[g]]
                + [row.rule for row in self.requirements(now).rows if row.broke])

    def marks(self, now=None):
        """Program seconds of each breach but two workers in the region
        (the collisions show those), in order: where the views mark one."""
        return sorted(self.checker.marks() + [b.at for b in self.requirements(now).breaches])

    def judged(self, now=None):
        # Once the output has ended, nothing more happens.
        now = self.end() if now is None or (self.finished and now > self.end()) else now
        key = (now, len(self.lines), self.ended)
        if key not in self._judged:
            replayed = Schedule(self.checker.visits, self.checker.allowance, now, self.build)
            found = self.checker.requirements(replayed, now)
            for worker, since, until in found.kept_out:
                replayed.mark('passed-over', worker, since, until)
            if found.stopped is not None:
                for worker in guarantees.WORKERS:
                    replayed.mark('stopped', worker, found.stopped)
            self._judged = {key: (replayed, found)}
        return self._judged[key]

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
        for breach in self.breaches():
            if breach.at is not None:
                happened.append(Event(breach.at, 'breach', None, None, breach.guarantee, breach.line))
        order = {kind: n for n, kind in enumerate(EVENTS)}
        return sorted((e for e in happened if e.at <= until),
                      key=lambda e: (e.at, order[e.kind], e.worker or 0, e.line or 0))


def load(path):
    """The Run saved at `path`; BadTranscript where it is not a run."""
    saved = transcript.load_named(path)
    run = Run.whole(saved.lines, saved.speed, saved.name, saved.build, saved.ended)
    refuse_unless_output(run)
    return run


def load_timed(path):
    """load(), refusing output saved as printed: it has no times."""
    run = load(path)
    transcript.refuse_untimed(path, run.lines)
    return run


def record(path, speed):
    """Runs the program at `path` to its end: its whole Run."""
    lines, ended = transcript.record(path, speed)
    return Run.whole(lines, speed, os.path.basename(path), program.of(path), ended)


def refuse_unless_output(run):
    try:
        guarantees.refuse_unless_output(run.checker)
    except guarantees.NotATranscript as error:
        raise transcript.BadTranscript('not the output of Mendrel: %s' % error)
