#!/usr/bin/python3
"""Climbs the ladder: seven locks to mend or build, each judged on real
runs of your program against its rung's goal (ladder/README.md says each
rung, its goal and a hint).

  ladder.py --start 1 -o rung1.cpp          write rung 1's starting file (a seed is drawn)
  ladder.py --start 2 --seed 7 -o rung2.cpp  rung 2 from seed 7: a teacher's, or a neighbour's
  ladder.py rung1.cpp                       check it: build, run, judge, write rung1.html

A starting file is main.cpp made into the rung's exercise; its first line
says the rung (and the seed), and the check reads it there. The check
builds and runs your file as own.py does: built as Mendrel is and with
ThreadSanitizer, run four times at once (one on a single core) and once
sanitized, beside Mendrel (and, on rung 4, beside rung 3's lock), each
watched from the kernel. Then each criterion of the rung, passed, FAILED
or not known, with its evidence (which run, where, the line of your file
where a race was), what the waiting cost, and what to do next; the page of
the worst run is written beside your file (rung1.html).

Each check goes into a record (ladder.record beside your file, or
--record FILE): what you passed, with its evidence, and your name only if
you give one (--name). tools/records.py shows it as a page, and collects a
class's records into one table.

Exit status: 0 when the rung is passed; 3 when it is not (the page is
written); 1 when the file does not build; 2 when the command line or the
file is wrong.
"""
import concurrent.futures
import os
import secrets
import sys
import time

import command
import goals
import loop as loops
import learner
import ledger
import rungs
import words

BUILD = learner.BUILD.rstrip(os.sep) + '-ladder'


def rung_number(text):
    """An argparse type: a rung's number."""
    if not text.isdigit() or int(text) not in rungs.RUNGS:
        raise command.argparse.ArgumentTypeError('the rungs are 1 to %d, not %r' % (rungs.LAST, text))
    return rungs.RUNGS[int(text)]


def seed_number(text):
    """An argparse type: a seed."""
    if not text.isdigit() or int(text) not in rungs.SEEDS:
        raise command.argparse.ArgumentTypeError('a seed is a whole number from %d to %d, not %r' % (
            rungs.SEEDS.start, rungs.SEEDS.stop - 1, text))
    return int(text)


