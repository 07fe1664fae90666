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

Exit status: 0 when the page is written (whatever the runs broke), 1 when
the file does not build or the page cannot be made, 2 when the command
line or the file is wrong.
"""
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import threading
import time

import command
import guarantees
import loop as loops
import program
import run as runs
import transcript
import webpage

SPEED = 20.0  # as page.py's: a whole run in 15 s, and collisions still told from noise
# Past its countdown a program is given this long (real seconds) to end,
# a deadlock's ending included, before it is stopped.
GRACE = 5.0
# More lines than a run ever prints: Mendrel some 420, its variants at
# most about 700 (workers that never rest, bench/variants.py); a flood is
# stopped there, and what it printed judged.
FLOOD = 2000
BUILD = os.path.join(transcript.ROOT, 'build', 'own')
# As scripts/setup.sh builds Mendrel: optimised, as Mendrel runs beside
# it, with the lines that ThreadSanitizer's reports name.
BUILD_TYPE = 'RelWithDebInfo'
SANITIZED = '-tsan'  # the ThreadSanitizer build's tree: build/own-tsan beside build/own
# A wait on a timeout of its own: QMutex::tryLock(ms) waits on the real
# clock under libfaketime (tryLock(2000) took 40 program s at x20), while
# sleeps and a QWaitCondition's wait(ms) are sped up.
TIMEOUT = re.compile(r'\btryLock\s*\(\s*[^)\s][^)]*\)')


def build(source, tree=BUILD, sanitize=False):
    """Builds `source` as Mendrel-own, beside Mendrel, in the build tree
    `tree`, with Mendrel's own flags; with `sanitize`, Mendrel-own alone,
    with ThreadSanitizer, in a tree of its own beside `tree` (TREE-tsan),
    so that both can be built at once. Returns (paths, None, the compiler's
    warnings as lines), paths being Mendrel's and Mendrel-own's, or the
    sanitized Mendrel-own's alone; or (None, what went wrong as lines, [])."""
    options = ['-DMENDREL_SANITIZE=thread' if sanitize else '-DMENDREL_SANITIZE=']
    targets = ['Mendrel-own'] if sanitize else ['Mendrel', 'Mendrel-own']
    if sanitize:
        tree = tree.rstrip(os.sep) + SANITIZED
    try:
        configured = subprocess.run(
            ['cmake', '-S', transcript.ROOT, '-B', tree, '-DCMAKE_BUILD_TYPE=' + BUILD_TYPE,
             '-DBUILD_TESTING=OFF', '-DMENDREL_OWN=' + os.path.abspath(source)] + options,
            capture_output=True, text=True)
    except FileNotFoundError:
        return None, ['cannot build: cmake is missing (scripts/run.sh installs what building needs)'], []
    if configured.returncode != 0:
        return None, ['cannot set up a build (scripts/run.sh installs what building needs):'] + \
            [line for line in configured.stderr.splitlines() if line.strip()][:20], []
    # Compiled again each time, unchanged or not, so that its warnings are
    # said on every build, not only on the first.
    for folder, _, names in os.walk(os.path.join(tree, 'CMakeFiles', 'Mendrel-own.dir')):
        for name in names:
            if name.endswith('.o'):
                os.remove(os.path.join(folder, name))
    built = subprocess.run(['cmake', '--build', tree, '--target'] + targets, capture_output=True, text=True)
    # The compiler's own lines, without the build tool's.
    said = [line for line in (built.stdout + built.stderr).splitlines() if line.strip() and not line.startswith(
        ('[', 'gmake', 'make', 'ninja', 'Consolidate', 'Scanning', 'Building'))]
    if built.returncode != 0:
        return None, ['%s does not build; the compiler says:' % source] + said, []
    return tuple(os.path.join(tree, target) for target in targets), None, said


