"""The worker's loop as a page shows it: the lines of the worker's run() in
main.cpp, the line of each place a worker can be at, and the lines the
build leaves out of the program without the lock, found by the build's
own script (cmake/unguarded.cmake), here as there.
"""
import difflib
import os
import subprocess
import tempfile

import legend
import transcript

MAIN = os.path.join(transcript.ROOT, 'main.cpp')
# What the build leaves out of main.cpp for the program without the lock.
WITHOUT_LOCK = os.path.join(transcript.ROOT, 'cmake', 'unguarded.cmake')


class BadSource(ValueError):
    """A main.cpp whose worker loop cannot be shown."""


def read(path=MAIN):
    """The lines of the worker's run() in `path`, the index among them of
    the line of each place a worker can be at (legend.Kind.place), and the
    indices of the lines the build leaves out without the lock."""
    with open(path) as source:
        text = source.read().split('\n')
    start = next((i for i, line in enumerate(text) if 'void run() override' in line), None)
    if start is None:
        raise BadSource('%s: no worker run() to show' % path)
    depth, end = 0, None
    for i in range(start, len(text)):
        depth += text[i].count('{') - text[i].count('}')
        if '{' in ''.join(text[start:i + 1]) and depth == 0:
            end = i
            break
    if end is None:
        raise BadSource('%s: the worker run() does not end' % path)
    loop = text[start:end + 1]
    indent = min(len(line) - len(line.lstrip()) for line in loop if line.strip())
    loop = [line[indent:] for line in loop]
    places = {}
    for call in dict.fromkeys(k.place for k in legend.KINDS.values() if k.place):
        found = [i for i, line in enumerate(loop) if line.strip().startswith(call)]
        if len(found) != 1:
            raise BadSource('%s: the worker run() should hold one line with %s' % (path, call))
        places[call] = found[0]
    left_out = [i - start for i in without_lock(path, text) if start <= i <= end]
    return loop, places, left_out


def without_lock(path, text):
    """The indices of the lines of `text` (main.cpp at `path`) that the
    build leaves out of the program without the lock: the build's own
    script decides, here as there."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, 'main.cpp')
        made = subprocess.run(['cmake', '-DIN=' + path, '-DOUT=' + out, '-P', WITHOUT_LOCK],
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise BadSource(made.stderr.strip().replace('CMake Error at ', '') or
                            'cmake could not take the lock out of %s' % path)
        with open(out) as unguarded:
            kept = unguarded.read().split('\n')
    matcher = difflib.SequenceMatcher(None, text, kept, autojunk=False)
    return [i for tag, a, b, _, _ in matcher.get_opcodes() if tag == 'delete' for i in range(a, b)]
