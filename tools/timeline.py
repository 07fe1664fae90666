#!/usr/bin/python3
"""Draws a run of Mendrel as a timeline: one lane per worker, a bar for each
visit to the critical region, and between visits the worker's rest and its
wait for the lock.

  timeline.py -o run.svg                      run build/Mendrel on the real clock
  timeline.py --speed 100 -o run.svg          a whole run in about 3 seconds
  timeline.py --transcript run.txt -o run.png draw a transcript saved earlier
  timeline.py --speed 100 --save run.txt -o run.svg

  timeline.py --transcript run.txt --trace run.json   a trace for Perfetto

A transcript is what tools/transcript.py saves. The picture is in program
seconds.
"""
import argparse
import math
import sys

import transcript


COLOURS = {'visit': '#08519c', 'rest': '#c6dbef', 'wait': '#fdae6b'}
LABELS = {'visit': 'in the critical region', 'rest': 'resting',
          'wait': 'waiting for the lock'}


def draw(visits, path, title):
    import matplotlib
    matplotlib.use('Agg')
    matplotlib.rcParams['svg.fonttype'] = 'none'
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    parts, told_apart = transcript.segments(visits)
    end = max(v[2] for v in visits)
    # Up to four panels of at least a minute each.
    span = max(60, 5 * math.ceil(end / 20))
    panels = math.ceil(end / span)
    fig, axes = plt.subplots(panels, 1, figsize=(14, 0.4 + 1.3 * panels), squeeze=False)
    for n, ax in enumerate(axes[:, 0]):
        for worker, kind, start, stop in parts:
            height = 0.7 if kind == 'visit' else 0.24
            ax.broken_barh([(start, stop - start)], (4 - worker - height / 2, height),
                           color=COLOURS[kind], linewidth=0)
        ax.set_xlim(n * span, (n + 1) * span)
        ax.set_ylim(0.4, 3.6)
        ax.set_yticks([3, 2, 1])
        ax.set_yticklabels(['worker 1', 'worker 2', 'worker 3'])
        ax.tick_params(labelsize=8)
    axes[-1, 0].set_xlabel('seconds')
    axes[0, 0].set_title(title)
    kinds = ['visit', 'rest', 'wait'] if told_apart else ['visit']
    fig.legend(handles=[Patch(color=COLOURS[k], label=LABELS[k]) for k in kinds],
               loc='lower center', ncol=3, frameon=False)
    fig.tight_layout(rect=(0, 0.2 / panels + 0.03, 1, 1))
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('-o', '--output', help='image file (.svg or .png)')
    parser.add_argument('--trace', help='also write the run as a trace (JSON) for Perfetto')
    parser.add_argument('--transcript', help='draw this transcript instead of running')
    parser.add_argument('--speed', type=float, default=1, help='clock speed-up for the run')
    parser.add_argument('--save', help='also save the run as a transcript')
    parser.add_argument('--program', default=transcript.PROGRAM)
    args = parser.parse_args(argv)
    if not args.output and not args.trace:
        parser.error('name an image (-o) or a trace (--trace), or both')

    try:
        if args.transcript:
            lines, speed = transcript.load(args.transcript)
        else:
            lines, speed = transcript.record(args.program, args.speed), args.speed
            if args.save:
                transcript.save(args.save, lines, speed)
        found = transcript.visits(lines, speed)
    except (transcript.BadTranscript, OSError) as error:
        print('timeline: %s' % error, file=sys.stderr)
        return 1
    if not found:
        print('timeline: no reports to draw', file=sys.stderr)
        return 1
    if args.output:
        draw(found, args.output, 'Mendrel: %d visits in %.0f s' % (len(found), found[-1][2]))
        print('timeline: %d visits drawn to %s' % (len(found), args.output))
    if args.trace:
        transcript.write_trace(args.trace, lines, speed)
        print('timeline: %d visits traced to %s (open it in Perfetto or chrome://tracing)'
              % (len(found), args.trace))
    return 0


if __name__ == '__main__':
    sys.exit(main())
