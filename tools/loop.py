"""The worker's loop as a page shows it: the lines of the worker's run() in
main.cpp, the line of each place a worker can be at, and, for a program
changed from it, the lines it leaves out and the lines it adds. A variant's
source is made by the build's own script (cmake/variant.cmake), here as
there; a learner's own is read as it is.
"""
import collections
import difflib
import os
import subprocess
import tempfile

import legend
import transcript

MAIN = os.path.join(transcript.ROOT, 'main.cpp')
# What the build changes in main.cpp to make each variant.
VARIANTS = os.path.join(transcript.ROOT, 'cmake', 'variant.cmake')

# lines: the text of each line; places: {call: the index of the line of
# each place a worker can be at (legend.Kind.place)}; marks: for each
# line, '' or how the program changed it: 'left-out' or 'added'.
Loop = collections.namedtuple('Loop', 'lines places marks')


class BadSource(ValueError):
    """A main.cpp whose worker loop cannot be shown."""


def run_lines(path, text):
    """The lines of the worker's run() among `text`, the lines of `path`."""
    start = next((i for i, line in enumerate(text) if 'void run() override' in line), None)
    if start is None:
        raise BadSource('%s: no worker run() to show' % path)
    depth = 0
    for i in range(start, len(text)):
        depth += text[i].count('{') - text[i].count('}')
        if '{' in ''.join(text[start:i + 1]) and depth == 0:
            return text[start:i + 1]
    raise BadSource('%s: the worker run() does not end' % path)


def lines_of(path):
    try:
        with open(path) as source:
            return source.read().split('\n')
    except (OSError, UnicodeDecodeError) as error:
        raise BadSource('%s cannot be read: %s' % (path, getattr(error, 'strerror', None) or error))


def read(path=MAIN, changed=None):
    """The Loop of main.cpp at `path`; with `changed` (the path of a changed
    copy of it), both merged: its lines marked left out or added."""
    mine = run_lines(path, lines_of(path))
    theirs = mine if changed is None else run_lines(changed, lines_of(changed))
    listed, marks = [], []
    matcher = difflib.SequenceMatcher(None, mine, theirs, autojunk=False)
    for tag, a, b, c, d in matcher.get_opcodes():
        if tag == 'equal':
            listed += mine[a:b]
            marks += [''] * (b - a)
            continue
        listed += mine[a:b] + theirs[c:d]
        marks += ['left-out'] * (b - a) + ['added'] * (d - c)
    indent = min(len(line) - len(line.lstrip()) for line in listed if line.strip())
    listed = [line[indent:] for line in listed]
    places = {}
    for call in dict.fromkeys(k.place for k in legend.KINDS.values() if k.place):
        found = [i for i, line in enumerate(listed) if line.strip().startswith(call)]
        kept = [i for i in found if marks[i] != 'left-out']
        if len(kept) == 1:
            places[call] = kept[0]
        elif not kept and len(found) == 1:
            # Where the change replaced that line, a worker is at what
            # replaced it; where it only left it out, at the line struck.
            places[call] = replaced(listed, marks, found[0])
        elif changed is None:
            raise BadSource('%s: the worker run() should hold one line with %s' % (path, call))
    return Loop(listed, places, marks)


def replaced(listed, marks, at):
    """The first line of code added in place of the line `at` left out, or
    `at` where nothing was."""
    after = at + 1
    while after < len(listed) and marks[after] == 'left-out':
        after += 1
    while after < len(listed) and marks[after] == 'added':
        if not listed[after].strip().startswith('//'):
            return after
        after += 1
    return at


def of(build, own=None):
    """The Loop of the program `build` (program.Build) is: main.cpp's, a
    variant's as the build's script makes it, or `own`, a learner's main.cpp."""
    if own is not None:
        return read(MAIN, own)
    if build.key in (None, 'mendrel', 'own'):
        return read(MAIN)
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, 'main.cpp')
        try:
            made = subprocess.run(['cmake', '-DIN=' + MAIN, '-DOUT=' + out, '-DVARIANT=' + build.key,
                                   '-P', VARIANTS], capture_output=True, text=True)
        except FileNotFoundError:
            raise BadSource('cmake is missing: it makes the loop of %s (scripts/run.sh installs it)'
                            % build.program)
        if made.returncode != 0:
            raise BadSource(made.stderr.strip().replace('CMake Error at ', '') or
                            'cmake could not make the variant %s of %s' % (build.key, MAIN))
        return read(MAIN, out)
