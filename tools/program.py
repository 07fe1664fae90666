"""What a program is: Mendrel, or which change of it, as its build says.

The build writes a note into each program it makes, in a section of the
executable of its own (.mendrel, never loaded at run time): "Mendrel
build: KEY". A copy under any name still says what it is; a program from
elsewhere says nothing, and then its loop is not known. A transcript
keeps the key on its header (transcript.py).
"""
import collections
import enum
import json
import os
import struct

SECTION = b'.mendrel'
NOTE = b'Mendrel build: '
# The variants, one row each: what the build makes from main.cpp and what
# the tools know of each (its "about" says what each field is).
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'cmake', 'variants.json')


class Rest(enum.Enum):
    """Where a worker rests, drawing each rest from rand() as Mendrel does."""
    AFTER = 'after'    # after leaving the region
    INSIDE = 'inside'  # inside it, holding the lock
    NONE = 'none'      # never


AFTER, INSIDE, NONE = Rest.AFTER, Rest.INSIDE, Rest.NONE

# lock: whether the workers take a lock around the region (None: not
# known). rest: a Rest, None where not known. program: its executable's
# name beside Mendrel's in the build, None for a program built elsewhere.
# (A transcript keeps the key alone.)
Build = collections.namedtuple('Build', 'key lock rest program')
# A row of the table: the fields its "about" names, rest a Rest.
Variant = collections.namedtuple('Variant', 'key title changes lock rest breaks asks edit leaves_out adds')


def table(path=TABLE):
    """{key: Variant} of the table at `path`, in its order."""
    with open(path) as rows:
        return {row['key']: Variant(**dict(row, rest=Rest(row['rest']))) for row in json.load(rows)['variants']}


ROWS = table()
BUILDS = {b.key: b for b in (
    Build('mendrel', True, AFTER, 'Mendrel'),
    # The variants the build makes from main.cpp, each a departure on
    # purpose, to see a requirement break or hold.
    *(Build(row.key, row.lock, row.rest, 'Mendrel-' + row.key) for row in ROWS.values()),
    # A learner's own main.cpp (own.py builds it as it is): its loop is not known.
    Build('own', None, None, None),
)}
VARIANTS = list(ROWS)
# A program whose build is not known: no lock is seen, and none is guessed.
UNKNOWN = Build(None, None, None, None)


def named(key):
    """The Build of `key` (None: unknown); KeyError for a key no build has."""
    return UNKNOWN if key is None else BUILDS[key]


def of(path):
    """The Build of the executable at `path`, as its note says; UNKNOWN
    where it has none (or is no executable the tools can read)."""
    try:
        with open(path, 'rb') as program:
            data = program.read()
    except OSError:
        return UNKNOWN
    note = section(data, SECTION)
    if note is None or not note.startswith(NOTE):
        return UNKNOWN
    return BUILDS.get(note[len(NOTE):].strip().decode(errors='replace'), UNKNOWN)


def section(data, name):
    """The contents of the ELF section `name` in `data`, or None."""
    if data[:4] != b'\x7fELF' or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, '<' if data[5] == 1 else '>'
    try:
        if wide:
            (table,) = struct.unpack_from(order + 'Q', data, 0x28)
            size, count, names = struct.unpack_from(order + 'HHH', data, 0x3A)
            entry = order + 'IIQQQQ'
        else:
            (table,) = struct.unpack_from(order + 'I', data, 0x20)
            size, count, names = struct.unpack_from(order + 'HHH', data, 0x2E)
            entry = order + 'IIIIII'
        headers = [struct.unpack_from(entry, data, table + n * size) for n in range(count)]
        strings = headers[names][4]
        for name_at, _, _, _, offset, length in headers:
            end = data.find(b'\0', strings + name_at)
            if data[strings + name_at:end] == name:
                return data[offset:offset + length]
    except (struct.error, IndexError):
        return None
    return None
