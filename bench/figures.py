"""What the benchmarks share: a percentile, a process's CPU time and
memory, and a table of figures printed as Markdown, to paste into
bench/README.md."""
import os
import re


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def usage(pid):
    """(CPU seconds, peak resident KB) of a process so far."""
    with open('/proc/%d/stat' % pid) as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    with open('/proc/%d/status' % pid) as status:
        peak = int(re.search(r'VmHWM:\s+(\d+)', status.read()).group(1))
    return cpu, peak


def table(header, rows):
    """Prints the rows under the header: names to the left, figures to the right."""
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(r):
        print('| ' + ' | '.join(c.ljust(w) if i == 0 else c.rjust(w)
                                for i, (c, w) in enumerate(zip(r, widths))) + ' |')
    line(header)
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    for r in rows:
        line(r)
