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


def page(runs, shown=None):
    """The whole page of `runs` ((run.Run read whole, where it comes from)
    each), as text. `shown`: the loop.Loop to show of each run, where its
    build does not say it (a learner's own program)."""
    shown = shown or [None] * len(runs)
    panels = [panel.panel(run, source, mine) for (run, source), mine in zip(runs, shown)]
    return document(panels, asked([run for run, _ in runs], shown=shown))


def asked(runs, until=math.inf, shown=None):
    """The questions of predict mode for `runs` (run.Run each), as the page
    holds them; with `until`, those chosen for good by then. `shown`: the
    loop.Loop of each run where its build does not say it, as page()."""
    quoted = []
    for run, mine in zip(runs, shown or [None] * len(runs)):
        shown = mine or loops.of(run.build)
        quoted.append(dict({call: shown.lines[n].strip() for call, n in shown.places.items()},
                           takes=[shown.lines[n].strip() for n in shown.takes]))
    return [dict(q._asdict(), panel=n) for n, q in questions.questions(runs, quoted, until)]


def document(panels, asking, live=None, classroom=None):
    """The page of two panels, and the questions it asks, as text. `live`:
    how a page of runs still going on follows them; `classroom`: where a
    served page reads its stream, and what the class is being asked
    (classroom.py says what its stream sends)."""
    data = {
        'live': live,
        'classroom': classroom,
        'questions': list(asking),
        'topics': questions.TOPICS,
        'panels': panels,
        # The guarantees, said by the lines (held counts them), then the requirements.
        'guarantees': guarantees.RULES,
        'held': len(guarantees.GUARANTEES),
        'workers': list(WORKERS),
        'kinds': [dict(k._asdict(), name=name) for name, k in legend.KINDS.items()],
        'shapes': panel.SHAPES,
        'keys': legend.keys('page'),
        'pace': [legend.SLOWEST, legend.FASTEST],
    }
    with open(TEMPLATE) as template:
        text = template.read()
    # Inside a script element, only "</" could end it early.
    payload = json.dumps(data, separators=(',', ':')).replace('</', '<\\/')
    title = html.escape('%s and %s: two runs on one clock' % tuple(p['name'] for p in panels))
    return text.replace('{{title}}', title).replace('{{data}}', payload)
