"""ThreadSanitizer's reports read as races and said in words (races.py):
hand-written reports as gcc's TSan writes them, and text that is none;
then a learner's file built with ThreadSanitizer by own.py and run a few
seconds on a sped-up clock: the filter lock on plain ints races on its own
variables, the same lock on sequentially consistent atomics does not, and
a worker's TSan thread number is its own number."""
import concurrent.futures
import os
import re
import shutil
import tempfile
import unittest

import helpers
import learner  # noqa: E402
import races
import words  # noqa: E402

Access = races.Access

# A race between two of the lock's own lines, as TSan wrote it for
# own-filter-plain.cpp (addresses and pids shortened).
GLOBAL = """==================
WARNING: ThreadSanitizer: data race (pid=7900)
  Write of size 4 at 0x558937d6d138 by thread T2:
    #0 lock(int) /home/ana/so/mine.cpp:30 (Mendrel-own+0x25a8)
    #1 ThreadR::run() /home/ana/so/mine.cpp:62 (Mendrel-own+0x295f)
    #2 <null> <null> (libQt6Core.so.6+0x2592e4)

  Previous read of size 4 at 0x558937d6d138 by thread T1:
    #0 othersAtOrAbove(int, int) /home/ana/so/mine.cpp:22 (Mendrel-own+0x251f)
    #1 lock(int) /home/ana/so/mine.cpp:32 (Mendrel-own+0x25e1)
    #2 ThreadR::run() /home/ana/so/mine.cpp:62 (Mendrel-own+0x295f)
    #3 <null> <null> (libQt6Core.so.6+0x2592e4)

  Location is global 'level' of size 16 at 0x558937d6d130 (Mendrel-own+0x5138)

  Thread T2 'QThread' (tid=7903, running) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 QThread::start(QThread::Priority) <null> (libQt6Core.so.6+0x2540e3)
    #2 main /home/ana/so/mine.cpp:88 (Mendrel-own+0x2100)

SUMMARY: ThreadSanitizer: data race /home/ana/so/mine.cpp:30 in lock(int)
==================
"""
# An atomic read inlined from libstdc++ above the learner's line, against
# main's plain write to a heap block main allocated.
HEAP = """==================
WARNING: ThreadSanitizer: data race (pid=812)
  Atomic read of size 4 at 0x7b0400000010 by thread T3 (mutexes: write M0):
    #0 std::__atomic_base<int>::load(std::memory_order) const /usr/include/c++/12/bits/atomic_base.h:505 (Mendrel-own+0x1a2b)
    #1 ThreadR::run() /home/ana/so/mine.cpp:41:17 (Mendrel-own+0x1b00)
    #2 <null> <null> (libQt6Core.so.6+0x2592e4)

  Previous write of size 4 at 0x7b0400000010 by main thread:
    #0 main /home/ana/so/mine.cpp:77 (Mendrel-own+0x2200)

  Location is heap block of size 4 at 0x7b0400000010 allocated by main thread:
    #0 operator new(unsigned long) ../../../../src/libsanitizer/tsan/tsan_new_delete.cpp:64 (libtsan.so.2+0x8f162)
    #1 main /home/ana/so/mine.cpp:70 (Mendrel-own+0x2150)

SUMMARY: ThreadSanitizer: data race /usr/include/c++/12/bits/atomic_base.h:505 in std::__atomic_base<int>::load(std::memory_order) const
==================
"""
# Both stacks inside QtCore, which has no line information.
QT = """==================
WARNING: ThreadSanitizer: data race (pid=90)
  Write of size 8 at 0x7b1000000040 by thread T1:
    #0 QThreadPrivate::start(void*) <null> (libQt6Core.so.6+0x2592a0)
    #1 <null> <null> (libQt6Core.so.6+0x2592e4)

  Previous read of size 8 at 0x7b1000000040 by thread T4:
    #0 <null> <null> (libQt6Core.so.6+0x254000)

  Location is stack of thread T1.

SUMMARY: ThreadSanitizer: data race (libQt6Core.so.6+0x2592a0) in QThreadPrivate::start(void*)
==================
"""
# A race whose earlier stack TSan no longer had.
LOST = GLOBAL.replace("""    #0 othersAtOrAbove(int, int) /home/ana/so/mine.cpp:22 (Mendrel-own+0x251f)
    #1 lock(int) /home/ana/so/mine.cpp:32 (Mendrel-own+0x25e1)
    #2 ThreadR::run() /home/ana/so/mine.cpp:62 (Mendrel-own+0x295f)
    #3 <null> <null> (libQt6Core.so.6+0x2592e4)
""", '    [failed to restore the stack]\n')
# What a crash under TSan writes: no race.
CRASH = """ThreadSanitizer:DEADLYSIGNAL
==9027==ERROR: ThreadSanitizer: SEGV on unknown address 0x000000000000 (pc 0x55e9a220da2f T9029)
==9027==The signal is caused by a WRITE memory access.
    #0 ThreadR::run() /home/ana/so/mine.cpp:34 (Mendrel-own+0x2a2f)
SUMMARY: ThreadSanitizer: SEGV /home/ana/so/mine.cpp:34 in ThreadR::run()
==9027==ABORTING
"""
LEVEL = races.Race('level', 'global',
                   Access('read', False, 'T1', 'mine.cpp', 22, 'othersAtOrAbove(int, int)', True),
                   Access('write', False, 'T2', 'mine.cpp', 30, 'lock(int)', True))
