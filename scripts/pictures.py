#!/usr/bin/python3
"""Takes the pictures of the web page in docs/, from the saved runs there:
the page that tools/page.py writes, opened in Debian's Chromium at
1280x720 through tests/viewer/page.mjs (scripts/setup.sh installs it).

  docs/page.png       at a collision, reached by the right arrow
  docs/question.png   predict mode, its first question with the lock waiting
  docs/answer.png     that question answered

usage: pictures.py
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, 'docs')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import panel  # noqa: E402
import run  # noqa: E402
import webpage  # noqa: E402

WAITING = "document.querySelector('#choices button:not([disabled])') !== null"
REVEALED = "document.getElementById('verdict').textContent !== ''"


def main(argv=None):
    if argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = [run.load(os.path.join(DOCS, name)) for name in ('run.txt', 'unguarded.txt')]
    asked = webpage.asked(runs)
    first = next(k for k, q in enumerate(asked) if q['panel'] == 0)
    collision = panel.panel(runs[1], 'saved')['collisions'][3][0]
    with tempfile.TemporaryDirectory() as scratch:
        html = os.path.join(scratch, 'lesson.html')
        with open(html, 'w') as out:
            out.write(webpage.page([(saved, 'saved in docs/') for saved in runs]))
        steps = [{'open': '#t=%s' % round(collision - 0.5, 3)}, {'key': 'ArrowRight'},
                 {'shot': os.path.join(DOCS, 'page.png')}, {'open': ''}, {'key': 'p'}]
        # Answered right up to the first question with the lock.
        for q in asked[:first]:
            steps += [{'key': 'ArrowRight', 'until': WAITING}, {'key': str(q['answer'] + 1), 'frame': False},
                      {'wait': REVEALED}]
        steps += [{'key': 'ArrowRight', 'until': WAITING}, {'shot': os.path.join(DOCS, 'question.png')},
                  {'key': str(asked[first]['answer'] + 1), 'frame': False}, {'wait': REVEALED},
                  {'shot': os.path.join(DOCS, 'answer.png')}]
        script = os.path.join(scratch, 'script.json')
        with open(script, 'w') as out:
            json.dump(steps, out)
        subprocess.run(['node', 'page.mjs', html, script], cwd=os.path.join(ROOT, 'tests', 'viewer'),
                       check=True, stdout=subprocess.DEVNULL)
    for name in ('page.png', 'question.png', 'answer.png'):
        print('pictures: wrote docs/%s' % name)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
