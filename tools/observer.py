"""What the kernel saw of a run, for any program: which thread wrote each
line, when each thread slept and for how long, when it blocked on which
lock (a futex: a mutex, a semaphore, a condition variable all wait on
one) and when it was woken, which threads the program started and in
which order, how it ended, and how long each thread was on a core.

The tools start a program under Debian's strace to see it, at a few
system calls per visit; the program runs as it would, its clock sped up
as ever. Where strace is missing or may not trace (a container that
forbids ptrace), available() says why, and the tools replay the draws
instead. Seen holds what was seen, as the trace arrives or as saved in a
transcript (transcript.py keeps it; lines() and Seen.read() are the
format); schedule.py makes each worker's visits, rests and waits of it.
"""
import collections
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time

# What is traced: the writes (the lines), the sleeps (a rest asks its
# length), the futex calls (every lock that blocks waits on one), and
# thread creation (which thread is which worker before it reports).
CALLS = 'write,clock_nanosleep,nanosleep,futex,clone,clone3'
# The longest write the trace keeps whole: Mendrel's lines are 28 bytes;
# a program that writes more at once has the rest of its write unseen.
LONGEST = 65536
# How often each thread's time on a core is read, real seconds.
SAMPLE = 0.02
# The tracer's own counters are kept as this thread's.
TRACER = 0
# How often a reader with nothing to read says how far it has read, real seconds.
LOOK = 0.01

# One system call of one thread that took time: kind 'sleep' (on its
# asked length, real seconds, or None where it asked for a moment),
# 'block' (on the futex at address `on`), or 'wake' (of the futex `on`;
# `woke`: how many it woke, None where not known yet). end None: going on.
Call = collections.namedtuple('Call', 'tid kind start end on woke')
# Where a line of output ended: the real seconds of its write, and the
# thread that wrote it.
Wrote = collections.namedtuple('Wrote', 'at tid')

LINE = re.compile(r'(?:\[pid\s+)?(\d+)\]?\s+(\d+\.\d+) (.*)')
ENTRY = re.compile(r'(\w+)\((.*)')
RESUMED = re.compile(r'<\.\.\. (\w+) resumed>(.*)')
RESULT = re.compile(r'(.*)\) += (-?\d+|\?)(?: [A-Z_]+ \([^)]*\))?(?: <(\d+\.\d+)>)?$')
STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?')
TIMESPEC = re.compile(r'\{tv_sec=(\d+), tv_nsec=(\d+)\}')
EXITED = re.compile(r'\+\+\+ (exited with (\d+)|killed by (SIG\w+)(?: \(core dumped\))?) \+\+\+')


