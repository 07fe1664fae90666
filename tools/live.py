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
  live.py --replay run.txt       replay a saved run (from --save, here or in timeline.py)
  live.py --program build/Mendrel-unguarded --speed 20   the program without its lock

Keys: space pauses and resumes (following a running program, resuming
jumps to the present); the right and left arrows step one event forward
or back (an entry, a leave, a hand-over, a breach); + and - change the
speed; ? shows the keys and the legend; q or Ctrl-C ends the view and the
program it started. When its output is not a terminal it prints each line
with its time, in program seconds. NO_COLOR turns colours off.
"""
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
KEYS = ['space      pause / resume (following a program: resume jumps to the present)',
        'right      one event forward: an entry, a leave, a hand-over, a breach',
        'left       one event back (after steps forward: the screen shown before)',
        '+  -       faster, slower',
        '?          these keys and the legend; any key goes back',
        'q, Ctrl-C  end the view (and the program it started)']
FASTEST, SLOWEST = 64.0, 1 / 16


class Run:
    """The lines read so far, stamped in real seconds since the start."""

    def __init__(self, stream, started, speed, process=None):
        self.speed, self.started, self.process = speed, started, process
        self.name = 'Mendrel'  # the program's, as the view shows it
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

    @classmethod
    def replayed(cls, lines, speed):
        """A run saved earlier: every line is there from the start."""
        run = cls.__new__(cls)
        run.speed, run.started, run.process, run.name = speed, None, None, 'Mendrel'
        run.lines, run.checker, run.marked = [], guarantees.Checker(speed), set()
        run.arrived, run.done = queue.Queue(), False
        for line in lines:
            run.arrived.put(line)
        run.arrived.put(None)
        run.take(0)
        timed = run.checker.timed_visits()
        run.ended = max([v.end for v in timed] + [at * speed for at, _ in lines if at is not None],
                        default=0.0)
        return run

    def now(self):
        if self.started is None:
            return self.ended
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
            return '%s: its output ended %s' % (self.name, seconds)
        status = self.process.wait()
        if status < 0:
            name = signal.Signals(-status).name
            return '%s ended by signal %d (%s) %s' % (self.name, -status, name, seconds)
        return '%s ended with exit status %d %s' % (self.name, status, seconds)


class Frame:
    """What the view shows at one moment of the run, in program seconds:
    the lines that had come by then, read by a checker of their own. At
    the present of a running program, the run itself."""

    def __init__(self, run, at=None):
        self.speed, self.name = run.speed, run.name
        if at is None or (run.done and at >= run.now()):
            self.lines, self.checker, self.marked = run.lines, run.checker, run.marked
            self.at = run.now() if at is None else at
            return
        self.at = at
        self.lines = [line for line in run.lines if line[0] is None or line[0] * run.speed <= at]
        self.checker, self.marked = guarantees.Checker(run.speed), set()
        for stamp, text in self.lines:
            self.marked.update(b.line for b in self.checker.feed(stamp, text))

    def now(self):
        return self.at


def events(checker, until, lock=True):
    """(program seconds, what happened) for each event up to `until`: a
    worker entering the region, leaving it, handing the lock over to a
    worker that was waiting (one event), a guarantee broken."""
    found = [v for v in checker.visits if v.worker in transcript.WORKERS]
    parts, fit = transcript.schedule(found, allowance=checker.allowance)
    handed = set(transcript.handed_over(found, parts, checker.allowance) if fit and lock else [])
    happened = []
    for i, visit in enumerate(found):
        if visit.start is None:
            continue
        if i in handed:
            happened.append((visit.start, 'worker %d handed the lock to worker %d'
                             % (found[i - 1].worker, visit.worker)))
        else:
            happened.append((visit.start, 'worker %d entered the region' % visit.worker))
        if i + 1 not in handed:
            happened.append((visit.end, 'worker %d left the region' % visit.worker))
    for breach in checker.breaches:
        if breach.at is not None:
            happened.append((breach.at, 'broken: %s (line %d)' % (breach.guarantee, breach.line)))
    return sorted(e for e in happened if e[0] <= until)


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
            self.rate = min(FASTEST, self.rate * 2)
            if self.at is None:
                self.rate = 1.0  # following: nothing later than the present to show
        elif key == ord('-'):
            self.rate = max(SLOWEST, self.rate / 2)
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
        happened = events(self.run.checker, self.run.now(), guarantees.takes_lock(self.run.name))
        if forward:
            later = [e for e in happened if e[0] > now + 1e-9]
            if later:
                self.back.append((now, self.event))
                self.at, self.event = later[0]
        else:
            earlier = [e for e in happened if e[0] < now - 1e-9]
            if earlier:
                self.at, self.event = earlier[-1]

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


def lock_line(frame):
    """Who holds the lock and since when, who waits for it and since when,
    and the hand-overs so far."""
    now = frame.now()
    found = [v for v in frame.checker.visits if v.worker in transcript.WORKERS]
    inside = [v for v in found if v.start is not None and v.start <= now < v.end]
    if not guarantees.takes_lock(frame.name):
        return 'no lock: %s takes none; in the region: %s' % (frame.name, ', '.join(
            'worker %d since %.1f s' % (v.worker, v.start) for v in inside) or 'nobody')
    held = 'worker %d since %.1f s' % (inside[-1].worker, inside[-1].start) if inside else 'free'
    parts, fit = transcript.schedule(found, now, frame.checker.allowance)
    if not fit:
        return 'lock: %s; waits unknown: the rests drawn do not fit this run' % held
    # A wait still going on is the last part of its worker, up to now.
    waiting = sorted((begin, worker) for worker, kind, begin, end, visit in parts
                     if kind == 'wait' and begin <= now and (visit is None or now < end))
    handed = transcript.handed_over(found, parts, frame.checker.allowance)
    return 'lock: %s; waiting: %s; %d hand-overs' % (
        held, ', '.join('%d since %.1f' % (w, b) for b, w in waiting) or 'none', len(handed))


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
    return ['%s live, x%g   %s' % (run.name, run.speed, region),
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
    parts, _ = transcript.segments(run.checker.visits, now, run.checker.allowance,
                                   guarantees.takes_lock(run.name))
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


def draw(screen, run, colours, view=None):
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
        screen.addnstr(2, 0, lock_line(run), width - 1)
        screen.addnstr(7, 0, LEGEND, width - 1)
        if view is not None:
            screen.addnstr(8, 0, view.line(), width - 1, curses.A_REVERSE if view.paused else 0)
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
    if view is not None and view.helping:
        help_box(screen, height, width)
    screen.refresh()


def help_box(screen, height, width):
    lines = ['keys'] + ['  ' + k for k in KEYS] + ['', 'lanes'] + ['  ' + LEGEND, '',
                                                              '  any key goes back']
    top = max(0, (height - len(lines)) // 2 - 1)
    for row, text in enumerate(lines[:height - top], top):
        screen.addnstr(row, 0, text.ljust(width - 1), width - 1, curses.A_REVERSE)


def watch(screen, run, replaying=False):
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
        draw(screen, Frame(run, view.at), colours, view)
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
                    out.write('!          broken: %s\n' % breach)
        return
    told = 0
    while not run.done:
        for at, text in run.take(1.0):
            write(at, text)
        for breach in run.checker.breaches[told:]:
            out.write('!          broken: %s\n' % breach)
        told = len(run.checker.breaches)
        out.flush()


def main(argv=None):
    parser = transcript.Parser(__doc__)
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='the program to run (default: %(default)s); with a pipe, the '
                             'program that writes it, whose name the view shows')
    parser.add_argument('--speed', type=transcript.speed, default=1.0,
                        help='run the program on a clock this many times as fast, or read a pipe '
                             'from a program on such a clock (default 1, the real clock)')
    parser.add_argument('--trace', help='also write the run as a trace (JSON) for Perfetto, '
                                        "Chrome's trace viewer or speedscope")
    parser.add_argument('--save', help='also save the run as a transcript, to replay it')
    parser.add_argument('--replay', help='replay a transcript saved earlier instead of running')
    args = parser.parse_args(argv)

    replaying = bool(args.replay)
    name = os.path.basename(args.program)
    if replaying:
        try:
            lines, speed, name = transcript.load_named(args.replay)
        except transcript.BadTranscript as error:
            print('live: refused: %s' % error, file=sys.stderr)
            return 2
        except OSError as error:
            print('live: %s' % error, file=sys.stderr)
            return 1
        if any(at is None for at, _ in lines):
            print('live: refused: %s has no times: save a run with --save' % args.replay,
                  file=sys.stderr)
            return 2
        run = Run.replayed(lines, speed)
    elif not stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        try:
            process, started = transcript.start(args.program, args.speed, stdin=subprocess.DEVNULL)
        except OSError as error:
            print('live: cannot start %s: %s' % (args.program, error), file=sys.stderr)
            return 1
        run = Run(process.stdout, started, args.speed, process)
    else:
        run = Run(sys.stdin.buffer, time.perf_counter(), args.speed)
    run.name = name

    how = ''
    try:
        if sys.stdout.isatty():
            how = curses.wrapper(watch, run, replaying)
        else:
            plain(run, sys.stdout, replaying)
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
    try:
        for line in transcript.report(run.checker, None):
            print(line)
        print(how + ('replayed %s: %d visits over %.1f s' % (args.replay, len(run.lines) // 2, run.ended)
                     if replaying else run.ending()), flush=True)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    if args.trace:
        transcript.write_trace(args.trace, run.checker, run.lines, run.name)
    if args.save:
        timed = [line for line in run.lines if line[0] is not None]
        if len(timed) < len(run.lines):
            print('live: the first %d lines came before reading began: saved without them'
                  % (len(run.lines) - len(timed)), file=sys.stderr)
        transcript.save(args.save, timed, run.speed, run.name)
    return 0


if __name__ == '__main__':
    sys.exit(main())
