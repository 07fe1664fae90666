#!/usr/bin/python3
"""Writes one web page that shows a run of Mendrel with its lock beside a
run of Mendrel-unguarded without it, on one clock: a lane per worker, the
worker's loop from main.cpp with each worker's place in it, who holds the
lock and who waits, each guarantee with how often it held and broke so
far, and the latest lines as printed. The page is one file, with nothing
to fetch: open it from disk, put it on a course page, send it by mail.

  page.py -o lesson.html                       runs both programs at x20 (about 15 s)
  page.py --with docs/run.txt --without docs/unguarded.txt -o lesson.html

Everything the page shows is computed by webpage.py, from the checker and
the schedule that every tool uses; the page's script only draws and moves.
In the page: space plays and pauses, the arrows step from event to event,
b and B go to the next and the previous breach, + and - change the pace,
p turns predict mode on (it stops before each telling moment and asks what
comes next), ? shows the keys and the legend. A link ending in #t=123.4
opens the page at that moment.
"""
import concurrent.futures
import os
import sys

import command
import guarantees
import transcript
import webpage

SPEED = 20.0  # a whole run in 15 s, and collisions still told from noise


def recorded(program, speed):
    print('page: running %s at x%g (about %.0f s)' % (program, speed, guarantees.RUN / speed),
          file=sys.stderr)
    lines = transcript.record(program, speed)
    transcript.read(lines, speed)  # refuses what is not a run
    return lines, speed, os.path.basename(program), 'run as the page was written, at x%g' % speed


def saved(path):
    lines, speed, name = transcript.load_named(path)
    transcript.read(lines, speed)  # refuses what is not a run
    transcript.refuse_untimed(path, lines)
    return lines, speed, name, 'a run at x%g, saved in %s' % (speed, os.path.basename(path))


@command.tool('page')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('-o', '--output', required=True, type=command.writable, help='write the page into this file (.html)')
    parser.add_argument('--with', dest='with_lock', metavar='TRANSCRIPT',
                        help='a saved run of Mendrel (default: run build/Mendrel)')
    parser.add_argument('--without', metavar='TRANSCRIPT',
                        help='a saved run of Mendrel-unguarded (default: run build/Mendrel-unguarded)')
    parser.add_argument('--speed', type=command.speed, default=SPEED,
                        help='the clock speed-up of the runs the page makes (default %g)' % SPEED)
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='the program with the lock to run (default: build/Mendrel in this '
                             'source tree)')
    parser.add_argument('--unguarded', default=webpage.UNGUARDED,
                        help='the program without it to run (default: build/Mendrel-unguarded)')
    args = parser.parse_args(argv)
    runs = [saved(path) if path else None for path in (args.with_lock, args.without)]
    # The runs it makes go side by side: they sleep nearly all the time.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        making = [None if run else pool.submit(recorded, program, args.speed)
                  for run, program in zip(runs, (args.program, args.unguarded))]
        with_lock, without = [run or made.result() for run, made in zip(runs, making)]
    try:
        text = webpage.page(with_lock, without)
    except webpage.BadSource as error:
        print('page: %s' % error, file=sys.stderr)
        return 1
    with open(args.output, 'w') as out:
        out.write(text)
    print('page: %s written (%d KB); open it in a browser, or send it: it needs nothing else'
          % (args.output, (len(text.encode()) + 1023) // 1024))
    return 0


if __name__ == '__main__':
    command.run(main)