class Seen:
    """What was seen of one run, in real seconds since its start, growing
    as the trace is read: `wrote`, one Wrote per line of output in order;
    `calls`, each Call in the order it began; `threads`, each thread id in
    the order it was first seen (the program's own first); `started`, the
    threads the program started, in order; `upto`, the real seconds up to
    which every call is seen (a call going on is printed only once
    another thread does something, or it ends); `ended`, how the process
    ended ('exited with 0', 'killed by SIGSEGV'), None while it runs;
    `cpu`, [(real seconds, {thread: (seconds on a core, seconds ready for
    one, waiting its turn)})], as the kernel's counters read then."""

    def __init__(self, least=0.0):
        self.wrote, self.calls, self.threads, self.started, self.cpu = [], [], [], [], []
        # A sleep asked shorter than this (real seconds) is not kept: a
        # lock that polls sleeps a millisecond at a time, thousands of
        # times a run, and such a sleep is part of its wait, no rest.
        self.least = least
        self.upto, self.ended = 0.0, None
        self._open = {}     # thread -> (name, start, arguments) of a call printed unfinished
        self._going = {}    # thread -> index in calls of its call going on
        self._output = b''  # written, not yet a whole line

    def read(self, text, zero=0.0):
        """Reads one line of the trace, its times less `zero`; returns the
        lines of output it completed."""
        found = LINE.fullmatch(text.rstrip('\n'))
        if not found:
            return []
        tid, at, body = int(found.group(1)), float(found.group(2)) - zero, found.group(3)
        if tid not in self.threads:
            self.threads.append(tid)
        exited = EXITED.fullmatch(body)
        if exited:
            self.upto = max(self.upto, at)
            if tid == self.threads[0]:
                self.ended = exited.group(1).replace(' (core dumped)', '')
            return []
        if body.startswith('---'):
            return []
        resumed = RESUMED.fullmatch(body)
        if resumed:
            name, start, head = self._open.pop(tid, (resumed.group(1), at, ''))
            return self._call(tid, name, start, at, head + resumed.group(2), done=True, resumed=True)
        entry = ENTRY.fullmatch(body)
        if not entry:
            return []
        name, rest = entry.groups()
        if rest.endswith('<unfinished ...>'):
            self._open[tid] = (name, at, rest[:-len('<unfinished ...>')])
            self.upto = max(self.upto, at)
            return self._call(tid, name, at, None, rest, done=False)
        return self._call(tid, name, at, None, rest, done=True)

    def _call(self, tid, name, start, end, rest, done, resumed=False):
        result = RESULT.fullmatch(rest.strip()) if done else None
        lasted = result and result.group(3)
        # '?' for its result: the call had not returned as the process
        # ended (or a signal came, and the kernel goes on with it). Nor had
        # a call whose line was cut short, the tracer stopped with it.
        unended = result is not None and result.group(2) == '?'
        cut = done and not resumed and (result is None or unended)
        if done and end is None and not cut:
            end = start + float(lasted) if lasted else start
        if end is not None:
            self.upto = max(self.upto, end)
        value = result.group(2) if result else None
        value = int(value) if value not in (None, '?') else None
        if name in ('clone', 'clone3'):
            if value is not None and value > 0:
                self.started.append(value)
            return []
        if resumed:
            # A call printed unfinished ends now; a write was taken as it began.
            if tid in self._going:
                index = self._going.pop(tid)
                call = self.calls[index]
                self.calls[index] = call._replace(end=None if unended else end,
                                                  woke=value if call.kind == 'wake' else None)
            return []
        if name == 'write':
            return self._write(tid, start, rest)
        call = None
        if name in ('clock_nanosleep', 'nanosleep'):
            asked = TIMESPEC.search(rest)
            length = None if not asked or 'TIMER_ABSTIME' in rest else int(asked.group(1)) + int(asked.group(2)) / 1e9
            if length is not None and length < self.least:
                return []
            call = Call(tid, 'sleep', start, end, length, None)
        elif name == 'futex':
            parts = [p.strip() for p in rest.split(',')]
            if len(parts) >= 2:
                address, operation = parts[0], parts[1]
                if 'FUTEX_WAIT' in operation or 'FUTEX_LOCK_PI' in operation:
                    call = Call(tid, 'block', start, end, address, None)
                elif 'WAKE' in operation or 'REQUEUE' in operation or 'UNLOCK_PI' in operation:
                    call = Call(tid, 'wake', start, end, address, value)
        if call is None:
            return []
        self.calls.append(call)
        if end is None:
            self._going[tid] = len(self.calls) - 1
        return []

    def _write(self, tid, start, arguments):
        fd = arguments.split(',', 1)[0].strip()
        if fd != '1':
            return []
        payload = STRING.search(arguments)
        if not payload:
            return []
        data = bytes(int(payload.group(1)[n + 2:n + 4], 16) for n in range(0, len(payload.group(1)), 4))
        self._output += data
        *whole, self._output = self._output.split(b'\n')
        done = []
        for raw in whole:
            text = raw.decode(errors='replace')
            text = text[:-1] if text.endswith('\r') else text
            self.wrote.append(Wrote(start, tid))
            done.append(text)
        return done

    def finish(self):
        """The trace has ended: output without its last newline is a line."""
        if self._output:
            self.wrote.append(Wrote(self.upto, self.threads[0] if self.threads else 0))
            text, self._output = self._output.decode(errors='replace'), b''
            return [text]
        return []

    def sample(self, at, seconds):
        """Each thread's seconds on a core and ready for one, as read at `at`;
        one read no later than the last is not kept (the clock stepped back),
        so that the readings stay in time order."""
        if not self.cpu or at > self.cpu[-1][0]:
            self.cpu.append((at, dict(seconds)))


def counters(opened, path):
    """(seconds on a core, seconds ready for one) as a schedstat file says
    them, the file kept open in `opened`; None where it says nothing (its
    thread ended: the file is closed)."""
    try:
        if path not in opened:
            opened[path] = os.open(path, os.O_RDONLY)
        run, queued = os.pread(opened[path], 256, 0).split()[:2]
        return int(run) / 1e9, int(queued) / 1e9
    except OSError:
        if path in opened:
            os.close(opened.pop(path))
    except (ValueError, IndexError):
        pass
    return None