ON_HEAP = races.Race(None, 'heap', Access('write', False, 'T0', 'mine.cpp', 77, 'main', True),
                     Access('read', True, 'T3', 'mine.cpp', 41, 'ThreadR::run()', True))


class TestParse(unittest.TestCase):
    def test_reports(self):
        cases = [
            ('a global, the learner\'s top frames', GLOBAL, [LEVEL]),
            ('a heap block, main, an atomic under a header\'s frame', HEAP, [ON_HEAP]),
            # Newer run-times (Debian 13's) name each frame's build after its module.
            ('frames with a build id', re.sub(r'(\(Mendrel-own\+0x[0-9a-f]+\))', r'\1 (BuildId: 5e1f0c2a)', GLOBAL),
             [LEVEL]),
            ('frames in QtCore only', QT, [races.Race(
                None, 'stack', Access('read', False, 'T4', None, None, None, True),
                Access('write', False, 'T1', None, None, 'QThreadPrivate::start(void*)', True))]),
            # The same two lines again, by other workers too, are one race.
            ('reported again', GLOBAL + GLOBAL.replace('thread T2', 'thread T3'), [LEVEL]),
            ('a stack lost, told by another', LOST + GLOBAL, [LEVEL]),
            ('a stack lost, told by none', LOST, [LEVEL._replace(
                earlier=Access('read', False, 'T1', None, None, None, False))]),
            # The report as far as its first access, then another whole one.
            ('cut short', GLOBAL[:GLOBAL.index('  Previous')] + HEAP, [ON_HEAP]),
            ('cut short at the end', GLOBAL[:GLOBAL.index('    #1 lock(int) /home/ana/so/mine.cpp:32')], []),
            ('a crash', CRASH, []),
            ('nothing', '', []),
            ('no report', 'Thread 1 En Region Critica \nVar 1\n\x00\xff==\n' * 50, []),
            # A frame whose line is no number is passed for the next one that has.
            ('odd numbers', GLOBAL.replace('T2', 'T99999999999999999999').replace(':30 ', ':x '), [
                LEVEL._replace(later=Access('write', False, 'T99999999999999999999', 'mine.cpp', 62,
                                            'ThreadR::run()', True))]),
            ('an access without a race', 'WARNING: ThreadSanitizer: data race\n  Write of size 4 at 0x1 by thread T1:\n'
             '    #0 f() mine.cpp:3 (a+0x1)\n\n==================\n', []),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(races.parse(text, '/somewhere/else/mine.cpp'), expected)

    def test_said(self):
        cases = [
            (LEVEL, 'a data race on level: worker 1 reads it at mine.cpp:22 while worker 2 writes it at '
                    'mine.cpp:30, with nothing ordering the two: in C++ that is undefined behaviour, not a '
                    'lock, whatever one run showed'),
            (ON_HEAP, 'a data race on a variable on the heap: main writes it at '
                                               'mine.cpp:77 while worker 3 reads it atomically at mine.cpp:41,'),
            (races.parse(QT, 'mine.cpp')[0], "a data race on a variable on a thread's stack: thread T4 reads it "
                                             'outside your file while worker 1 writes it in '
                                             'QThreadPrivate::start(void*), outside your file,'),
            (races.parse(LOST, 'mine.cpp')[0], 'a data race on level: worker 1 reads it at a line TSan lost track '
                                               'of while worker 2 writes it at mine.cpp:30,'),
        ]
        for race, begins in cases:
            with self.subTest(begins[:40]):
                self.assertTrue(words.race(race).startswith(begins), words.race(race))


MAIN = os.path.join(helpers.HERE, '..', 'main.cpp')
# Each worker writes one global through a function of its own before its
# first visit: nothing orders the three writes, and each function says
# whose write it is. Their parameter is never used: -Wextra, one of
# Mendrel's own flags, warns of it.
PROBES = ''.join('__attribute__((noinline)) void probe%d(int why) { probe = %d; }\n' % (n, n) for n in (1, 2, 3))
WARNED = r"probe\.cpp:\d+:\d+: warning: unused parameter .why. \[-Wunused-parameter\]"


def probe():
    """main.cpp, its workers each writing `probe` through probeN()."""
    with open(MAIN) as main:
        text = main.read()
    declared, called = 'int VariableCritica = 0;\n', '            mutex.lock();\n'
    assert declared in text and called in text
    text = text.replace(declared, declared + 'int probe = 0;\n' + PROBES, 1)
    return text.replace(called, '            if (mNumero == 1)\n                probe1(0);\n'
                        '            else if (mNumero == 2)\n                probe2(0);\n'
                        '            else\n                probe3(0);\n' + called, 1)


class TestSanitized(unittest.TestCase):
    SPEED = 30
    # Each run is cut short at 5 real seconds of its 10 (150 program
    # seconds, some 100 visits): the plain lock races from its first visits
    # on, and the atomic one runs the same few lines on every visit.
    CUT = 5

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        sources = {name: os.path.join(helpers.DATA, 'own-%s.cpp' % name) for name in ('filter-plain', 'filter-atomic')}
        sources['probe'] = os.path.join(cls.scratch, 'probe.cpp')
        with open(sources['probe'], 'w') as out:
            out.write(probe())
        cls.sources = sources
        cls.warned = {}

        def built_and_run(name):
            paths, failed, cls.warned[name] = learner.build(sources[name], os.path.join(cls.scratch, name), sanitize=True)
            if failed:
                return failed
            looked = races.run(paths[0], sources[name], cls.SPEED, cls.CUT)
            # Each hands over unsanitized, so a stalled run is run once
            # more, as learner.judged does a learner's.
            return races.run(paths[0], sources[name], cls.SPEED, cls.CUT) if looked.stalled() else looked
        # At once: each is a build, then a run mostly waited out; beside
        # them the probe's plain build, in the tree beside its sanitized one.
        with concurrent.futures.ThreadPoolExecutor(len(sources) + 1) as pool:
            plain = pool.submit(learner.build, sources['probe'], os.path.join(cls.scratch, 'probe'))
            cls.found = dict(zip(sources, pool.map(built_and_run, sources)))
            cls.plain = plain.result()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def races(self, name):
        looked = self.found[name]
        self.assertIsInstance(looked, races.Looked, 'it did not build: %s' % (looked,))
        # A race reported is one found, however the run went on; none
        # reported is none found only in a run that showed the lock at work.
        if not looked.races:
            self.assertTrue(looked.whole(), 'its run did not show the lock at work: %s' % words.unseen(looked))
        return looked.races

    def test_plain_ints_race(self):
        found = self.races('filter-plain')
        with open(self.sources['filter-plain']) as source:
            lines = source.read().split('\n')
        told = [race for race in found if race.variable in ('level', 'victim', 'VariableCritica')
                and race.earlier.line and race.later.line]
        self.assertTrue(told, [words.race(race) for race in found])
        for race in told:
            with self.subTest(words.race(race)):
                for access in (race.earlier, race.later):
                    self.assertEqual(access.file, 'own-filter-plain.cpp')
                    self.assertIn(race.variable, lines[access.line - 1])
                    self.assertRegex(races.who(access.thread), r'^worker [123]$')

    def test_atomics_do_not_race(self):
        self.assertEqual([words.race(race) for race in self.races('filter-atomic')], [])

    def test_the_compiler_warns(self):
        paths, failed, warned = self.plain
        self.assertIsNone(failed)
        self.assertEqual([os.path.basename(path) for path in paths], ['Mendrel', 'Mendrel-own'])
        for name, said in (('plain', warned), ('sanitized', self.warned['probe'])):
            with self.subTest(name):
                self.assertRegex('\n'.join(said), WARNED)
        self.assertEqual(self.warned['filter-atomic'], [])

    def test_a_worker_is_its_thread_number(self):
        found = self.races('probe')
        self.assertTrue(found, 'no race on probe')
        for race in found:
            with self.subTest(words.race(race)):
                self.assertEqual(race.variable, 'probe')
                for access in (race.earlier, race.later):
                    self.assertRegex(access.function, r'^probe[123]\(int\)$')
                    self.assertEqual(races.who(access.thread), 'worker ' + access.function[len('probe')])


# Stand-ins for a sanitized program, each a shell script: what it prints,
# what it writes to TSan's log (the file TSAN_OPTIONS names, .pid added),
# how it ends.
VISIT = helpers.VISIT
LOG = 'log=${TSAN_OPTIONS#*log_path=}; log=${log%%:*}.$$\n'
STAND_INS = [
    # (case, script, visits, what the unknown says, or None)
    ('two workers, ended', VISIT % (1, 1) + VISIT % (2, 2) + VISIT % (1, 1), 3, None),
    ('stopped at its time', VISIT % (2, 2) + VISIT % (3, 3) + 'sleep 60\n', 2, None),
    ('one worker alone', VISIT % (1, 1) + VISIT % (1, 1), 2, r'^fewer than two workers were in the region in it '
                                                             r'\(2 visits\)$'),
    ('one visit', VISIT % (3, 3), 1, r'^fewer than two workers were in the region in it \(1 visit\)$'),
    ('nothing printed', 'true\n', 0, r'^fewer than two workers'),
    ("TSan's fatal error", LOG + 'echo "==9==FATAL: ThreadSanitizer: failed to allocate" > "$log"\nexit 66\n',
     0, r'^it ended with exit status 66 \(==9==FATAL: ThreadSanitizer: failed to allocate\)$'),
    ('a crash after two workers', VISIT % (1, 1) + VISIT % (2, 2) + 'kill -SEGV $$\n', 2,
     r'^it was ended by signal 11$'),
]


class TestWhatARunShowed(unittest.TestCase):
    """No race reported is "none" only where the run showed the lock at
    work: two workers in the region, and an end of its own or its time."""

    def test_stand_ins(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        for case, script, visits, unknown in STAND_INS:
            with self.subTest(case):
                path = helpers.stand_in(scratch, case, script)
                looked = races.run(path, 'mine.cpp', 30, limit=3)
                self.assertEqual(looked.races, [])
                self.assertEqual(looked.visits, visits, looked)
                self.assertEqual(looked.stalled(), unknown is not None, looked)
                if unknown is None:
                    self.assertTrue(looked.whole(), looked)
                    self.assertEqual(words.unraced(looked), 'none reported by ThreadSanitizer in a run of %d visits'
                                     % visits)
                else:
                    self.assertFalse(looked.whole(), looked)
                    self.assertRegex(words.unseen(looked), unknown)
                    self.assertRegex(words.unraced(looked), r'^not known: ')

    def test_a_race_reported_is_found(self):
        """However little the run showed, a race it reported is one found:
        never a stall to run again."""
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        path = helpers.stand_in(scratch, 'raced', LOG + "cat > \"$log\" <<'EOF'\n%sEOF\n" % GLOBAL + VISIT % (1, 1))
        looked = races.run(path, 'mine.cpp', 30, limit=3)
        self.assertEqual((looked.races, looked.visits), ([LEVEL], 1), looked)
        self.assertFalse(looked.whole(), looked)
        self.assertFalse(looked.stalled(), looked)


@unittest.skipUnless(os.environ.get('MENDREL_BIN'), 'needs MENDREL_BIN, the built program')
class TestOnceMore(unittest.TestCase):
    """A sanitized run that shows no lock at work, where the program hands
    over unsanitized (Mendrel stands in for it), is run once more; one that
    fails again stays not known."""

    def test_run_once_more(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        crash = 'kill -SEGV $$\n'
        # (case, the stand-in's first run, its second, what the unknown says at the end)
        cases = [('a crash, then a run', crash, VISIT % (1, 1) + VISIT % (2, 2), None),
                 ('a crash each time', crash, crash, r'^it was ended by signal 11$')]

        def judged(case):
            name, first, then, _ = case
            path = helpers.stand_in(scratch, name, 'if [ -e "$0.ran" ]; then\n%selse\ntouch "$0.ran"\n%sfi\n' % (then, first))
            said = []
            program = os.environ['MENDREL_BIN']
            _, mine, looked, _ = learner.judged([program, program], path, 'mine.cpp', 30, copies=1,
                                                say=lambda line, lines=(): said.append(line))
            return mine, looked, said

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            done = list(pool.map(judged, cases))
        for (case, _, _, unknown), (mine, looked, said) in zip(cases, done):
            with self.subTest(case):
                self.assertGreater(len({v.worker for v in mine[0].checker.visits}), 1, 'Mendrel did not hand over')
                self.assertEqual(len(said), 1, said)
                self.assertRegex(said[0], r'^the ThreadSanitizer run showed no lock at work \(it was ended by '
                                          r'signal 11\), where the others did: running it once more$')
                if unknown is None:
                    self.assertTrue(looked.whole(), looked)
                    self.assertEqual(looked.visits, 2)
                else:
                    self.assertRegex(words.unseen(looked), unknown)


if __name__ == '__main__':
    unittest.main()