def recorded(path, speed):
    """Runs the program at `path` to its end, or stops it where it runs past
    it or floods: its run.Run, and what went wrong in one line, or None."""
    process, started = transcript.start(path, speed, start_new_session=True)
    limit = guarantees.RUN / speed + GRACE
    stopped = []

    def stop(why):
        if process.poll() is None:
            stopped.append(why)
            os.killpg(process.pid, signal.SIGKILL)
    timer = threading.Timer(limit, stop, ('ran past its end: stopped %.0f real s after its '
                                          '%.0f s were over' % (GRACE, guarantees.RUN),))
    timer.start()
    lines = []
    try:
        for line in transcript.stamped(process.stdout, started):
            lines.append(line)
            if len(lines) > FLOOD:
                stop('flooded its output: stopped after %d lines, more than a run ever prints' % FLOOD)
                break
    finally:
        ended = time.perf_counter() - started
        timer.cancel()
        process.stdout.close()
        status = process.wait()
    made = runs.Run.whole(lines, speed, os.path.basename(path), program.of(path), ended)
    if stopped:
        return made, stopped[0]
    if status < 0:
        return made, 'crashed: ended by signal %d (%s)' % (-status, signal.Signals(-status).name)
    if status:
        return made, 'ended with exit status %d' % status
    if not lines:
        return made, 'printed nothing'
    strangers = sum(1 for _, text in lines if not guarantees.FIRST.fullmatch(text)
                    and not guarantees.SECOND.fullmatch(text))
    if strangers:
        return made, 'printed %d lines that are not a report\'s' % strangers
    return made, None


@command.tool('own')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('source', metavar='FILE', help='your changed copy of main.cpp')
    parser.add_argument('-o', '--output', required=True, type=command.writable,
                        help='write the page into this file (.html)')
    parser.add_argument('--speed', type=command.speed, default=SPEED,
                        help='the clock speed-up of both runs (default %g)' % SPEED)
    parser.add_argument('--save', type=command.writable, metavar='RUN', help="also save your program's run")
    parser.add_argument('--build', default=BUILD, metavar='DIR',
                        help='build it there (default: build/own in this source tree)')
    args = parser.parse_args(argv)
    try:
        shown = loops.read(loops.MAIN, args.source)
    except loops.BadSource as error:
        print('own: %s' % error, file=sys.stderr)
        return 2
    with open(args.source, errors='replace') as text:
        timed = TIMEOUT.search(text.read())
    if timed and args.speed != 1:
        print('own: your program waits on its own timeout (%s): libfaketime does not speed those up, so '
              'at x%g it would wait %g times as long as it asks; run it with --speed 1 (300 s)'
              % (timed.group(0), args.speed, args.speed), file=sys.stderr)
        return 2
    started = time.perf_counter()
    print('own: building %s' % args.source, file=sys.stderr, flush=True)
    paths, failed, warnings = build(args.source, args.build)
    if warnings:
        print('own: the compiler warns:', file=sys.stderr)
        for line in warnings:
            print(line, file=sys.stderr)
    if failed:
        print('own: ' + failed[0], file=sys.stderr)
        for line in failed[1:]:
            print(line, file=sys.stderr)
        return 1
    print('own: running it and Mendrel at x%g (about %.0f s)' % (args.speed, guarantees.RUN / args.speed),
          file=sys.stderr, flush=True)
    with concurrent.futures.ThreadPoolExecutor() as pool:
        (mendrel, _), (mine, trouble) = pool.map(recorded, paths, (args.speed,) * 2)
    if trouble:
        print('own: your program %s' % trouble, file=sys.stderr)
    if args.save:
        transcript.save(args.save, mine.lines, mine.speed, mine.name, mine.build, mine.ended)
    source = 'run as the page was written, at x%g' % args.speed
    text = webpage.page([(mendrel, source), (mine, 'built from %s, %s' % (os.path.basename(args.source), source))],
                        shown=[None, shown])
    with open(args.output, 'w') as out:
        out.write(text)
    broken = mine.broken()
    print('own: %s written in %.0f s; your program %s' % (
        args.output, time.perf_counter() - started,
        'broke ' + ', '.join(broken) if broken else 'held every guarantee and requirement'))
    print('own: to show both to a class as they run: tools/classroom.py --variant %s --source %s'
          % (paths[1], args.source))
    return 0


if __name__ == '__main__':
    command.run(main)
