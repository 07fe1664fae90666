"""The words every view says, made from facts in one place: a moment's
region and lock, a breach, an event, the lines stamped late, what is
inferred and what is not known, and what each program is. The facts are
moment.py's, run.py's and the Checker's; the marks, letters, labels and
colours are legend.py's.
"""
import collections

import guarantees
import poll
import program
import races
from legend import KINDS

UNFIT = 'the rests drawn do not fit this run'
# Why a rule about waits is not judged, in a few words.
UNKNOWN = {False: 'no lock, no waits', None: 'the build is not known', True: 'the rests do not fit'}
# What each build is, said of its run: what its program changed (a
# variant's title is its row's, program.ROWS).
TITLES = {
    'mendrel': 'with the lock',
    **{key: row.title for key, row in program.ROWS.items()},
    'own': 'your own change of main.cpp',
    None: 'a program not known',
}
# The rule of thumb on a round's share right (poll.tally's advice), for the teacher.
ADVICE = {
    'again': 'under %d %% right: teach it again' % round(100 * poll.TEACH_AGAIN),
    'discuss': '%d to %d %% right: let them talk it over, then vote again'
               % (round(100 * poll.TEACH_AGAIN), round(100 * poll.MOVE_ON)),
    'on': 'over %d %% right: move on' % round(100 * poll.MOVE_ON),
}


def title(build):
    """What the run's program is, in a few words."""
    return TITLES[build.key]


def collision(workers):
    """Workers in the region at once."""
    return 'COLLISION: workers %s in the region' % ', '.join(map(str, sorted(workers)))


def region(now):
    """Who is in the region at a moment."""
    if now.colliding:
        return collision(now.colliding[2])
    latest = now.latest_in
    if latest:
        return 'worker %d in the region since %.1f s' % (latest.worker, latest.start)
    return 'the region is free'


def no_waits(build, name):
    """Why no waits for the lock are shown."""
    if build.lock is False:
        return 'no lock: %s takes none' % name
    if build.lock is None:
        return 'waits not known: nothing says whether this program takes a lock'
    return 'waits unknown: ' + UNFIT


def lock(now):
    """Who holds the lock and since when, who waits for it and since when,
    and the hand-overs so far; or why that is not known."""
    inside = ', '.join('worker %d since %.1f s' % (v.worker, v.start) for v in now.inside) or 'nobody'
    if now.build.lock is False or (now.build.lock is None and not now.seen):
        return '%s; in the region: %s' % (no_waits(now.build, now.run.name), inside)
    stuck = now.requirements.deadlock
    if stuck is not None:
        return 'lock: %s; %d hand-overs' % (deadlocked(stuck), now.hand_overs)
    holder = now.holder
    held = 'worker %d since %.1f s' % (holder.worker, holder.start) if holder else 'free'
    if now.build.lock is None:
        # A lock of the program's own: who holds it is not seen, who is inside is.
        return 'in the region: %s; waiting: %s; %d hand-overs' % (
            inside, ', '.join('%d since %.1f' % (w, b) for b, w in now.waiting) or 'none', now.hand_overs)
    stopped = now.requirements.stopped
    if stopped is not None and not holder:
        held = 'nobody gets it since %.1f s' % stopped
    elif not holder and now.shut_out:
        # Seen: a waiter blocks on a lock nobody has let go yet, though nobody is in the region.
        held = 'held: %s %s on a lock nobody has let go yet' % (
            guarantees.workers(now.shut_out), 'blocks' if len(now.shut_out) == 1 else 'block')
    if now.waiting is None:
        return 'lock: %s; %s' % (held, no_waits(now.build, now.run.name))
    return 'lock: %s; waiting: %s; %d hand-overs' % (
        held, ', '.join('%d since %.1f' % (w, b) for b, w in now.waiting) or 'none', now.hand_overs)


def what(breach):
    """What a breach shows: the line itself, or where no line does (a
    requirement broken between lines), what happened."""
    return repr(breach.text) if breach.text is not None else breach.what


