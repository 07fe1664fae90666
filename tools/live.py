#!/usr/bin/python3
"""Watches a run of Mendrel as it happens: a lane per worker (in the
critical region, resting, waiting for the lock, or in it with another: a
collision), who is in the region and since when, the countdown, visits per
worker, each guarantee with how often it held and broke, and the latest
lines as the program printed them. At the end: the guarantees and how the
lock was shared.

  live.py                        run build/Mendrel on the real clock
  live.py --speed 30             a whole run in about 10 seconds
  Mendrel | live.py              watch a run started elsewhere
  live.py --trace run.json       also write the run as a trace for Perfetto
  live.py --save run.txt         also save the run, to replay it later
  live.py run.txt                replay a saved run (from --save, here or in timeline.py)
  live.py < run.txt              the same
  live.py run.txt --screen 120   the screen at 120 s, as text
  live.py --program build/Mendrel-unguarded --speed 20   the program without its lock

When its output is not a terminal it prints each line with its time, in
program seconds. NO_COLOR turns colours off.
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

import command
import legend
import program
import run as runs
import schedule
import summary
import tracefile
import transcript
import words
from guarantees import WORKERS

MIN_COLUMNS, MIN_ROWS = 60, 20
COLLISION, BREACH = legend.KINDS['collision'].mark, legend.KINDS['breach'].mark
USUAL = ('visit', 'rest', 'wait', 'collision', 'breach')
LABEL = '%-9s |'
LANE_AT = len(LABEL % '')  # the column where the lanes' marks begin
LATEST = 'latest lines:  (! broke a guarantee)'


class Arriving(runs.Run):
    """The lines read so far from a program's output, as they arrive; or a
    run saved earlier (replayed()), every line there from the start."""

    def __init__(self, speed, name, build, seen=None, stream=None, started=None, process=None, watched=None):
        super().__init__(speed, name, build, watched.seen if watched else seen)
        self.started, self.process = started, process
        self.watched = watched
        self.arrived = queue.Queue()
        self.done = False
        self.over = None  # program seconds at the end of the output
        if watched is not None:
            self.started, self.process = watched.started, watched.process
            threading.Thread(target=self._read, args=(watched.lines(),), daemon=True).start()
        elif stream is not None:
            threading.Thread(target=self._read, args=(transcript.stamped(
                stream, self.started, piped=self.process is None),), daemon=True).start()

    @classmethod
    def replayed(cls, saved):
        run = cls.whole(saved.lines, saved.speed, saved.name, saved.build, saved.ended, saved.seen, saved.exit)
        run.done, run.over = True, run.end()
        return run

    def _read(self, lines):
        for line in lines:
            self.arrived.put(line)
        # The output over: all of it is seen.
        self.over = self.now() if self.started is None else (time.perf_counter() - self.started) * self.speed
        self.arrived.put(None)

    def take(self, wait):
        """Takes what has arrived, waiting up to `wait` seconds for the first."""
        new = []
        if self.done:
            return new
        try:
            item = self.arrived.get(timeout=wait)
            while item is not None:
                new.append(item)
                self.add(*item)
                item = self.arrived.get_nowait()
            self.done = True
            self.finish(None if self.over is None else self.over / self.speed,
                        self.watched.exit() if self.watched else None)
        except queue.Empty:
            pass
        return new

    def now(self):
        if self.started is None:
            return self.over
        real = time.perf_counter() - self.started
        if self.watched is not None and self.watched.seen is not None and not self.done:
            # Not past what was seen: a call begun after the trace's last line may not be in it yet.
            real = max(0.0, min(real, self.watched.seen.upto) - schedule.LEAVING)
        return real * self.speed

    def stop(self, interrupted=False):
        if interrupted and self.process and self.process.poll() is None:
            # Ctrl-C reached the program too; traced, it takes a moment to
            # be told: let it end of that first.
            try:
                self.process.wait(2)
            except subprocess.TimeoutExpired:
                pass
        if self.watched is not None:
            self.watched.stop()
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
            self.now() if self.over is None else self.over, sum(self.checker.counts().values()))
        if not self.process:
            return '%s: its output ended %s' % (self.name, seconds)
        status = self.process.wait()
        if self.watched is not None and self.watched.stopped:
            return '%s was stopped %s: it %s' % (self.name, seconds, self.watched.stopped)
        if status < 0:
            name = signal.Signals(-status).name
            return '%s ended by signal %d (%s) %s' % (self.name, -status, name, seconds)
        return '%s ended with exit status %d %s' % (self.name, status, seconds)


class View:
    """Where the view is in the run: the present of a running program, or a
    moment of its own when paused, stepping or replaying."""

    def __init__(self, run, replaying):
        self.run, self.replaying = run, replaying
        self.paused, self.helping, self.rate = False, False, 1.0
        self.at = 0.0 if replaying else None  # None: the present
        self.back = []    # (moment, event) to step back to
        self.event = ''   # what the last step moved to
        self.tick = time.perf_counter()

    def moment(self):
        return self.run.now() if self.at is None else self.at

    def advance(self):
        """Moves on by the real time since the last call, at the view's speed."""
        before, self.tick = self.tick, time.perf_counter()
        moved = (self.tick - before) * self.run.speed * self.rate
        if self.paused:
            return
        if self.replaying:
            self.at = min(self.run.now(), self.at + moved)
        elif self.at is not None:
            # Following at another speed: behind the present, never ahead.
            self.at += moved
            if self.at >= self.run.now():
                self.at = None

    def finished(self):
        return not self.paused and self.run.done and (
            not self.replaying or self.at >= self.run.now())

    def key(self, key):
        """Acts on a key; False to end the view."""
        if self.helping:
            self.helping = False
        elif key in (ord('q'), ord('Q')):
            return False
        elif key == ord(' '):
            if self.paused and not self.replaying:
                self.at = None  # following: back to the present
            elif not self.paused:
                self.at = self.moment()
            self.paused = not self.paused
            self.back, self.event = [], ''
        elif key in (curses.KEY_RIGHT, curses.KEY_LEFT):
            self.step(key == curses.KEY_RIGHT)
        elif key == ord('+'):
            self.rate = min(legend.FASTEST, self.rate * 2)
            if self.at is None:
                self.rate = 1.0  # following: nothing later than the present to show
        elif key == ord('-'):
            self.rate = max(legend.SLOWEST, self.rate / 2)
            if self.at is None and not self.replaying:
                self.at = self.run.now()
        elif key == ord('?'):
            self.helping = True
        return True

    def step(self, forward):
        now = self.moment()
        self.paused, self.at = True, now
        if not forward and self.back:
            self.at, self.event = self.back.pop()
            return
        happened = self.run.events(self.run.now())
        if forward:
            later = [e for e in happened if e.at > now + 1e-9]
            if later:
                self.back.append((now, self.event))
                self.at, self.event = later[0].at, words.event(later[0])
        else:
            earlier = [e for e in happened if e.at < now - 1e-9]
            if earlier:
                self.at, self.event = earlier[-1].at, words.event(earlier[-1])

    def line(self):
        """The line that says how the view goes."""
        pace = '' if self.rate == 1 else ', speed x%g' % self.rate
        if self.paused:
            text = 'PAUSED at %.3f s%s' % (self.moment(), pace)
            return text + ('   ' + self.event if self.event else '') + '   (? keys)'
        if self.replaying:
            return 'replaying%s   (? keys)' % pace
        if self.at is not None:
            return 'behind the present by %.1f s%s   (? keys)' % (self.run.now() - self.at, pace)
        return 'following the program   (? keys)'