def available():
    """None where the tools can watch a program, else why not, in a few words."""
    if _available[0] is False:
        if shutil.which('strace') is None:
            _available[0] = 'strace is not installed (sudo apt-get install strace)'
        else:
            try:
                tried = subprocess.run(['strace', '-f', '--seccomp-bpf', '-e', 'trace=write', '-o', os.devnull,
                                        'true'], capture_output=True, text=True, timeout=30)
                _available[0] = None if tried.returncode == 0 else \
                    'strace may not trace here: %s' % (tried.stderr.strip().splitlines() or ['it failed'])[-1]
            except (OSError, subprocess.SubprocessError) as error:
                _available[0] = 'strace may not trace here: %s' % error
    return _available[0]


_available = [False]  # not asked yet


class Watch:
    """A program started under strace: `process` (strace itself, which
    ends as its program does, with its status), `started` (perf_counter
    just before), `seen` (a Seen growing as lines() reads the trace). The
    thread that starts it must outlive it: the tracer ends with that thread.
    The program's own output is read from the trace, where each line's
    thread and moment are."""

    def __init__(self, path, env, least=0.0, **popen):
        read, write = os.pipe()
        self.zero = time.time()
        self.started = time.perf_counter()
        command = ['strace', '-f', '--seccomp-bpf', '-ttt', '-T', '-xx', '-s', str(LONGEST),
                   '-e', 'trace=' + CALLS, '-o', '/dev/fd/%d' % write]
        # The program's environment (libfaketime's preload and clock) is its
        # own, not the tracer's: strace runs on the real clock.
        for name in ('LD_PRELOAD', 'FAKETIME'):
            if name in env:
                command += ['-E', '%s=%s' % (name, env[name])]
        plain = {k: v for k, v in env.items() if k not in ('LD_PRELOAD', 'FAKETIME')}
        popen.setdefault('stdout', subprocess.DEVNULL)
        before = popen.pop('preexec_fn', None)

        def child():
            # The tracer goes with the tool that started it, however the
            # tool ends (its tracee with it: a tracer that started its
            # program kills it as it dies); else it would go on writing
            # to a pipe nobody reads, its program untraced.
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if before is not None:
                before()
        self.process = subprocess.Popen(command + [path], env=plain, pass_fds=(write,), preexec_fn=child,
                                        **popen)
        os.close(write)
        self.trace = os.fdopen(read, 'rb', buffering=0)
        self.seen = Seen(least)
        self._lock = threading.Lock()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def over(self):
        """Once the program has ended: waits for the last reading of its
        threads' counters, so that what was seen grows no more (a reading
        begun as it ended came after a run's page was made, and before it
        was saved, and the two differed)."""
        self._sampler.join()

    def program(self):
        """The traced program's process id, once the trace has shown it."""
        with self._lock:
            return self.seen.threads[0] if self.seen.threads else None

    def _sample(self):
        """Reads each thread's time on a core from the kernel until the
        program ends: /proc's schedstat of each of its threads."""
        opened = {}  # each file opened once, read again from its start each time
        try:
            while self.process.poll() is None:
                with self._lock:
                    threads = list(self.seen.threads)
                program = threads[0] if threads else None
                if program is not None:
                    # Every thread, a spinning one that makes no call as well.
                    try:
                        threads = [int(name) for name in os.listdir('/proc/%d/task' % program)]
                    except OSError:
                        pass
                    # The tracer's too, as TRACER: the program waits for it at each call.
                    found = [(tid, counters(opened, path)) for tid, path in
                             [(t, '/proc/%d/task/%d/schedstat' % (program, t)) for t in threads]
                             + [(TRACER, '/proc/%d/schedstat' % self.process.pid)]]
                    seconds = {tid: read for tid, read in found if read is not None}
                    if seconds:
                        with self._lock:
                            self.seen.sample(time.time() - self.zero, seconds)
                time.sleep(SAMPLE)
        finally:
            for fd in opened.values():
                os.close(fd)

    def lines(self, idle=None):
        """Yields (real seconds since start at which it was written, text)
        for each line of output as its write is seen, then reads the trace
        to its end (the process's end). `idle`, if given, is called with
        the real seconds up to which every line written has been yielded
        and every call seen (_seen_to)."""
        fd = self.trace.fileno()
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        pending = b''
        while True:
            if not poller.poll(LOOK * 1000):
                if idle is not None:
                    idle(self._seen_to())
                continue
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            *whole, pending = (pending + chunk).split(b'\n')
            yield from self._read(whole)
            if idle is not None:
                idle(self._seen_to())
        yield from self._read([pending] if pending else [])
        with self._lock:
            done = self.seen.finish()
        for text in done:
            yield self.seen.wrote[-1].at, text
        self.trace.close()

    def _seen_to(self):
        """Real seconds since the start up to which all is seen: a call is
        printed once another thread does something, or as it ends, so what
        a thread began after the trace's last line may not be in it yet."""
        with self._lock:
            return min(time.perf_counter() - self.started, self.seen.upto)

    def _read(self, raws):
        for raw in raws:
            with self._lock:
                done = self.seen.read(raw.decode(errors='replace'), self.zero)
                count = len(self.seen.wrote)
            for n, text in enumerate(done, count - len(done)):
                yield self.seen.wrote[n].at, text


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