def where(breach, digits=3):
    """The line of a breach, and its moment where known."""
    if breach.line is None:  # before any line
        return 'at %.*f s' % (digits, breach.at)
    return 'line %d%s' % (breach.line, '' if breach.at is None else ' at %.*f s' % (digits, breach.at))


def breach(found):
    """A breach in full: where, which guarantee, how, and the line."""
    if found.text is None:
        return '%s: %s: %s' % (where(found), found.guarantee, found.what)
    return '%s: %s (%s): %r' % (where(found), found.guarantee, found.what, found.text)


def first(found):
    """Where a rule first broke, in a panel's narrow column (to a tenth of
    a second: the line says exactly where, and the latest lines what it
    was); '' if it held (None)."""
    return '' if found is None else where(found, 1)


def beside(now, held, found):
    """What a panel says beside a rule's counts at a moment: its first
    breach (found), or, where it is not judged, why not."""
    if held is None:
        return 'not known: ' + UNKNOWN[now.build.lock]
    return first(found)


def latest(broke, text):
    """A line as printed, marked where it broke a guarantee."""
    return '%-2s%s' % (KINDS['breach'].mark if broke else '', text)


def late(count):
    """What the reader's late stamps left unjudged; '' if none."""
    if not count:
        return ''
    return ('%d lines stamped late (the reader held up more than %.0f ms): their times '
            'were not judged' % (count, 1000 * guarantees.NOISE))


def inferred(build, fits, seen=False):
    """What of the run is inferred rather than read, or not known."""
    if seen:
        return ('seen from the kernel: each worker\'s writes, sleeps and blocks on a lock; its rests '
                'and waits follow from them')
    rests = 'inferred from the replayed draws' if fits else 'unknown: ' + UNFIT
    if build.lock is None:
        return 'the program\'s build is not known: nobody is said to wait for a lock; rests ' + rests
    if build.lock:
        return 'waits and hand-overs ' + rests
    return 'no lock: nobody waits; rests ' + rests


def waited(found, build):
    """Bounded waiting's facts: the wait passed over most and the longest
    (guarantees.Requirements), or why the waits are not known."""
    if found.waits is None:
        return 'bounded waiting not known: ' + UNKNOWN[build.lock]
    if not found.waits:
        return 'nobody waited for the lock'
    most, longest = found.most_passed, found.longest
    if most.passed:
        said = 'passed over at most %s (worker %d from %.1f s; allowed %d)' % (
            times(most.passed), most.worker, most.since, guarantees.PASSES)
    else:
        said = 'nobody passed over (allowed %d)' % guarantees.PASSES
    if longest is None:
        return said
    return said + '; of the waits over, the longest %.1f s (worker %d from %.1f s)' % (
        found.lasted(longest), longest.worker, longest.since)


def plural(n, thing):
    """`n` things, in words: one thing, two things."""
    return '%d %s%s' % (n, thing, '' if n == 1 else 's')


def every_run(n):
    """Each of `n` runs, in words: in all 4 runs, in its one run."""
    return 'in all %d runs' % n if n != 1 else 'in its one run'


def times(count):
    return {0: 'no times', 1: 'once', 2: 'twice'}.get(count, '%d times' % count)


def event(happened):
    """A run.Event in words."""
    if happened.kind == 'enter':
        return 'worker %d entered the region' % happened.worker
    if happened.kind == 'leave':
        return 'worker %d left the region' % happened.worker
    if happened.kind == 'hand-over':
        return 'worker %d handed the lock to worker %d' % (happened.other, happened.worker)
    if happened.line is None:
        return 'broken: %s (at %.1f s)' % (happened.guarantee, happened.at)
    return 'broken: %s (line %d)' % (happened.guarantee, happened.line)


def by_design(rules):
    """What a panel says of the rules its program breaks on purpose; ''
    if none."""
    if not rules:
        return ''
    return 'breaks %s by design (the breach keys pass those by)' % ' and '.join('"%s"' % r for r in sorted(rules))


def deadlocked(stuck):
    """A deadlock in a few words: who is blocked on which lock, since when."""
    return 'deadlocked from %.1f s: %s; nobody runs' % (stuck.since, blocked_on(stuck.stuck))


