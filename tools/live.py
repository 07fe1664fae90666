#!/usr/bin/python3
"""Watches a run of Mendrel as it happens: a lane per worker (in the
critical region, resting, waiting for the lock, or in it with another: a
collision), who is in the region and since when, the countdown, visits per
worker, each guarantee with how often it held and broke, and the latest
lines as the program printed them. At the end: the guarantees and how the
lock was shared.

  live.py                        run build/Mendrel on the real clock
  live.py --speed 50             a whole run in about 6 seconds
  Mendrel | live.py              watch a run started elsewhere
  live.py --trace run.json       also write the run as a trace for Perfetto
  live.py --program build/Mendrel-unguarded --speed 20   the program without its lock

q or Ctrl-C ends the view and the program it started. When its output is
not a terminal it prints each line with its time, in program seconds.
NO_COLOR turns colours off.
"""
import argparse
import curses
import os
import queue
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time

import guarantees
import transcript

MIN_COLUMNS, MIN_ROWS = 60, 20
MARKS = {'visit': '#', 'rest': '.', 'wait': '~'}
COLLISION, BREACH = 'X', '!'
LEGEND = '# in the region  . resting  ~ waiting  X collision  ! breach  (1 column = 1 s)'


class Run:
    """The lines read so far, stamped in real seconds since the start."""

    def __init__(self, stream, started, speed, process=None):
        self.speed, self.started, self.process = speed, started, process
        self.lines = []
        self.checker = guarantees.Checker(speed)
        self.marked = set()  # numbers of the lines that broke a guarantee
        self.arrived = queue.Queue()
        self.done = False
        self.ended = None  # program seconds at the end of the output
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in transcript.stamped(stream, self.started, piped=self.process is None):
            self.arrived.put(line)
        self.ended = self.now()
        self.arrived.put(None)

    def take(self, wait):
        """Takes what has arrived, waiting up to `wait` seconds for the first."""
        new = []
        try:
            item = self.arrived.get(timeout=wait)
            while True:
                if item is None:
                    self.done = True
                else:
                    new.append(item)
                item = self.arrived.get_nowait()
        except queue.Empty:
            pass
        for at, text in new:
            self.lines.append((at, text))
            self.marked.update(b.line for b in self.checker.feed(at, text))
        if self.done:
            self.marked.update(b.line for b in self.checker.finish())
        return new

    def now(self):
        return (time.perf_counter() - self.started) * self.speed

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(2)
            except Exception:  # still there: it must not outlive the view
                self.process.kill()
                self.process.wait()

    def ending(self):
        """How the run ended, in words."""
        seconds = 'after %.1f s, %d visits' % (
            self.now() if self.ended is None else self.ended, len(self.lines) // 2)
        if not self.process:
            return 'Mendrel: its output ended %s' % seconds
        status = self.process.wait()
        if status < 0:
            name = signal.Signals(-status).name
            return 'Mendrel ended by signal %d (%s) %s' % (-status, name, seconds)
        return 'Mendrel ended with exit status %d %s' % (status, seconds)


def status_lines(run):
    now = run.now()
    visiting = [v for v in run.checker.timed_visits() if v.start <= now < v.end]
    colliding = [c for c in run.checker.collisions() if c[0] <= now < c[1]]
    if colliding:
        region = 'COLLISION: workers %s in the region' % ', '.join(map(str, sorted(colliding[0][2])))
    elif visiting:
        latest = max(visiting, key=lambda v: v.start)
        region = 'worker %d in the region since %.1f s' % (latest.worker, latest.start)
    else:
        region = 'the region is free'
    counts = {w: 0 for w in transcript.WORKERS}
    for visit in run.checker.visits:
        if visit.worker in counts:
            counts[visit.worker] += 1
    left = max(0, transcript.RUN - now)
    return ['Mendrel live, x%g   %s' % (run.speed, region),
            'countdown %3.0f s left   visits: %s' % (
                left, '  '.join('worker %d: %d' % item for item in counts.items()))]


def guarantee_lines(checker, width):
    """(text, broken) for each guarantee: held, broke, and its first breach."""
    rows = [('%-26s %6s %6s' % ('guarantee', 'held', 'broke'), False)]
    for guarantee in guarantees.GUARANTEES:
        text = '%-26s %6d %6d' % (guarantee, checker.held[guarantee], checker.broken[guarantee])
        first = checker.first_breach(guarantee)
        if first:
            when = '' if first.at is None else ' at %.1f s' % first.at
            text += '  line %d%s: %r' % (first.line, when, first.text)
        rows.append((text[:width], bool(first)))
    return rows


def lanes(run, width):
    """One row of marks per worker, a column a second, `now` at the right,
    and a row of breaches."""
    now = run.now()
    first = now - width
    rows = {w: [' '] * width for w in transcript.WORKERS}
    rows[BREACH] = [' '] * width
    parts, _ = transcript.segments(run.checker.visits, now)
    for worker, kind, begin, end in parts:
        for column in range(max(0, int(begin - first)), min(width, int(end - first) + 1)):
            # A column shows what the worker did at its middle: a
            # one-second visit takes exactly one column.
            if begin <= first + column + 0.5 < end:
                rows[worker][column] = MARKS[kind]

    def columns(begin, end):
        # Every column the span touches: a short collision is never hidden.
        return range(max(0, int(begin - first)), min(width, int(end - first) + 1))

    for begin, end, workers in run.checker.collisions():
        for column in columns(begin, end):
            for worker in workers & set(transcript.WORKERS):
                rows[worker][column] = COLLISION
    for breach in run.checker.breaches:
        if breach.at is not None and breach.guarantee != guarantees.ONE:
            for column in columns(breach.at, breach.at):
                rows[BREACH][column] = BREACH
    return rows


def draw(screen, run, colours):
    screen.erase()
    height, width = screen.getmaxyx()
    if width < MIN_COLUMNS or height < MIN_ROWS:
        message = 'Mendrel live needs at least %dx%d; this terminal is %dx%d. q ends it.' % (
            MIN_COLUMNS, MIN_ROWS, width, height)
        for row, line in enumerate(textwrap.wrap(message, width - 1)[:height]):
            screen.addstr(row, 0, line)
        screen.refresh()
        return
    if run.lines and not run.checker.reports_seen:
        screen.addnstr(0, 0, 'The output is not a run of Mendrel; the latest lines:', width - 1)
        row = 2
    else:
        for row, text in enumerate(status_lines(run)):
            attribute = curses.A_BOLD if row == 0 else 0
            if text.find('COLLISION') >= 0:
                attribute |= colours.get(COLLISION, 0)
            screen.addnstr(row, 0, text, width - 1, attribute)
        lane_width = width - 12
        for row, (worker, marks) in enumerate(lanes(run, lane_width).items(), 3):
            label = 'breaches' if worker == BREACH else 'worker %d' % worker
            screen.addstr(row, 0, '%-9s |' % label)
            for column, mark in enumerate(marks):
                screen.addstr(row, 11 + column, mark, colours.get(mark, 0))
        screen.addnstr(7, 0, LEGEND, width - 1)
        for row, (text, broken) in enumerate(guarantee_lines(run.checker, width - 1), 9):
            attribute = curses.A_BOLD if row == 9 else colours.get(BREACH, 0) if broken else 0
            screen.addnstr(row, 0, text, width - 1, attribute)
        row = 16
    screen.addnstr(row, 0, 'latest lines:  (! broke a guarantee)', width - 1, curses.A_BOLD)
    count = height - row - 1
    first = max(0, len(run.lines) - count)
    for offset, (_, text) in enumerate(run.lines[first:], row + 1):
        broken = first + offset - row in run.marked
        screen.addnstr(offset, 0, ('! ' if broken else '  ') + text, width - 1,
                       colours.get(BREACH, 0) if broken else 0)
    screen.refresh()


def watch(screen, run):
    curses.curs_set(0)
    colours = {}
    if curses.has_colors() and 'NO_COLOR' not in os.environ:
        curses.use_default_colors()
        for pair, (mark, colour) in enumerate(
                (('#', curses.COLOR_BLUE), ('.', curses.COLOR_CYAN), ('~', curses.COLOR_YELLOW),
                 (COLLISION, curses.COLOR_RED), (BREACH, curses.COLOR_RED)), 1):
            curses.init_pair(pair, colour, -1)
            bold = curses.A_BOLD if mark in ('#', COLLISION, BREACH) else 0
            colours[mark] = curses.color_pair(pair) | bold
    screen.timeout(0)
    while not run.done:
        run.take(0.2)
        draw(screen, run, colours)
        if screen.getch() in (ord('q'), ord('Q')):
            return 'stopped: '
    return ''


def plain(run, out):
    """One line per line of output: its time in program seconds (blank when
    it came before the view began reading), then the line as printed; a
    breach of a guarantee on a line of its own, beginning with !."""
    told = 0
    while not run.done:
        for at, text in run.take(1.0):
            out.write('%9s  %s\n' % ('' if at is None else '%.3f' % (at * run.speed), text))
        for breach in run.checker.breaches[told:]:
            out.write('!          broken: %s\n' % breach)
        told = len(run.checker.breaches)
        out.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--program', default=transcript.PROGRAM)
    parser.add_argument('--speed', type=float, default=1, help='clock speed-up for the run')
    parser.add_argument('--trace', help='also write the run as a trace (JSON) for Perfetto')
    args = parser.parse_args(argv)

    if not stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        try:
            process, started = transcript.start(args.program, args.speed, stdin=subprocess.DEVNULL)
        except OSError as error:
            print('live: cannot start %s: %s' % (args.program, error), file=sys.stderr)
            return 1
        run = Run(process.stdout, started, args.speed, process)
    else:
        run = Run(sys.stdin.buffer, time.perf_counter(), args.speed)

    how = ''
    try:
        if sys.stdout.isatty():
            how = curses.wrapper(watch, run)
        else:
            plain(run, sys.stdout)
    except KeyboardInterrupt:
        how = 'stopped: '
    except BrokenPipeError:
        # Whoever read the plain lines has gone: so does the run.
        run.stop()
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    finally:
        run.stop()
    if run.lines or not run.process:
        try:
            guarantees.refuse_unless_output(run.checker)
        except guarantees.NotATranscript as error:
            print('live: not the output of Mendrel: %s' % error, file=sys.stderr)
            return 1
    for line in transcript.report(run.checker, None):
        print(line)
    print(how + run.ending())
    if args.trace:
        transcript.write_trace(args.trace, run.checker, run.lines)
    return 0


if __name__ == '__main__':
    sys.exit(main())