def status_lines(now, speed):
    """The view's head: the run, who is in the region, the countdown and
    the visits, and the lock."""
    return ['%s live, x%g   %s' % (now.run.name, speed, words.region(now)),
            'countdown %3.0f s left   visits: %s' % (now.left(), '  '.join(
                'worker %d: %d' % item for item in now.visits().items())),
            words.lock(now)]


def guarantee_lines(now, width):
    """(text, broken) for each guarantee: held, broke, and its first breach."""
    rows = [(summary.table_head(), False)]
    for guarantee, held, broke, first in now.guarantees():
        text = summary.table_row(guarantee, held, broke) + ('  ' + words.first(first) if first else '')
        rows.append((text[:width], bool(first)))
    return rows


def lanes(now, width):
    """One row of marks per worker, a column a second, the moment at the
    right, and a row of breaches."""
    first = now.at - width
    rows = {w: [' '] * width for w in WORKERS}
    rows[BREACH] = [' '] * width
    for part in now.parts:
        for column in range(max(0, int(part.start - first)), min(width, int(part.stop - first) + 1)):
            # A column shows what the worker did at its middle: a
            # one-second visit takes exactly one column.
            if part.start <= first + column + 0.5 < part.stop:
                rows[part.worker][column] = legend.KINDS[part.kind].mark

    def columns(begin, end):
        # Every column the span touches: a short collision is never hidden.
        return range(max(0, int(begin - first)), min(width, int(end - first) + 1))

    for begin, end, workers in now.collisions:
        for column in columns(begin, end):
            for worker in workers & set(WORKERS):
                rows[worker][column] = COLLISION
    for mark in now.marks():
        for column in columns(mark, mark):
            rows[BREACH][column] = BREACH
    return rows


