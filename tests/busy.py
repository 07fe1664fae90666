"""Whether the machine was too busy for a timed check to mean anything: the
share of a run during which some task waited for a core (the kernel's CPU
pressure), against the busiest the allowances were measured at, a figure
kept with the other allowances in judge.h."""
import contextlib
import os
import re
import time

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
    """The CPU pressure from its making to `stop()`."""

    def __init__(self):
        self.began, self.stalled, self.share = time.monotonic(), stalled(), None

    def stop(self):
        now = stalled()
        if now is not None and self.stalled is not None:
            self.share = (now - self.stalled) / (time.monotonic() - self.began)
        return self


@contextlib.contextmanager
def judged(test, pressure):
    """Timed checks: a failure on a machine busier than the allowances were
    measured at says so and skips, rather than blame the program."""
    try:
        yield
    except AssertionError as failure:
        if pressure.share is not None and pressure.share > BUSIEST:
            test.skipTest('the machine was too busy to judge time: some task waited for a core '
                          '%.0f%% of the run, more than the %.0f%% at which the allowances were '
                          'measured (%s)' % (100 * pressure.share, 100 * BUSIEST,
                                             str(failure).split('\n')[0]))
        raise
