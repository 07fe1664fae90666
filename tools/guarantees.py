"""What the lock guarantees, checked line by line as a run's output arrives,
and what the output shows of the run: who entered the region when, where
two workers were in it at once, and how fairly the lock was shared.

Every tool reads a run through a Checker (run.py holds it), so they all
show the same breaches, counted the same way.
"""
import bisect
import collections
import math
import operator
import re

import program

RUN = 300.0          # program seconds of the countdown
HOLD = 1.0           # program seconds a worker keeps the region per visit
LEAST_REST = 1.0     # the shortest rest a worker draws
WORKERS = (1, 2, 3)

# A line is stamped when the reader gets it, not when the program wrote it:
# on a busy machine the program's or the reader's thread may wake tens of
# milliseconds late, so a report can seem to begin this much too soon after
# the one before. Real seconds: sped up N times, it is N times as many
# program seconds, which is why collisions are best checked at x20 or less.
NOISE = 0.03
# Sped up this much or more, a whole visit lasts no longer in real time
# than a line may be stamped late: no collision could be told from noise.
TOO_FAST = HOLD / NOISE


def lateness(at):
    """How late a stamp may have been, in real seconds, where its reader
    measured it (a transcript.Stamp); 0 for a plain number."""
    return getattr(at, 'late', 0.0)


def stamped_late(at):
    """Whether a stamp came later than the allowance: its time says nothing
    of when the line was written, and is not judged."""
    return lateness(at) > NOISE

FIRST = re.compile(r'Thread (-?[0-9]+) En Region Critica ')
SECOND = re.compile(r'Var (-?[0-9]+)')
# A worker's entry can be read even from a torn line, where the pieces of
# two reports were written into one.
ENTRY = re.compile(r'(-?[0-9]+) En Region Critica ')
# What a piece of a report looks like: a line with none is not a torn
# report but a line of another kind (a learner's debugging, say).
# A line of a number alone is a report's number, torn from its words.
PIECE = re.compile(r'Thread|En Region|Critica|Var |^ *-?[0-9]+ *$')

WHOLE = 'each report whole'
MATCH = 'Var equals Thread'
ONE = 'one worker in the region'
REST = 'a rest before coming back'
KNOWN = 'only workers 1, 2, 3'
GUARANTEES = {
    WHOLE: 'the two lines of a report are never split by another line',
    MATCH: 'the number on each Var line equals the one on the Thread line above it',
    ONE: 'a report begins no sooner than a second after the one before',
    REST: 'a worker comes back no sooner than two seconds after its last visit',
    KNOWN: 'only workers 1, 2 and 3 report',
}
TIMED = (ONE, REST)

# The three requirements of any critical section. The guarantees above say
# what Mendrel's output promises; these, what every lock must give. One
# worker in the region is mutual exclusion.
MUTUAL = 'mutual exclusion'
PROGRESS = 'progress'
BOUNDED = 'bounded waiting'
REQUIREMENTS = {
    MUTUAL: 'at most one worker in the region at once: one worker in the region, above',
    PROGRESS: 'while the region is free and a worker wants in, one gets in',
    BOUNDED: 'a worker that waits is not passed over without end',
}
RULES = list(GUARANTEES) + list(REQUIREMENTS)


def by_design(build):
    """The rules a program breaks on purpose, as its build says: one that
    never rests comes back at once. Its breaches are counted all the same;
    the views' breach keys pass them by."""
    return {REST} if build.rest == program.NONE else set()
# The longest rest a worker draws: a worker that left is back within it.
LONGEST_REST = 5.0
# A worker waiting for a free lock gets it at once, but a crowded machine
# holds the woken thread up: 2 program seconds at x24 (83 ms) were seen in
# a sound run as a fresh root's suite started, and 105 ms in the timing
# tests on CI. A stall that breaks progress, a deadlock, lasts for good: a
# waiting worker is given as long to get a free lock as one that left is
# to come back from its longest rest.
STALL = LONGEST_REST
# How often others may enter while one worker waits: a first-come,
# first-served lock lets each other worker in once. QMutex promises no
# order (a worker back just as the lock comes free may take it first):
# over 40 runs of Mendrel at x20, 8,229 waits, none was passed over
# more than twice, yet the lock could; BARGING more are its luck, never a
# breach.
# The countdown over, main takes the lock to end on a whole report, and
# waits its turn like a worker: Mendrel's ends within a second of it. A
# lock that lets the workers keep it keeps main waiting (Mendrel-rest-
# inside printed until 47 s past it, Mendrel-starving 20 s): output
# later than this is a run past its end, and said so.
OVERRUN = 3 * LONGEST_REST
FIRST_COME = len(WORKERS) - 1
BARGING = 2
PASSES = FIRST_COME + BARGING


