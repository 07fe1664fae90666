#!/usr/bin/python3
"""How often each learner's lock in tests/data/own-*.cpp broke what, run
whole many times at a speed-up as own.py runs it: watched, free to run on
every core, and held to a single core; and the ThreadSanitizer build's
races, once. Prints a table; a figure, not a test (tests/test_locks.py
holds the verdicts to what is said here).

usage: locks.py [--runs N] [--speed X] [--jobs J] [NAME...]
  NAME: the part of a file's name after own- (all of them when left out)
"""
import argparse
import concurrent.futures
import glob
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import guarantees  # noqa: E402
import learner  # noqa: E402
import races  # noqa: E402
import run  # noqa: E402
from figures import table  # noqa: E402

DATA = os.path.join(ROOT, 'tests', 'data')


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    names = sorted(os.path.basename(p)[4:-4] for p in glob.glob(os.path.join(DATA, 'own-*.cpp')))
    parser.add_argument('names', nargs='*', default=names)
    parser.add_argument('--runs', type=int, default=10)
    parser.add_argument('--speed', type=float, default=learner.SPEED)
    parser.add_argument('--jobs', type=int, default=4)
    args = parser.parse_args(argv)
    core = sorted(os.sched_getaffinity(0))[0]
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        built = {}
        for name in args.names:
            source = os.path.join(DATA, 'own-%s.cpp' % name)
            tree = os.path.join(scratch, name)
            plain, _, _ = learner.build(source, tree)
            sanitized, _, _ = learner.build(source, tree, sanitize=True)
            built[name] = (source, plain[1], sanitized[0])
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = {(name, where): [pool.submit(run.record, built[name][1], args.speed, pinned)
                                    for _ in range(args.runs)]
                    for name in args.names for where, pinned in (('every core', None), ('one core', core))}
            found = {name: pool.submit(races.run, built[name][2], built[name][0], args.speed) for name in args.names}
            for (name, where), futures in runs.items():
                made = [f.result() for f in futures]
                broke = [set(m.broken()) for m in made]
                row = ['%s, %s' % (name, where)]
                row += ['%d' % sum(1 for b in broke if rule in b) for rule in guarantees.REQUIREMENTS]
                row.append('%d' % sum(1 for m in made if m.trouble()))
                row.append('%d' % max((max((w.passed for w in m.requirements().waits or []), default=0)
                                       for m in made), default=0))
                row.append('%d' % len(found[name].result()))
                rows.append(row)
    print('%d runs of each at x%g, %d at a time: in how many each requirement broke, and went wrong; '
          'the most passes-over of a wait; the races ThreadSanitizer reported in one run'
          % (args.runs, args.speed, args.jobs))
    table(['lock'] + list(guarantees.REQUIREMENTS) + ['went wrong', 'most passed', 'races'], rows)
    return 0


if __name__ == '__main__':
    sys.exit(main())
