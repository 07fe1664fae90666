"""A run as every tool reads it: its lines with the real seconds at which
each came (None: unknown), the name of its program and what that program
is (program.Build, from its build, never from its name), the Checker that
has read the lines, the Schedule that replays the loop the program has,
its events, and the run as it stood at any moment (at()). A run grows a
line at a time (add, then finish when the output ends), or is read whole
from a transcript (load) or from a program run to its end (record).
"""
import bisect
import collections
import operator
import os

import guarantees
import moment
import program
import requirements
import schedule as schedules
import transcript
from guarantees import AT, END, START, kept_of

# What happened at a moment, as facts: kind is 'enter', 'leave',
# 'hand-over' (worker `other` left and worker `worker` took the lock),
# or 'breach' (of `guarantee`, at `line`).
Event = collections.namedtuple('Event', 'at kind worker other guarantee line')
EVENTS = ('enter', 'leave', 'hand-over', 'breach')
# What can go wrong beside the rules: a crash, an exit status of another
# kind, a run past its end, main kept from a lock until it was stopped,
# lines that are no report, a flood, no output.
TROUBLE = ('crash', 'status', 'past', 'kept', 'strangers', 'flood', 'silent')


class Run:
    def __init__(self, speed, name, build=program.UNKNOWN, seen=None):
        self.speed, self.name, self.build = speed, name, build
        # What the kernel saw of it (observer.Seen), where the tools watched it.
        self.seen = seen
        self.lines, self.checker, self.marked = [], guarantees.Checker(speed), set()
        self.ended = None  # real seconds at which the output ended, where known
        # How the program ended, where known: 'exited with 0', 'killed by
        # SIGSEGV', or why the tool stopped it ('stopped: ...').
        self.exit = None
        self.finished = False
        self._judged = {}
        self._index = None
        self._memo = schedules.Memo()  # what one moment's schedule leaves the next
        self._last = None  # program seconds of the latest line stamped
        self._ends = (0, None)  # (visits, the latest any of them ended)
        self._happened = Happened()  # its events, as they grow
        self._marker = schedules.Marking()  # its parts marked, as they grow

    def add(self, at, text):
        """Reads one more line; returns the breaches it shows."""
        self.lines.append((at, text))
        if at is not None and (self._last is None or at * self.speed > self._last):
            self._last = at * self.speed
        return self._marking(self.checker.feed(at, text))

    def finish(self, ended=None, exit=None):
        """The output has ended (at `ended` real seconds, where known; the
        program ended as `exit` says, where known): what was still open is
        judged. Returns the breaches that shows."""
        self.ended, self.finished = ended, True
        self.exit = exit if exit is not None else self.exit
        return self._marking(self.checker.finish())

    def _marking(self, found):
        self.marked.update(b.line for b in found)
        return found

    @classmethod
    def whole(cls, lines, speed, name, build=program.UNKNOWN, ended=None, seen=None, exit=None):
        """A Run of output read whole."""
        run = cls(speed, name, build, seen)
        for at, text in lines:
            run.add(at, text)
        run.finish(ended, exit)
        return run

    def trouble(self, now=None):
        """What went wrong beside the rules, up to `now` program seconds (the
        whole run if left out), as facts: [(kind, what)], kind one of
        TROUBLE. Their words are words.trouble's."""
        found = []
        end = self.end()
        over = now is None or now >= end
        how = self.exit if self.exit is not None else (self.seen.ended if self.seen is not None else None)
        last = self._last
        if how and over:
            if how.startswith('stopped: flooded'):
                found.append(('flood', how[len('stopped: '):]))
            elif how.startswith('stopped: '):
                found.append(('past', how[len('stopped: '):]))
                kept = self._kept()
                if kept is not None:
                    found.append(('kept', kept))
            elif how.startswith('killed by '):
                found.append(('crash', (how[len('killed by '):], last, len(self.lines))))
            elif how.startswith('exited with ') and how != 'exited with 0':
                found.append(('status', how[len('exited with '):]))
        late = self.countdown() + guarantees.OVERRUN
        if last is not None and last > late and (now is None or now > late) \
                and not any(kind == 'past' for kind, _ in found):
            found.append(('past', 'printed until %.1f s, %.0f s after its countdown ended at %.1f s' % (
                last, last - self.countdown(), self.countdown())))
        if self.checker.strangers:
            found.append(('strangers', self.checker.strangers))
        if self.finished and not self.lines and over:
            found.append(('silent', None))
        return found

    def _kept(self):
        """Seen: (the index of the program's lock, since when) where its
        main thread was blocked on one of its locks as it was stopped, as
        when the workers keep taking it in turn; None otherwise."""
        if self.seen is None or not self.seen.threads:
            return None
        made = self.schedule()
        calls = made.calls.get(self.seen.threads[0])
        last = calls[-1] if calls else None
        if last is None or last.kind != 'block' or last.end is not None:
            return None
        locks = made.locks()
        return (locks.index(last.on), last.start) if last.on in locks else None

    def countdown(self):
        """Program seconds at which the countdown was over (where seen, as
        main's sleeps came to it: a crowded machine makes it outlast the clock)."""
        return self.index().countdown if self.seen is not None else guarantees.RUN

    def cost(self):
        """What each worker's waiting cost, where its thread was seen:
        {worker: (real seconds it waited, of them on a core, and ready for
        one but waiting its turn)}, from the kernel's counters of its
        thread, each reading's share laid on the waits it spans."""
        if self.seen is None or len(self.seen.cpu) < 2:
            return {}
        made = self.schedule()
        found = {}
        for worker, tid in sorted(made.threads.items()):
            waits = [(p.start / self.speed, p.stop / self.speed) for p in made.parts
                     if p.worker == worker and p.kind == 'wait']
            on = ready = 0.0
            for (t0, c0), (t1, c1) in zip(self.seen.cpu, self.seen.cpu[1:]):
                if tid not in c0 or tid not in c1 or t1 <= t0:
                    continue
                share = sum(max(0.0, min(t1, b) - max(t0, a)) for a, b in waits) / (t1 - t0)
                on += (c1[tid][0] - c0[tid][0]) * share
                ready += (c1[tid][1] - c0[tid][1]) * share
            found[worker] = (sum(b - a for a, b in waits), on, ready)
        return found

    def end(self):
        """Program seconds at which the last thing the lines show ended, or
        the output itself, where that is known."""
        # A visit's end changes only as the next visit comes.
        if self._ends[0] != len(self.checker.visits):
            self._ends = (len(self.checker.visits), max((v.end for v in self.checker.timed_visits()), default=None))
        return max(([self._ends[1]] if self._ends[1] is not None else [])
                   + ([self._last] if self._last is not None else [])
                   + ([self.ended * self.speed] if self.ended is not None else [])
                   # What was seen goes on where the output stops (a deadlock).
                   + ([self.seen.upto * self.speed] if self.seen is not None else []), default=0.0)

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

    def index(self):
        """What was seen, read once for every moment (schedule.Index), again
        only as more is seen."""
        key = (len(self.seen.calls), self.seen.upto)
        if self._index is None or self._index[1].observed is not self.seen:
            self._index = (key, schedules.Index(self.seen, self.speed))
        elif self._index[0] != key:
            self._index[1].grow(self.seen)
            self._index = (key, self._index[1])
        return self._index[1]

    def parts(self, now=None):
        """The Schedule's parts up to `now`, each wait marked as the judges
        found it (passed over, stopped)."""
        judged = self.judged(now)
        if judged[2] is None:
            # Marked only when asked: a moment needs only its own parts (moment.py).
            judged[2] = self._marker(judged[0].parts, judged[1].marks)
        return judged[2]

    def judged(self, now=None):
        # Once the output has ended, nothing more happens.
        now = self.end() if now is None or (self.finished and now > self.end()) else now
        # What was seen grows too, while a run is watched.
        seen = (len(self.seen.calls), self.seen.upto) if self.seen is not None else None
        key = (now, len(self.lines), self.ended, seen)
        if key not in self._judged:
            if self.seen is not None:
                made = schedules.Seen(self.checker.visits, self.seen, self.speed, self.checker.allowance,
                                      now, self.build, self.index(), self._memo)
            else:
                made = schedules.Schedule(self.checker.visits, self.checker.allowance, now, self.build)
            found = requirements.judged(self.checker, made, now)
            # A page asks of two moments as a run goes on (its present, and
            # the end of what it has seen): the last two are kept.
            self._judged = dict(list(self._judged.items())[-1:])
            self._judged[key] = [made, found, None]
        else:
            self._judged[key] = self._judged.pop(key)
        return self._judged[key]

    def upto(self, t):
        """A Run of the lines that had come by `t` program seconds; the run
        itself when that is all of them."""
        if self._last is None or self._last <= t:
            return self
        then = Run(self.speed, self.name, self.build, self.seen)
        then._index = self._index  # what was seen, read once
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
        found = self._happened.update(schedule.visits, schedule.hand_overs(), self.breaches())
        return found if until == float('inf') else found[:bisect.bisect_right(found, until, key=AT)]


