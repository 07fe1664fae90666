"""The questions a page asks before it shows a telling moment of a run:
each asked just before the moment, with a few choices, answered by what
the run then did, and explained by where each worker was in its loop and
which guarantee held or broke. All of it is read from the run (run.py):
its Checker, its Schedule and its moments; the page only asks, shows and
counts.

With a lock, where the waits are known: a worker about to take it while
another is in the region (what happens to it?); the region about to come
free while two or more wait (who enters next?); a worker just left (how
soon is it back?); the last worker to leave before a run stops (will
anyone get in?); a worker leaving while another waits, passed over
already (who gets in next?). Where two
are in the region at once: a worker about to call Reportar while another
is in it (will its report come out whole?), and what the next Var line
says. Each question names its panel, and quotes its program's own lines.
"""
import bisect
import collections
import math
import re

import guarantees
import legend
import moment
import program
import words
from guarantees import WORKERS

# At most one question this often, in program seconds of the run: a lesson
# of a 300-second run asks ten or so.
GAP = 20.0
# Of the questions this close to the first one free, the kind asked least
# is asked, and an answer unlike its kind's last; so every kind the run
# offers is asked early. It is all a question's choice looks ahead.
WINDOW = 15.0
# No question waits longer than this for its answer: a run seen as it
# happens knows each question this long after its moment.
AHEAD = 8.0
# So a page that shows a run as it happens asks its questions this far
# behind the present.
LAG = WINDOW + AHEAD
GRID = 0.001  # the page's step: a question is asked one step before its moment
# (Nothing is asked of a panel before its first visit is over, Reading.earliest:
# a whole report is drawn first, for the class to reason from.)
# The question that goes to the heart of each variant's break: the first
# of its kind is asked whenever it comes after the one before, GAP or not.
# Of a page beside a variant, at least SHARE of the questions ask of the
# variant: one of the other panel is asked only while it keeps that share.
# A variant's is its row's (program.ROWS); a learner's own may stop.
TELLING = {**{key: row.asks for key, row in program.ROWS.items()}, 'own': 'stop'}
SHARE = 1 / 3

# worker: the one the question is about (for 'next', the one leaving).
Question = collections.namedtuple('Question', 'kind worker at decide text choices answer explanation inferred')

# Each topic a question can be on: what it asks about, and its short name
# in the score. (What workers do are legend.KINDS.)
TOPICS = {
    'wait': ('a worker reaches the lock while another is in the region', 'lock taken'),
    'next': ('the region comes free while workers wait', 'who next'),
    'back': ('a worker has just left', 'back when'),
    'report': ('a worker reaches Reportar while another is in it', 'whole report'),
    'var': ('what the next Var line says', 'next Var'),
    'stop': ('the last worker to leave before nobody gets in', 'anyone in?'),
    'starve': ('a worker leaves while another waits, passed over already', 'starving'),
}
# Said once a panel, with the first question that rests on the replayed draws.
INFERRED = (' (Inferred: the output shows visits only; the rests and waits here are the ones the'
            ' workers drew, replayed.)')


class Reading:
    """A whole run (a run.Run) as the questions read it."""

    def __init__(self, run, loop):
        self.run, self.loop = run, loop
        self.lines, self.speed = run.lines, run.speed
        self.checker = run.checker
        self.schedule = run.schedule()
        self.parts = run.parts()
        self.stamps = [None if at is None else at * run.speed for at, _ in run.lines]
        # Whether the rests and waits were seen (the kernel's), or replayed.
        self.seen = getattr(self.schedule, 'seen', False)
        visits = self.checker.timed_visits()
        self.earliest = visits[0].start + guarantees.HOLD if visits else math.inf
        # The call that takes the lock, as this program's loop has it.
        self.take = call(loop.get(legend.KINDS['wait'].place, 'mutex.lock();'))
        # The stamps known, in order, and whether each was late.
        self.timed = [stamp for stamp in self.stamps if stamp is not None]
        self.late = [guarantees.stamped_late(at) for at, _ in run.lines if at is not None]

    def at(self, t):
        return self.run.at(t)

    def sound(self, begin, end):
        """Whether every line that came from a hold before `begin` to `end`
        was stamped in time: a late stamp is never the ground of a question."""
        return not any(self.late[bisect.bisect_left(self.timed, begin - guarantees.HOLD):
                                 bisect.bisect_right(self.timed, end + GRID)])

    def where(self, t):
        """Where each worker is in its loop at `t`, quoting its program's lines."""
        now = self.at(t)
        at = collections.defaultdict(list)
        takes = self.loop.get('takes', [])
        for worker in WORKERS:
            place, later = now.place(worker), now.line(worker, takes)
            line = takes[later] if later is not None else self.loop[place] if place else None
            at['"%s"' % line if line else 'a place not known'].append(worker)
        return 'At %.1f s: %s.' % (t, '; '.join(
            '%s at %s' % (guarantees.workers(ws), where) for where, ws in at.items()))

    def guarantee(self, t, name):
        """How `name` (a guarantee or a requirement) stands at `t`, in words."""
        held, broke = next((h, b) for rule, h, b, _ in self.at(t).guarantees() if rule == name)
        return '"%s" %s (held %d, broke %d so far).' % (name, 'broke' if broke else 'held', held, broke)