def start(args):
    rung = args.start
    if args.seed is not None and not rung.seeded:
        print('ladder: rung %d takes no seed: only the mending rungs (1 and 2) are seeded' % rung.number,
              file=sys.stderr)
        return 2
    if not args.output:
        print('ladder: say where to write the starting file: -o rung%d.cpp' % rung.number, file=sys.stderr)
        return 2
    if os.path.exists(args.output):
        print('ladder: %s is there already: a learner\'s work is never written over; choose another name'
              % args.output, file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else (
        rungs.SEEDS.start + secrets.randbelow(len(rungs.SEEDS)) if rung.seeded else None)
    try:
        text = rungs.start(rung, seed)
    except rungs.BadMain as error:
        print('ladder: %s' % error, file=sys.stderr)
        return 1
    with open(args.output, 'w') as out:
        out.write(text)
    print('ladder: rung %d, %s%s: %s written (what to do: ladder/README.md); then: tools/ladder.py %s' % (
        rung.number, rung.title, ', seed %d' % seed if seed is not None else '', args.output, args.output))
    return 0


def rung_three(tree):
    """Rung 3's lock, rung 4's starting file as it is, built beside `tree`:
    its program's path, or None where it does not build."""
    tree += '-rung3'
    os.makedirs(tree, exist_ok=True)
    source = os.path.join(tree, 'rung3.cpp')
    with open(source, 'w') as out:
        out.write(rungs.start(rungs.RUNGS[4]))
    paths, _, _ = learner.build(source, tree)
    return paths and paths[1]


def check(args):
    say = learner.said('ladder')
    with open(args.source, errors='replace') as source:
        text = source.read()
    try:
        rung, seed = rungs.of(text)
        shown = loops.read(loops.MAIN, args.source)
    except (rungs.BadFile, loops.BadSource) as error:
        print('ladder: %s: %s' % (args.source, error), file=sys.stderr)
        return 2
    refused = learner.refusal(args.source, args.speed)
    if refused:
        print('ladder: ' + refused, file=sys.stderr)
        return 2
    output = args.output or os.path.splitext(args.source)[0] + '.html'
    if os.path.abspath(output) == os.path.abspath(args.source):
        print('ladder: the page would be written over %s: give the page another name' % args.source,
              file=sys.stderr)
        return 2
    kept = args.record or os.path.join(os.path.dirname(os.path.abspath(args.source)), ledger.NAME)
    try:
        # Read before anything is built: a file that is not a record is never written over.
        record = ledger.read(kept) if os.path.exists(kept) else ledger.new()
    except ledger.BadRecord as error:
        print('ladder: refused: %s' % error, file=sys.stderr)
        return 2
    started = time.perf_counter()
    say('rung %d, %s%s' % (rung.number, rung.title, ', seed %d' % seed if seed is not None else ''))
    with learner.held(args.build, say):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            # Rung 3's lock on the same loop, built as the learner's is, to
            # measure rung 4's beside.
            reference = pool.submit(rung_three, args.build) if rung.cost == 'polite' else None
            built = learner.both(args.source, args.build, say)
            beside = [reference.result()] if reference else []
        if built is None:
            return 1
        if None in beside:
            print("ladder: rung 3's lock, to measure yours beside, does not build", file=sys.stderr)
            return 1
        paths, sanitized = built
        say(learner.running(args.runs, args.speed) + (" (and rung 3's lock beside it)" if beside else ''))
        mendrel, copies, looked, others = learner.judged(paths, sanitized, args.source, args.speed, args.runs,
                                                         rungs.build(rung), beside, say)
    mine = max(copies, key=learner.worst)
    which = copies.index(mine) + 1
    criteria, notes = goals.judged(rung, copies, looked, rungs.rules(rung, text), others)
    passed = goals.passed(criteria)
    if args.name:
        record['name'] = args.name
    ledger.add(record, rung, seed, passed, criteria, os.path.basename(args.source))
    ledger.write(kept, record)
    for found_one in criteria:
        print(words.criterion(found_one))
    for note in notes:
        print('%-9s %s' % ('shown', note))
    print(words.rung_verdict(rung, seed, passed, [c for c in criteria if not c.passed],
                             ledger.streak(record, rung), rungs.IN_A_ROW))
    if passed:
        print('then: ' + rungs.next_step(rung, seed, ledger.mastered(record, rung)))
    else:
        print('then: mend %s and check it again: tools/ladder.py %s' % (args.source, args.source))
    print('the record: %s' % kept, flush=True)
    # Written last: a run of many calls takes its page a long while.
    if args.page is None and learner.slow(mine):
        print('the page of run %d is not written: %s; --page writes it all the same' % (which, learner.slow(mine)))
    elif args.page is not False:
        learner.write(output, mendrel, copies, which, args.source, shown, args.speed)
        print('the page of run %d, the worst: %s' % (which, output))
    print('checked in %.0f s' % (time.perf_counter() - started))
    return 0 if passed else 3


@command.tool('ladder')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('source', metavar='FILE', nargs='?', help="a rung's file to check")
    parser.add_argument('--start', type=rung_number, metavar='RUNG', help="write this rung's starting file (-o)")
    parser.add_argument('--seed', type=seed_number, help='the seed of a mending rung (default: one is drawn)')
    parser.add_argument('-o', '--output', type=command.writable,
                        help='with --start, the starting file; else the page (default: FILE as .html)')
    parser.add_argument('--no-page', dest='page', action='store_false', default=None,
                        help='the verdict alone, sooner: no page of the run')
    parser.add_argument('--page', dest='page', action='store_true', default=None,
                        help="write the run's page even where it takes a long while")
    parser.add_argument('--record', type=command.writable, metavar='FILE',
                        help='keep the record there (default: %s beside FILE)' % ledger.NAME)
    parser.add_argument('--name', help='put this name on the record (none is kept unless given)')
    parser.add_argument('--speed', type=command.speed, default=learner.SPEED,
                        help='the clock speed-up of the runs (default %g)' % learner.SPEED)
    parser.add_argument('--runs', type=command.count, default=learner.COPIES, metavar='N',
                        help='runs of your program at once, the last on one core (default %d)' % learner.COPIES)
    parser.add_argument('--build', default=BUILD, metavar='DIR',
                        help='build it there (default: build/own-ladder in this source tree; one check at a time '
                             'in a tree, another waits)')
    args = parser.parse_args(argv)
    if (args.start is None) == (args.source is None):
        parser.error("give a rung's file to check, or --start RUNG, not both")
    return start(args) if args.start else check(args)


if __name__ == '__main__':
    command.run(main)
