"""A run of Mendrel as the tools see it: starting it (on a sped-up clock
through libfaketime), stamping its lines as they arrive, and saving and
loading a stamped transcript (run.py reads it).

A saved transcript has one line of output a line: the real seconds since
start at which it arrived, a tab, the line. Where the stamp may be late,
the seconds are followed by "+" and how late ("1.25+0.31"); a line that
came before reading began has "-" for its time. A first line
"# speed N" gives the clock's speed-up; a second line "# program NAME" may
name the program, and a third "# build KEY" say what it is (program.py):
the tool that ran it read that from the program. A transcript without
it, saved before or from a program built elsewhere, is of a program not
known. What the lines mean is guarantees.py's to say.
"""
import collections
import math
import errno
import os
import re
import select
import signal
import subprocess
import sys
import sysconfig
import threading
import time

import guarantees
import observer
import program
import schedule

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(ROOT, 'build', 'Mendrel')
# The change of it a page and a classroom set beside it by default.
VARIANT = os.path.join(ROOT, 'build', 'Mendrel-unguarded')

# Looked up once: sysconfig is not safe to ask first from two threads at once.
FAKETIME = '/usr/lib/%s/faketime/libfaketimeMT.so.1' % sysconfig.get_config_var('MULTIARCH')

HEADER = '# speed '
NAMED = '# program '
BUILT = '# build '
ENDED = '# ended '  # the last line: when the output ended
EXIT = '# exit '    # before it: how the program ended, where known

Saved = collections.namedtuple('Saved', 'lines speed name build ended seen exit')
NAME = re.compile(r'[A-Za-z0-9._+-]{1,100}')
NUMBER = r'[0-9]+(?:\.[0-9]*)?(?:e-?[0-9]+)?'
STAMPED = re.compile(r'(-|%s)(?:\+(%s))?\t(.*)' % (NUMBER, NUMBER), re.DOTALL)
UNTIMED = '-'  # the time of a line that came before reading began

# A reader knows how late its own stamps may be: it looks at the pipe at
# least this often, real seconds, and a line is late by at most the time
# since the pipe was last seen empty. A third of the checker's allowance,
# so that a reader that keeps up never reads as late; a reader held up (by
# another process on the core, its own drawing, Ctrl-Z) knows by how much.
LOOK = guarantees.NOISE / 3

# Past its countdown a program is given this long (real seconds) to end,
# a deadlock's ending included, before it is stopped: a lock that starves
# main keeps it from ever taking the lock it ends on.
GRACE = 5.0
# However crowded the machine, a run is stopped this many times its
# countdown's real length after it began.
LONGEST = 3
# More lines than a run ever prints: Mendrel some 420, its variants at
# most about 700 (workers that never rest, bench/variants.py); a flood is
# stopped there, and what it printed judged.
FLOOD = 2000


class Stamp(float):
    """Real seconds since a run's start at which a line arrived, with
    `late`: how much earlier it may have come, the reader not reading."""

    def __new__(cls, at, late=0.0):
        stamp = super().__new__(cls, at)
        stamp.late = late
        return stamp


class BadTranscript(ValueError):
    """A file that cannot be read as a run's output."""


def faketime_env(speed):
    """The environment that runs a program on a clock `speed` times as fast."""
    env = dict(os.environ)
    if speed == 1:
        return env
    if not os.path.exists(FAKETIME):
        raise FileNotFoundError('%s is missing: sudo apt-get install libfaketime' % FAKETIME)
    env['LD_PRELOAD'] = FAKETIME
    env['FAKETIME'] = '+0 x%g' % speed
    return env


def start(path=PROGRAM, speed=1, **popen):
    """Starts the program with its standard output on a pipe; returns
    (process, the perf_counter reading taken just before it started)."""
    started = time.perf_counter()
    process = subprocess.Popen([path], stdout=subprocess.PIPE,
                               env=faketime_env(speed), **popen)
    return process, started


def text_of(line):
    """A line without its end, be it \\n, \\r\\n or none (the last line)."""
    if line.endswith('\n'):
        line = line[:-1]
    return line[:-1] if line.endswith('\r') else line