class NotATranscript(ValueError):
    """Input that is not Mendrel's output at all."""


class BadSpeed(ValueError):
    """A clock speed-up that no run can be checked at."""


def check_speed(speed):
    """Raises BadSpeed unless a run at `speed` times the real clock can be
    checked: a finite number above 0, below TOO_FAST."""
    if not math.isfinite(speed) or speed <= 0:
        raise BadSpeed('a speed-up must be a finite number above 0, not %r' % speed)
    if speed >= TOO_FAST:
        raise BadSpeed('at x%g a visit lasts %.0f real ms, no longer than a line may be stamped '
                       'late (%.0f ms): no collision could be told; use less than x%.1f'
                       % (speed, 1000 * HOLD / speed, 1000 * NOISE, TOO_FAST))
    return speed


class Breach:
    def __init__(self, guarantee, what, line, at, text):
        self.guarantee, self.what, self.line, self.at, self.text = guarantee, what, line, at, text


# One worker's wait for the lock, from `since` to `until` program seconds
# (None: still waiting), and how often others entered meanwhile.
Wait = collections.namedtuple('Wait', 'worker since until passed')
# The order of waits: by since, then worker.
BEGUN = operator.attrgetter('since', 'worker')
# When a breach, an event or a visit came (and a visit ended).
AT, START, END = operator.attrgetter('at'), operator.attrgetter('start'), operator.attrgetter('end')
# A rule judged: how often it held and broke (None: not judged, nothing
# the run shows can tell), and its first Breach or None.
Judged = collections.namedtuple('Judged', 'rule held broke first')


class Requirements:
    """The three requirements as a run shows them up to `now` program
    seconds: rows, one Judged each; the breaches found, in order; the
    waits, where known (None where not); the one passed over most and the
    longest of those over; `stopped`, where the region stood free for good from, and
    `kept_out`, [(worker, from, until)]: each wait from the moment it
    went past the lock's bound (until None: still going on)."""

    def __init__(self, rows, breaches, waits, stopped, marks, now, decided=(), aggregates=None):
        self.rows, self.breaches, self.waits = rows, breaches, waits
        # When each breach became known: a stall, only once it outlasted its bound.
        self.decided = sorted(decided)
        self.stopped, self.now = stopped, now
        self.marks = marks  # what each judge marked of the waits (requirements.Mark)
        # As the waits were judged: the wait passed over most, and of the
        # waits over the longest (one going on grows by the moment, and
        # its passes over say how it stands); None where not known.
        self.most_passed, self.longest = aggregates or (None, None)

    @property
    def kept_out(self):
        return [(m.worker, m.since, m.until) for m in self.marks if m.kind == 'passed-over']

    def lasted(self, wait):
        """Program seconds the wait lasted, up to now if it goes on."""
        return (self.now if wait.until is None else wait.until) - wait.since

    def first(self, rule):
        """The first Breach of `rule`, or None."""
        return next(row.first for row in self.rows if row.rule == rule)



class Visit:
    """One worker's time in the region, from its first line, for a whole
    hold, unless the next visit began within the allowance before that
    hold was over: that overlap is the stamps' noise, not a collision, so
    the visit ends where the next began. Start and end are None when the
    line came without a time."""

    def __init__(self, worker, start, line):
        self.worker, self.start, self.line = worker, start, line
        self.end = None if start is None else start + HOLD


