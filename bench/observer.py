#!/usr/bin/python3
"""What watching a run costs, and whether what is seen agrees with what
the draws replay: Mendrel run whole at a speed-up, traced (as the tools
run it) and untraced, side by side in the same seconds; of each, the CPU
per report of the program and of its tracer, and how far past one second
each back-to-back report began (the next worker surely already waiting);
and, of every traced run, each visit's wait as seen beside the same
visit's wait replayed from the draws. Prints a table; a figure, not a test.

usage: observer.py [--runs N] [--speed X] [--jobs J]
"""
import argparse
import concurrent.futures
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import guarantees  # noqa: E402
import program  # noqa: E402
import run  # noqa: E402
import schedule  # noqa: E402
import transcript  # noqa: E402
from figures import percentile, table  # noqa: E402

SPEED = 20
PROGRAM = os.path.join(ROOT, 'build', 'Mendrel')


def whole(traced, speed):
    """One whole run: (its run.Run, CPU seconds of the program, CPU seconds
    of the program and its tracer), read from the kernel."""
    if traced:
        watched = transcript.Watched(PROGRAM, speed)
        lines = list(watched.lines())
        # strace's own usage, with the program it waited for.
        _, _, used = os.wait4(watched.process.pid, 0)
        # The program's own threads, as last read while it ran.
        mine = sum(run for run, _ in watched.seen.cpu[-1][1].values()) if watched.seen.cpu else 0.0
        made = run.Run.whole(lines, speed, 'Mendrel', program.of(PROGRAM), None, watched.seen)
        return made, mine, used.ru_utime + used.ru_stime
    process, started = transcript.start(PROGRAM, speed)
    lines = list(transcript.stamped(process.stdout, started))
    _, _, used = os.wait4(process.pid, 0)
    cpu = used.ru_utime + used.ru_stime
    return run.Run.whole(lines, speed, 'Mendrel', program.of(PROGRAM)), cpu, cpu


def gaps(made):
    """Real ms past one second of each report that began as the one before
    ended, its worker surely waiting (its rest long over)."""
    replayed = schedule.Schedule(made.checker.visits, made.checker.allowance, None, made.build)
    found = []
    for before, visit in replayed.hand_overs():
        found.append(1000 * (visit.start - before.start - guarantees.HOLD) / made.speed)
    return found


def agreement(made):
    """Of each visit of a traced run: its wait as seen less its wait as
    replayed, program seconds, where both are known."""
    seen = made.schedule()
    replayed = schedule.Schedule(made.checker.visits, made.checker.allowance, None, made.build)
    if not replayed.fits:
        return None
    return [seen.waited(v) - replayed.waited(v) for v in made.checker.timed_visits()
            if seen.waited(v) is not None and replayed.waited(v) is not None]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--runs', type=int, default=10, help='runs of each kind (default 10)')
    parser.add_argument('--speed', type=float, default=SPEED)
    parser.add_argument('--jobs', type=int, default=4)
    args = parser.parse_args(argv)
    kinds = [True, False] * args.runs
    began = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        done = list(pool.map(lambda traced: whole(traced, args.speed), kinds))
    traced = [d for d, kind in zip(done, kinds) if kind]
    plain = [d for d, kind in zip(done, kinds) if not kind]

    def per_report(which, field):
        return 1e6 * sum(d[field] for d in which) / sum(len(d[0].checker.visits) for d in which)
    plain_us, program_us, watched_us = per_report(plain, 1), per_report(traced, 1), per_report(traced, 2)
    traced_gaps = [g for m, _, _ in traced for g in gaps(m)]
    plain_gaps = [g for m, _, _ in plain for g in gaps(m)]
    differences = [d for m, _, _ in traced for d in (agreement(m) or [])]
    fitted = sum(1 for m, _, _ in traced if agreement(m) is not None)
    allowance = guarantees.NOISE * args.speed
    within = sum(1 for d in differences if abs(d) <= allowance)
    broke = sum(1 for m, _, _ in traced if m.broken())
    rows = [
        ('runs of each, at x%g, %d at a time, %.0f s in all' % (args.speed, args.jobs, time.time() - began),
         '%d' % args.runs),
        ('CPU per report, untraced (us)', '%.0f' % plain_us),
        ('CPU per report, traced: the program (us)', '%.0f' % program_us),
        ('CPU per report, traced: the program and strace (us)', '%.0f' % watched_us),
        ('back-to-back gap past 1 s, untraced, median, max (real ms, %d gaps)' % len(plain_gaps),
         '%.2f, %.2f' % (percentile(plain_gaps, 0.5), max(plain_gaps))),
        ('back-to-back gap past 1 s, traced, median, max (real ms, %d gaps)' % len(traced_gaps),
         '%.2f, %.2f' % (percentile(traced_gaps, 0.5), max(traced_gaps))),
        ('traced runs whose replayed draws fit', '%d of %d' % (fitted, len(traced))),
        ('waits seen less replayed, median (program s, %d waits)' % len(differences),
         '%+.3f' % percentile(differences, 0.5)),
        ('waits seen less replayed, 1st and 99th percentile (program s)',
         '%+.3f, %+.3f' % (percentile(differences, 0.01), percentile(differences, 0.99))),
        ('waits that agree within the stamps\' allowance (%.2f program s)' % allowance,
         '%d of %d' % (within, len(differences))),
        ('traced runs that broke a rule', '%d of %d' % (broke, len(traced))),
    ]
    table(('figure', 'value'), rows)
    return 0


if __name__ == '__main__':
    sys.exit(main())
