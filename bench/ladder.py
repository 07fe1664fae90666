#!/usr/bin/python3
"""The ladder's figures: the three measures of each sound lock of rungs 3
to 7 beside Mendrel's QMutex on the same loop, and how often each common
wrong answer in tests/data is caught, in checks as a learner runs them.

usage: ladder.py measures [--runs N] [--jobs J]
       ladder.py caught [--checks N] [--jobs J] [NAME...]
  measures  each lock run N times (default 10) at x20, watched, J at once:
            the runs where mutual exclusion and progress held, the most
            passes any wait saw, the share of the waiting that wanted a core
  caught    each wrong answer (NAME: ladder-3-bool, ...; all when left
            out) checked N times (default 20) by tools/ladder.py, J at once:
            how often its criterion failed, and each check's time
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import goals  # noqa: E402
import guarantees  # noqa: E402
import learner  # noqa: E402
import run  # noqa: E402
import rungs  # noqa: E402
import words  # noqa: E402
from figures import table  # noqa: E402

DATA = os.path.join(ROOT, 'tests', 'data')
# (what, file in tests/data or a build's own, its rung's loop).
LOCKS = [('QMutex (Mendrel)', None, 'rest'), ('rung 3: test-and-set', 'ladder-3', 'rest'),
         ('rung 4: test-and-test-and-set, backoff', 'ladder-4', 'rest'),
         ('rung 6: filter lock, atomics', 'ladder-6', 'rest'),
         ('QMutex without the rest (Mendrel-no-rest)', 'no-rest', 'none'),
         ('rung 5: ticket lock', 'ladder-5', 'none'), ('rung 7: sleeping, condition variable', 'ladder-7', 'none')]
# Each wrong answer and the criterion that should fail it.
WRONG = {'ladder-2-one-lock': 'rule', 'ladder-3-bool': 'races', 'ladder-4-ttas': 'cost',
         'ladder-5-tas': 'bounded', 'ladder-5-plain': 'races', 'ladder-6-plain': 'races', 'ladder-7-busy': 'cost'}


def measures(args):
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        # Mendrel's builds say what they are; a rung's lock is its rung's.
        programs, builds = {}, {}
        for what, name, loop in LOCKS:
            if name is None or name == 'no-rest':
                programs[what] = os.path.join(ROOT, 'build', 'Mendrel' if name is None else 'Mendrel-no-rest')
                builds[what] = None
                continue
            builds[what] = rungs.build(rungs.RUNGS[int(name.split('-')[1])])
            paths, failed, _ = learner.build(os.path.join(DATA, name + '.cpp'), os.path.join(scratch, name))
            if failed:
                sys.exit('\n'.join(failed))
            programs[what] = paths[1]
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            runs = {what: [pool.submit(run.record, programs[what], learner.SPEED, None,
                                       builds[what]) for _ in range(args.runs)]
                    for what, _, loop in LOCKS}
            for what, name, loop in LOCKS:
                made = [r.result() for r in runs[what]]
                held = sum(1 for m in made if not {guarantees.MUTUAL, guarantees.PROGRESS} & set(m.broken()))
                most = goals.passes(made)
                share, waited = goals.demand(made)
                rows.append([what, 'with a rest' if loop == 'rest' else 'without', '%d of %d' % (held, len(made)),
                             '-' if most is None else str(most[0]),
                             '-' if share is None else '%.0f %%' % (100 * share), '%.1f' % waited])
    table(['lock', 'loop', 'mutual exclusion and progress held', 'most passes',
           'waiting that wanted a core', 'real s waited'], rows)


def caught(args):
    names = args.names or sorted(WRONG)

    def one(name, n, scratch):
        folder = os.path.join(scratch, '%s-%d' % (name, n))
        os.mkdir(folder)
        source = os.path.join(folder, name + '.cpp')
        with open(os.path.join(DATA, name + '.cpp')) as text, open(source, 'w') as out:
            out.write(text.read())
        started = time.perf_counter()
        done = subprocess.run([sys.executable, os.path.join(ROOT, 'tools', 'ladder.py'), source, '--no-page',
                               '--build', os.path.join(folder, 'build')],
                              capture_output=True, text=True)
        criterion = re.search(r'^(passed|FAILED|not known)\s+%s:' % re.escape(words.CRITERIA[WRONG[name]]),
                              done.stdout, re.MULTILINE)
        return criterion and criterion.group(1) == 'FAILED', time.perf_counter() - started
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for name in names:
                done = list(pool.map(lambda n: one(name, n, scratch), range(args.checks)))
                times = sorted(t for _, t in done)
                rows.append([name, words.CRITERIA[WRONG[name]], '%d of %d' % (sum(1 for c, _ in done if c), len(done)),
                             '%.0f to %.0f s' % (times[0], times[-1])])
    table(['wrong answer', 'should fail', 'caught', 'each check'], rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('what', choices=('measures', 'caught'))
    parser.add_argument('names', nargs='*')
    parser.add_argument('--runs', type=int, default=10)
    parser.add_argument('--checks', type=int, default=20)
    parser.add_argument('--jobs', type=int, default=4)
    args = parser.parse_args(argv)
    (measures if args.what == 'measures' else caught)(args)
    return 0


if __name__ == '__main__':
    sys.exit(main())