class Checker:
    """Reads a run's output line by line. `feed` takes each line with the
    real seconds since the run's start at which it arrived (None when that
    is not known) and returns the breaches it shows. A line its reader
    stamped later than the allowance has a time that says nothing of when
    it was written: it is counted as stamped late, and judged as a line
    without a time. An entry without a time is no visit, and the timed
    guarantees pass it by."""

    def __init__(self, speed=1.0):
        self.speed = check_speed(speed)
        self.allowance = NOISE * speed  # in program seconds
        self.held = dict.fromkeys(GUARANTEES, 0)
        self.broken = dict.fromkeys(GUARANTEES, 0)
        self.breaches = []
        self._first = {}           # each guarantee's first breach
        self.visits = []
        self._timed = []           # the visits of workers 1 to 3 whose times are known
        self.lines = 0
        self.reports_seen = False  # whether any line was Mendrel's at all
        self.untimed = 0           # lines without a time
        self.late = 0              # lines stamped late: their times not judged
        self.strangers = 0         # lines that are no report, nor a piece of one
        self._open = None          # (line, at, text, worker) awaiting its Var line
        self._last = {}            # worker -> its latest visit
        self._latest = None        # the visit that began last
        self._collisions = None    # (visits, collisions) as last worked out
        self._swept = Collisions(self.allowance)  # each visit swept once its end is known

    def feed(self, at, text):
        self.lines += 1
        number = self.lines
        if at is None:
            self.untimed += 1
        elif stamped_late(at):
            self.late += 1
            at = None
        else:
            at *= self.speed
        found = []
        first, second = FIRST.fullmatch(text), SECOND.fullmatch(text)
        if first or second or ENTRY.search(text):
            self.reports_seen = True
        if first:
            self._split(found)
            worker = int(first.group(1))
            self._enter(worker, at, number, text, found)
            self._open = (number, at, text, worker)
        elif second:
            if self._open is None:
                self._break(WHOLE, 'a Var line under no Thread line', number, at, text, found)
            else:
                self.held[WHOLE] += 1
                if int(second.group(1)) == self._open[3]:
                    self.held[MATCH] += 1
                else:
                    self._break(MATCH, 'Var %s under Thread %d' % (second.group(1), self._open[3]),
                                number, at, text, found)
                self._open = None
        elif text and not PIECE.search(text):
            # Not a report's: it splits one only where it comes inside it.
            self.strangers += 1
            self._split(found)
        else:
            self._split(found)
            self._break(WHOLE, 'a torn line, part of no report' if text else 'an empty line',
                        number, at, text, found)
            for entry in ENTRY.finditer(text):
                self._enter(int(entry.group(1)), at, number, text, found)
        return found

    def finish(self):
        """The output has ended: a report still open was cut off."""
        found = []
        self._split(found, 'cut off: its Var line never came')
        return found

    def _split(self, found, what='split: the next line is not its Var line'):
        if self._open is not None:
            line, at, text, _ = self._open
            self._break(WHOLE, what, line, at, text, found)
            self._open = None

    def _enter(self, worker, at, line, text, found):
        if worker in WORKERS:
            self.held[KNOWN] += 1
        else:
            self._break(KNOWN, 'worker %d' % worker, line, at, text, found)
        visit = Visit(worker, at, line)
        self.visits.append(visit)
        if at is not None and worker in WORKERS:
            self._timed.append(visit)
        if at is None:
            self._last[worker] = visit
            return
        before = self._latest
        if before is not None:
            if at < before.start + HOLD - self.allowance:
                self._break(ONE, '%.3f s after worker %d entered'
                            % (at - before.start, before.worker), line, at, text, found)
            else:
                self.held[ONE] += 1
                before.end = min(before.end, at)
        last = self._last.get(worker)
        if last is not None and last.start is not None:
            if at < last.start + HOLD + LEAST_REST - self.allowance:
                self._break(REST, 'back %.3f s after its last visit began' % (at - last.start),
                            line, at, text, found)
            else:
                self.held[REST] += 1
        self._last[worker] = visit
        if before is None or at >= before.start:
            self._latest = visit

    def _break(self, guarantee, what, line, at, text, found):
        breach = Breach(guarantee, what, line, at, text)
        self.broken[guarantee] += 1
        self.breaches.append(breach)
        self._first.setdefault(guarantee, breach)
        found.append(breach)

    def all_held(self):
        return not any(self.broken.values())

    def first_breach(self, guarantee):
        return self._first.get(guarantee)

    def beside(self, visit):
        """The other workers' visits going on as `visit` began."""
        return [v for v in self.timed_visits() if v.worker != visit.worker
                and v.start <= visit.start < v.end]

    def counts(self):
        """{worker: its entries to the region}, for workers 1 to 3."""
        counts = dict.fromkeys(WORKERS, 0)
        for visit in self.visits:
            if visit.worker in counts:
                counts[visit.worker] += 1
        return counts

    def marks(self):
        """The program seconds of each breach but two workers in the region
        (the collisions show those), in order: where the views mark one."""
        return [b.at for b in self.breaches if b.at is not None and b.guarantee != ONE]

    def collisions(self):
        # Worked out again only as visits come: a visit's end changes only
        # as the next one begins.
        if self._collisions is None or self._collisions[0] != len(self.visits):
            self._collisions = (len(self.visits), self._swept(self.visits, self._latest))
        return list(self._collisions[1])

    def timed_visits(self):
        """The visits of workers 1 to 3 whose times are known, in order."""
        return list(self._timed)


def collisions(visits, allowance):
    """[(start, end, workers)]: the times when two or more workers were in the
    region at once, beyond what a late stamp can explain."""
    return Collisions(allowance)(visits)