# How a Seen is kept in a transcript: one line each, after the lines of
# output, each beginning with this mark.
MARK = '#seen '


def lines(seen):
    """The Seen as transcript lines (without their ends)."""
    said = ['%sthreads %s' % (MARK, ' '.join(map(str, seen.threads))),
            '%sstarted %s' % (MARK, ' '.join(map(str, seen.started)))]
    said += ['%swrote %r %d' % (MARK, w.at, w.tid) for w in seen.wrote]
    for call in seen.calls:
        said.append('%s%s %d %r %s %s %s' % (
            MARK, call.kind, call.tid, call.start, '-' if call.end is None else repr(call.end),
            '-' if call.on is None else call.on, '-' if call.woke is None else call.woke))
    said += ['%scpu %r %s' % (MARK, at, ' '.join('%d:%r:%r' % (tid, run, queued)
                                                  for tid, (run, queued) in sorted(seconds.items())))
             for at, seconds in seen.cpu]
    said.append('%supto %r' % (MARK, seen.upto))
    if seen.ended:
        said.append('%sended %s' % (MARK, seen.ended))
    return said


class Replay:
    """A Seen made again as the trace would have grown it, from one seen
    whole (a saved run's): grow(upto) brings it up to `upto` real seconds,
    the calls begun by then (those not over going on), the lines written,
    the counters read. For whoever measures or tests the views as a run
    grows without running it again."""

    def __init__(self, whole):
        self.whole, self.seen = whole, Seen(whole.least)
        self.seen.threads, self.seen.started = list(whole.threads), list(whole.started)
        self._order = sorted(range(len(whole.calls)), key=lambda n: whole.calls[n].start)
        self._begun, self._wrote, self._read, self._going = 0, 0, 0, {}

    def grow(self, upto):
        whole, seen = self.whole, self.seen
        while self._begun < len(self._order) and whole.calls[self._order[self._begun]].start <= upto:
            call = whole.calls[self._order[self._begun]]
            self._going[len(seen.calls)] = call
            seen.calls.append(call._replace(end=None))
            self._begun += 1
        for n, call in list(self._going.items()):
            if call.end is not None and call.end <= upto:
                seen.calls[n] = call
                del self._going[n]
        while self._wrote < len(whole.wrote) and whole.wrote[self._wrote].at <= upto:
            seen.wrote.append(whole.wrote[self._wrote])
            self._wrote += 1
        while self._read < len(whole.cpu) and whole.cpu[self._read][0] <= upto:
            seen.cpu.append(whole.cpu[self._read])
            self._read += 1
        seen.upto = min(upto, whole.upto)
        if upto >= whole.upto:
            seen.ended = whole.ended


class BadSeen(ValueError):
    """A transcript's seen lines that cannot be read."""


def parsed(said):
    """The Seen that lines() wrote; BadSeen where a line is not one of them."""
    seen = Seen()
    for text in said:
        word, _, rest = text[len(MARK):].partition(' ')
        fields = rest.split()
        try:
            if word == 'threads':
                seen.threads = [int(f) for f in fields]
            elif word == 'started':
                seen.started = [int(f) for f in fields]
            elif word == 'wrote':
                seen.wrote.append(Wrote(float(fields[0]), int(fields[1])))
            elif word in ('sleep', 'block', 'wake'):
                tid, start, end, on, woke = fields
                on = None if on == '-' else on
                if word == 'sleep' and on is not None:
                    on = float(on)
                seen.calls.append(Call(int(tid), word, float(start), None if end == '-' else float(end),
                                       on, None if woke == '-' else int(woke)))
            elif word == 'cpu':
                at = float(fields[0])
                if seen.cpu and not at > seen.cpu[-1][0]:
                    raise BadSeen('the counters run backwards: %r' % text)
                seen.cpu.append((at, {int(tid): (float(run), float(queued)) for tid, run, queued in
                                      (f.split(':') for f in fields[1:])}))
            elif word == 'upto':
                seen.upto = float(fields[0])
            elif word == 'ended':
                seen.ended = rest
            else:
                raise ValueError(word)
        except BadSeen:
            raise
        except (ValueError, IndexError):
            raise BadSeen('not a seen fact: %r' % text)
    return seen