def call(line):
    """The call a line of code makes, as a sentence quotes it:
    'mutex.tryLock()' of 'while (!mutex.tryLock()) // polls'."""
    code = line.split('//')[0].strip()
    found = re.search(r'[\w.:]+\s*\([^()]*\)', code)
    return found.group(0) if found else code.rstrip(';')


def ask(run, kind, worker, at, decide, text, choices, answer, why, guarantee, inferred=False):
    """A Question, or None where it cannot be asked. Its explanation is
    (why, the guarantee) until explained(): only those asked need it."""
    at, decide = moment.rounded(at) - GRID, moment.rounded(decide)
    if at < run.earliest or decide <= at or decide - at > AHEAD or not run.sound(at, decide):
        return None
    return Question(kind, worker, round(at, 3), decide, text, choices, answer, (why, guarantee),
                    inferred and not run.seen)


def explained(run, question):
    """The question with its explanation in words: why, where each worker
    then was, and how the guarantee stood."""
    why, guarantee = question.explanation
    # Where each was a step after the deciding moment: a worker leaving then is already at its rest.
    return question._replace(explanation=' '.join(
        (why, run.where(question.decide + GRID), run.guarantee(question.decide, guarantee))))


def waits(run):
    """A worker about to take the lock while another is in the region."""
    for part in run.parts:
        if part.kind != 'wait' or part.visit is None:
            continue
        holder = next((v for v in run.checker.timed_visits() if v.worker != part.worker
                       and moment.rounded(v.start) < moment.rounded(part.start) - GRID and part.start < v.end), None)
        # A wait no longer than a stamp's noise may be none at all.
        if holder is None or part.stop - part.start <= run.checker.allowance:
            continue
        yield ask(run, 'wait', part.worker, part.start, part.visit.start,
                  'Worker %d is about to call %s while worker %d is in the region. '
                  'What happens to worker %d now?' % (part.worker, run.take, holder.worker, part.worker),
                  ['it waits at %s until the lock is free, then enters' % run.take,
                   'it enters the region beside worker %d' % holder.worker,
                   'it gives up and rests again'], 0,
                  'Worker %d waited at %s from %.1f s until %.1f s, when the lock came '
                  'to it.' % (part.worker, run.take, part.start, part.visit.start),
                  guarantees.ONE, inferred=True)


