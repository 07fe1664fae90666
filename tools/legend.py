"""What every view calls things and how it colours them: each kind of
moment a worker can be in, with its mark in a terminal, its letter on a
page, its label, its short label, the line of the worker's loop it is at
and its colours; and the keys of the views that move through a run, with
their limits. The sentences made of a run's facts are words.py's.
"""
import collections

# place: the call of the worker's loop in main.cpp a worker is at; None
# where the kind is no worker's moment. colour: its shapes (3:1 on white
# at least); ink: its words (4.5:1 at least); terminal: its curses colour.
Kind = collections.namedtuple('Kind', 'mark letter label short place colour ink terminal')

KINDS = {
    'visit': Kind('#', 'R', 'in the critical region', 'in the region', 'Reportar(',
                  '#08519c', '#08519c', 'blue'),
    'rest': Kind('.', 'r', 'resting', 'resting', 'QThread::sleep(', '#4292c6', '#2b6a8e', 'cyan'),
    'wait': Kind('~', 'W', 'waiting for the lock', 'waiting', 'mutex.lock();', '#e6550d', '#a63603', 'yellow'),
    'collision': Kind('X', 'X', 'in the region with another: a collision', 'collision', 'Reportar(',
                      '#cb181d', '#cb181d', 'red'),
    # Waits the Checker judged: beyond what the lock's luck explains, or
    # in a run where nobody gets in any more.
    'passed-over': Kind('>', 'P', 'waiting, passed over more often than a fair lock allows',
                        'passed over', 'mutex.lock();', '#6a51a3', '#54278f', 'magenta'),
    'stopped': Kind('=', 'S', 'waiting in a run that stopped: nobody gets in', 'stopped',
                    'mutex.lock();', '#525252', '#252525', 'white'),
    'breach': Kind('!', '!', 'a guarantee or requirement broken', 'breach', None, '#cb181d', '#cb181d', 'red'),
}
# The kinds a worker's lane is made of, in the order the page numbers them.
ORDER = list(KINDS)
# The kinds that are a wait for the lock.
WAITS = ('wait', 'passed-over', 'stopped')
SCALE = '1 column = 1 s'


def legend(kinds=ORDER, width=None):
    """What the lanes show of each of `kinds`, as one line of text, with
    the scale where it fits in `width`."""
    text = '  '.join('%s %s' % (KINDS[k].mark, KINDS[k].short) for k in kinds)
    scaled = text + '  (%s)' % SCALE
    return scaled if width is None or len(scaled) <= width else text

# Each key, what it does, and the views that have it.
KEYS = [
    ('space', 'pause / resume (following a program: resume jumps to the present)', 'live page'),
    ('right', 'one event forward: an entry, a leave, a hand-over, a breach', 'live page'),
    ('left', 'one event back (after steps forward: the screen shown before)', 'live page'),
    ('b  B', 'the next, the previous breach', 'page'),
    ('End', 'back to the present, following it (a page of runs going on)', 'page'),
    ('+  -', 'faster, slower', 'live page'),
    ('L', 'larger type', 'page'),
    ('p', 'predict mode: stop before each telling moment and ask what comes next', 'page'),
    ('1 2 3 4', 'answer the question asked', 'page'),
    ('R', 'reset the score of predict mode', 'page'),
    ('?', 'these keys and the legend; any key goes back', 'live page'),
    ('q, Ctrl-C', 'end the view (and the program it started)', 'live'),
]
# The pace a view moves through a run at, times the run's own: each key
# doubles or halves it, within these.
FASTEST, SLOWEST = 64.0, 1 / 16


def keys(view):
    """[(key, what it does)] of one view ('live' or 'page')."""
    return [(key, what) for key, what, views in KEYS if view in views.split()]
