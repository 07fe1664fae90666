"""The worker's loop as a page shows it: the lines of the worker's run() in
main.cpp, the line of each place a worker can be at, and, for a program
changed from it, the lines it leaves out and the lines it adds. A variant's
source is made by the build's own script (cmake/variant.cmake), here as
there; a learner's own is read as it is.
"""
import collections
import difflib
import os
import re
import subprocess
import tempfile

import legend
import transcript

MAIN = os.path.join(transcript.ROOT, 'main.cpp')
# What the build changes in main.cpp to make each variant.
VARIANTS = os.path.join(transcript.ROOT, 'cmake', 'variant.cmake')

# lines: the text of each line; places: {call: the index of the line of
# each place a worker can be at (legend.Kind.place)}; marks: for each
# line, '' or how the program changed it: 'left-out' or 'added'; takes:
# the lines of run() that take a lock, in order (a worker waiting for the
# second lock its loop takes waits at the second).
Loop = collections.namedtuple('Loop', 'lines places marks takes')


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


def merged(mine, theirs):
    """The lines of both, in order, each marked '' (in both), 'left-out'
    (in `mine` alone) or 'added' (in `theirs` alone), taken out of their
    common indent."""
    listed, marks = [], []
    matcher = difflib.SequenceMatcher(None, mine, theirs, autojunk=False)
    for tag, a, b, c, d in matcher.get_opcodes():
        if tag == 'equal':
            listed += mine[a:b]
            marks += [''] * (b - a)
            continue
        listed += mine[a:b] + theirs[c:d]
        marks += ['left-out'] * (b - a) + ['added'] * (d - c)
    indent = min((len(line) - len(line.lstrip()) for line in listed if line.strip()), default=0)
    return [line[indent:] for line in listed], marks


# A line that opens a function's definition: a type, a name, its
# parameters, and no ';' (an if or a while has no type before it).
HEADER = re.compile(r'^\s*(?:[\w:<>*&]+\s+)+[*&]?(\w+)\s*\([^;{}]*\)\s*(const\s*)?(override\s*)?\{?\s*$')


def body(text, start):
    """(start, stop): the lines of the function whose header is
    text[start], to its closing brace."""
    depth = 0
    for i in range(start, len(text)):
        depth += text[i].count('{') - text[i].count('}')
        if '{' in ''.join(text[start:i + 1]) and depth == 0:
            return start, i + 1
    return start, len(text)


def enclosing(text, at):
    """The header's line of the function text[at] is in, or None."""
    for i in range(min(at, len(text) - 1), -1, -1):
        if HEADER.match(text[i]):
            return i if body(text, i)[1] > at else None
    return None


def elsewhere(mine, theirs):
    """What a change altered besides the worker's run() (both texts
    without it), as (lines, marks) blocks: each function it changed, whole,
    its lines marked as merged() marks them; a change outside any function
    alone. A change of comments or blanks only is none."""
    blocks, done = [], set()
    matcher = difflib.SequenceMatcher(None, mine, theirs, autojunk=False)
    for tag, a, b, c, d in matcher.get_opcodes():
        code = [line for line in mine[a:b] + theirs[c:d] if line.strip() and not line.strip().startswith('//')]
        if tag == 'equal' or not code:
            continue
        header = enclosing(theirs, c)
        if header is None:
            blocks.append(merged(mine[a:b], theirs[c:d]))
            continue
        if header in done:
            continue
        done.add(header)
        name = HEADER.match(theirs[header]).group(1)
        before = next((i for i, line in enumerate(mine) if HEADER.match(line) and HEADER.match(line).group(1) == name),
                      None)
        old = [] if before is None else mine[slice(*body(mine, before))]
        blocks.append(merged(old, theirs[slice(*body(theirs, header))]))
    return blocks


def read(path=MAIN, changed=None):
    """The Loop of main.cpp at `path`; with `changed` (the path of a changed
    copy of it), both merged: its lines marked left out or added; then each
    other function the change altered, marked the same way."""
    text = lines_of(path)
    mine = run_lines(path, text)
    other = text if changed is None else lines_of(changed)
    theirs = mine if changed is None else run_lines(changed, other)
    listed, marks = merged(mine, theirs)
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
    takes = [n for n, line in enumerate(listed) if marks[n] != 'left-out' and TAKES.search(line)
             and not line.strip().startswith('//')]
    if changed is not None:
        # The rest of each file, run() taken out: its changes are shown after it.
        for block, kinds in elsewhere(without(text, mine), without(other, theirs)):
            listed, marks = listed + [''] + block, marks + [''] + kinds
    return Loop(listed, places, marks, takes)


def without(text, run):
    """`text` without the lines of the worker's run() (`run`, found in it)."""
    start = next(i for i in range(len(text)) if text[i:i + len(run)] == run)
    return text[:start] + text[start + len(run):]


TAKES = re.compile(r'\b(lock|tryLock)\s*\(')


def replaced(listed, marks, at):
    """The line added in place of the line `at` left out that does what it
    did: where it took a lock, the first added line that takes one (a
    worker waiting for a lock waits there, not at the lines before it);
    else the first line of code added; `at` where nothing was."""
    after = at + 1
    while after < len(listed) and marks[after] == 'left-out':
        after += 1
    added = []
    while after < len(listed) and marks[after] == 'added':
        if not listed[after].strip().startswith('//'):
            added.append(after)
        after += 1
    if TAKES.search(listed[at]):
        taking = [n for n in added if TAKES.search(listed[n])]
        added = taking or added
    return added[0] if added else at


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