def nexts(run):
    """The region about to come free while two or more workers wait."""
    for before, after in run.schedule.hand_overs():
        # Who waited as it left, and had waited longer than a stamp's noise.
        waiting = [(since, worker) for since, worker in moment.Moment(run.run, before.end - GRID).waiting
                   if since < before.end - run.checker.allowance]
        if len(waiting) < 2 or after.worker not in [w for _, w in waiting]:
            continue
        choices = ['worker %d' % w for w in sorted(w for _, w in waiting)]
        choices.append('worker %d again, the one leaving' % before.worker)
        chosen = dict((w, b) for b, w in waiting)[after.worker]
        since, first = min((b, w) for b, w in waiting if w != after.worker)
        others = ' and '.join('worker %d since %.1f s' % (w, b) for b, w in waiting if w != after.worker)
        if abs(chosen - since) <= run.checker.allowance:
            why = ('The lock chose worker %d, waiting since %.1f s, among workers that had waited about '
                   'as long (%s): which one enters is the lock\'s choice.' % (after.worker, chosen, others))
        elif chosen < since:
            why = ('The lock went to worker %d, which had waited longest, since %.1f s (%s).'
                   % (after.worker, chosen, others))
        else:
            why = ('The lock chose worker %d, waiting since %.1f s, though worker %d had waited '
                   'longer, since %.1f s: a lock lets one worker in at a time; it keeps no queue.'
                   % (after.worker, chosen, first, since))
        yield ask(run, 'next', before.worker, before.end, after.start,
                  'Worker %d is about to leave the region; workers %s wait for the lock. '
                  'Who enters next?' % (before.worker, ' and '.join(str(w) for _, w in sorted(waiting, key=lambda x: x[1]))),
                  choices, choices.index('worker %d' % after.worker), why, guarantees.ONE, inferred=True)


def stops(run):
    """The last worker leaves while others wait, and nobody gets in again:
    will anyone?"""
    found = run.run.requirements()
    if found.stopped is None:
        return
    last = max((v for v in run.checker.timed_visits() if v.end <= found.stopped + GRID), key=lambda v: v.end)
    waiting = [w for _, w in moment.Moment(run.run, last.end - GRID).waiting if w != last.worker]
    if not waiting:
        return
    decide = found.stopped + guarantees.STALL + run.checker.allowance + GRID
    yield ask(run, 'stop', last.worker, last.end, decide,
              'Worker %d is about to leave the region; %s for the lock. Will anyone get in?'
              % (last.worker, guarantees.workers(sorted(waiting)) + (' waits' if len(waiting) == 1 else ' wait')),
              ['yes: a waiting worker enters as it comes free', 'no: nobody enters again'], 1,
              'Nobody entered after %.1f s, though %s wanted in: each holds what another waits for.'
              % (found.stopped, guarantees.workers(sorted(waiting))), guarantees.PROGRESS, inferred=True)


def starves(run):
    """A worker leaves while another waits and has been passed over
    already: who gets in next? (Asked from the first pass on, so that a
    lock that lets one starve is asked of before it breaks the bound.)"""
    found = run.run.requirements()
    if not found.waits:
        return
    timed = run.checker.timed_visits()
    for before, after in zip(timed, timed[1:]):
        if after.start - before.end > AHEAD:
            continue
        # Who waited as it left, and still waited when the next got in.
        waits = [w for w in found.waits if w.worker != before.worker and w.since < before.end
                 and (w.until is None or w.until >= after.start)]
        passed = {w: sum(1 for v in timed if v.worker != w.worker
                         and w.since + run.checker.allowance < v.start <= before.start) for w in waits}
        waits = [w for w in waits if passed[w] > 0]
        if not waits:
            continue
        wait = min(waits, key=lambda w: w.since)
        waiting = sorted(w for _, w in moment.Moment(run.run, before.end - GRID).waiting)
        choices = ['worker %d' % w for w in waiting] + ['worker %d again, the one leaving' % before.worker]
        if not any(c.startswith('worker %d' % after.worker) for c in choices):
            continue
        answer = next(n for n, c in enumerate(choices) if c.startswith('worker %d' % after.worker))
        # Passed over so far: by the entry the question is about, not by the run's end.
        now = passed[wait] + (after.worker != wait.worker)
        bound = guarantees.FIRST_COME
        fair = ('more than the %d a first-come, first-served lock allows; this lock keeps no queue' % bound
                if now > bound else 'a first-come, first-served lock allows %d' % bound)
        got = 'Worker %d got in.' % after.worker if after.worker != wait.worker else 'Worker %d got in at last.' % wait.worker
        yield ask(run, 'starve', before.worker, before.end, after.start,
                  'Worker %d is about to leave the region; worker %d has waited since %.1f s, passed over '
                  '%s so far. Who gets in next?' % (before.worker, wait.worker, wait.since, words.times(passed[wait])),
                  choices, answer,
                  '%s Worker %d, waiting since %.1f s, has been passed over %s: %s.'
                  % (got, wait.worker, wait.since, words.times(now), fair),
                  guarantees.BOUNDED, inferred=True)


