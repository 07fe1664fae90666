"""The web page of two runs on one clock: their panels (panel.py), the
questions of predict mode (questions.py), the worker's loop (loop.py),
the vocabulary and the keys (legend.py), put into page.html. page.py
writes it to a file; classroom.py serves it as the runs go on.
"""
import html
import json
import math
import os

import guarantees
import legend
import loop as loops
import panel
import questions
from guarantees import WORKERS

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'page.html')


def page(runs, loop=None):
    """The whole page of `runs` ((run.Run read whole, where it comes from)
    each), as text."""
    loop = loop or loops.read()
    panels = [panel.panel(run, source, loop[2]) for run, source in runs]
    return document(panels, asked([run for run, _ in runs], loop=loop), loop=loop)


def asked(runs, until=math.inf, loop=None):
    """The questions of predict mode for `runs` (run.Run each), as the page
    holds them; with `until`, those chosen for good by then. `loop`: the
    worker's loop as loop.read() read it."""
    source, places, _ = loop or loops.read()
    lines = {call: source[n].strip() for call, n in places.items()}
    return [dict(q._asdict(), panel=n) for n, q in questions.questions(runs, lines, until)]


def document(panels, asking, live=None, loop=None):
    """The page of two panels, and the questions it asks, as text. `live`:
    where a page of runs still going on follows them (classroom.py says
    what its stream sends); `loop`: the worker's loop as loop.read() read it."""
    source, places, _ = loop or loops.read()
    data = {
        'live': live,
        'questions': list(asking),
        'topics': questions.TOPICS,
        'panels': panels,
        'guarantees': list(guarantees.GUARANTEES),
        'workers': list(WORKERS),
        'kinds': [dict(k._asdict(), name=name) for name, k in legend.KINDS.items()],
        'keys': legend.keys('page'),
        'pace': [legend.SLOWEST, legend.FASTEST],
        'loop': source,
        'places': places,
    }
    with open(TEMPLATE) as template:
        text = template.read()
    # Inside a script element, only "</" could end it early.
    payload = json.dumps(data, separators=(',', ':')).replace('</', '<\\/')
    title = html.escape('%s and %s: two runs on one clock' % tuple(p['name'] for p in panels))
    return text.replace('{{title}}', title).replace('{{data}}', payload)
