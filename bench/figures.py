"""What the benchmarks share: a percentile, and a table of figures printed
as Markdown, to paste into bench/README.md."""


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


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
