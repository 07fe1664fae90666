#!/usr/bin/python3
"""Keeps the samples of the tools' output in the documentation true: each
sample is the output of the command in the comment above it, run on a saved
run in docs/, so a change to a tool shows in its documentation too.

In README.md and docs/*.md a sample is written

  <!-- sample: tools/live.py docs/run.txt --screen 92 -->
  ```text
  ...
  ```

  samples.py            writes every sample anew
  samples.py --check    names each sample that differs; status 1 if any
"""
import glob
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = re.compile(r'(<!-- sample: (.+?) -->\n```text\n)(.*?)(```)', re.DOTALL)


def documents():
    return [os.path.join(ROOT, 'README.md')] + sorted(glob.glob(os.path.join(ROOT, 'docs', '*.md')))


def output(command):
    """What the command prints. Only the tools are run, with Debian's Python."""
    words = shlex.split(command)
    if not re.fullmatch(r'tools/[a-z]+\.py', words[0]):
        raise ValueError('a sample comes from a tool in tools/, not from %r' % words[0])
    done = subprocess.run(['/usr/bin/python3', *words], cwd=ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=dict(os.environ, COLUMNS='80'))
    if done.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (command, done.returncode, done.stderr.strip()))
    return done.stdout if done.stdout.endswith('\n') else done.stdout + '\n'


def samples(path):
    """(command, text as written, text the command prints) for each sample."""
    with open(path) as document:
        text = document.read()
    return [(m.group(2), m.group(3), output(m.group(2))) for m in SAMPLE.finditer(text)]


def write(path):
    with open(path) as document:
        text = document.read()
    fresh = SAMPLE.sub(lambda m: m.group(1) + output(m.group(2)) + m.group(4), text)
    if fresh != text:
        with open(path, 'w') as document:
            document.write(fresh)
        print('samples: rewrote %s' % os.path.relpath(path, ROOT))


def main(argv):
    if argv == ['--check']:
        stale = [(path, command) for path in documents()
                 for command, written, printed in samples(path) if written != printed]
        for path, command in stale:
            print('samples: %s: the sample from %s differs from its output'
                  % (os.path.relpath(path, ROOT), command))
        return 1 if stale else 0
    if argv:
        print(__doc__.strip().split('\n\n')[-1], file=sys.stderr)
        return 2
    for path in documents():
        write(path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