def stamped(stream, started, limit=None, piped=False, idle=None):
    """Yields (real seconds since `started`, line without its end) for each
    line as its end arrives; stops after `limit` seconds if given. With
    `piped`, for a program started before the reader, lines that were
    already waiting when reading began have no time (None): a program piped
    into a tool has often written its first report before the tool is up.
    Each time is a Stamp that knows how late it may be. `idle`, if given,
    is called with the real seconds since `started` up to which the pipe
    was seen empty: every line stamped before then has been yielded."""
    fd = stream.fileno()
    untimed = piped and bool(select.select([fd], [], [], 0)[0])
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    size = 1 << 16
    pending = b''
    empty = time.perf_counter() if piped else started  # when the pipe was last seen empty
    while True:
        looked = time.perf_counter()
        if not poller.poll(LOOK * 1000):
            empty = max(empty, min(looked + LOOK, time.perf_counter()))
            if idle is not None:
                idle(empty - started)
            continue
        reading = time.perf_counter()
        chunk = os.read(fd, size)
        now = time.perf_counter()
        at = None if untimed else Stamp(now - started, now - empty)
        untimed = False
        if len(chunk) < size:
            empty = reading  # drained, at the latest, as the read began
        if not chunk:
            break
        *lines, pending = (pending + chunk).split(b'\n')
        for raw in lines:
            yield at, text_of(raw.decode(errors='replace'))
        if limit is not None and at is not None and at > limit:
            return
    if pending:
        yield at, text_of(pending.decode(errors='replace'))


def cannot_run(path):
    """The error starting the program at `path` would raise, or None."""
    if not os.path.isfile(path):
        return FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if not os.access(path, os.X_OK):
        return PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
    return None


class Watched:
    """A program a tool started itself, watched where it can be
    (observer.py): `process`, `started` (perf_counter just before),
    `seen` (an observer.Seen that grows as lines() is read, or None), and
    `unseen`: why it is not watched, or None. lines() yields its stamped
    lines as they come; a line's time is its thread's write where seen.
    A program that runs past its end or floods its output is stopped, and
    exit() says why: no tool waits on it for ever, nor reads it without end."""

    told = False  # whether this process has said why it cannot watch

    def __init__(self, path=PROGRAM, speed=1, **popen):
        # As starting it would say: the tracer would start, say so on its
        # own, and end as if the program had printed nothing.
        unrunnable = cannot_run(path)
        if unrunnable:
            raise unrunnable
        self.unseen = observer.available()
        if self.unseen and not Watched.told:
            Watched.told = True
            print('%s: %s: what the workers do between their lines is not seen; of Mendrel and its '
                  'variants it is replayed from the draws' % (os.path.basename(sys.argv[0]).removesuffix('.py'),
                                                              self.unseen), file=sys.stderr)
        env = faketime_env(speed)
        if self.unseen is None:
            # Sleeps too short to be a rest are not kept (schedule.LONG_SLEEP).
            self.watch = observer.Watch(path, env, schedule.LONG_SLEEP / speed / 2, **popen)
            self.process, self.started, self.seen = self.watch.process, self.watch.started, self.watch.seen
        else:
            self.watch, self.seen = None, None
            self.started = time.perf_counter()
            self.process = subprocess.Popen([path], stdout=subprocess.PIPE, env=env, **popen)
        self.speed, self.stopped = speed, None
        # In a session of its own, it is stopped with all it started.
        self.alone = popen.get('start_new_session', False)
        self._deadline(guarantees.RUN / speed + GRACE)

    def _deadline(self, after, counted=None):
        timer = threading.Timer(after, self._past, (counted,))
        timer.daemon = True
        timer.start()
        self.timer = timer

    def _past(self, before):
        # Its countdown is main's own sleeps: on a crowded machine each
        # wakes late, and the countdown outlasts the clock through no fault
        # of the program's. While it still counts, it is given GRACE more.
        counted = counting(self.seen, self.speed)
        if counted is not None and counted < guarantees.RUN - guarantees.HOLD / 2 \
                and (before is None or counted > before) \
                and time.perf_counter() - self.started < LONGEST * guarantees.RUN / self.speed:
            self._deadline(GRACE, counted)
            return
        self._halt('ran past its end: stopped %.0f real s after its %.0f s were over' % (GRACE, guarantees.RUN))

    def _halt(self, why):
        if self.process.poll() is None:
            self.stopped = self.stopped or why
            if self.alone:
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            else:
                self.stop(signal.SIGKILL)

    def stop(self, how=signal.SIGTERM):
        """Ends the program if it still runs: its tracer ends with it (a
        tracer told to end would let the program go on untraced)."""
        if self.process.poll() is not None:
            return
        program = self.watch.program() if self.watch is not None else self.process.pid
        try:
            os.kill(program if program is not None else self.process.pid, how)
        except ProcessLookupError:
            pass

    def exit(self, stopped=None):
        """How the program ended, once it has: 'exited with N', 'killed by
        SIGNAL', or, where the tool stopped it, 'stopped: ' and why."""
        status = self.process.wait()
        self.timer.cancel()
        if self.watch is not None:
            self.watch.over()
        stopped = stopped or self.stopped
        if stopped:
            return 'stopped: ' + stopped
        if self.seen is not None and self.seen.ended:
            return self.seen.ended
        if status < 0:
            return 'killed by %s' % signal.Signals(-status).name
        return 'exited with %d' % status

    def lines(self, idle=None):
        """Yields (Stamp, text) of each line as it comes; `idle` as stamped()'s."""
        for count, line in enumerate(self._lines(idle), 1):
            yield line
            if count > FLOOD:
                self._halt('flooded its output: stopped after %d lines, more than a run ever prints' % FLOOD)
                return

    def _lines(self, idle):
        if self.watch is None:
            with self.process.stdout:
                yield from stamped(self.process.stdout, self.started, idle=idle)
            return
        # Seen as written: a stamp late only by what the tracer held the
        # writer up, which held the write itself up as much.
        # What a worker does just after it leaves is known a moment later.
        behind = None if idle is None else lambda at: idle(max(0.0, at - schedule.LEAVING))
        for at, text in self.watch.lines(behind):
            yield Stamp(max(0.0, at)), text


