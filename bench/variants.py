#!/usr/bin/python3
"""Runs Mendrel and each of its variants, each many times on the tests'
sped-up clock, and says how often each broke each requirement of a
critical section (mutual exclusion, progress, bounded waiting) and any of
Mendrel's guarantees; and, of every wait, the most times others entered
meanwhile and the longest it lasted: for Mendrel, what its lock's luck
gives (guarantees.BARGING is chosen from it). Prints a table; a figure,
not a test.

usage: variants.py [--runs N] [--speed X] [--jobs J] [--save DIR] [KEY...]
  KEY: mendrel or a variant (program.VARIANTS); all of them when left out
"""
import argparse
import concurrent.futures
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import guarantees  # noqa: E402
import program  # noqa: E402
import run  # noqa: E402
from figures import table  # noqa: E402

SPEED = 20  # the tests' speed-up


def one(key, speed, save, n):
    path = os.path.join(ROOT, 'build', program.BUILDS[key].program)
    made = run.record(path, speed)
    if save:
        run.save(os.path.join(save, '%s-%02d.txt' % (key, n)), made)
    return made


def facts(made):
    found = made.requirements()
    broke = set(made.broken())
    waits = found.waits or []
    # Of every wait, those still going on at the end too.
    longest = max(map(found.lasted, waits), default=0)
    return broke, max((w.passed for w in waits), default=0), longest, len(made.checker.visits)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('keys', nargs='*', default=['mendrel'] + program.VARIANTS)
    parser.add_argument('--runs', type=int, default=20)
    parser.add_argument('--speed', type=float, default=SPEED)
    parser.add_argument('--jobs', type=int, default=4)
    parser.add_argument('--save', help='keep each run in this directory')
    args = parser.parse_args(argv)
    rules = list(guarantees.REQUIREMENTS) + list(guarantees.GUARANTEES)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        # The programs sleep nearly all the time: several go side by side.
        made = {key: [pool.submit(one, key, args.speed, args.save, n) for n in range(args.runs)]
                for key in args.keys}
        rows = []
        for key in args.keys:
            seen = [facts(future.result()) for future in made[key]]
            rows.append([key] + ['%d' % sum(1 for broke, _, _, _ in seen if rule in broke) for rule in rules]
                        + ['%d' % max(m[1] for m in seen), '%.1f' % max(m[2] for m in seen),
                           '%d-%d' % (min(m[3] for m in seen), max(m[3] for m in seen))])
    print('%d runs each at x%g: in how many each rule broke; of every wait, the most passes-over '
          'and the longest (program s); the visits' % (args.runs, args.speed))
    table(['program'] + rules + ['most passed', 'longest wait', 'visits'], rows)
    return 0


if __name__ == '__main__':
    sys.exit(main())
