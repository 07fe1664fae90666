#!/usr/bin/python3
"""Builds your own change of Mendrel's main.cpp as it is, with the
project's own compiler and Qt, runs it beside Mendrel on a sped-up clock,
and writes the web page of both runs: the lines you changed marked in the
worker's loop, every requirement of a critical section (mutual exclusion,
progress, bounded waiting) and every guarantee judged as far as your
program's output shows, the first breach of each to jump to.

  own.py mine.cpp -o mine.html              build, run both at x20 (about 15 s), write the page
  own.py mine.cpp -o mine.html --save RUN   also keep your program's run (check.py, live.py read it)

Start from a copy of main.cpp (cp main.cpp mine.cpp). A file that does not
build gets one line, then the compiler's own error lines, and nothing runs.
Your program is stopped if it runs past its 300 seconds, or prints more
than a run ever could; either is said, as is a crash, and whatever it
printed is judged. docs/own.md has three changes to try.

It is built as Mendrel is (optimised, with its warnings, which are shown
to you) and once more with ThreadSanitizer; it runs four times at once
(one of them held to a single core, where the threads interleave
otherwise) and once sanitized, each watched from the kernel: the verdict
is the worst any run showed, and the page shows that run. Each data race
is said in one line; and what each worker's waiting cost: how much of it
it spent on a core (a spin lock spins, a sleeping lock sleeps).

Exit status: 0 when the page is written and your program broke nothing,
raced nowhere and ended as a run should; 3 when the page is written and it
broke a rule, raced, crashed, ended with a failing status, ran past its
end, flooded, or printed lines that are not reports; 4 when the page is
written and nothing went wrong as far as was seen, but something the
verdict names is not known (the data races, where the ThreadSanitizer run
showed no lock at work, or a requirement no run could judge); 1 when the
file does not build or the page cannot be made; 2 when the command line
or the file is wrong.
"""
import sys
import time

import command
import learner
import loop as loops
import run as runs
import words


@command.tool('own')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('source', metavar='FILE', help='your changed copy of main.cpp')
    parser.add_argument('-o', '--output', required=True, type=command.writable,
                        help='write the page into this file (.html)')
    parser.add_argument('--speed', type=command.speed, default=learner.SPEED,
                        help='the clock speed-up of both runs (default %g)' % learner.SPEED)
    parser.add_argument('--save', type=command.writable, metavar='RUN', help="also save your program's run "
                                                                                 "(the worst, the page's)")
    parser.add_argument('--runs', type=command.count, default=learner.COPIES, metavar='N',
                        help='runs of your program at once, the last on one core (default %d)' % learner.COPIES)
    parser.add_argument('--build', default=learner.BUILD, metavar='DIR',
                        help='build it there (default: build/own in this source tree; one check at a time in a '
                             'tree, another waits)')
    args = parser.parse_args(argv)
    try:
        shown = loops.read(loops.MAIN, args.source)
    except loops.BadSource as error:
        print('own: %s' % error, file=sys.stderr)
        return 2
    refused = learner.refusal(args.source, args.speed)
    if refused:
        print('own: ' + refused, file=sys.stderr)
        return 2
    started = time.perf_counter()
    with learner.held(args.build, learner.said('own')):
        built = learner.both(args.source, args.build, learner.said('own'))
        if built is None:
            return 1
        paths, sanitized = built
        print('own: ' + learner.running(args.runs, args.speed), file=sys.stderr, flush=True)
        mendrel, copies, looked, _ = learner.judged(paths, sanitized, args.source, args.speed, args.runs,
                                                     say=learner.said('own'))
    mine = max(copies, key=learner.worst)
    which = copies.index(mine) + 1
    for kind, what in mine.trouble():
        print('own: your program %s' % words.trouble(kind, what), file=sys.stderr)
    if args.save:
        runs.save(args.save, mine)
    if learner.slow(mine):
        print('own: run %d: %s' % (which, learner.slow(mine)), file=sys.stderr, flush=True)
    learner.write(args.output, mendrel, copies, which, args.source, shown, args.speed)
    unknown = learner.unknown(copies, looked)
    for line in words.own(copies, which, looked, mine, unknown):
        print('own: ' + line)
    print('own: %s written in %.0f s: it shows run %d' % (args.output, time.perf_counter() - started, which))
    print('own: to show both to a class as they run: tools/classroom.py --variant %s --source %s'
          % (paths[1], args.source))
    if mine.broken() or mine.trouble() or (looked and looked.races):
        return 3
    return 4 if unknown else 0


if __name__ == '__main__':
    command.run(main)