def record(path=PROGRAM, speed=1, core=None):
    """Runs the program to its end, watched where it can be (stopped where
    it runs past its end or floods, as every Watched is); with `core`, on
    that one core alone. Returns its stamped lines, the real seconds at
    which its output ended, what was seen of it (None: not watched) and
    how it ended."""
    popen = {'start_new_session': True}
    if core is not None:
        popen['preexec_fn'] = lambda: os.sched_setaffinity(0, {core})
    watched = Watched(path, speed, **popen)
    lines = list(watched.lines())
    ended = time.perf_counter() - watched.started
    return lines, ended, watched.seen, watched.exit()


def counting(seen, speed):
    """Program seconds main has slept so far, as seen (None: not watched)."""
    if seen is None or not seen.threads:
        return None
    main = seen.threads[0]
    return sum(c.on for c in list(seen.calls) if c.tid == main and c.kind == 'sleep' and c.on) * speed


def save(path, lines, speed, name='Mendrel', build=program.UNKNOWN, ended=None, seen=None, exit=None):
    """Writes a run's transcript; `ended`: the real seconds at which its
    output ended, where known (a run that stops printing shows it);
    `seen`: what the kernel saw of it (observer.Seen), kept after its lines;
    `exit`: how the program ended (run.Run.exit), where known."""
    with open(path, 'w') as out:
        out.write('%s%r\n%s%s\n' % (HEADER, speed, NAMED, name))
        if build.key:
            out.write('%s%s\n' % (BUILT, build.key))
        for at, text in lines:
            if at is None:
                out.write('%s\t%s\n' % (UNTIMED, text))
                continue
            # Every digit: a replay reads the very times the run had. A
            # lateness within the reader's own look is no news.
            late = guarantees.lateness(at)
            out.write('%r%s\t%s\n' % (float(at), '+%r' % late if late > LOOK else '', text))
        for said in observer.lines(seen) if seen is not None else ():
            out.write(said + '\n')
        if exit is not None:
            out.write('%s%s\n' % (EXIT, exit))
        if ended is not None:
            out.write('%s%r\n' % (ENDED, float(ended)))


def load(path):
    """Returns (lines, speed) from a file: a transcript saved with times
    (its first line "# speed N"), or output saved as it was printed, whose
    lines then have no time (None)."""
    saved = load_named(path)
    return saved.lines, saved.speed


