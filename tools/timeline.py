#!/usr/bin/python3
"""Draws a run of Mendrel as a timeline: one lane per worker, a bar for each
visit to the critical region, and between visits the worker's rest and its
wait for the lock.

  timeline.py -o run.svg                      run build/Mendrel on the real clock
  timeline.py --speed 100 -o run.svg          a whole run in about 3 seconds
  timeline.py --transcript run.txt -o run.png draw a transcript saved earlier
  timeline.py --speed 100 --save run.txt -o run.svg

A transcript has one line of output a line: the real seconds since start at
which it arrived, a tab, the line. A first line "# speed N" gives the clock's
speed-up. The picture is in program seconds.
"""
import argparse
import ctypes
import math
import os
import subprocess
import sys
import sysconfig
import time

HOLD = 1.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BadTranscript(ValueError):
    pass


def record(program, speed):
    """Runs the program and stamps each line as it arrives."""
    env = dict(os.environ)
    if speed != 1:
        env['LD_PRELOAD'] = '/usr/lib/%s/faketime/libfaketimeMT.so.1' % sysconfig.get_config_var('MULTIARCH')
        env['FAKETIME'] = '+0 x%g' % speed
    lines = []
    start = time.perf_counter()
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, env=env)
    for raw in proc.stdout:
        lines.append((time.perf_counter() - start, raw.decode().rstrip('\n')))
    proc.wait()
    return lines


def save(path, lines, speed):
    with open(path, 'w') as out:
        out.write('# speed %g\n' % speed)
        for at, text in lines:
            out.write('%.6f\t%s\n' % (at, text))


def load(path):
    speed, lines = 1.0, []
    with open(path) as transcript:
        for number, line in enumerate(transcript, 1):
            line = line.rstrip('\n')
            if line.startswith('# speed '):
                speed = float(line.split()[2])
            elif line:
                at, sep, text = line.partition('\t')
                if not sep:
                    raise BadTranscript('line %d has no stamp: %r' % (number, line))
                lines.append((float(at), text))
    return lines, speed


def visits(lines, speed):
    """[(worker, start, end)] in program seconds, one per whole report."""
    result = []
    for i in range(0, len(lines) - 1, 2):
        (at, first), (_, second) = lines[i], lines[i + 1]
        words = first.split(' ')
        if first != 'Thread %s En Region Critica ' % words[1] or words[1] not in '123' \
                or second != 'Var ' + words[1]:
            raise BadTranscript('lines %d and %d are not one report: %r, %r'
                                % (i + 1, i + 2, first, second))
        result.append([int(words[1]), at * speed, at * speed + HOLD])
    # A visit ends when the next begins, if that is sooner than the hold.
    for visit, following in zip(result, result[1:]):
        visit[2] = min(visit[2], following[1])
    return [tuple(v) for v in result]


def rests(visits):
    """The rest after each visit, by replaying the C library's unseeded
    generator in the order the workers drew from it (one draw per visit, in
    visit order). None when the transcript does not fit those rests."""
    libc = ctypes.CDLL(None)
    libc.srand(1)
    drawn = [libc.rand() % 5 + 1 for _ in visits]
    following = {}
    for i, (worker, start, _) in enumerate(visits):
        following.setdefault(worker, []).append(i)
    for indices in following.values():
        for a, b in zip(indices, indices[1:]):
            if visits[b][1] < visits[a][2] + drawn[a] - 0.5:
                return None
    return drawn


def segments(visits):
    """What to draw: [(worker, kind, start, stop)], kind being 'visit', and,
    where the rests are known, 'rest' and 'wait' between a worker's visits."""
    drawn = rests(visits)
    result = []
    last = {}
    for i, (worker, start, stop) in enumerate(visits):
        if worker in last and drawn is not None:
            left = visits[last[worker]][2]
            ready = left + drawn[last[worker]]
            result.append((worker, 'rest', left, min(ready, start)))
            if start > ready:
                result.append((worker, 'wait', ready, start))
        result.append((worker, 'visit', start, stop))
        last[worker] = i
    return result, drawn is not None


COLOURS = {'visit': '#08519c', 'rest': '#c6dbef', 'wait': '#fdae6b'}
LABELS = {'visit': 'in the critical region', 'rest': 'resting',
          'wait': 'waiting for the lock'}


def draw(visits, path, title):
    import matplotlib
    matplotlib.use('Agg')
    matplotlib.rcParams['svg.fonttype'] = 'none'
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    parts, told_apart = segments(visits)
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
    parser.add_argument('-o', '--output', required=True, help='image file (.svg or .png)')
    parser.add_argument('--transcript', help='draw this transcript instead of running')
    parser.add_argument('--speed', type=float, default=1, help='clock speed-up for the run')
    parser.add_argument('--save', help='also save the run as a transcript')
    parser.add_argument('--program', default=os.path.join(ROOT, 'build', 'Mendrel'))
    args = parser.parse_args(argv)

    if args.transcript:
        lines, speed = load(args.transcript)
    else:
        lines, speed = record(args.program, args.speed), args.speed
        if args.save:
            save(args.save, lines, speed)
    try:
        found = visits(lines, speed)
    except BadTranscript as error:
        print('timeline: %s' % error, file=sys.stderr)
        return 1
    if not found:
        print('timeline: no reports to draw', file=sys.stderr)
        return 1
    draw(found, args.output, 'Mendrel: %d visits in %.0f s' % (len(found), found[-1][2]))
    print('timeline: %d visits drawn to %s' % (len(found), args.output))
    return 0


if __name__ == '__main__':
    sys.exit(main())