class Collisions:
    """collisions() of a list of visits as it grows, each visit swept once
    its end is known for good: but for the one that began last (the next
    may cut it short), which is swept again at each call, on a copy. A
    visit that began before one swept already sweeps them all again."""

    def __init__(self, allowance):
        self.allowance = allowance
        self.read, self.waiting = 0, []  # the visits read, and those timed not yet swept
        # The visits a later one began too soon after, and of each worker the
        # last of them: a visit that is not cut short ends a hold after it
        # began, so that one ends last (one cut short is out of the window).
        self.window, self.inside, self.last = collections.deque(), collections.Counter(), {}
        self.started = -math.inf  # when the last visit swept began
        # The spans merged so far: those no later span can join, as given
        # out, and the last, which one may.
        self.done, self.open = [], None

    def __call__(self, visits, latest=None):
        """The collisions of `visits`, of which `latest` (the one that began
        last) may still end sooner."""
        if self.read > len(visits):
            self.__init__(self.allowance)
        self.waiting += [v for v in visits[self.read:] if v.start is not None]
        self.read = len(visits)
        if any(v.start < self.started for v in self.waiting):
            read = [v for v in visits if v.start is not None]
            self.__init__(self.allowance)
            self.read, self.waiting = len(visits), read
        ordered = sorted(self.waiting, key=START)
        for later in ordered:
            if later is not latest:
                self.open = self._sweep(later, self.window, self.inside, self.last, self.open, self.done)
                self.started = later.start
        self.waiting = [v for v in ordered if v is latest]
        found, last = list(self.done), self.open and [self.open[0], self.open[1], set(self.open[2])]
        for later in self.waiting:
            last = self._sweep(later, collections.deque(self.window), collections.Counter(self.inside),
                               dict(self.last), last, found)
        return found + ([(last[0], last[1], frozenset(last[2]))] if last else [])

    def _sweep(self, later, window, inside, last, open, done):
        """Sweeps one more visit: the span still open after it, those
        closed put in `done`."""
        while window and later.start >= window[0].start + HOLD - self.allowance:
            inside[window.popleft().worker] -= 1
        for worker, count in inside.items():
            if count:
                start, end = later.start, min(last[worker].end, later.end)
                # As merged() joins them: in order, each that overlaps the last.
                if open and start < open[1]:
                    open[1] = max(open[1], end)
                    open[2].update((worker, later.worker))
                else:
                    if open:
                        done.append((open[0], open[1], frozenset(open[2])))
                    open = [start, end, {worker, later.worker}]
        window.append(later)
        inside[later.worker] += 1
        last[later.worker] = later
        return open


def workers(numbers):
    """'worker 2', or 'workers 1, 2 and 3'."""
    if len(numbers) == 1:
        return 'worker %d' % numbers[0]
    return 'workers %s and %d' % (', '.join(map(str, numbers[:-1])), numbers[-1])


def kept_of(before, value):
    """How many of the items of `before` begin `value`: most lists only
    grow, so the whole of `before` is tried first, then halves."""
    low, high = 0, min(len(before), len(value))
    if before[:high] == value[:high]:
        return high
    # The longest equal start, by halves: equal starts shrink from there.
    while low < high:
        mid = (low + high + 1) // 2
        if before[:mid] == value[:mid]:
            low = mid
        else:
            high = mid - 1
    return low


def changed(before, value):
    """The places of `value` whose items are not those of `before` in the
    same place (all those past its end), in order. Most lists only grow,
    or change an item where it was (a wait still growing): the items as
    they were after it are passed over by kept_of(), not one by one."""
    at = kept_of(before, value)
    while at < len(value):
        yield at
        at += 1
        if at < len(before) and at < len(value) and before[at] == value[at]:
            at += kept_of(before[at:], value[at:])


def sorted_in(kept, more, key):
    """sorted(kept + more, key=key), where `kept` is in that order already:
    a copy of it with each of `more` put in after those of the same key,
    as a stable sort would have it; what a moment adds to what it keeps."""
    found = list(kept)
    for item in more:
        found.insert(bisect.bisect_right(found, key(item), key=key), item)
    return found


def merged(spans):
    """[[start, end, set]]: the (start, end, set) spans that overlap merged
    into one, their sets joined, in order."""
    joined = []
    for start, end, items in sorted(spans, key=lambda s: s[0]):
        if joined and start < joined[-1][1]:
            joined[-1][1] = max(joined[-1][1], end)
            joined[-1][2].update(items)
        else:
            joined.append([start, end, set(items)])
    return joined


def read(lines, speed=1.0):
    """A Checker that has read the whole of `lines` [(real seconds or None,
    text)]; refuses input of which no line is Mendrel's."""
    checker = Checker(speed)
    for at, text in lines:
        checker.feed(at, text)
    checker.finish()
    refuse_unless_output(checker)
    return checker


def refuse_unless_output(checker):
    if not checker.lines:
        raise NotATranscript('it is empty')
    if not checker.reports_seen:
        raise NotATranscript('none of its %d lines is a line of a report '
                             '("Thread N En Region Critica " or "Var N")' % checker.lines)