def help_lines():
    """The keys and the legend, as the view's ? shows them."""
    return (['keys'] + ['  %-10s %s' % key for key in legend.keys('live')]
            + ['', 'lanes'] + ['  %s %s' % (k.mark, k.label) for k in legend.KINDS.values()]
            + ['  ' + legend.SCALE])


def screen_rows(now, view, width, height):
    """The screen at the moment, top to bottom: each row a list of (text,
    style) pieces, style being a mark, 'bold', 'reverse' or ''."""
    if width < MIN_COLUMNS or height < MIN_ROWS:
        message = 'Mendrel live needs at least %dx%d; this terminal is %dx%d. q ends it.' % (
            MIN_COLUMNS, MIN_ROWS, width, height)
        return [[(line, '')] for line in textwrap.wrap(message, width - 1)[:height]]
    rows = []
    latest = LATEST
    if now.run.lines and not now.checker.reports_seen:
        rows += [[('The output is not a run of Mendrel; the latest lines:', '')], []]
    else:
        head = status_lines(now, view.run.speed)
        rows.append([(head[0], COLLISION if now.colliding else 'bold')])
        rows += [[(text, '')] for text in head[1:]]
        drawn = lanes(now, width - LANE_AT - 1)
        for worker, marks in drawn.items():
            label = 'breaches' if worker == BREACH else 'worker %d' % worker
            rows.append([(LABEL % label, '')] + [(mark, mark) for mark in marks])
        # The usual kinds always, the rarer ones once they are drawn.
        shown = {mark for marks in drawn.values() for mark in marks}
        rows.append([(legend.legend([k for k in legend.ORDER if k in USUAL
                                     or legend.KINDS[k].mark in shown], width - 1), '')])
        rows.append([(view.line(), 'reverse' if view.paused else '')])
        for n, (text, broken) in enumerate(guarantee_lines(now, width - 1)):
            rows.append([(text, 'bold' if n == 0 else BREACH if broken else '')])
        rows.append([])
        if now.checker.late:
            latest += '   %d stamped late: not judged' % now.checker.late
    rows.append([(latest, 'bold')])
    for broken, text in now.latest(max(0, height - len(rows))):
        rows.append([(words.latest(broken, text), BREACH if broken else '')])
    if view.helping:
        rows += [[] for _ in range(height - len(rows))]
        box = help_lines() + ['', '  any key goes back']
        top = max(0, (height - len(box)) // 2 - 1)
        for row, text in enumerate(box[:height - top], top):
            rows[row:row + 1] = [[(text.ljust(width - 1), 'reverse')]]
    return rows[:height]


def at(run, when):
    """The run at `when` program seconds (None: the present)."""
    return run.at(run.now() if when is None else when)


def draw(screen, now, styles, view):
    screen.erase()
    height, width = screen.getmaxyx()
    for row, pieces in enumerate(screen_rows(now, view, width, height)):
        column = 0
        for text, style in pieces:
            if column < width - 1:
                screen.addnstr(row, column, text, width - 1 - column, styles.get(style, 0))
            column += len(text)
    screen.refresh()


def text_screen(now, view, width, height):
    """The screen as plain text, each row without its trailing blanks."""
    return '\n'.join(''.join(text for text, _ in pieces)[:width - 1].rstrip()
                     for pieces in screen_rows(now, view, width, height))


def watch(screen, run, replaying=False):
    curses.curs_set(0)
    styles = {'bold': curses.A_BOLD, 'reverse': curses.A_REVERSE}
    if curses.has_colors() and 'NO_COLOR' not in os.environ:
        curses.use_default_colors()
        for pair, (kind, shown) in enumerate(legend.KINDS.items(), 1):
            curses.init_pair(pair, getattr(curses, 'COLOR_' + shown.terminal.upper()), -1)
            bold = curses.A_BOLD if kind in ('visit', 'collision', 'breach') else 0
            styles[shown.mark] = curses.color_pair(pair) | bold
    screen.timeout(0)
    screen.keypad(True)
    view = View(run, replaying)
    while not view.finished():
        run.take(0.1)
        key = screen.getch()
        while key != -1:
            if not view.key(key):
                return 'stopped: '
            key = screen.getch()
        view.advance()
        draw(screen, at(run, view.at), styles, view)
    return ''


def plain(run, out, replaying=False):
    """One line per line of output: its time in program seconds (blank when
    it came before the view began reading), then the line as printed; a
    breach of a guarantee on a line of its own, beginning with !. A replay
    is printed at once: nobody watches a pipe."""
    def write(at, text):
        out.write('%9s  %s\n' % ('' if at is None else '%.3f' % (at * run.speed), text))

    if replaying:
        for number, (at, text) in enumerate(run.lines, 1):
            write(at, text)
            for breach in run.checker.breaches:
                if breach.line == number:
                    out.write('!          broken: %s\n' % words.breach(breach))
        return
    told = 0
    while not run.done:
        for at, text in run.take(1.0):
            write(at, text)
        for breach in run.checker.breaches[told:]:
            out.write('!          broken: %s\n' % words.breach(breach))
        told = len(run.checker.breaches)
        out.flush()

def size(text):
    """An argparse type: COLUMNSxROWS, at least the view's least."""
    columns, _, rows = text.partition('x')
    if not (columns.isdigit() and rows.isdigit()) or int(columns) < MIN_COLUMNS \
            or int(rows) < MIN_ROWS:
        raise argparse.ArgumentTypeError(
            '%r is not COLUMNSxROWS of at least %dx%d' % (text, MIN_COLUMNS, MIN_ROWS))
    return int(columns), int(rows)


def load(path):
    """The run saved at `path`, which must have its times."""
    return Arriving.replayed(runs.load(path, timed=True))


@command.tool('live')
def main(argv=None):
    parser = command.Parser(__doc__ + '\n' + '\n'.join(help_lines()))
    parser.add_argument('run', nargs='?', metavar='RUN', help='replay this saved run instead of running')
    parser.add_argument('--replay', dest='run_given', help=argparse.SUPPRESS)  # its older name
    parser.add_argument('--program',
                        help='the program to run (default: build/Mendrel in this source tree); with a pipe, the '
                             'program that writes it, whose name the view shows')
    parser.add_argument('--speed', type=command.speed, default=1.0,
                        help='run the program on a clock this many times as fast, or read a pipe '
                             'from a program on such a clock (default 1, the real clock)')
    parser.add_argument('--trace', type=command.writable, help='also write the run as a trace (JSON) for Perfetto, '
                                        "Chrome's trace viewer or speedscope")
    parser.add_argument('--save', type=command.writable, help='also save the run as a transcript, to replay it')
    parser.add_argument('--screen', type=command.moment, metavar='SECONDS',
                        help='with a saved run: print the screen as it stands at that moment of the '
                             'run, as text, and end')
    parser.add_argument('--size', type=size, default=(80, 24), metavar='COLUMNSxROWS',
                        help="the screen's size for --screen (default 80x24)")
    parser.add_argument('--keys', action='store_true', help='print the keys and the legend, and end')
    args = parser.parse_args(argv)
    if args.keys:
        print('\n'.join(help_lines()))
        return 0
    if args.run and args.run_given:
        parser.error('name one saved run')
    source = args.run or args.run_given
    if not source and stat.S_ISREG(os.fstat(sys.stdin.fileno()).st_mode):
        source = '/dev/stdin'  # a saved run given as input
    if args.screen is not None and not source:
        parser.error('--screen draws a moment of a saved run: name it')
    if source:
        run = load(source)
        if args.screen is not None:
            view = View(run, True)
            view.paused, view.at = True, args.screen
            print(text_screen(at(run, args.screen), view, *args.size))
            return 0
    elif not stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        path = args.program or transcript.PROGRAM
        if command.unrunnable(path):
            print('live: ' + command.unrunnable(path), file=sys.stderr)
            return 1
        try:
            watched = transcript.Watched(path, args.speed, stdin=subprocess.DEVNULL)
        except OSError as error:
            print('live: cannot start %s: %s' % (path, error), file=sys.stderr)
            return 1
        run = Arriving(args.speed, os.path.basename(path), program.of(path), watched=watched)
    else:
        # What writes the pipe is known only where --program names it.
        build = program.of(args.program) if args.program else program.UNKNOWN
        run = Arriving(args.speed, os.path.basename(args.program or transcript.PROGRAM), build,
                  stream=sys.stdin.buffer, started=time.perf_counter())

    replaying = bool(source)
    how, interrupted = '', False
    try:
        if sys.stdout.isatty():
            how = curses.wrapper(watch, run, replaying)
        else:
            plain(run, sys.stdout, replaying)
    except KeyboardInterrupt:
        how = 'stopped: '
        interrupted = True
    finally:
        # Whoever read the plain lines may have gone: so does the run.
        run.stop(interrupted)
    if run.lines or not run.process:
        runs.refuse_unless_output(run)
    for line in summary.report(run):
        print(line)
    print(how + ('replayed %s: %d visits over %.1f s' % (source, sum(run.checker.counts().values()), run.over)
                 if replaying else run.ending()), flush=True)
    if args.trace:
        tracefile.write(args.trace, run)
    if args.save:
        runs.save(args.save, run)
    return 0


if __name__ == '__main__':
    command.run(main)
