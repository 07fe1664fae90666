#!/usr/bin/python3
"""Measures the web page that tools/page.py writes, for the 300-second runs
saved in docs/ (Mendrel and Mendrel-unguarded, x20): its size, the time
from opening it to its first drawn frame, and the time per step (a key to
the next drawn frame), in Debian's Chromium, headless, through
tests/viewer/page.mjs. Prints a table; a figure, not a test.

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
import page  # noqa: E402
import transcript  # noqa: E402

OPENS = 11
STEPS = 200


def main():
    runs = [transcript.load_named(os.path.join(ROOT, 'docs', name)) for name in ('run.txt', 'unguarded.txt')]
    with tempfile.TemporaryDirectory() as scratch:
        html = os.path.join(scratch, 'page.html')
        with open(html, 'w') as out:
            out.write(page.page(*[run + ('saved in docs/',) for run in runs]))
        steps = [{'open': '#t=%d' % (25 * k)} for k in range(OPENS)]
        steps += [{'key': 'ArrowRight', 'times': STEPS}]
        script = os.path.join(scratch, 'script.json')
        with open(script, 'w') as out:
            json.dump(steps, out)
        done = subprocess.run(['node', 'page.mjs', html, script], cwd=os.path.join(ROOT, 'tests', 'viewer'),
                              capture_output=True, text=True, check=True)
        seen = json.loads(done.stdout)
        size = os.path.getsize(html)
    rows = [('page size, both 300-second runs', '%d KB' % round(size / 1024)),
            ('open to first frame (median of %d, ms)' % OPENS, '%.0f' % statistics.median(seen['openMs'])),
            ('a step to the next frame (median of %d, ms)' % STEPS, '%.0f' % statistics.median(seen['stepMs'])),
            ('a step to the next frame (slowest, ms)', '%.0f' % max(seen['stepMs'])),
            ('requests beyond the file, errors logged', '%d, %d' % (len(seen['requests']), len(seen['errors'])))]
    rows.insert(0, ('figure', 'value'))
    width = max(len(name) for name, _ in rows)
    wide = max(len(value) for _, value in rows)
    for n, (name, value) in enumerate(rows):
        print('| %-*s | %*s |' % (width, name, wide, value))
        if n == 0:
            print('|%s|%s|' % ('-' * (width + 2), '-' * (wide + 2)))


if __name__ == '__main__':
    main()
