"""What every tool's command line shares: its help read from the tool's
docstring, the --speed option's type, how it refuses input, and how it ends
when its reader goes away or Ctrl-C is pressed.
"""
import argparse
import functools
import ipaddress
import math
import os
import sys

import guarantees
import transcript


class Parser(argparse.ArgumentParser):
    """A tool's command line, described by the tool's docstring: its first
    paragraph above the options, the rest (the examples) below them. A
    usage error is one plain line, status 2."""

    def __init__(self, doc):
        summary, examples = doc.split('\n\n', 1)
        super().__init__(description=summary, epilog=examples,
                         formatter_class=argparse.RawDescriptionHelpFormatter)

    def error(self, message):
        self.exit(2, '%s: %s (see --help)\n' % (self.prog, message))


def speed(text):
    """An argparse type: a clock speed-up that a run can be checked at."""
    try:
        return guarantees.check_speed(float(text))
    except ValueError as error:  # BadSpeed is one
        raise argparse.ArgumentTypeError(
            str(error) if isinstance(error, guarantees.BadSpeed) else '%r is not a number' % text)


def moment(text):
    """An argparse type: a moment of a run, in program seconds from its start."""
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError('%r is not a number of seconds' % text)
    if not math.isfinite(seconds) or seconds < 0:
        raise argparse.ArgumentTypeError('a moment of a run is a number of seconds from 0 on, not %r' % text)
    return seconds


def count(text):
    """An argparse type: how many, a whole number from 1 to 16."""
    if not text.isdigit() or not 1 <= int(text) <= 16:
        raise argparse.ArgumentTypeError('a count is a whole number from 1 to 16, not %r' % text)
    return int(text)


def cores(text):
    """An argparse type: cores as taskset lists them (0,1 or 0-3,8), each
    one this process may run on; the set of them."""
    found = set()
    for part in text.split(','):
        low, dash, high = part.partition('-')
        if not low.isdigit() or (dash and not high.isdigit()) or int(high or low) < int(low):
            raise argparse.ArgumentTypeError('cores are listed as taskset lists them (0,1 or 0-3), not %r' % text)
        found.update(range(int(low), int(high or low) + 1))
    allowed = os.sched_getaffinity(0)
    if not found <= allowed:
        raise argparse.ArgumentTypeError('core %d is not one this may run on (%s)' % (
            min(found - allowed), listed(allowed)))
    return found


def listed(cores):
    """Cores as taskset lists them: 0-3,8."""
    runs = []
    for core in sorted(cores):
        if runs and runs[-1][1] == core - 1:
            runs[-1][1] = core
        else:
            runs.append([core, core])
    return ','.join('%d' % low if low == high else '%d-%d' % (low, high) for low, high in runs)


def port(text):
    """An argparse type: a TCP port to listen on (0: any free one)."""
    if not text.isdigit() or int(text) > 65535:
        raise argparse.ArgumentTypeError('a port is a whole number from 0 to 65535, not %r' % text)
    return int(text)


def address(text):
    """An argparse type: an IP address to listen on."""
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        raise argparse.ArgumentTypeError('not an IP address: %r' % text)


def writable(path):
    """An argparse type: a file that can be written, asked before any run
    is made for it."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise argparse.ArgumentTypeError('cannot write %s: there is no folder %s' % (path, folder))
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise argparse.ArgumentTypeError('cannot write %s: permission denied' % path)
    return path


def unrunnable(path):
    """Why the program at `path` cannot be run, in words; None if it can.
    Asked before a tool starts anything, so that it runs nothing for a
    page it cannot make."""
    if transcript.cannot_run(path) is None:
        return None
    return '%s is not a program that can be run (build it: scripts/run.sh)' % path


def tool(name, unreadable=1):
    """Decorates a tool's main(): input it refuses (not a run, bad numbers,
    times that go back) is one plain line and status 2; a file it cannot
    read, one line and status `unreadable`."""
    def decorate(main):
        @functools.wraps(main)
        def checked(argv=None):
            try:
                return main(argv)
            except (transcript.BadTranscript, guarantees.NotATranscript) as error:
                print('%s: refused: %s' % (name, error), file=sys.stderr)
                return 2
            except BrokenPipeError:
                raise  # run() ends the tool quietly
            except OSError as error:
                said = '%s: %s' % (error.filename, error.strerror) if error.filename else error
                print('%s: %s' % (name, said), file=sys.stderr)
                return unreadable
        return checked
    return decorate


def run(main):
    """Runs a tool's main() and exits with its status: 130 on Ctrl-C, 1
    when whoever read its output has gone (a pipe's reader, such as head)."""
    try:
        status = main()
    except KeyboardInterrupt:
        status = 130
    except BrokenPipeError:
        # Nothing more can be written: not even Python's own last flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
