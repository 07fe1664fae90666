#!/usr/bin/python3
"""Measures what the classroom pays to draw a run as it grows: a saved run
(classroom.py --save, or any tool that saves what it watched) replayed
into panel.Growing as the classroom feeds it, the lines and what the
kernel saw coming as they came, drawn ten times a second of the run's
clock, as classroom.PUBLISH draws it. Prints each tick's cost (the
drawing and the panel's data, the CPU of this process) at the start, the
middle and the end of the run (a third each: median, 95th percentile,
slowest), and the CPU of the whole replay. A figure, not a test.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))

import observer  # noqa: E402
import panel  # noqa: E402
import run as runs  # noqa: E402
import transcript  # noqa: E402
from figures import percentile, table  # noqa: E402

PUBLISH = 0.1  # real seconds between ticks, as the classroom draws


def replay(path):
    """[(program seconds, CPU seconds of the tick)] and the whole CPU."""
    try:
        saved = runs.load(path)
    except (OSError, transcript.BadTranscript) as error:
        raise SystemExit('tick.py: %s: %s' % (path, getattr(error, 'strerror', None) or error))
    if saved.seen is None:
        raise SystemExit('tick.py: %s holds nothing seen of its run: save one a tool watched' % path)
    growing = panel.Growing(saved.speed, saved.name, saved.build, 'replayed')
    seen = observer.Replay(saved.seen)
    grow = seen.grow
    growing.watch(seen.seen)
    ticks, come, real = [], 0, 0.0
    started = time.process_time()
    end = saved.end() / saved.speed
    while real < end:
        real += PUBLISH
        grow(real)
        while come < len(saved.lines) and (saved.lines[come][0] or 0) <= real:
            growing.add(*saved.lines[come])
            come += 1
        before = time.process_time()
        growing.draw(real * saved.speed)
        growing.data(real * saved.speed)
        ticks.append((real * saved.speed, time.process_time() - before))
    grow(float('inf'))
    growing.finish(saved.ended, saved.exit)
    growing.draw()
    growing.data()
    return saved, ticks, time.process_time() - started


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('runs', nargs='+', metavar='RUN', help='a saved run of which what was seen was kept')
    args = parser.parse_args(argv)
    rows = []
    for path in args.runs:
        saved, ticks, whole = replay(path)
        third = len(ticks) // 3
        if not third:
            raise SystemExit('tick.py: %s is over in %d ticks: too short to tell its start from its end'
                             % (path, len(ticks)))
        for name, part in (('start', ticks[:third]), ('middle', ticks[third:2 * third]),
                           ('end', ticks[2 * third:])):
            costs = sorted(1000 * cost for _, cost in part)
            rows.append(('%s x%g, %s (%d ticks)' % (saved.name, saved.speed, name, len(costs)),
                         '%.1f' % percentile(costs, 0.5), '%.1f' % percentile(costs, 0.95), '%.1f' % costs[-1]))
        rows.append(('%s x%g, the whole replay (CPU s)' % (saved.name, saved.speed), '%.2f' % whole, '', ''))
    table(('tick', 'median ms', '95th ms', 'slowest ms'), rows)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