BEFORE, AFTER = operator.itemgetter(0), operator.itemgetter(1)


class Happened:
    """A run's events as it grows, in order, each visit's and breach's
    worked out again only where it changed: the visit itself (its end),
    a hand-over it is in, or the breach. In order as sorting them all
    would have it: by their moment, then their kind (as EVENTS lists
    them), the requirements' breaches before the guarantees'; of those
    alike, a visit's before the next visit's, the visits' before the
    breaches'."""

    def __init__(self):
        self.read = []  # the visits as last read
        self.visits, self.pairs, self.breaches = [], [], []  # and as they stood: (visit, start, end)
        self.keys, self.items = [], []  # each event's place in the order, and the events
        self.made = {}    # what each visit (by its place) and breach (by its number) made: [(key, event)]
        self.place = {}   # each visit's place, by its identity

    def update(self, visits, pairs, breaches):
        """The events now, `visits`, `pairs` and `breaches` as a schedule and
        a run have them: a new list."""
        # Another run's visits, or other visits than those read: all again.
        if kept_of(self.read, visits) < len(self.read):
            self.__init__()
        self.read = list(visits)
        now = list(zip(visits, map(START, visits), map(END, visits)))
        changed = set(range(kept_of(self.visits, now), len(now)))
        for n in range(len(self.visits), len(now)):
            self.place[id(visits[n])] = n
        kept = kept_of(self.pairs, pairs)
        for before, after in self.pairs[kept:] + pairs[kept:]:
            changed.update((self.place[id(before)], self.place[id(after)]))
        handed = dict(pairs)
        took = dict(zip(map(AFTER, pairs), map(BEFORE, pairs)))
        for n in changed:
            visit = visits[n]
            made = []
            if visit.start is not None:
                if visit in took:
                    made.append(Event(visit.start, 'hand-over', visit.worker, took[visit].worker, None, None))
                else:
                    made.append(Event(visit.start, 'enter', visit.worker, None, None, None))
                if visit not in handed:
                    made.append(Event(visit.end, 'leave', visit.worker, None, None, None))
            self._put(('visit', n), [(_order(e) + (0, n, k), e) for k, e in enumerate(made)])
        kept = kept_of(self.breaches, breaches)
        for n in range(kept, max(len(self.breaches), len(breaches))):
            breach = breaches[n] if n < len(breaches) else None
            made = Event(breach.at, 'breach', None, None, breach.guarantee, breach.line) \
                if breach is not None and breach.at is not None else None
            self._put(('breach', n), [(_order(made) + (1, n, 0), made)] if made else [])
        self.visits, self.pairs, self.breaches = now, list(pairs), list(breaches)
        return list(self.items)

    def _put(self, source, made):
        for key, _ in self.made.pop(source, ()):
            at = bisect.bisect_left(self.keys, key)
            del self.keys[at], self.items[at]
        for key, event in made:
            at = bisect.bisect_left(self.keys, key)
            self.keys.insert(at, key)
            self.items.insert(at, event)
        if made:
            self.made[source] = made


