"""The words every view says, made from facts in one place: a moment's
region and lock, a breach, an event, the lines stamped late, what is
inferred and what is not known, and what each program is. The facts are
moment.py's, run.py's and the Checker's; the marks, letters, labels and
colours are legend.py's.
"""
import guarantees
from legend import KINDS

UNFIT = 'the rests drawn do not fit this run'
# What each build is, said of its run: with Mendrel's lock or without it.
TITLES = {True: 'with the lock', False: 'without the lock', None: 'a program not known'}


def title(build):
    """What the run's program is, in a few words."""
    return TITLES[build.lock]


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
    if not now.build.lock:
        return '%s; in the region: %s' % (no_waits(now.build, now.run.name), inside)
    holder = now.holder
    held = 'worker %d since %.1f s' % (holder.worker, holder.start) if holder else 'free'
    if now.waiting is None:
        return 'lock: %s; %s' % (held, no_waits(now.build, now.run.name))
    return 'lock: %s; waiting: %s; %d hand-overs' % (
        held, ', '.join('%d since %.1f' % (w, b) for b, w in now.waiting) or 'none', now.hand_overs)


def where(breach, digits=3):
    """The line of a breach, and its moment where known."""
    return 'line %d%s' % (breach.line, '' if breach.at is None else ' at %.*f s' % (digits, breach.at))


def breach(found):
    """A breach in full: where, which guarantee, how, and the line."""
    return '%s: %s (%s): %r' % (where(found), found.guarantee, found.what, found.text)


def first(found):
    """Where and how a guarantee first broke, in a panel's narrow column
    (to a tenth of a second: the line says exactly where); '' if it held
    (None)."""
    return '' if found is None else '%s: %r' % (where(found, 1), found.text)


def latest(broke, text):
    """A line as printed, marked where it broke a guarantee."""
    return '%-2s%s' % (KINDS['breach'].mark if broke else '', text)


def late(count):
    """What the reader's late stamps left unjudged; '' if none."""
    if not count:
        return ''
    return ('%d lines stamped late (the reader held up more than %.0f ms): their times '
            'were not judged' % (count, 1000 * guarantees.NOISE))


def inferred(build, fits):
    """What of the run is inferred rather than read, or not known."""
    rests = 'inferred from the replayed draws' if fits else 'unknown: ' + UNFIT
    if build.lock is None:
        return 'the program\'s build is not known: nobody is said to wait for a lock; rests ' + rests
    if build.lock:
        return 'waits and hand-overs ' + rests
    return 'no lock: nobody waits; rests ' + rests


def event(happened):
    """A run.Event in words."""
    if happened.kind == 'enter':
        return 'worker %d entered the region' % happened.worker
    if happened.kind == 'leave':
        return 'worker %d left the region' % happened.worker
    if happened.kind == 'hand-over':
        return 'worker %d handed the lock to worker %d' % (happened.other, happened.worker)
    return 'broken: %s (line %d)' % (happened.guarantee, happened.line)