def load_named(path):
    """A Saved run: load(), the name of the program that made the run (the
    one the transcript names, or else the file's own name), its
    program.Build, and when its output ended (None: not saved)."""
    with open(path, 'rb') as saved:
        raw = saved.read()
    if b'\0' in raw:
        raise BadTranscript('%s is not text' % path)
    texts = [text_of(line) for line in raw.decode(errors='replace').splitlines(True)]
    name, build = os.path.basename(path), program.UNKNOWN
    if not texts or not texts[0].startswith(HEADER):
        return Saved([(None, text) for text in texts], 1.0, name, build, None, None, None)
    try:
        speed = guarantees.check_speed(float(texts[0][len(HEADER):]))
    except guarantees.BadSpeed as error:
        raise BadTranscript('line 1 of %s: %s' % (path, error))
    except ValueError:
        raise BadTranscript('line 1 of %s should be "%sN": %r' % (path, HEADER, texts[0]))
    first = 2
    if len(texts) > 1 and texts[1].startswith(NAMED):
        name = texts[1][len(NAMED):]
        if not NAME.fullmatch(name):
            raise BadTranscript('line 2 of %s does not name a program: %r' % (path, texts[1]))
        first = 3
        if len(texts) > 2 and texts[2].startswith(BUILT):
            try:
                build = program.named(texts[2][len(BUILT):])
            except KeyError:
                raise BadTranscript('line 3 of %s names no build of Mendrel (%s): %r'
                                    % (path, ', '.join(program.BUILDS), texts[2]))
            first = 4
    ended = None
    if len(texts) >= first and texts[-1].startswith(ENDED):
        try:
            ended = float(texts[-1][len(ENDED):])
        except ValueError:
            ended = math.nan
        if not math.isfinite(ended):
            raise BadTranscript('the last line of %s should be "%sSECONDS": %r' % (path, ENDED, texts[-1]))
        texts = texts[:-1]
    exit = None
    if len(texts) >= first and texts[-1].startswith(EXIT):
        exit = texts[-1][len(EXIT):]
        texts = texts[:-1]
    said = [text for text in texts[first - 1:] if text.startswith(observer.MARK)]
    texts = texts[:first - 1] + [text for text in texts[first - 1:] if not text.startswith(observer.MARK)]
    seen = None
    if said:
        try:
            seen = observer.parsed(said)
        except observer.BadSeen as error:
            raise BadTranscript('%s: %s' % (path, error))
    lines = []
    for number, line in enumerate(texts[first - 1:], first):
        stamp = STAMPED.fullmatch(line)
        if not stamp:
            raise BadTranscript('line %d of %s is not "seconds<TAB>text": %r' % (number, path, line))
        if stamp.group(1) == UNTIMED:
            if lines and lines[-1][0] is not None:
                raise BadTranscript('line %d of %s has no time, though a line above it has: only lines '
                                    'that came before reading began have none' % (number, path))
            lines.append((None, stamp.group(3)))
            continue
        at = Stamp(float(stamp.group(1)), float(stamp.group(2) or 0))
        if not math.isfinite(at.late):
            raise BadTranscript('line %d of %s: its lateness, %s s, is too large to be a measure of one'
                                % (number, path, stamp.group(2)))
        if not math.isfinite(at * speed):
            raise BadTranscript('line %d of %s: its time, %s s, is too large to be a moment of a run'
                                % (number, path, stamp.group(1)))
        if lines and lines[-1][0] is not None and at < lines[-1][0]:
            raise BadTranscript('line %d of %s: its time, %r s, is before the line above it (%r s): '
                                'the times of a run never go back' % (number, path, at, lines[-1][0]))
        lines.append((at, stamp.group(3)))
    if ended is not None and lines and lines[-1][0] is not None and ended < lines[-1][0]:
        raise BadTranscript('the last line of %s: the output cannot end, at %r s, before its last line '
                            '(%r s)' % (path, ended, lines[-1][0]))
    if seen is not None and len(seen.wrote) != len(lines):
        raise BadTranscript('%s: what was seen has %d lines written, the run %d' % (path, len(seen.wrote), len(lines)))
    return Saved(lines, speed, name, build, ended, seen, exit)


def refuse_untimed(path, lines):
    """Refuses a run none of whose lines has a time: output saved as printed."""
    if all(at is None for at, _ in lines):
        raise BadTranscript('%s has no times: save a run with --save' % path)