def _order(event):
    """Where an event comes among those of other sources. Of breaches at
    one moment, the requirements first: they are the lesson."""
    return (event.at, EVENTS.index(event.kind), event.guarantee not in guarantees.REQUIREMENTS,
            event.worker or 0, event.line or 0)


def load(path, timed=False):
    """The Run saved at `path`; BadTranscript where it is not a run, or,
    `timed`, where it is output saved as printed: it has no times. Every
    tool opens a saved run here (check.py checks one as it reads it)."""
    saved = transcript.load_named(path)
    run = Run.whole(saved.lines, saved.speed, saved.name, saved.build, saved.ended, saved.seen, saved.exit)
    refuse_unless_output(run)
    if timed:
        transcript.refuse_untimed(path, run.lines)
    return run


def record(path, speed, core=None, build=None):
    """Runs the program at `path` to its end, watched where it can be, or
    stops it where it runs past it or floods (transcript.record); with
    `core`, on that one core alone. Its whole Run, which says how it ended
    (trouble()); `build`, what the program is where its note says less
    (a rung's loop)."""
    lines, ended, seen, exit = transcript.record(path, speed, core)
    return Run.whole(lines, speed, os.path.basename(path), build or program.of(path), ended, seen, exit)


def refuse_unless_output(run):
    # A run that printed nothing, saved by a tool that ran it, is a run.
    if not run.lines and run.ended is not None:
        return
    try:
        guarantees.refuse_unless_output(run.checker)
    except guarantees.NotATranscript as error:
        raise transcript.BadTranscript('not the output of Mendrel: %s' % error)


def save(path, made):
    """Saves the Run `made` at `path`, with all that was seen of it."""
    transcript.save(path, made.lines, made.speed, made.name, made.build, made.ended, made.seen, made.exit)