def backs(run):
    """A worker just left: how soon is it back in the region?"""
    following, last = {}, {}
    for visit in run.schedule.visits:
        if visit.worker in last:
            following[last[visit.worker]] = visit
        last[visit.worker] = visit
    for visit in run.checker.timed_visits():
        again = following.get(visit)
        if again is None or again.start is None:
            continue
        rest = run.schedule.rests[visit]
        waited = again.start - (visit.end + rest)
        # A wait no longer than a stamp's noise may be none at all: not asked.
        if 0 < waited <= run.checker.allowance:
            continue
        answer = 2 if waited > 0 else 1
        # Back after its rest and its wait: a stamp's noise never makes it sooner than its rest.
        why = ('Worker %d rested %d s at "%s", then %s, and was back at %.1f s, %.1f s after '
               'leaving.' % (visit.worker, rest, run.loop[legend.KINDS['rest'].place],
                             'waited %.1f s for the lock' % waited if answer == 2 else 'took the lock at once',
                             again.start, rest + max(0.0, waited)))
        # Asked on the first step after it left, not before.
        yield ask(run, 'back', visit.worker, visit.end + GRID, again.start,
                       'Worker %d has just left the region and unlocked the lock. How soon can it '
                       'be back in the region?' % visit.worker,
                       ['at once: it can call %s again straight away' % run.take,
                        'as soon as its rest of 1 to 5 s is over',
                        'later than its rest: it rests 1 to 5 s, then waits for the lock'],
                       answer, why, guarantees.REST, inferred=True)


def entries(run):
    """Each worker about to enter while another is in the region, or as
    another enters: [(its visit, the others)]."""
    for visit in run.checker.timed_visits():
        others = run.checker.beside(visit)
        if others and any(b.guarantee == guarantees.ONE and b.line == visit.line for b in run.checker.breaches):
            yield visit, others


def situation(visit, others):
    before = [v for v in others if moment.rounded(v.start) < moment.rounded(visit.start)]
    together = [v for v in others if v not in before]
    said = []
    if before:
        said.append('while worker %s in the region' % ' and '.join('%d is' % v.worker for v in before)
                    if len(before) == 1 else 'while workers %s are in the region'
                    % ' and '.join(str(v.worker) for v in before))
    if together:
        said.append('as worker %s' % ' and '.join(str(v.worker) for v in together) + ' calls it too')
    return 'Worker %d is about to call Reportar(%d) %s.' % (visit.worker, visit.worker, ', and '.join(said))


def reports(run):
    """Will the report of a worker entering beside another come out whole?"""
    for visit, others in entries(run):
        if visit.line >= len(run.lines):
            continue
        torn = any(b.guarantee == guarantees.WHOLE and b.line == visit.line for b in run.checker.breaches)
        torn = torn or not guarantees.FIRST.fullmatch(run.lines[visit.line - 1][1])
        mismatched = any(b.guarantee == guarantees.MATCH and b.line == visit.line + 1
                         for b in run.checker.breaches)
        answer = 2 if torn else 1 if mismatched else 0
        shown = run.lines[visit.line][1]
        why = ['Its report came out whole, its Var line under its Thread line.',
               'Its Var line came next, but read "%s".' % shown,
               'Its report was torn: the line after its entry read "%s".' % shown][answer]
        if answer == 0:
            why += (' Reportar prints both lines before its sleep(1), so a worker in the region'
                    ' is usually asleep there when the next comes in: a collision all the same.')
        yield ask(run, 'report', visit.worker, visit.start, run.stamps[visit.line],
                  situation(visit, others) + ' Will its report come out whole?',
                  ['whole, its Var line under its Thread line and equal to it',
                   'whole, but its Var line will not match its Thread line',
                   'torn: another line will come between its two lines'],
                  answer, why, guarantees.WHOLE if answer == 2 else guarantees.MATCH)