def blocked_on(stuck):
    """'worker 1 blocked on the second lock, workers 2 and 3 on the first'."""
    by = collections.defaultdict(list)
    for worker, lock in stuck:
        by[lock].append(worker)
    said = []
    for n, (lock, who) in enumerate(sorted(by.items(), key=lambda item: min(item[1]))):
        said.append('%s %s %s' % (guarantees.workers(sorted(who)), 'blocked on' if n == 0 else 'on', lock_name(lock)))
    return ', '.join(said)


def lock_name(index):
    return 'the %s lock' % ORDINALS[index] if index < len(ORDINALS) else 'lock %d' % (index + 1)


ORDINALS = ('first', 'second', 'third', 'fourth', 'fifth')


def trouble(kind, what):
    """A run.Run.trouble fact in words, said of the program."""
    if kind == 'crash':
        signal, last, lines = what
        return 'crashed (killed by %s) after %d lines%s' % (
            signal, lines, '' if last is None else ', the last at %.1f s' % last)
    if kind == 'status':
        return 'ended with exit status %s' % what
    if kind == 'strangers':
        return 'printed %d %s that %s not a report\'s (left out of the reports)' % (
            what, 'line' if what == 1 else 'lines', 'is' if what == 1 else 'are')
    if kind == 'silent':
        return 'printed nothing'
    if kind == 'kept':
        lock, since = what
        return 'had its main thread blocked on %s from %.1f s until it was stopped' % (lock_name(lock), since)
    return what  # a run past its end, a flood: as the tool said it


def troubles(now):
    """What went wrong so far beside the rules, in one line; '' if nothing."""
    found = now.trouble()
    return 'the program %s' % '; '.join(trouble(kind, what) for kind, what in found) if found else ''


def verdict(run):
    """The last line of a check: what broke and what went wrong, or what
    held, never saying held of what is not known."""
    broken = run.broken()
    went = [trouble(kind, what) for kind, what in run.trouble()]
    unknown = [row.rule for row in run.requirements().rows if row.held is None]
    if broken:
        return 'BROKEN: %s%s' % ('; '.join(broken), '; and the program ' + '; '.join(went) if went else '')
    if went:
        return 'TROUBLE: the program %s; nothing broke as far as it ran' % '; '.join(went)
    if unknown:
        return 'nothing broke; %s not known: %s' % (' and '.join(unknown), UNKNOWN[run.build.lock])
    return 'every guarantee and requirement held'


def whole(run, breach_key='b'):
    """A page's verdict of a whole run, in one line: each rule that broke,
    the requirements first, how often and where it first did, and how to
    get there; or what held."""
    checker = run.checker
    required = [(row.rule, row.broke, row.first) for row in run.requirements().rows if row.broke]
    guaranteed = [(g, checker.broken[g], checker.first_breach(g)) for g in guarantees.GUARANTEES if checker.broken[g]]
    if not required and not guaranteed:
        return 'The whole run: ' + verdict(run) + '.'
    # The requirements are the lesson: in full; beside them, the guarantees by name.
    said = '; '.join('%s broke %s, first %s' % (rule, times(count), where(found, 1))
                     for rule, count, found in required or guaranteed)
    if required and guaranteed:
        said += '; guarantees broken: ' + ', '.join(g for g, _, _ in guaranteed)
    went = [trouble(kind, what) for kind, what in run.trouble()]
    if went:
        said += '; and the program ' + '; '.join(went)
    return 'The whole run: %s (%s: the first breach).' % (said, breach_key)


# Of its waiting, how much a worker spent on a core or ready for one for
# its lock to be said to spin; under this much, to sleep.
SPINS, SLEEPS = 0.5, 0.1
# Waiting shorter than this (real seconds) says nothing of how a lock waits.
HARDLY = 0.5


