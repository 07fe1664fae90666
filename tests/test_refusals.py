"""What every tool refuses, and how: input that is not a run of Mendrel, a
speed-up that is not a finite number above 0 or too fast to tell a
collision, times that go back, a moment that is none, a file that cannot be
written. Each tool says so in one plain line, judges and draws nothing, and
exits with a failing status: 2 for what it refuses, as for a bad command
line."""
import os
import tempfile
import unittest

import helpers
import check  # noqa: E402
import guarantees  # noqa: E402
import live  # noqa: E402
import page  # noqa: E402
import timeline  # noqa: E402

RUN = os.path.join(helpers.HERE, '..', 'docs', 'run.txt')
GOOD = '0.01\tThread 1 En Region Critica \n0.02\tVar 1\n'
# Saved files each tool must refuse, and what the refusal names.
SAVED = {
    'prose': (b'Dear reader,\nthis is a letter.\n', 'refused: '),
    'binary': (bytes(range(256)) * 4, 'refused: '),
    'empty': (b'', 'refused: '),
    'stamped prose': (b'# speed 1\n0.1\thello\n', 'refused: '),
    'a header alone': (b'# speed 1\n# program Mendrel\n', 'refused: '),
    'a line without its time': (b'# speed 1\nsoon\tThread 1 En Region Critica \n', 'line 2 of '),
    'no time after a time': (b'# speed 1\n0.01\tThread 1 En Region Critica \n-\tVar 1\n', 'line 3 of '),
    'speed nan': (b'# speed nan\n' + GOOD.encode(), 'line 1 of '),
    'speed 0': (b'# speed 0\n' + GOOD.encode(), 'line 1 of '),
    'speed -5': (b'# speed -5\n' + GOOD.encode(), 'line 1 of '),
    'speed inf': (b'# speed inf\n' + GOOD.encode(), 'line 1 of '),
    'too fast': (('# speed %r\n' % guarantees.TOO_FAST + GOOD).encode(), 'line 1 of '),
    'times go back': (('# speed 1\n' + GOOD + '0.015\tThread 2 En Region Critica \n').encode(), 'line 4 of '),
    'a time too large to be a number': (b'# speed 1\n1e999\tThread 1 En Region Critica \n', 'line 2 of '),
    'a time too large for its speed-up': (b'# speed 20\n1e308\tThread 1 En Region Critica \n', 'line 2 of '),
    'a lateness too large to be a number': (b'# speed 1\n0.1+1e999\tThread 1 En Region Critica \n', 'its lateness'),
    'a program name that is not one': (('# speed 1\n# program a b;c\n' + GOOD).encode(), 'line 2 of '),
    'a build that is none': (('# speed 1\n# program Mendrel\n# build lockless\n' + GOOD).encode(), 'line 3 of '),
}
SPEEDS = ['nan', 'inf', '-inf', '0', '-0', '-3', '1e9', repr(guarantees.TOO_FAST), '34', '1e999', 'fast', '']


def reading(path):
    """Each tool's command line that reads the saved run at `path`."""
    return [(check, [path]),
            (timeline, [path, '-o', os.devnull]),
            (live, [path]),
            (page, [path, path, '-o', os.devnull])]


