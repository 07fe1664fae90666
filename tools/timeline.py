#!/usr/bin/python3
"""Draws a run of Mendrel as a timeline: one lane per worker, a bar for each
visit to the critical region, and between visits the worker's rest and its
wait for the lock. Where two or more workers were in the region at once, a
hatched red band marks the collision; a red ! marks each other breach of a
guarantee (a torn line, a Var that does not match, ...).

  timeline.py -o run.svg                      run build/Mendrel on the real clock
  timeline.py --speed 30 -o run.svg           a whole run in about 10 seconds
  timeline.py run.txt -o run.png              draw a run saved earlier
  timeline.py --speed 30 --save run.txt -o run.svg

  timeline.py run.txt --trace run.json        a trace for Perfetto

A saved run is what --save here or in live.py writes. The picture is in
program seconds. Beside it, on standard output: the guarantees, how often each held
and broke, and how the lock was shared.
"""
import math
import sys

import argparse

import command
import legend
import run as runs
import summary
import tracefile
import transcript
import words
from guarantees import WORKERS

BROKEN = legend.KINDS['collision'].colour
COLLISION = legend.KINDS['collision'].label
BREACH = legend.KINDS['breach'].label


def draw(run, path, title):
    import matplotlib
    matplotlib.use('Agg')
    matplotlib.rcParams['svg.fonttype'] = 'none'
    matplotlib.rcParams['hatch.color'] = BROKEN
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    checker = run.checker
    parts = run.parts()
    collisions = checker.collisions()
    # Collisions are drawn as bands of their own: the other breaches get a mark.
    marks = run.marks()
    end = run.end()
    # Up to four panels of at least a minute each.
    span = max(60, 5 * math.ceil(end / 20))
    panels = math.ceil(end / span)
    fig, axes = plt.subplots(panels, 1, figsize=(14, 0.4 + 1.3 * panels), squeeze=False)
    # One collection of bars per lane and kind: a call per bar costs seconds.
    bars, hatched = {}, {}
    for part in parts:
        bars.setdefault((part.worker, part.kind), []).append((part.start, part.stop - part.start))
    for start, stop, workers in collisions:
        for worker in workers & set(WORKERS):
            hatched.setdefault(worker, []).append((start, stop - start))
    for n, ax in enumerate(axes[:, 0]):
        for (worker, kind), spans in bars.items():
            height = 0.7 if kind == 'visit' else 0.24
            ax.broken_barh(spans, (4 - worker - height / 2, height), color=legend.KINDS[kind].colour,
                           linewidth=0)
        for worker, spans in hatched.items():
            ax.broken_barh(spans, (3.55 - worker, 0.9), facecolor='none',
                           edgecolor=BROKEN, hatch='xxxx', linewidth=1)
        if marks:
            ax.plot(marks, [3.75] * len(marks), linestyle='none', marker='$!$',
                    color=BROKEN, markersize=8)
        ax.set_xlim(n * span, (n + 1) * span)
        ax.set_ylim(0.4, 4.0)
        ax.set_yticks([3, 2, 1])
        ax.set_yticklabels(['worker 1', 'worker 2', 'worker 3'])
        ax.tick_params(labelsize=8)
    axes[-1, 0].set_xlabel('seconds')
    axes[0, 0].set_title(title)
    kinds = [k for k in legend.ORDER if k in {part.kind for part in parts}]
    handles = [Patch(color=legend.KINDS[k].colour, label=legend.KINDS[k].label) for k in kinds]
    if collisions:
        handles.append(Patch(facecolor='none', edgecolor=BROKEN, hatch='xxxx', label=COLLISION))
    if marks:
        handles.append(Line2D([], [], linestyle='none', marker='$!$', color=BROKEN, label=BREACH))
    fig.legend(handles=handles, loc='lower center', ncol=len(handles), frameon=False,
               fontsize='small' if len(handles) > 3 else None)
    fig.tight_layout(rect=(0, 0.2 / panels + 0.03, 1, 1))
    fig.savefig(path)
    plt.close(fig)


@command.tool('timeline')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('-o', '--output', type=command.writable, help='draw the picture into this file (.svg or .png)')
    parser.add_argument('--trace', type=command.writable, help='also write the run as a trace (JSON) for Perfetto, '
                                        "Chrome's trace viewer or speedscope")
    parser.add_argument('run', nargs='?', metavar='RUN', help='draw this saved run instead of running')
    parser.add_argument('--transcript', help=argparse.SUPPRESS)  # the older name of RUN
    parser.add_argument('--speed', type=command.speed, default=1.0,
                        help='run the program on a clock this many times as fast '
                             '(default 1, the real clock)')
    parser.add_argument('--save', type=command.writable, help='also save the run as a transcript')
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='the program to run (default: build/Mendrel in this source tree)')
    args = parser.parse_args(argv)
    if not args.output and not args.trace:
        parser.error('name an image (-o) or a trace (--trace), or both')

    if args.run and args.transcript:
        parser.error('name one saved run')
    if args.run or args.transcript:
        run = runs.load(args.run or args.transcript)
    else:
        if command.unrunnable(args.program):
            print('timeline: ' + command.unrunnable(args.program), file=sys.stderr)
            return 1
        run = runs.record(args.program, args.speed)
        if args.save:
            runs.save(args.save, run)
    checker = run.checker
    timed = checker.timed_visits()
    if not timed:
        print('timeline: no report of workers 1 to 3 with its time, nothing to draw '
              '(output saved as printed has no times: save a run with --save)', file=sys.stderr)
        return 1
    collisions = checker.collisions()
    if args.output:
        title = '%s: %d visits in %.0f s' % (run.name, len(timed), run.end())
        if run.breaches():
            title += ': %d collisions, %d breaches' % (len(collisions), len(run.breaches()))
        if checker.late:
            title += '; ' + words.late(checker.late)
        try:
            draw(run, args.output, title)
        except ImportError:
            print('timeline: drawing needs matplotlib (sudo apt-get install python3-matplotlib)',
                  file=sys.stderr)
            return 1
        print('timeline: %d visits, %d collisions drawn to %s'
              % (len(timed), len(collisions), args.output))
    if args.trace:
        tracefile.write(args.trace, run)
        print('timeline: %d visits, %d collisions traced to %s '
              '(open it in Perfetto or chrome://tracing)'
              % (len(timed), len(collisions), args.trace))
    for line in summary.report(run):
        print(line)
    return 0


if __name__ == '__main__':
    command.run(main)