def cost(worker, waited, on, ready):
    """What a worker's waiting cost, in one line."""
    if waited < HARDLY:
        return 'worker %d hardly waited (%.2f real s)' % (worker, waited)
    busy, queued = on / waited, ready / waited
    said = 'worker %d was on a core for %.0f %% of its waiting (%.2f of %.2f real s)' % (
        worker, 100 * busy, on, waited)
    if queued >= 0.05:
        said += ', and ready for one, waiting its turn, for %.0f %% more' % (100 * queued)
    if busy + queued >= SPINS:
        return said + ': it spins'
    if busy + queued < SLEEPS:
        return said + ': it sleeps while it waits'
    return said + ': it spins part of the time'


def own(copies, which, looked, mine, unknown):
    """own.py's verdict on a learner's program: each run, the races its
    sanitized run showed (races.Looked, None where it was not built), what
    its waiting cost, then the verdict, as lines; `unknown`: what the runs
    could not tell (learner.unknown)."""
    said = []
    for n, made in enumerate(copies, 1):
        broken = made.broken()
        went = [trouble(kind, what) for kind, what in made.trouble()]
        where = run_of(n, len(copies))
        said.append('%s: %s%s' % (where, 'broke ' + ', '.join(broken) if broken else 'nothing broke',
                                  '; the program ' + '; '.join(went) if went else ''))
    found = looked.races if looked else []
    said += [race(r) for r in found] or ['data races: ' + unraced(looked)]
    for worker, spent in sorted(mine.cost().items()):
        said.append(cost(worker, *spent))
    broken = sorted({rule for made in copies for rule in made.broken()}, key=guarantees.RULES.index)
    went = any(made.trouble() for made in copies)
    if broken or found:
        parts = (['broke ' + ', '.join(broken)] if broken else []) + \
                (['raced (%d data races)' % len(found)] if found else [])
        said.append('your program %s: not a sound lock (the page shows run %d, the worst)' % (
            ' and '.join(parts), which))
    elif went:
        said.append('your program went wrong (above): nothing broke as far as it ran (the page shows run %d)'
                    % which)
    elif unknown:
        said.append('your program broke nothing in %s; %s not known' % (plural(len(copies), 'run'),
                                                                           ' and '.join(unknown)))
    else:
        said.append('your program held every guarantee and requirement %s, with no data race'
                    % every_run(len(copies)))
    return said


def unraced(looked):
    """Why no data race is said, from what the sanitized run showed
    (races.Looked; None where there was no sanitized build)."""
    if looked is None:
        return 'not looked for: the ThreadSanitizer build failed'
    if not looked.whole():
        return 'not known: ThreadSanitizer reported none, but %s' % unseen(looked)
    return 'none reported by ThreadSanitizer in a run of %s' % plural(looked.visits, 'visit')


def unseen(looked):
    """Why a sanitized run (races.Looked) did not show the lock at work."""
    if looked.status:
        said = 'it ended with exit status %d' % looked.status if looked.status > 0 else \
            'it was ended by signal %d' % -looked.status
        return said + (' (%s)' % looked.fatal if looked.fatal else '')
    return 'fewer than two workers were in the region in it (%s)' % plural(looked.visits, 'visit')


def run_of(n, count):
    """Run n of `count` run at once, in words: the last of several is the one on one core."""
    return 'run %d%s' % (n, ' (one core)' if n == count and count > 1 else '')


def race(race):
    """One plain line of a race: which workers, which variable, the two
    lines of the learner's file, and what it means."""
    def did(access):
        verb = {'read': 'reads it', 'write': 'writes it'}[access.kind]
        if access.atomic:
            verb += ' atomically'
        if access.line is not None:
            place = 'at %s:%d' % (access.file, access.line)
        elif not access.traced:
            place = 'at a line TSan lost track of'
        elif access.function:
            place = 'in %s, outside your file' % access.function
        else:
            place = 'outside your file'
        return '%s %s %s' % (races.who(access.thread), verb, place)
    on = race.variable or {'heap': 'a variable on the heap', 'stack': "a variable on a thread's stack",
                           'TLS': "a thread's own variable"}.get(race.where, 'a variable')
    return ('a data race on %s: %s while %s, with nothing ordering the two: in C++ that is undefined '
            'behaviour, not a lock, whatever one run showed' % (on, did(race.earlier), did(race.later)))