class TestRefusals(unittest.TestCase):
    def assertRefused(self, tool, args, named, status=2):
        code, out, err = helpers.call(tool, args)
        said = '%s %s: status %s, stdout %r, stderr %r' % (tool.__name__, args, code, out, err)
        self.assertEqual(code, status, said)
        self.assertEqual(out, '', said)
        self.assertEqual(len(err.splitlines()), 1, said)
        self.assertIn(named, err, said)
        self.assertNotIn('Errno', err, said)

    def test_saved_files(self):
        for name, (content, named) in SAVED.items():
            with self.subTest(name), tempfile.NamedTemporaryFile(suffix='.txt') as bad:
                bad.write(content)
                bad.flush()
                for tool, args in reading(bad.name):
                    self.assertRefused(tool, args, '%s: refused: ' % tool.__name__)
                    self.assertRefused(tool, args, named)

    def test_output_saved_as_printed(self):
        """Read by the check, which needs no times; refused by each tool
        that replays a run in time, in one line saying why."""
        with open(RUN) as saved:
            printed = ''.join(line.split('\t', 1)[1] for line in saved if '\t' in line)
        with tempfile.NamedTemporaryFile('w', suffix='.txt') as untimed:
            untimed.write(printed)
            untimed.flush()
            status, out, err = helpers.call(check, [untimed.name])
            self.assertEqual((status, err), (0, ''), out)
            self.assertIn('not checked: the lines have no times', out)
            for tool, args in reading(untimed.name)[2:]:
                with self.subTest(tool.__name__):
                    self.assertRefused(tool, args, '%s has no times: save a run with --save' % untimed.name)

    def test_speeds(self):
        for speed in SPEEDS:
            for tool, args in ((check, ['--speed', speed]),
                               (timeline, ['--speed', speed, '--program', '/bin/false', '-o', os.devnull]),
                               (live, ['--speed', speed, '--program', '/bin/false']),
                               (page, ['--speed', speed, '-o', os.devnull])):
                with self.subTest(tool=tool.__name__, speed=speed):
                    self.assertRefused(tool, args, '--speed')

    def test_moments(self):
        for moment in ('nan', '-5', 'inf', 'soon'):
            with self.subTest(moment):
                self.assertRefused(live, [RUN, '--screen', moment], '--screen')

    def test_files_that_cannot_be_written(self):
        """Asked before any run is made: nothing is run in vain."""
        nowhere = os.path.join(tempfile.gettempdir(), 'no such folder', 'out')
        for tool, args in ((timeline, [RUN, '-o', nowhere + '.svg']),
                           (timeline, [RUN, '--trace', nowhere + '.json']),
                           (live, [RUN, '--save', nowhere + '.txt']),
                           (page, [RUN, RUN, '-o', nowhere + '.html'])):
            with self.subTest(tool=tool.__name__, args=args[-1]):
                self.assertRefused(tool, args, 'cannot write %s' % args[-1])

    def test_a_saved_run_named_twice_or_by_halves(self):
        for tool, args in ((live, [RUN, '--replay', RUN]), (timeline, [RUN, '--transcript', RUN, '-o', os.devnull]),
                           (page, [RUN, '-o', os.devnull]), (page, [RUN, RUN, '--with', RUN, '-o', os.devnull])):
            with self.subTest(tool=tool.__name__, args=args):
                self.assertRefused(tool, args, '(see --help)')

    def test_older_names_of_a_saved_run_still_read(self):
        """--replay, --transcript, --with and --without, left out of --help."""
        RUN = os.path.join(helpers.DATA, 'run.txt')  # small: a page of it is quick
        with tempfile.TemporaryDirectory() as scratch:
            pages = [os.path.join(scratch, name) for name in ('new.html', 'old.html')]
            for tool, new, old in ((live, [RUN, '--screen', '60'], ['--replay', RUN, '--screen', '60']),
                                   (timeline, [RUN, '--trace', os.devnull], ['--transcript', RUN, '--trace', os.devnull]),
                                   (page, [RUN, RUN, '-o', pages[0]], ['--with', RUN, '--without', RUN, '-o', pages[1]])):
                with self.subTest(tool.__name__):
                    said = helpers.call(tool, new)
                    self.assertEqual(said[0], 0, said)
                    status, out, _ = helpers.call(tool, old)
                    self.assertEqual((status, out.replace(pages[1], pages[0])), said[:2])
                    help = helpers.call(tool, ['--help'])[1]
                    for name in ('--replay', '--transcript', '--with ', '--without', '--unguarded'):
                        self.assertNotIn(name, help)
            with open(pages[0]) as new, open(pages[1]) as old:
                self.assertEqual(new.read(), old.read())

    def test_a_program_that_cannot_be_run(self):
        """Asked before anything is run: a page is not made of one run
        and a tracer's complaint, nor after waiting out the other run."""
        with tempfile.TemporaryDirectory() as scratch:
            plain = os.path.join(scratch, 'not executable')
            open(plain, 'w').close()
            for path in (os.path.join(scratch, 'none'), plain, scratch):
                # The other program one that can be run, wherever the build is.
                for tool, args in ((page, ['--variant', path, '--program', '/bin/true', '-o', os.devnull]),
                                   (page, ['--program', path, '--variant', '/bin/true', '-o', os.devnull]),
                                   (live, ['--program', path]),
                                   (timeline, ['--program', path, '-o', os.devnull])):
                    with self.subTest(tool=tool.__name__, args=args[:2], path=os.path.basename(path)):
                        self.assertRefused(tool, args, '%s is not a program that can be run' % path, 1)

    def test_a_file_that_cannot_be_read(self):
        missing = os.path.join(tempfile.gettempdir(), 'no such run.txt')
        for tool, args in reading(missing):
            with self.subTest(tool.__name__):
                self.assertRefused(tool, args, '%s: %s: No such file' % (tool.__name__, missing),
                                   2 if tool is check else 1)


if __name__ == '__main__':
    unittest.main()
