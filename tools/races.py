"""The data races of a run, as ThreadSanitizer reports them: each read as
facts (the variable, and its two accesses: which thread, read or write,
atomic or not, the line of the learner's file and its function), and said
in one plain line (words.race). Also running a program built with ThreadSanitizer
(own.py builds one) on a sped-up clock, for the races it reports.

Reading never fails: text that is not a report, or a report cut short,
gives the races it holds whole, and none where there are none.
"""
import collections
import os
import re
import signal
import subprocess
import tempfile

import guarantees
import transcript

# kind: 'read' or 'write'; atomic: whether it was an atomic operation;
# thread: TSan's name for the thread, 'T0' for main; file and line: the
# top frame in the learner's source file (its name without the folder),
# None where the stack never comes into it; function: that frame's, else
# the top frame's, None where TSan knows none; traced: whether TSan still
# had its stack (it keeps a bounded history, and says where it lost one).
Access = collections.namedtuple('Access', 'kind atomic thread file line function traced')
# variable: the global's name, None where TSan names none; where:
# 'global', 'heap', 'stack', 'TLS' or None (not said); earlier: the access
# TSan calls the previous one, later: the one it caught racing with it.
Race = collections.namedtuple('Race', 'variable where earlier later')


class Looked(collections.namedtuple('Looked', 'races visits workers status fatal')):
    """What a sanitized run showed: the races TSan reported in it, the
    visits the program printed and how many workers made them, its exit
    status (negative: the signal that ended it; None: stopped at its
    time), and TSan's own fatal error, if it wrote one."""
    __slots__ = ()

    def whole(self):
        """Whether it showed the lock at work, so that no race reported
        is none found: two workers in the region, and an end of its own
        or its time (a crash may stop it before the races there are)."""
        return self.status in (None, 0) and self.workers > 1

    def stalled(self):
        """Whether it showed no lock at work and no race either. Seen on
        crowded Debian 13 machines (the suite beside it): a sanitized lock
        that hands over unsanitized printed one visit, then nothing, in its
        whole run; none of some 370 sanitized runs made to catch it
        stalled, and its cause is not known. Where the program is known to
        hand over, such a run is the sanitizer's trouble, and worth running
        once more."""
        return not self.races and not self.whole()


BEGIN = re.compile(r'WARNING: ThreadSanitizer: data race\b')
# A report ends on its summary line, or on the line of '=' that closes it.
END = re.compile(r'SUMMARY: ThreadSanitizer|={10,}\s*$')
ACCESS = re.compile(r'\s*(previous )?(atomic )?(read|write) of size \d+ at \S+ by (main thread|thread T(\d+))',
                    re.IGNORECASE)
FRAME = re.compile(r'\s*#\d+\s+(.*?)\s*$')
# "(Mendrel-own+0x25a8)" at a frame's end, and on newer run-times
# "(BuildId: 1a2b...)" after it.
MODULE = re.compile(r'(\s+\([^()]*\))+$')
PLACE = re.compile(r'(.*?):(\d+)(?::\d+)?')
GLOBAL = re.compile(r"\s*Location is global '(.*)' of size \d+")
LOCATION = re.compile(r'\s*Location is (heap|stack|TLS)\b')
UNKNOWN = '<null>'

# What TSan's thread numbers are in main.cpp: TSan numbers threads as they
# are created, T0 being main; main.cpp's main starts uno (1), dos (2) and
# tres (3) in that order, and QtCore starts no thread of its own before
# them. So Tn is worker n: an inference from that order, seen to hold in a
# run where each worker wrote through a function of its own
# (tests/test_races.py). A learner's main that starts them in another
# order, or starts more threads, breaks it.
WORKERS = 3

# TSan goes on after a report, and reports a race between two other lines
# on a variable already reported; it writes its reports to files of its own
# (LOG.pid), away from whatever the program writes to standard error.
OPTIONS = 'halt_on_error=0:suppress_equal_addresses=0:log_path=%s'


class Report:
    """One report as it is read: its location, its accesses so far (each
    [kind, atomic, thread, whether TSan calls it previous, its frames, whether
    its stack is whole]), and the stack that frames go to, if any."""

    def __init__(self):
        self.variable = self.where = self.stack = None
        self.accesses = []

    def race(self, mine):
        """Its Race, or None if it does not hold two accesses read whole."""
        if len(self.accesses) != 2 or not all(whole for *_, whole in self.accesses):
            return None
        # The access TSan calls the previous one happened first.
        earlier, later = (access(kind, atomic, thread, frames, mine) for kind, atomic, thread, _, frames, _
                          in sorted(self.accesses, key=lambda a: not a[3]))
        return Race(self.variable, self.where, earlier, later)


