"""A learner's ledger of the ladder: every check tools/ladder.py made,
with its rung, seed, outcome and evidence, kept in a small JSON file
(the learner's name only where given); where a learner stands on each
rung, and whether it was mastered (the mending rungs: two seeds in a
row). ladder.py writes it; records.py shows it and collects a class's.
"""
import datetime
import json
import os

import rungs
import words

NAME = 'ladder.record'
FORMAT = 'mendrel ladder record 1'


class BadRecord(ValueError):
    """A file that is not a ladder's record."""


def new():
    return {'format': FORMAT, 'checks': []}


def read(path):
    """The record at `path`; BadRecord where it is not one."""
    with open(path, errors='replace') as text:
        try:
            record = json.load(text)
        except ValueError:
            raise BadRecord('%s is not a ladder record (tools/ladder.py writes one)' % path)
    if not isinstance(record, dict) or record.get('format') != FORMAT or not isinstance(record.get('checks'), list) \
            or not isinstance(record.get('name', ''), str):
        raise BadRecord('%s is not a ladder record (tools/ladder.py writes one)' % path)
    if not all(written(entry) for entry in record['checks']):
        raise BadRecord('%s: a check in it is not one the ladder writes' % path)
    return record


def written(entry):
    """Whether a check in a record is as add() writes it."""
    def said(c):
        return isinstance(c, list) and len(c) == 3 and isinstance(c[0], str) and c[0] in words.CRITERIA \
            and c[1] in (True, False, None) and isinstance(c[2], str)
    return isinstance(entry, dict) and type(entry.get('rung')) is int and entry['rung'] in rungs.RUNGS \
        and isinstance(entry.get('passed'), bool) and type(entry.get('seed')) in (int, type(None)) \
        and all(isinstance(entry.get(k, ''), str) for k in ('at', 'file')) \
        and isinstance(entry.get('criteria', []), list) and all(said(c) for c in entry.get('criteria', []))


def write(path, record):
    """Writes the record whole, or not at all."""
    with open(path + '.new', 'w') as out:
        json.dump(record, out, indent=1)
        out.write('\n')
    os.replace(path + '.new', path)


def add(record, rung, seed, passed, criteria, source):
    record['checks'].append({
        'rung': rung.number, 'seed': seed, 'passed': passed, 'file': source,
        'at': datetime.datetime.now().astimezone().isoformat(timespec='seconds'),
        'criteria': [[c.name, c.passed, c.evidence] for c in criteria]})


def checks(record, rung):
    return [c for c in record['checks'] if c['rung'] == rung.number]


def counted(record, rung):
    """After each check of `rung`, its passes in a row so far, each of
    another seed than the pass before (a seed passed twice counts once)."""
    count, last = 0, None
    for entry in checks(record, rung):
        if not entry['passed']:
            count, last = 0, None
        elif count == 0 or entry.get('seed') != last:
            count, last = count + 1, entry.get('seed')
        yield count


def streak(record, rung):
    """Passes of `rung` in a row, up to its last check."""
    return ([0] + list(counted(record, rung)))[-1]


def mastered(record, rung):
    """Whether `rung` was ever mastered: passed, the mending rungs two
    seeds in a row."""
    return max(counted(record, rung), default=0) >= (rungs.IN_A_ROW if rung.seeded else 1)


def standing(record, rung):
    """Where a learner stands on a rung, in a few words."""
    done = checks(record, rung)
    if not done:
        return 'not tried'
    if mastered(record, rung):
        return 'mastered'
    passes = sum(1 for c in done if c['passed'])
    return 'passed %d of %d checks' % (passes, len(done)) if passes else 'tried %d time%s' % (
        len(done), '' if len(done) == 1 else 's')


def who(record, path):
    """What a record is called: its learner's name if given, else its file's."""
    return record.get('name') or os.path.basename(path)
