#!/usr/bin/python3
"""Shows a learner's record of the ladder as a page, or collects a class's
records into one table that a spreadsheet opens.

  records.py ladder.record -o record.html          one learner's record, as a page
  records.py --csv class.csv alice.record bob.record  a class's records, one row each

A record is what tools/ladder.py keeps of every check: the rung, its seed,
whether it passed, each criterion with its evidence, and when; a name only
where the learner gave one. A rung is mastered once passed (the mending
rungs: two seeds in a row). A record without a name is called by its
file's name in the class's table.
"""
import csv
import html
import sys

import command
import ledger
import rungs
import words


def page(record, title):
    """The record as a page: where the learner stands on each rung, then
    every check with its evidence, newest first."""
    rows = ''.join('<tr><th scope="row">%d. %s</th><td>%s</td></tr>\n' % (
        r.number, html.escape(r.title), html.escape(ledger.standing(record, r))) for r in rungs.RUNGS.values())
    shown = []
    for entry in reversed(record['checks']):
        rung = rungs.RUNGS[entry['rung']]
        items = ''.join('<li><strong>%s</strong> %s: %s</li>' % (
            words.OUTCOMES[passed], html.escape(words.CRITERIA.get(name, name)), html.escape(evidence))
            for name, passed, evidence in entry.get('criteria', []))
        shown.append('<section><h3>%s: rung %d, %s%s: %s</h3><p>%s</p><ul>%s</ul></section>\n' % (
            html.escape(entry.get('at', '')), rung.number, html.escape(rung.title),
            ', seed %d' % entry['seed'] if entry.get('seed') is not None else '',
            'passed' if entry['passed'] else 'not passed', html.escape(entry.get('file', '')), items))
    return '''<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>%(title)s</title>
<style>
body { font: 1rem/1.5 sans-serif; max-width: 50rem; margin: 1rem auto; padding: 0 1rem; color: #111; background: #fff; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 0.25rem 0.75rem; border-bottom: 1px solid #767676; }
h3 { font-size: 1rem; margin-bottom: 0; }
ul { margin-top: 0.25rem; }
</style>
</head>
<body>
<main>
<h1>%(title)s</h1>
<table>
<caption>Where each rung stands</caption>
<thead><tr><th scope="col">Rung</th><th scope="col">Standing</th></tr></thead>
<tbody>
%(rows)s</tbody>
</table>
<h2>Every check, the latest first</h2>
%(checks)s</main>
</body>
</html>
''' % {'title': html.escape(title), 'rows': rows, 'checks': ''.join(shown) or '<p>No check yet.</p>\n'}


def table(kept, out):
    """The class's table of `kept` ((path, record) each): a row a record,
    a column a rung, as CSV."""
    sheet = csv.writer(out)
    sheet.writerow(['learner'] + ['rung %d: %s' % (r.number, r.title) for r in rungs.RUNGS.values()]
                   + ['rungs mastered', 'last check'])
    for path, record in kept:
        last = record['checks'][-1].get('at', '') if record['checks'] else ''
        sheet.writerow([ledger.who(record, path)] + [ledger.standing(record, r) for r in rungs.RUNGS.values()]
                       + [sum(1 for r in rungs.RUNGS.values() if ledger.mastered(record, r)), last])


@command.tool('records')
def main(argv=None):
    parser = command.Parser(__doc__)
    parser.add_argument('records', metavar='RECORD', nargs='+', help='a record tools/ladder.py wrote')
    parser.add_argument('-o', '--output', type=command.writable, help="write one record's page here (.html)")
    parser.add_argument('--csv', type=command.writable, metavar='FILE', help="write the class's table here")
    args = parser.parse_args(argv)
    if (args.output is None) == (args.csv is None):
        parser.error("say -o PAGE for one record's page, or --csv FILE for the class's table")
    try:
        # Each read before the table is begun: a bad one leaves no half a table.
        kept = [(path, ledger.read(path)) for path in args.records]
        if args.csv:
            with open(args.csv, 'w', newline='') as out:
                table(kept, out)
            print('records: %s written: %d learners' % (args.csv, len(args.records)))
            return 0
    except ledger.BadRecord as error:
        print('records: refused: %s' % error, file=sys.stderr)
        return 2
    if len(kept) != 1:
        parser.error('a page shows one record; for a class, --csv FILE')
    (path, record), = kept
    with open(args.output, 'w') as out:
        out.write(page(record, "The ladder: %s's record" % ledger.who(record, path)))
    print('records: %s written' % args.output)
    return 0


if __name__ == '__main__':
    command.run(main)