def parse(text, source):
    """The data races in TSan's report text, in the order reported, each
    once for its variable and pair of lines; `source`: the learner's file,
    whose lines the accesses are told by (its name is enough)."""
    mine = os.path.basename(source)
    races, seen = [], set()

    def close(report):
        race = report.race(mine)
        if race is None:
            return
        key = (race.variable, tuple(sorted(map(str, places(race)))))
        if key not in seen:
            seen.add(key)
            races.append(race)

    report = None
    for line in text.splitlines():
        if BEGIN.search(line):
            if report is not None:
                close(report)  # one cut short by the next
            report = Report()
            continue
        if report is None:
            continue
        if END.match(line):
            if report.stack is not None:
                report.accesses[-1][5] = True
            close(report)
            report = None
            continue
        if not line.strip() and report.stack is not None:
            report.accesses[-1][5] = True  # a stack ends on a blank line
            report.stack = None
            continue
        found = ACCESS.match(line)
        if found:
            previous, atomic, kind, _, number = found.groups()
            report.accesses.append([kind.lower(), bool(atomic), 'T%s' % (number or 0), bool(previous), [], False])
            report.stack = report.accesses[-1][4]
            continue
        named = GLOBAL.match(line)
        place = LOCATION.match(line)
        if named:
            report.variable = None if named.group(1) == UNKNOWN else named.group(1)
            report.where = 'global'
        elif place:
            report.where = place.group(1)
        frame = FRAME.match(line)
        if frame and report.stack is not None:
            report.stack.append(frame.group(1))
    if report is not None:
        close(report)
    return [race for race in races if not told(race, races)]


def told(race, races):
    """Whether `race` has an access whose stack TSan lost, and another of
    `races` on the same variable, both stacks kept, shares the place it knows:
    then it says nothing new."""
    mine = places(race)
    if None not in mine:
        return False
    known = [place for place in mine if place is not None]
    return any(other.variable == race.variable and None not in places(other)
               and all(place in places(other) for place in known) for other in races)


def places(race):
    """Where a race's two accesses are, each its line in the learner's file,
    else its function (or '' where it has none), None where TSan lost it."""
    return [a.line if a.line is not None else (a.function or '') if a.traced else None
            for a in (race.earlier, race.later)]


def access(kind, atomic, thread, frames, mine):
    """An Access from its stack: the learner's top frame there, if any."""
    top = None
    for text in frames:
        text = MODULE.sub('', text)
        function, _, place = text.rpartition(' ')
        at = PLACE.fullmatch(place)
        function = None if function in ('', UNKNOWN) else function
        if at and os.path.basename(at.group(1)) == mine:
            return Access(kind, atomic, thread, mine, int(at.group(2)), function, True)
        if top is None:
            top = function
    return Access(kind, atomic, thread, None, None, top, bool(frames))


def who(thread):
    """Who a TSan thread is in main.cpp's terms (see WORKERS)."""
    number = int(thread[1:])
    if number == 0:
        return 'main'
    return 'worker %d' % number if number <= WORKERS else 'thread %s' % thread


def run(path, source, speed, limit=None):
    """Runs the program at `path`, built with ThreadSanitizer from `source`,
    on a clock `speed` times as fast, for a whole run (its countdown, and
    transcript.GRACE past it) or `limit` real seconds if sooner. Returns what it
    showed (Looked)."""
    whole = guarantees.RUN / speed + transcript.GRACE
    with tempfile.TemporaryDirectory(prefix='races-') as logs:
        env = transcript.faketime_env(speed)
        env['TSAN_OPTIONS'] = OPTIONS % os.path.join(logs, 'tsan')
        with open(os.path.join(logs, 'output'), 'w+b') as output:
            process = subprocess.Popen([path], stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.DEVNULL, env=env, start_new_session=True)
            try:
                status = process.wait(min(whole, limit) if limit is not None else whole)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                status = None
            output.seek(0)
            printed = output.read().decode(errors='replace').splitlines()
        text = ''
        for name in sorted(os.listdir(logs)):
            if name.startswith('tsan'):
                with open(os.path.join(logs, name), errors='replace') as log:
                    text += log.read()
    visits = [m.group(1) for m in map(guarantees.FIRST.match, printed) if m]
    fatal = next((line.strip() for line in text.splitlines() if 'FATAL' in line), None)
    return Looked(parse(text, source), len(visits), len(set(visits)), status, fatal)
