#!/usr/bin/python3
"""Measures the web page that tools/page.py writes, for the 300-second runs
saved in docs/ (Mendrel and Mendrel-unguarded, x20): its size; the time
from opening it to its first drawn frame; a step drawn (the right arrow's
handler and the layout it causes) and a frame while playing (its script
and layout, and the time between frames: 16.7 ms on a 60 Hz screen), both
timed in the page; and, in predict mode, the time from an answer to its
verdict (the page plays on to the moment that decides it, at x4). In
Debian's Chromium, headless, through tests/viewer/page.mjs. Prints a
table; a figure, not a test.

usage: page.py
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import webpage  # noqa: E402
import run  # noqa: E402
from figures import percentile, table  # noqa: E402

OPENS = 11
STEPS = 200
FRAMES = 300
ANSWERS = 8
WAITING = "document.querySelector('#choices button:not([disabled])') !== null"


def main():
    runs = [run.load(os.path.join(ROOT, 'docs', name)) for name in ('run.txt', 'unguarded.txt')]
    with tempfile.TemporaryDirectory() as scratch:
        html = os.path.join(scratch, 'page.html')
        with open(html, 'w') as out:
            out.write(webpage.page([(saved, 'saved in docs/') for saved in runs]))
        steps = [{'open': '#t=%d' % (25 * k)} for k in range(OPENS)]
        steps += [{'measure': 'step', 'count': STEPS}, {'open': '#t=0.0'}, {'measure': 'play', 'count': FRAMES},
                  {'open': '#t=0'}, {'key': 'p'}]
        steps += [{'key': 'ArrowRight', 'until': WAITING}, {'measure': 'answer'}] * ANSWERS
        script = os.path.join(scratch, 'script.json')
        with open(script, 'w') as out:
            json.dump(steps, out)
        done = subprocess.run(['node', 'page.mjs', html, script], cwd=os.path.join(ROOT, 'tests', 'viewer'),
                              capture_output=True, text=True, check=True)
        seen = json.loads(done.stdout)
        size = os.path.getsize(html)
    measured = {}
    for m in seen['measures']:
        for key in ('ms', 'between'):
            measured.setdefault((m['name'], key), []).extend(m.get(key, []))
    step, play = measured['step', 'ms'], measured['play', 'ms']
    between, answer = measured['play', 'between'], measured['answer', 'ms']
    rows = [('page size, both 300-second runs', '%d KB' % round(size / 1024)),
            ('open to first frame (median of %d, ms)' % OPENS, '%.0f' % statistics.median(seen['openMs'])),
            ('a step drawn (median, 95th percentile of %d, ms)' % STEPS,
             '%.1f, %.1f' % (statistics.median(step), percentile(step, 0.95))),
            ('a frame while playing (median, 95th percentile of %d, ms)' % FRAMES,
             '%.1f, %.1f' % (statistics.median(play), percentile(play, 0.95))),
            ('between frames while playing (median, 95th percentile, ms)',
             '%.1f, %.1f' % (statistics.median(between), percentile(between, 0.95))),
            ('an answer to its verdict (median, slowest of %d, ms)' % len(answer),
             '%.0f, %.0f' % (statistics.median(answer), max(answer))),
            ('requests beyond the file, errors logged', '%d, %d' % (len(seen['requests']), len(seen['errors'])))]
    table(('figure', 'value'), rows)



if __name__ == '__main__':
    main()
