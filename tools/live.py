#!/usr/bin/python3
"""Watches a run of Mendrel as it happens: a lane per worker (in the
critical region, resting, waiting for the lock), who holds the lock and
since when, the countdown, visits per worker, and the latest reports as
the program printed them.

  live.py                        run build/Mendrel on the real clock
  live.py --speed 50             a whole run in about 6 seconds
  Mendrel | live.py              watch a run started elsewhere
  live.py --trace run.json       also write the run as a trace for Perfetto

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

import transcript

MIN_COLUMNS, MIN_ROWS = 60, 16
MARKS = {'visit': '#', 'rest': '.', 'wait': '~'}
LEGEND = '# in the region   . resting   ~ waiting for the lock'


class Run:
    """The lines read so far, stamped in real seconds since the start."""

    def __init__(self, stream, started, speed, process=None):
        self.speed, self.started, self.process = speed, started, process
        self.lines = []
        self.arrived = queue.Queue()
        self.done = False
        self.ended = None  # program seconds at the end of the output
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in transcript.stamped(stream, self.started):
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
        self.lines.extend(new)
        return new

    def now(self):
        return (time.perf_counter() - self.started) * self.speed

    def visits(self):
        whole = len(self.lines) - len(self.lines) % 2
        try:
            return transcript.visits(self.lines[:whole], self.speed)
        except transcript.BadTranscript:
            return None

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


def status_lines(run, found):
    now = run.now()
    if found and now < found[-1][1] + transcript.HOLD:
        holder = 'worker %d holds the lock since %.1f s' % (found[-1][0], found[-1][1])
    else:
        holder = 'the lock is free'
    counts = {w: 0 for w in transcript.WORKERS}
    for worker, _, _ in found or []:
        counts[worker] += 1
    left = max(0, transcript.RUN - now)
    return ['Mendrel live, x%g   %s' % (run.speed, holder),
            'countdown %3.0f s left   visits: %s' % (
                left, '  '.join('worker %d: %d' % item for item in counts.items()))]


def lanes(run, found, width):
    """One row of marks per worker, a column a second, `now` at the right."""
    now = run.now()
    rows = {w: [' '] * width for w in transcript.WORKERS}
    if found:
        parts, _ = transcript.segments(found, now)
        first = now - width
        for worker, kind, begin, end in parts:
            for column in range(max(0, int(begin - first)), min(width, int(end - first) + 1)):
                # A column shows what the worker did at its middle: a
                # one-second visit takes exactly one column.
                if begin <= first + column + 0.5 < end:
                    rows[worker][column] = MARKS[kind]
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
    found = run.visits()
    if found is None:
        screen.addnstr(0, 0, 'The output is not a run of Mendrel; the latest lines:', width - 1)
        row = 2
    else:
        for row, text in enumerate(status_lines(run, found)):
            screen.addnstr(row, 0, text, width - 1, curses.A_BOLD if row == 0 else 0)
        lane_width = width - 12
        for row, (worker, marks) in enumerate(lanes(run, found, lane_width).items(), 3):
            screen.addstr(row, 0, 'worker %d  |' % worker)
            for column, mark in enumerate(marks):
                screen.addstr(row, 11 + column, mark, colours.get(mark, 0))
        screen.addnstr(7, 0, LEGEND + '   (a column a second)', width - 1)
        row = 9
    screen.addnstr(row, 0, 'latest reports:', width - 1, curses.A_BOLD)
    shown = run.lines[-(height - row - 2):] if height - row - 2 > 0 else []
    for offset, (_, text) in enumerate(shown, row + 1):
        screen.addnstr(offset, 2, text, width - 3)
    screen.refresh()


def watch(screen, run):
    curses.curs_set(0)
    colours = {}
    if curses.has_colors() and 'NO_COLOR' not in os.environ:
        curses.use_default_colors()
        for pair, (mark, colour) in enumerate(
                (('#', curses.COLOR_BLUE), ('.', curses.COLOR_CYAN), ('~', curses.COLOR_YELLOW)), 1):
            curses.init_pair(pair, colour, -1)
            colours[mark] = curses.color_pair(pair) | (curses.A_BOLD if mark == '#' else 0)
    screen.timeout(0)
    while not run.done:
        run.take(0.2)
        draw(screen, run, colours)
        if screen.getch() in (ord('q'), ord('Q')):
            return 'stopped: '
    return ''


def plain(run, out):
    """One line per line of output: its time in program seconds, then the
    line as printed."""
    while not run.done:
        for at, text in run.take(1.0):
            out.write('%9.3f  %s\n' % (at * run.speed, text))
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
    print(how + run.ending())
    if args.trace:
        transcript.write_trace(args.trace, run.lines, run.speed)
    return 0


if __name__ == '__main__':
    sys.exit(main())
