#!/usr/bin/python3
"""Writes one web page that shows a run of Mendrel beside a run of a change
of it (by default Mendrel-unguarded, without the lock), on one clock: a
lane per worker, the worker's loop from main.cpp with each worker's place
in it, who holds the lock and who waits, each guarantee with how often it
held and broke so far, and the latest lines as printed. The page is one
file, with nothing to fetch: open it from disk, put it on a course page,
send it by mail.

  page.py -o lesson.html                                runs both programs at x20 (about 15 s)
  page.py docs/run.txt docs/unguarded.txt -o lesson.html   two saved runs: Mendrel's, then the change's

Everything the page shows is computed by the tools (panel.py, from each
run's checker, schedule and moments; words.py words it); the page's script
only looks it up, draws and moves. In the page: space plays and pauses,
the arrows step from event to event, b and B go to the next and the
previous breach, + and - change the pace, p turns predict mode on (it
stops before each telling moment and asks what comes next), ? shows the
keys and the legend. A link ending in #t=123.4 opens the page at that
moment.
"""
import argparse
import concurrent.futures
import os
import sys

import command
import guarantees
import loop
import run as runs
import transcript
import webpage

SPEED = 20.0  # a whole run in 15 s, and collisions still told from noise


def recorded(path, speed):
    print('page: running %s at x%g (about %.0f s)' % (path, speed, guarantees.RUN / speed),
          file=sys.stderr)
    made = runs.record(path, speed)
    runs.refuse_unless_output(made)
    return made, 'run as the page was written, at x%g' % speed


def saved(path):
    run = runs.load(path, timed=True)
    return run, 'a run at x%g, saved in %s' % (run.speed, os.path.basename(path))


@command.tool('page')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('runs', nargs='*', metavar='RUN',
                        help="two saved runs, Mendrel's and then the change's (default: run both programs)")
    parser.add_argument('-o', '--output', required=True, type=command.writable, help='write the page into this file (.html)')
    parser.add_argument('--speed', type=command.speed, default=SPEED,
                        help='the clock speed-up of the runs the page makes (default %g)' % SPEED)
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='Mendrel, to run (default: build/Mendrel in this source tree)')
    parser.add_argument('--variant', default=transcript.VARIANT,
                        help='the change of it to run beside it (default: build/Mendrel-unguarded)')
    # Their older names.
    parser.add_argument('--with', dest='with_lock', help=argparse.SUPPRESS)
    parser.add_argument('--without', help=argparse.SUPPRESS)
    parser.add_argument('--unguarded', dest='variant', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if len(args.runs) not in (0, 2) or (args.runs and (args.with_lock or args.without)):
        parser.error('name two saved runs, or none')
    paths = args.runs or [args.with_lock, args.without]
    sides = [saved(path) if path else None for path in paths]
    for side, path in zip(sides, (args.program, args.variant)):
        if side is None and command.unrunnable(path):
            print('page: ' + command.unrunnable(path), file=sys.stderr)
            return 1
    # The runs it makes go side by side: they sleep nearly all the time.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        making = [None if side else pool.submit(recorded, path, args.speed)
                  for side, path in zip(sides, (args.program, args.variant))]
        sides = [side or made.result() for side, made in zip(sides, making)]
    try:
        text = webpage.page(sides)
    except loop.BadSource as error:
        print('page: %s' % error, file=sys.stderr)
        return 1
    with open(args.output, 'w') as out:
        out.write(text)
    print('page: %s written (%d KB); open it in a browser, or send it: it needs nothing else'
          % (args.output, (len(text.encode()) + 1023) // 1024))
    return 0


if __name__ == '__main__':
    command.run(main)
