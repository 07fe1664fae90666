#!/usr/bin/python3
"""Checks a run of Mendrel, or of any version of it, against what its lock
guarantees: every report whole, the Var line equal to the Thread line, one
worker in the region at a time, a rest before a worker comes back, and
workers 1 to 3 only; and against the three requirements of a critical
section: mutual exclusion, progress and bounded waiting. Each breach is
printed as it is found, then a summary: how often each held and broke, and
how the lock was shared.

  build/Mendrel | check.py                     check a run as it goes
  check.py run.txt                             a run saved by the tools, or
                                               output saved as printed
  FAKETIME... build/Mendrel | check.py --speed 20   a run on a sped-up clock
  build/Mendrel | check.py --program build/Mendrel   say what writes the pipe:
                                               its build tells whether it
                                               takes the lock, so its waits

The last line says what broke and what else went wrong (a crash, an exit
status, a run past its end, lines that are not reports), or that every
guarantee and requirement held; a rule that cannot be judged is said not
known, never held.

Exit status: 0 when nothing broke and nothing went wrong (a rule not
known is said so), 1 when a rule broke or the program crashed, ended
with a failing status, ran past its end or printed lines that are not
reports, 2 when the input is refused (not Mendrel's output, a speed-up no run
can be checked at, times that go back) or the command line is wrong.
"""
import os
import stat
import sys
import time

import command
import program
import run
import summary
import transcript
import words


def check(lines, speed, out, name='Mendrel', build=program.UNKNOWN, ended=None, seen=None, exit=None):
    """Reads (real seconds, text) pairs into a run.Run, printing each
    breach once the input has shown itself to be Mendrel's output.
    `ended`: the real seconds at which the output ended, where known, or
    what tells them once it has."""
    checked = run.Run(speed, name, build, seen)
    held_back = []

    def tell(breaches):
        held_back.extend(breaches)
        if checked.checker.reports_seen:
            for breach in held_back:
                print('broken: %s' % words.breach(breach), file=out, flush=True)
            held_back.clear()

    for at, text in lines:
        tell(checked.add(at, text))
    tell(checked.finish(ended() if callable(ended) else ended, exit))
    return checked


@command.tool('check', unreadable=2)
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('run', nargs='?', metavar='RUN',
                        help='a run saved by the tools, or output saved as printed; standard input '
                             'when left out')
    parser.add_argument('--speed', type=command.speed,
                        help="the clock speed-up of the program piped in (a saved transcript "
                             "states its own); 1, the real clock, when left out")
    parser.add_argument('--program', help='the program writing the pipe: its build says whether it takes the lock '
                                          '(left out, its waits are not known)')
    args = parser.parse_args(argv)
    if args.run and (args.speed is not None or args.program):
        parser.error('--speed and --program are for a pipe: a saved run states its own')

    name, build, seen, exit = 'Mendrel', program.UNKNOWN, None, None
    if args.run:
        lines, speed, name, build, ended, seen, exit = transcript.load_named(args.run)
    elif stat.S_ISREG(os.fstat(0).st_mode):
        # Output saved to a file and given as input: it has no times.
        lines, speed, name, build, ended, seen, exit = transcript.load_named('/dev/stdin')
    else:
        speed = 1.0 if args.speed is None else args.speed
        if args.program:
            name, build = os.path.basename(args.program), program.of(args.program)
        started = time.perf_counter()
        lines = transcript.stamped(sys.stdin.buffer, started, piped=True)

        def ended():  # asked once the pipe has closed
            return time.perf_counter() - started
    checked = check(lines, speed, sys.stdout, name, build, ended, seen, exit)
    run.refuse_unless_output(checked)
    checker = checked.checker

    print('checked %d lines, %d entries to the region, at x%g (a line may be stamped up to '
          '%.3f program s late)' % (checker.lines, len(checker.visits), speed, checker.allowance))
    for line in summary.report(checked):
        print(line)
    print(words.verdict(checked))
    return 1 if checked.broken() or checked.trouble() else 0


if __name__ == '__main__':
    command.run(main)
