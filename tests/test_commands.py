"""Every command line the README and docs/ tell a person to type, as
typed: the file it names is there and executable, it answers --help, and
the tool's own parser takes the whole line (no word left over, every
value of the right kind), run from a folder laid out as the repository
with build/ the build under test. A test-run line (scripts/test.sh ...)
names tests that exist. Nothing is run for long: the runs themselves are
the other tests'."""
import contextlib
import glob
import importlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

import helpers
import command  # noqa: E402 (helpers puts tools/ on the path)
import registered

ROOT = os.path.abspath(os.path.join(helpers.HERE, '..'))
# Where a person reads a command to type: the fenced shell blocks of these.
DOCUMENTS = ['README.md', 'tests/README.md', 'bench/README.md', 'ladder/README.md'] + sorted(
    os.path.relpath(path, ROOT) for path in glob.glob(os.path.join(ROOT, 'docs', '*.md')))
TYPED = re.compile(r'^(tools|scripts|bench|build)/')
# Each installs, builds or runs for minutes: their own tests, CI and the
# fresh roots run them; here they are only looked at.
# The options that name a file a tool writes.
WRITES = ('-o', '--save', '--trace', '--report', '--record')
LONG = ('scripts/run.sh', 'scripts/test.sh', 'scripts/fresh-root.sh', 'scripts/test-matrix.sh', 'bench/run.sh')


def typed():
    """(document, line, [command words of each part of a pipe]) for every
    command line in a shell block."""
    found = []
    for name in DOCUMENTS:
        with open(os.path.join(ROOT, name)) as document:
            text = document.read()
        for block in re.findall(r'```sh\n(.*?)```', text, re.S):
            for line in block.splitlines():
                line = line.strip()
                if TYPED.match(line):
                    parts = [shlex.split(part, comments=True) for part in line.split('|')]
                    found.append((name, line, [part for part in parts if part]))
    return found


class Parsed(Exception):
    """The tool's parser took the whole line: nothing after it runs."""

    def __init__(self, parser):
        super().__init__()
        self.parser = parser


@contextlib.contextmanager
def parse_only():
    """A tool's main() stopped once its parser took the line."""
    real = command.Parser.parse_args

    def parse_args(self, args=None, namespace=None):
        real(self, args, namespace)
        raise Parsed(self)

    command.Parser.parse_args = parse_args
    try:
        yield
    finally:
        command.Parser.parse_args = real


def executable_in_git(path):
    """Whether git holds `path` as executable; None where there is no git."""
    try:
        listed = subprocess.run(['git', '-C', ROOT, 'ls-files', '-s', path], capture_output=True, text=True)
    except FileNotFoundError:
        return None
    if listed.returncode != 0 or not listed.stdout:
        return None
    return listed.stdout.split()[0] == '100755'


@unittest.skipUnless(os.environ.get('MENDREL_BUILD_DIR'), 'needs MENDREL_BUILD_DIR, the build the commands name')
class TestCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The repository as a newcomer has it, with build/ the build under test.
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.here = cls.scratch.name
        for name in ('tools', 'scripts', 'bench', 'docs', 'ladder', 'tests', 'main.cpp', 'cmake', 'CMakeLists.txt'):
            os.symlink(os.path.join(ROOT, name), os.path.join(cls.here, name))
        os.symlink(os.environ['MENDREL_BUILD_DIR'], os.path.join(cls.here, 'build'))
        # The learner's own file the docs name.
        shutil.copy(os.path.join(ROOT, 'main.cpp'), os.path.join(cls.here, 'mine.cpp'))
        cls.lines = typed()

    def test_the_documents_show_commands(self):
        shown = {name for name, _, _ in self.lines}
        for name in ('README.md', 'docs/own.md', 'docs/classroom.md', 'docs/page.md', 'docs/live.md', 'ladder/README.md'):
            self.assertIn(name, shown, '%s shows no command line to type' % name)

    def test_each_as_typed(self):
        for name, line, parts in self.lines:
            for words in parts:
                with self.subTest(document=name, line=line, command=words[0]):
                    self.check(words)
                # What a line writes, a line after it may read (--save run.txt, then run.txt).
                for option, value in zip(words, words[1:]):
                    if option in WRITES:
                        open(os.path.join(self.here, value), 'a').close()

    def check(self, words):
        path = os.path.join(self.here, words[0])
        self.assertTrue(os.path.isfile(path), '%s is not there' % words[0])
        self.assertTrue(os.access(path, os.X_OK), '%s is not executable' % words[0])
        if words[0].startswith('build/'):
            return  # the build under test: the other tests run it
        self.assertNotEqual(executable_in_git(words[0]), False, '%s is not executable in git' % words[0])
        if words[0] == 'scripts/test.sh':
            self.names_tests(words[1:])
        if words[0].endswith('.sh'):
            checked = subprocess.run(['bash', '-n', path], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)
            return
        if words[0] in LONG:
            return
        helped = subprocess.run(words[:1] + ['--help'], cwd=self.here, capture_output=True, text=True, timeout=60)
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertTrue(helped.stdout.startswith('usage: '), helped.stdout[:200])
        if words[0].startswith('tools/'):
            self.parses(words)

    def parses(self, words):
        """The tool's own parser takes the line as typed, in the folder as laid out."""
        module = importlib.import_module(os.path.splitext(os.path.basename(words[0]))[0])
        said, before = io.StringIO(), os.getcwd()
        os.chdir(self.here)
        try:
            with parse_only(), contextlib.redirect_stderr(said), contextlib.redirect_stdout(said):
                try:
                    module.main(words[1:])
                except Parsed as parsed:
                    parser = parsed.parser
                except SystemExit as refused:
                    self.fail('refused (%s): %s' % (refused.code, said.getvalue().strip()))
                else:
                    self.fail('the tool ran without parsing its line')
        finally:
            os.chdir(before)
        # A tool's positional words are files it reads: each must be there
        # (a parser takes any words as files, a comment without its # too).
        valued = {option for action in parser._actions if action.nargs != 0 for option in action.option_strings}
        after_option = False
        for word in words[1:]:
            if not after_option and not word.startswith('-'):
                self.assertTrue(os.path.exists(os.path.join(self.here, word)), 'no file %r to read' % word)
            after_option = word.split('=')[0] in valued and '=' not in word

    def test_asking_ctest_leaves_the_log_of_the_run(self):
        # The run this test is part of writes its log as it goes, and
        # scripts/test.sh reads from it why each skipped test was skipped.
        build = os.environ['MENDREL_BUILD_DIR']
        log = os.path.join(build, 'Testing', 'Temporary', 'LastTest.log')

        def kept():
            found = os.stat(log) if os.path.exists(log) else None
            return found and (found.st_ino, found.st_size, found.st_mtime_ns)
        before = kept()
        listed = registered.asked('ctest', build, '-N')
        self.assertRegex(listed.stdout, r'Total Tests: [1-9]')
        self.assertEqual(kept(), before, 'asking ctest which tests there are wrote over the log of the run')

    def names_tests(self, arguments):
        """scripts/test.sh's arguments go to ctest: they name tests it has."""
        listed = registered.asked('ctest', os.environ['MENDREL_BUILD_DIR'], '-N', *arguments)
        found = re.search(r'Total Tests: (\d+)', listed.stdout)
        self.assertTrue(found and int(found.group(1)) > 0, 'ctest %s names no test' % ' '.join(arguments))


if __name__ == '__main__':
    sys.exit(unittest.main())
