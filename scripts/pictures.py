#!/usr/bin/python3
"""Takes the pictures of the web page in docs/, from the saved runs there:
the page that tools/page.py writes, opened in Debian's Chromium at
1280x720 through tests/viewer/page.mjs (scripts/setup.sh installs it).

  docs/page.png       at a collision, reached by the right arrow
  docs/question.png   predict mode, its first question with the lock waiting
  docs/answer.png     that question answered

and, with --class, of a class answering together: tools/classroom.py at
x20, the teacher's page and a student's in Chromium, beside 22 more
students that bench/hall.py simulates.

  docs/student.png        a student's page in the second round, the first round's tally shown
  docs/teacher.png        the teacher's page then, projected (1280x720, larger type, the
                          controls folded): both rounds' tallies, no answer marked
  docs/student-phone.png  the student's page on a phone (390x844)
  docs/teacher-phone.png  the teacher's page on a phone

usage: pictures.py [--class]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, 'docs')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import panel  # noqa: E402
import run  # noqa: E402
import webpage  # noqa: E402

WAITING = "document.querySelector('#choices button:not([disabled])') !== null"
REVEALED = "document.getElementById('verdict').textContent !== ''"


def main(argv=None):
    if argv == ['--class']:
        return lesson()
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


def lesson():
    sys.path.insert(0, os.path.join(ROOT, 'bench'))
    import hall
    build = os.path.join(ROOT, 'build')
    with tempfile.TemporaryDirectory() as scratch:
        server, address, key = hall.server([os.path.join(build, name) for name in ('Mendrel', 'Mendrel-unguarded')],
                                           20, scratch)
        # Each reads the stream, and answers some seconds after it is asked.
        others = hall.Hall(address, key, 20, 22)
        for reader in others.readers:
            reader.connect()
        jobs = [threading.Thread(target=job, daemon=True) for job in (others.read, others.vote)]
        for job in jobs:
            job.start()
        url = 'http://%s:%d/' % address
        answered = "document.getElementById('tally').textContent.includes('Round %d: 23 ')"
        steps = [{'open': '#teach=' + key, 'file': url},
                 {'wait': "!document.getElementById('teacher').hidden && mendrel.questions > 2", 'most': 60},
                 {'select': ['#pick', '2']}, {'click': '#askClass'},
                 {'page': 1, 'context': True}, {'open': ''}, {'wait': 'mendrel.asked?.open'}, {'key': '2'},
                 {'page': 0}, {'wait': answered % 1}, {'click': '#showTally'}, {'click': '#again'},
                 {'page': 1}, {'wait': 'mendrel.asked?.round === 2'}, {'pace': 300}, {'key': '3'},
                 {'wait': "document.getElementById('counted').textContent.startsWith('Your answer counted')"},
                 {'shot': os.path.join(DOCS, 'student.png')},
                 {'viewport': [390, 844]}, {'shot': os.path.join(DOCS, 'student-phone.png')},
                 {'page': 0}, {'wait': answered % 2}, {'click': '#bigger'}, {'click': '#controls > summary'},
                 {'shot': os.path.join(DOCS, 'teacher.png')}, {'click': '#bigger'},
                 {'viewport': [390, 844]}, {'shot': os.path.join(DOCS, 'teacher-phone.png')}]
        script = os.path.join(scratch, 'script.json')
        with open(script, 'w') as out:
            json.dump(steps, out)
        try:
            subprocess.run(['node', 'page.mjs', url, script], cwd=os.path.join(ROOT, 'tests', 'viewer'),
                           check=True, stdout=subprocess.DEVNULL)
        finally:
            # The simulated students stop voting before the server goes.
            others.done.set()
            jobs[1].join(10)
            server.terminate()
            server.communicate()
    for name in ('student.png', 'teacher.png', 'student-phone.png', 'teacher-phone.png'):
        print('pictures: wrote docs/%s' % name)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