# A rung's criteria, as the ladder's check says them, in its order.
CRITERIA = {
    'whole': 'every report whole',
    'mutual': 'mutual exclusion',
    'progress': 'progress',
    'bounded': 'bounded waiting',
    'races': 'no data race',
    'ended': 'ended as a run should',
    'rule': "the rung's own rule",
    'cost': 'what waiting costs',
}
# How each criterion came out: passed, failed, not known (never passed).
OUTCOMES = {True: 'passed', False: 'FAILED', None: 'not known'}


def criterion(found):
    """One criterion of a rung, in one line: how it came out, then its evidence."""
    return '%-9s %s: %s' % (OUTCOMES[found.passed], CRITERIA[found.name], found.evidence)


def passed_over(where, wait, count, limit, bound):
    """The wait passed over most often, beside the bound a rung keeps to."""
    allowed = 'a first-come lock lets each other worker in once: %d' % limit if bound == 'first-come' \
        else 'the bound is %d' % limit
    if wait is None:
        return 'nobody waited while another entered (%s)' % allowed
    return '%s: worker %d, waiting from %.1f s, was passed over %d time%s (%s)' % (
        where, wait.worker, wait.since, count, '' if count == 1 else 's', allowed)


def hardly(waited):
    """Too little waiting to say what waiting costs."""
    return 'not known: the workers hardly waited (%.2f real s in all)' % waited


def wanting(share, waited, most=None, beside=None):
    """What the workers' waiting cost: how much of it they wanted a core,
    and the most a rung allows (beside: rung 3's lock's share)."""
    said = 'the workers wanted a core (on one, or ready for one) for %.0f %% of their %.1f real s of waiting' % (
        100 * share, waited)
    if beside is not None:
        return said + "; rung 3's lock, beside it, %.0f %%: at most %.0f %% is polite" % (100 * beside, 100 * most)
    if most is not None:
        return said + '; a lock that sleeps wants one for under %.0f %%' % (100 * most)
    return said


def kept(rung):
    """What a file keeps of its rung's rule."""
    if rung.keeps:
        return 'the workers still take %s' % ' and '.join(rung.keeps)
    if rung.needs:
        return 'it uses %s' % ' or '.join(n for n in rung.needs[:2])
    return "its lock is its own, with no library lock" if rung.own else 'nothing asked'


def rung_verdict(rung, seed, passed, failed, streak, needed):
    """The check's last word on a rung."""
    named = 'rung %d, %s%s' % (rung.number, rung.title, ', seed %d' % seed if seed is not None else '')
    if not passed:
        return '%s: not passed yet: %s' % (named, ', '.join(CRITERIA[c.name] + (' not known' if c.passed is None
                                                                                  else '') for c in failed))
    if rung.seeded:
        return '%s: passed (%d of %d seeds in a row%s)' % (named, min(streak, needed), needed,
                                                           ': mastered' if streak >= needed else '')
    return '%s: passed: mastered' % named


def streams_full(most):
    """Why the classroom refuses a stream: it serves as many as it can."""
    return 'this classroom serves %d streams at once, and as many are open: try again in a moment' % most


# ---- The classroom's stream handed to nchan (tools/fanout.py) ----

def fanout_unusable(url):
    return 'not an nchan publisher to POST to, as http://HOST:PORT/PATH: %r' % url


def fanout_down(url, why):
    return 'fanout: cannot reach the publisher at %s (%s): its events are kept, and it is tried again' % (url, why)


def fanout_back(url):
    return 'fanout: the publisher at %s answers again: the events kept go on to it' % url


def fanout_refused(url, kind, event_id, status):
    """An event, or the emptying of the channel (kind None), refused."""
    if kind is None:
        return 'fanout: the publisher at %s would not empty the channel (%d): it keeps the lesson before' % (
            url, status)
    return 'fanout: the publisher at %s refused the %s event %s (%d): left out' % (url, kind, event_id, status)
