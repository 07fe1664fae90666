"""Whether the machine was too busy for a timed check to mean anything: the
share of a run during which some task waited for a core (the kernel's CPU
pressure), against the busiest the allowances were measured at, a figure
kept with the other allowances in judge.h."""
import contextlib
import os
import re
import threading
import time

from helpers import guarantees

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, 'judge.h')) as header:
    BUSIEST = float(re.search(r'constexpr double quietBusiestPressure = ([0-9.]+);',
                              header.read()).group(1))


def stalled():
    """Seconds during which some task waited for a core, since boot; None
    where the kernel does not keep it."""
    try:
        with open('/proc/pressure/cpu') as pressure:
            return int(pressure.readline().split('total=')[1]) / 1e6
    except (OSError, IndexError, ValueError):
        return None


class Pressure:
    """The CPU pressure from its making to `stop()`: its share of the whole,
    and, sampled as it goes, of any stretch of it."""

    LOOK = 0.05  # seconds between samples

    def __init__(self):
        self.began, self.stalled, self.share = time.monotonic(), stalled(), None
        self.samples = [(self.began, self.stalled)]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.done.wait(self.LOOK):
            self.samples.append((time.monotonic(), stalled()))

    def stop(self):
        self.done.set()
        self.thread.join()
        now = stalled()
        if now is not None and self.stalled is not None:
            self.share = (now - self.stalled) / (time.monotonic() - self.began)
        return self

    def most(self, begin, end, length):
        """The largest share of any stretch `length` seconds long between
        monotonic seconds `begin` and `end`; None where not kept."""
        found = None
        kept = [(at, total) for at, total in self.samples if total is not None]
        for n, (at, total) in enumerate(kept):
            if at < begin - self.LOOK:
                continue
            later = next(((b, t) for b, t in kept[n + 1:] if b >= at + length), None)
            if later is None or later[0] > end + self.LOOK:
                break
            share = (later[1] - total) / (later[0] - at)
            found = share if found is None else max(found, share)
        return found


# A crowded machine may start a program up to this long after a test began
# it: where a stretch of a run lies in real time is known to within it.
START = 1.0


def stall(pressure, began, speed, since, lasted=guarantees.STALL):
    """How crowded the machine was while a run started at monotonic `began`
    at `speed` stood still from `since` program seconds for `lasted`: the
    most crowded stretch as long as progress allows (guarantees.STALL)
    where the stall can have been."""
    begin = began + since / speed
    return pressure.most(begin, begin + lasted / speed + START, guarantees.STALL / speed)


def stood_still(summary, pressure, began, speed):
    """How crowded the machine was while the run a summary (check.py's,
    the live view's) tells of stood still, where its progress broke; None
    where it did not. A sound program stands still only when the machine
    holds it up."""
    found = re.search(r'\nprogress +\d+ +[1-9]\d*\n  first, (?:line \d+ )?at ([0-9.]+) s: '
                      r'(?:the region stood free ([0-9.]+) s)?', summary)
    if not found:
        return None
    # A run that stopped for good says not how long: as long as allowed, at least.
    lasted = float(found.group(2)) if found.group(2) else guarantees.STALL
    return stall(pressure, began, speed, float(found.group(1)), lasted)


@contextlib.contextmanager
def judged(test, pressure, crowded=None):
    """Timed checks: a failure on a machine busier than the allowances were
    measured at says so and skips, rather than blame the program. `crowded`:
    the share while the one event judged happened (a stall, from stall()),
    where that is what the checks judge."""
    try:
        yield
    except AssertionError as failure:
        shares = [share for share in (pressure.share, crowded) if share is not None]
        if shares and max(shares) > BUSIEST:
            test.skipTest('the machine was too busy to judge time: some task waited for a core '
                          '%.0f%% of the %s, more than the %.0f%% at which the allowances were '
                          'measured (%s)' % (100 * max(shares), 'run' if max(shares) == pressure.share
                                             else 'stretch it stood still', 100 * BUSIEST,
                                             str(failure).split('\n')[0]))
        raise