def variables(run):
    """What the next Var line says, as a worker enters beside another."""
    for visit, others in entries(run):
        asked = moment.rounded(visit.start) - GRID
        after = [(n, text) for n, (stamp, (_, text)) in enumerate(zip(run.stamps, run.lines))
                 if stamp is not None and stamp > asked and guarantees.SECOND.fullmatch(text)]
        if not after:
            continue
        number, text = after[0]
        said = int(guarantees.SECOND.fullmatch(text).group(1))
        if said not in WORKERS:
            continue
        why = ('It read "%s": VariableCritica holds the number of the worker that wrote it last '
               'before the line was printed.' % text)
        yield ask(run, 'var', visit.worker, visit.start, run.stamps[number],
                  situation(visit, others) + ' Reportar sets VariableCritica, then prints it. '
                  'What will the next Var line say?',
                  ['Var %d' % w for w in WORKERS], WORKERS.index(said), why, guarantees.MATCH)


def candidates(run):
    """Every question the run could ask, in no order."""
    # Where two are in the region at once, with a lock or without: their reports.
    found = (reports, variables)
    if run.run.build.lock:
        # Every question with the lock needs the rests and waits; how soon
        # a worker is back, a rest after leaving.
        found += (waits, nexts, stops, starves) if run.schedule.waits else ()
        if run.schedule.waits and run.run.build.rest == program.AFTER:
            found += (backs,)
    return [q for kind in found for q in kind(run) if q is not None]


def chosen(found, until=math.inf, telling=(), favoured=()):
    """Of [(panel, question)], those asked, in time order: one at a time,
    at most one each GAP program seconds; of those within WINDOW of the
    first free, the kind asked least, then an answer unlike its kind's
    last. The first question of each panel's kind in `telling` ({panel:
    kind}) is asked whenever it comes after the one before, GAP or not;
    panels in `favoured` go first while under SHARE of those asked. With
    `until`, only those chosen for good by then: a question is known
    AHEAD after its moment."""
    must = [min(((p, q) for p, q in found if p == panel and q.kind == kind), key=lambda o: o[1].at, default=None)
            for panel, kind in dict(telling).items()]
    must = [o for o in must if o is not None]
    asked, free, counts, last, decided = [], 0.0, collections.Counter(), {}, 0.0
    while True:
        later = [(p, q) for p, q in found if q.at >= free or ((p, q) in must and q.at >= decided)]
        if not later:
            return asked
        first = min(q.at for _, q in later)
        if first + WINDOW + AHEAD > until:
            return asked
        mine = sum(p in favoured for p, _ in asked)
        window = [o for o in later if o[1].at <= first + WINDOW]
        if favoured and mine < SHARE * (len(asked) + 1):
            # Another of the other panel would leave the variant under its share.
            kept = [o for o in window if o[0] in favoured or o in must]
            if not kept:
                found = [o for o in found if o not in window]
                continue
            window = kept
        panel, question = min(window, key=lambda o: (
            o not in must, counts[o[1].kind], last.get(o[1].kind) == o[1].answer, o[1].at, o[0]))
        # Nothing else overlaps a telling question still to come.
        coming = [q for p, q in must if q.at > question.at and (p, q) not in asked]
        if (panel, question) not in must and any(question.decide > q.at for q in coming):
            found = [o for o in found if o != (panel, question)]
            continue
        asked.append((panel, question))
        counts[question.kind] += 1
        last[question.kind] = question.answer
        free, decided = question.decide + GAP, question.decide


def questions(runs, loops, until=math.inf):
    """The questions a page of `runs` (run.Run each) asks: [(the run's
    index, Question)], in time order; with `until`, those chosen for good
    by then. `loops`, one a run, maps each call a worker can be at
    (legend.Kind.place) to its line of that run's program. Each names its
    panel; the first that rests on replayed draws in each panel says so."""
    read = [Reading(run, loop) for run, loop in zip(runs, loops)]
    found = [(n, q) for n, run in enumerate(read) for q in candidates(run)]
    keys = [run.build.key for run in runs]
    telling = {n: TELLING[key] for n, key in enumerate(keys) if key in TELLING}
    favoured = {n for n, key in enumerate(keys) if key != 'mendrel'} if 'mendrel' in keys else set()
    said, asked = set(), []
    for n, q in chosen(found, until, telling, favoured):
        title = words.title(runs[n].build)
        text = '%s%s: %s' % (title[0].upper(), title[1:], q.text)
        if q.inferred and n not in said:
            said.add(n)
            text += INFERRED
        asked.append((n, explained(read[n], q._replace(text=text))))
    return asked
