"""A saved run, as the tools write and read it: every digit of each stamp
and of its lateness kept; what its program is (its build) kept, an older
transcript without it read as of a program not known, and the build read
from the program itself, whatever its name; Windows line ends, a last line
without its newline and output saved as printed read as meant."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import helpers
from helpers import fixture, tool
import guarantees  # noqa: E402
import program  # noqa: E402
import run as runs  # noqa: E402
import transcript  # noqa: E402


class TestTranscript(unittest.TestCase):
    def test_saved_and_loaded_the_same(self):
        """A transcript keeps every digit of each stamp and of its lateness:
        read back, a line just late enough is judged as it was."""
        lines = [(transcript.Stamp(0.0105, 0.0), 'Thread 1 En Region Critica '),
                 (transcript.Stamp(0.01055, 0.0), 'Var 1'),
                 (transcript.Stamp(0.1200000001, guarantees.NOISE + 1e-7), 'Thread 2 En Region Critica '),
                 (transcript.Stamp(0.1200000002, guarantees.NOISE - 1e-7), 'Var 2')]
        with tempfile.NamedTemporaryFile('w', suffix='.txt') as saved:
            transcript.save(saved.name, lines, 20, ended=0.1250000003)
            loaded, speed = transcript.load(saved.name)
            # When the output ended, every digit too: a run that stops printing shows it.
            self.assertEqual(transcript.load_named(saved.name).ended, 0.1250000003)
        self.assertEqual(speed, 20)
        self.assertEqual([(float(at), guarantees.lateness(at), text) for at, text in loaded],
                         [(float(at), guarantees.lateness(at) if guarantees.lateness(at) > transcript.LOOK else 0.0,
                           text) for at, text in lines])

    def test_the_build_kept(self):
        """Saved with its build, read back with it; without one (a run
        saved before, or of a program from elsewhere), of a program not
        known, whose waits are not inferred."""
        lines = helpers.read(os.path.join(helpers.DATA, 'run.txt')).lines
        for build in (program.BUILDS['mendrel'], program.BUILDS['unguarded'], program.UNKNOWN):
            with self.subTest(build.key), tempfile.NamedTemporaryFile('w', suffix='.txt') as saved:
                transcript.save(saved.name, lines, 25, 'Mendrel', build)
                read = runs.load(saved.name)
                self.assertEqual((read.name, read.build), ('Mendrel', build))
                self.assertEqual(read.schedule().waits, build.lock is True)
                self.assertEqual(bool(read.schedule().hand_overs()), build.lock is True)

    def test_as_saved(self):
        """Windows line ends, a last line without its newline, output saved
        as printed: read as meant."""
        with open(fixture('mismatch'), 'rb') as saved:
            original = saved.read()
        untimed = b''.join(line.split(b'\t', 1)[1] for line in original.splitlines(True)[1:])
        cases = [
            ('windows', original.replace(b'\n', b'\r\n'), True),
            ('no last newline', original[:-1], True),
            ('as printed', untimed, False),
            ('as printed, windows, no last newline', untimed.replace(b'\n', b'\r\n')[:-2], False),
        ]
        for name, content, timed in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile(suffix='.txt') as saved:
                saved.write(content)
                saved.flush()
                lines, _ = transcript.load(saved.name)
                self.assertEqual([text for _, text in lines][:2],
                                 ['Thread 1 En Region Critica ', 'Var 1'])
                result = tool('check', saved.name)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("broken: line 4%s: Var equals Thread (Var 1 under Thread 2): 'Var 1'"
                              % (' at 1.011 s' if timed else ''), result.stdout)
                self.assertEqual('not checked: the lines have no times' in result.stdout, not timed)
                with open(saved.name) as stdin:
                    self.assertEqual(tool('check', stdin=stdin).stdout, result.stdout)


# (case, the stand-in program's script, the lines it is left with, how it ended)
ENDINGS = [
    ('ends on its own', helpers.VISIT % (1, 1) + helpers.VISIT % (2, 2), 4, r'^exited with 0$'),
    # As main starved of the lock it ends on: a futex waited on forever.
    ('never ends', helpers.VISIT % (1, 1) + 'exec %s -c "import threading; threading.Event().wait()"\n' % sys.executable, 2,
     r'^stopped: ran past its end: stopped 5 real s after its 300 s were over$'),
    ('floods', 'while :; do %sdone\n' % helpers.VISIT.replace('%d', '1'), transcript.FLOOD + 1,
     r'^stopped: flooded its output: stopped after 2000 lines, more than a run ever prints$'),
]


class TestEnding(unittest.TestCase):
    """A program the tools run is stopped where it runs past its end or
    floods its output, and its run says so, with what it printed."""

    def test_stopped_where_it_would_not_end(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        speed = 3000  # its countdown over at once: what is waited for is the tool's own grace
        for case, script, lines, how in ENDINGS:
            with self.subTest(case):
                path = helpers.stand_in(scratch, case, script)
                made = []
                # A recording that never returns fails here, not at the suite's timeout.
                recording = threading.Thread(target=lambda: made.append(transcript.record(path, speed)), daemon=True)
                recording.start()
                recording.join(guarantees.RUN / speed + 3 * transcript.GRACE + 30)
                self.assertTrue(made, '%s: still running %.0f s after its end' % (case, guarantees.RUN / speed))
                printed, _, _, exit = made[0]
                self.assertEqual(len(printed), lines, (exit, printed[:6]))
                self.assertRegex(exit, how)


@unittest.skipUnless(os.environ.get('MENDREL_UNGUARDED'), 'needs the built programs')
class TestBuild(unittest.TestCase):
    """What a program is comes from its build, never its name."""

    def test_read_from_the_program(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        # The program without the lock under Mendrel's name; Mendrel with
        # its note taken out, as a program built elsewhere would be.
        renamed, bare = os.path.join(scratch, 'Mendrel'), os.path.join(scratch, 'Mendrel-unguarded')
        shutil.copy(os.environ['MENDREL_UNGUARDED'], renamed)
        subprocess.run(['objcopy', '--remove-section', '.mendrel', os.environ['MENDREL_BIN'], bare], check=True)
        for path, build in ((os.environ['MENDREL_BIN'], 'mendrel'), (os.environ['MENDREL_UNGUARDED'], 'unguarded'),
                            (renamed, 'unguarded'), (bare, None), (os.path.join(scratch, 'nothing'), None)):
            with self.subTest(path=path):
                self.assertEqual(program.of(path).key, build)


if __name__ == '__main__':
    unittest.main()
