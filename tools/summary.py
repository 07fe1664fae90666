"""The summary every tool ends with: each guarantee and each requirement of
a critical section, how often it held and broke, and its first breach;
then how the lock was shared (visits and waits per worker, how busy the
region was, the hand-overs).
"""
import guarantees
import words
from guarantees import WORKERS

TABLE = '%-26s %6s %6s'


def table_head():
    return TABLE % ('guarantee', 'held', 'broke')


def table_row(rule, held, broke):
    """A rule's row; held None: not judged, as nothing the run shows can tell."""
    if held is None:
        return '%-26s    not known' % rule
    return TABLE % (rule, held, broke)


def fairness(run):
    """How the lock was shared, as lines of text: per worker its visits and
    its time waiting for the lock; the region's busy share; the hand-overs."""
    timed = run.checker.timed_visits()
    if not timed:
        return ['no visits with times yet']
    end = max(v.end for v in timed)
    span = end - timed[0].start
    schedule = run.schedule(end)
    lines = []
    for worker in WORKERS:
        mine = [v for v in schedule.visits if v.worker == worker]
        line = 'worker %d: %3d visit%s' % (worker, len(mine), '' if len(mine) == 1 else 's')
        waited = [w for w in map(schedule.waited, mine) if w is not None]
        if waited:
            line += ', waited %.1f s in all, %.2f s on average, %.2f s at most' % (
                sum(waited), sum(waited) / len(waited), max(waited))
            if len(waited) < len(mine):
                line += (' (of the one visit whose wait is known)' if len(waited) == 1 else
                         ' (of the %d visits whose waits are known)' % len(waited))
        lines.append(line)
    busy = sum(stop - start for start, stop, _ in guarantees.merged(
        (v.start, min(v.end, end), ()) for v in timed))
    share = 'the region busy %.0f%% of %.1f s' % (100 * busy / span, span) if span > 0 else ''
    if schedule.waits:
        lines.append('%s; %s (a waiting worker took the lock as it came free)'
                     % (share, words.plural(len(schedule.hand_overs()), 'hand-over')))
    else:
        lines.append('%s; %s' % (share, words.no_waits(run.build, run.name)))
    return lines


def report(run):
    """The guarantees, how often each held and broke, with the first
    breach of each, then how the lock was shared."""
    checker = run.checker
    lines = [table_head()]
    # A run that printed nothing, saved with when it ended, is timed too.
    timed = checker.untimed < checker.lines or (not checker.lines and run.ended is not None)
    for guarantee in guarantees.GUARANTEES:
        if guarantee in guarantees.TIMED and not timed:
            lines.append('%-26s    not checked: the lines have no times' % guarantee)
            continue
        lines.append(table_row(guarantee, checker.held[guarantee], checker.broken[guarantee]))
        first = checker.first_breach(guarantee)
        if first:
            lines.append('  first, %s: %s: %r' % (words.where(first), first.what, first.text))
    if timed:
        found = run.requirements()
        lines.append(TABLE % ('requirement', 'held', 'broke'))
        for rule, held, broke, first in found.rows:
            lines.append(table_row(rule, held, broke))
            if first:
                lines.append('  first, %s: %s' % (words.where(first), words.what(first)))
        lines.append(words.waited(found, run.build))
    if timed and checker.untimed:
        lines.append('(the first %d lines came before reading began: they have no times)'
                     % checker.untimed)
    if checker.late:
        lines.append(words.late(checker.late))
    if run.trouble():
        lines.append(words.troubles(run.at(run.end())))
    lines.append('')
    if timed:
        lines.extend(fairness(run))
    return lines
