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
import glob
import os
import subprocess
import sys
import time

HOLD = 1.0
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BadTranscript(ValueError):
    pass


def record(program, speed):
    """Runs the program and stamps each line as it arrives."""
    env = dict(os.environ)
    if speed != 1:
        env['LD_PRELOAD'] = glob.glob('/usr/lib/*/faketime/libfaketimeMT.so.1')[0]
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


def draw(visits, path, title):
    import matplotlib
    matplotlib.use('Agg')
    matplotlib.rcParams['svg.fonttype'] = 'none'
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    drawn = rests(visits)
    end = max(v[2] for v in visits)
    fig, ax = plt.subplots(figsize=(max(8, min(40, end / 8)), 3.2))
    last = {}
    for i, (worker, start, stop) in enumerate(visits):
        y = 4 - worker
        if worker in last and drawn is not None:
            previous = last[worker]
            ready = visits[previous][2] + drawn[previous]
            ax.broken_barh([(visits[previous][2], ready - visits[previous][2])], (y - 0.12, 0.24),
                           color='#c6dbef')
            if start > ready:
                ax.broken_barh([(ready, start - ready)], (y - 0.12, 0.24), color='#fdae6b')
        ax.broken_barh([(start, stop - start)], (y - 0.35, 0.7), color='#08519c')
        last[worker] = i
    ax.set_yticks([3, 2, 1])
    ax.set_yticklabels(['worker 1', 'worker 2', 'worker 3'])
    ax.set_ylim(0.4, 3.6)
    ax.set_xlim(0, end)
    ax.set_xlabel('seconds')
    ax.set_title(title)
    legend = [Patch(color='#08519c', label='in the critical region')]
    if drawn is not None:
        legend += [Patch(color='#c6dbef', label='resting'),
                   Patch(color='#fdae6b', label='waiting for the lock')]
    ax.legend(handles=legend, loc='upper center', bbox_to_anchor=(0.5, -0.3), ncol=3,
              frameon=False)
    fig.tight_layout()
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
