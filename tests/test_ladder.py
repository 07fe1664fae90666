"""The ladder, through tools/ladder.py and tools/records.py as a learner
and a teacher type them. Each rung's starting file is made from main.cpp
(the mending rungs from a seed: neighbours differ), builds, and fails its
own check for the rung's reason; each sound answer in data/ passes; each
common wrong answer fails for the right reason: a spin lock on a plain
bool races, a ticket lock on plain counters races, a filter lock on plain
ints races, test-and-set lets a worker starve where a ticket lock was
asked, test-and-test-and-set alone spins as hard as test-and-set, a lock
that polls under its guard costs a core, a deadlock "mended" by taking one
lock breaks the rung's rule. A record keeps every check; two seeds in a
row master a mending rung; a class's records make one table."""
import concurrent.futures
import csv
import json
import os
import re
import shutil
import tempfile
import types
import unittest

import helpers
import learner  # noqa: E402
import ledger  # noqa: E402
import rungs  # noqa: E402
import test_own
import words  # noqa: E402

RUNS = 2  # one free, one on a single core: the learner's four, halved for the suite
SPEED = test_own.SPEED  # faster than a learner's x20, as own.py's checks run
OUTCOME = re.compile(r'^(passed|FAILED|not known)\s+(%s): (.*)$' % '|'.join(map(re.escape, words.CRITERIA.values())),
                     re.MULTILINE)
NAMES = {said: name for name, said in words.CRITERIA.items()}
OUTCOMES = {said: outcome for outcome, said in words.OUTCOMES.items()}
SEED = 3

# (case, file: data/NAME.cpp or ('start', rung), the criteria expected to
# fail, each with a pattern its evidence shows, whether the failure is
# the machine's scheduling's to allow).
CASES = [
    ('mended torn', 'ladder-1', {}, False),
    ('mended deadlock', 'ladder-2', {}, False),
    ('one lock for two', 'ladder-2-one-lock', {'rule': r'no longer take other'}, False),
    ('test-and-set', 'ladder-3', {}, False),
    ('plain bool', 'ladder-3-bool', {'races': r'a data race on mutex: worker \d (reads|writes) it at '
                                               r'ladder-3-bool\.cpp:\d+'}, False),
    ('backoff', 'ladder-4', {}, False),
    ('test-and-test-and-set alone', 'ladder-4-ttas', {'cost': r"rung 3's lock, beside it, \d+ %"}, False),
    ('ticket', 'ladder-5', {}, False),
    ('test-and-set for a ticket lock', 'ladder-5-tas', {'bounded': r'passed over \d+ times \(a first-come'}, True),
    ('ticket on plain counters', 'ladder-5-plain', {'races': r'ladder-5-plain\.cpp:\d+'}, False),
    ('filter on atomics', 'ladder-6', {}, False),
    ('filter on plain ints', 'ladder-6-plain', {'races': r'ladder-6-plain\.cpp:\d+'}, False),
    ('sleeping', 'ladder-7', {}, False),
    ('polling under the guard', 'ladder-7-busy', {'cost': r'for (\d\d|100) % .*under 10 %'}, False),
    # Each starting file, unmended.
    ('start 1', ('start', 1), {'mutual': r'one worker in the region'}, False),
    ('start 2', ('start', 2), {'progress': r'deadlocked'}, False),
    ('start 3', ('start', 3), {'mutual': r'one worker in the region', 'rule': r'uses no test_and_set'}, False),
    ('start 4', ('start', 4), {'cost': r"rung 3's lock, beside it"}, False),
    ('start 5', ('start', 5), {'bounded': r'passed over \d+ times'}, True),
    ('start 6', ('start', 6), {'mutual': r'one worker in the region'}, False),
    ('start 7', ('start', 7), {'mutual': r'one worker in the region'}, False),
]
# A lock that polls under its guard makes a lock call a moment: past
# learner.MANY_CALLS its page would take a long while, and is left out,
# saying so; on two cores it may poll less, and its page is written.
UNPAGED = {'ladder-7-busy': r'(?m)^the page of run [12] is not written: its page takes a long while: \d+ calls'
                            r'|^the page of run [12], the worst: '}


def check(scratch, case, source):
    """ladder.py on the case's file, as a learner types it, in a folder and
    build tree of its own: (its CompletedProcess, {criterion: (outcome,
    evidence)}, the folder)."""
    folder = os.path.join(scratch, re.sub(r'\W+', '-', case))
    os.mkdir(folder)
    if isinstance(source, tuple):
        name = 'rung%d.cpp' % source[1]
        made = helpers.tool('ladder', '--start', str(source[1]), '--seed', str(SEED), '-o', name, cwd=folder) \
            if rungs.RUNGS[source[1]].seeded else helpers.tool('ladder', '--start', str(source[1]), '-o', name,
                                                                cwd=folder)
        assert made.returncode == 0, made.stderr
    else:
        name = source + '.cpp'
        shutil.copy(os.path.join(helpers.DATA, name), folder)
    # A check on a crowded machine may take minutes: its builds wait their turn.
    done = helpers.tool('ladder', name, '--runs', str(RUNS), '--speed', str(SPEED),
                        '--build', os.path.join(folder, 'build'), cwd=folder, timeout=400)
    said = {NAMES[m.group(2)]: (OUTCOMES[m.group(1)], m.group(3)) for m in OUTCOME.finditer(done.stdout)}
    return done, said, folder


class TestSlow(unittest.TestCase):
    def test_a_page_left_out_past_its_calls(self):
        # (calls seen, whether the page is said to take a long while)
        for calls, slow in ((0, False), (learner.MANY_CALLS, False), (learner.MANY_CALLS + 1, True)):
            with self.subTest(calls=calls):
                made = types.SimpleNamespace(seen=types.SimpleNamespace(calls=[None] * calls))
                said = learner.slow(made)
                if slow:
                    self.assertRegex(said or '', r'^its page takes a long while: %d calls seen' % calls)
                else:
                    self.assertIsNone(said)
        self.assertIsNone(learner.slow(types.SimpleNamespace(seen=None)), 'a run not watched')


class TestChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp()
        # Three at a time on two cores: each is two builds, then four
        # programs at once, spinning ones among them.
        with concurrent.futures.ThreadPoolExecutor(helpers.at_once(3)) as pool:
            done = pool.map(lambda case: check(cls.scratch, case[0], case[1]), CASES)
            cls.done = dict(zip((case[0] for case in CASES), done))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_each_answer_judged_for_its_reason(self):
        for case, source, failing, scheduled in CASES:
            with self.subTest(case):
                done, said, _ = self.done[case]
                self.assertEqual(set(said), set(goals_of(source)), 'criteria said: %s\n%s' % (
                    sorted(said), done.stdout + done.stderr))
                if scheduled and said['bounded'][0] is True:
                    self.skipTest("the machine's scheduling let every worker in this time: %s" % said['bounded'][1])
                self.assertEqual(done.returncode, 3 if failing else 0, done.stdout + done.stderr)
                for name, (outcome, evidence) in said.items():
                    if name in failing:
                        self.assertIs(outcome, False, '%s did not fail: %s' % (name, evidence))
                        self.assertRegex(evidence, failing[name])
                    elif not failing:
                        self.assertIs(outcome, True, '%s of a sound answer: %s' % (name, evidence))
                self.assertNotIn('Traceback', done.stderr)
                if source in UNPAGED:
                    self.assertRegex(done.stdout, UNPAGED[source])
                else:
                    self.assertRegex(done.stdout, r'(?m)^the page of run [12], the worst: ')

    def test_after_a_pass(self):
        # A mending rung passed: a fresh seed, another program; the last
        # rung: the end of the ladder; any other: the next rung's start.
        done, _, folder = self.done['mended torn']
        fresh = re.search(r'^then: a fresh seed .*: tools/ladder\.py --start 1 --seed (\d+) -o (\S+)$',
                          done.stdout, re.MULTILINE)
        self.assertTrue(fresh, done.stdout)
        self.assertNotEqual(rungs.choice(rungs.RUNGS[1], int(fresh.group(1))), rungs.choice(rungs.RUNGS[1], SEED))
        self.assertRegex(done.stdout, r'passed \(1 of 2 seeds in a row\)')
        self.assertRegex(self.done['sleeping'][0].stdout, r'(?m)^then: that was the last rung')
        self.assertRegex(self.done['ticket'][0].stdout,
                         r'(?m)^then: next, rung 6, .*: tools/ladder\.py --start 6 -o rung6\.cpp$')
        # Its page beside the verdict: Mendrel's run and the learner's.
        page = os.path.join(folder, 'ladder-1.html')
        with open(page) as text:
            data = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>',
                                        text.read(), re.DOTALL).group(1).replace('<\\/', '</'))
        self.assertEqual(len(data['panels']), 2)
        self.assertRegex(done.stdout, r'(?m)^the page of run [12], the worst: .*ladder-1\.html$')
        # Its record: the check with its evidence, no name.
        record = ledger.read(os.path.join(folder, ledger.NAME))
        self.assertNotIn('name', record)
        (entry,) = record['checks']
        self.assertEqual((entry['rung'], entry['seed'], entry['passed'], entry['file']), (1, SEED, True, 'ladder-1.cpp'))
        self.assertIn(['mutual', True, 'held in all %d runs' % RUNS], entry['criteria'])


def goals_of(source):
    """The criteria the rung of a case's file is judged on."""
    number = source[1] if isinstance(source, tuple) else int(source.split('-')[1])
    rung = rungs.RUNGS[number]
    said = {'whole', 'mutual', 'progress', 'races', 'ended', 'rule'}
    return said | ({'bounded'} if rung.bound else set()) | ({'cost'} if rung.cost not in (None, 'shown') else set())


class TestStart(unittest.TestCase):
    def test_seeds(self):
        for rung in (rungs.RUNGS[1], rungs.RUNGS[2]):
            with self.subTest(rung.number):
                one, again = rungs.start(rung, 11), rungs.start(rung, 11)
                self.assertEqual(one, again, 'a seed made two programs')
                other = rungs.fresh(rung, 11)
                self.assertNotEqual(rungs.choice(rung, other), rungs.choice(rung, 11))
                self.assertNotEqual(rungs.start(rung, other).split('\n', 1)[1], one.split('\n', 1)[1],
                                    'two seeds, one program')
                self.assertEqual(rungs.of(one), (rung, 11))
                # Over the seeds, every worker, visit and line comes up.
                picked = {rungs.choice(rung, s) for s in range(1, 200)}
                self.assertEqual([sorted({p[k] for p in picked}) for k in range(3)], [[1, 2, 3], [2, 3, 4], [0, 1, 2]])

    def test_every_rung_reads_back(self):
        for rung in rungs.RUNGS.values():
            with self.subTest(rung.number):
                text = rungs.start(rung, 5 if rung.seeded else None)
                self.assertEqual(rungs.of(text), (rung, 5 if rung.seeded else None))
                # Only rung 3's asks for what is not written yet.
                self.assertEqual(len(rungs.rules(rung, text)), rung.number == 3, rungs.rules(rung, text))

    def test_rules(self):
        spin = rungs.start(rungs.RUNGS[3])
        three = spin.replace('    void lock()\n    {\n    }', '    void lock()\n    {\n        while (flag.test_and_set())\n'
                             '            ;\n    }')
        deadlock = rungs.start(rungs.RUNGS[2], SEED)
        cases = [
            ('the starting spin lock', 3, spin, r'uses no test_and_set'),
            ('test-and-set', 3, three, None),
            ('a QMutex inside', 3, three.replace('std::atomic_flag flag', 'QMutex inner;\n    std::atomic_flag flag'),
             r"leans on the library's QMutex"),
            ('std::mutex in a comment', 3, three.replace('// Your own lock', '// Not a std::mutex: your own lock'), None),
            ('a deadlock as it was', 2, deadlock, None),
            ('one lock for both', 2, text_of('ladder-2-one-lock'),
             r'no longer take other'),
            ('no condition variable', 7, rungs.start(rungs.RUNGS[7]).replace('std::condition_variable turn;', ''),
             r'uses no condition_variable'),
        ]
        for case, number, text, broken in cases:
            with self.subTest(case):
                said = rungs.rules(rungs.RUNGS[number], text)
                if broken is None:
                    self.assertEqual(said, [])
                else:
                    self.assertEqual(len(said), 1, said)
                    self.assertRegex(said[0], broken)

    def test_does_not_build(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        broken = os.path.join(scratch, 'rung3.cpp')
        with open(broken, 'w') as three:
            three.write(rungs.start(rungs.RUNGS[3]).replace('    void unlock()\n    {\n', '    void unlock()\n    {\n'
                                                           '        flag.clar();\n'))
        done = helpers.tool('ladder', broken, '--build', os.path.join(scratch, 'build'))
        self.assertEqual((done.returncode, done.stdout), (1, ''), done.stderr)
        self.assertRegex(done.stderr, r'ladder: .*rung3\.cpp does not build; the compiler says:\n(.*\n)*.*error: .*clar')
        self.assertNotIn('running it', done.stderr)
        self.assertFalse(os.path.exists(os.path.join(scratch, ledger.NAME)), 'a check that never ran was recorded')

    def test_refused(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        kept = os.path.join(scratch, 'kept.cpp')
        with open(kept, 'w') as mine:
            mine.write('my work')
        with open(os.path.join(scratch, 'bad.record'), 'w') as bad:
            bad.write('{"format": "something else"}')
        with open(os.path.join(scratch, 'rung9.cpp'), 'w') as nine:
            nine.write("// Mendrel's ladder, rung 9: tools/ladder.py check reads this line.\n")
        rung3 = os.path.join(scratch, 'rung3.cpp')
        with open(rung3, 'w') as three:
            three.write(rungs.start(rungs.RUNGS[3]))
        cases = [
            ('main.cpp itself', [os.path.join(helpers.HERE, '..', 'main.cpp')], r"not a rung's file"),
            ('no such rung', [os.path.join(scratch, 'rung9.cpp')], r'no rung 9: the rungs are 1 to 7'),
            ('a seed for rung 3', ['--start', '3', '--seed', '4', '-o', os.path.join(scratch, 'x.cpp')],
             r'rung 3 takes no seed'),
            ('a learner\'s work', ['--start', '1', '-o', kept], r'kept\.cpp is there already'),
            ('nowhere to write', ['--start', '1'], r'-o rung1\.cpp'),
            ('rung 8', ['--start', '8', '-o', os.path.join(scratch, 'x.cpp')], r'the rungs are 1 to 7'),
            ('seed 0', ['--start', '1', '--seed', '0', '-o', os.path.join(scratch, 'x.cpp')], r'a seed is a whole number'),
            ('both', [rung3, '--start', '3'], r'not both'),
            ('the page over the file', [rung3, '-o', rung3], r'the page would be written over'),
            ('not a record', [rung3, '--record', os.path.join(scratch, 'bad.record')], r'is not a ladder record'),
        ]
        for case, args, said in cases:
            with self.subTest(case):
                done = helpers.tool('ladder', *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertRegex(done.stderr, said)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertNotIn('building', done.stderr)
        with open(kept) as mine:
            self.assertEqual(mine.read(), 'my work', "a learner's file written over")
        self.assertFalse(os.path.exists(os.path.join(scratch, 'x.cpp')))


def text_of(name):
    """The text of data/NAME.cpp."""
    with open(os.path.join(helpers.DATA, name + '.cpp')) as source:
        return source.read()


def recorded(*checks, name=None):
    """A record of `checks`, each (rung, seed, passed)."""
    record = ledger.new()
    if name:
        record['name'] = name
    for number, seed, passed in checks:
        ledger.add(record, rungs.RUNGS[number], seed, passed, [], 'rung%d.cpp' % number)
    return record


class TestRecords(unittest.TestCase):
    def test_mastery(self):
        one, three = rungs.RUNGS[1], rungs.RUNGS[3]
        cases = [
            ('nothing', [], one, 0, False, 'not tried'),
            ('one seed', [(1, 5, True)], one, 1, False, 'passed 1 of 1 checks'),
            ('two seeds in a row', [(1, 5, True), (1, 8, True)], one, 2, True, 'mastered'),
            ('one seed twice', [(1, 5, True), (1, 5, True)], one, 1, False, 'passed 2 of 2 checks'),
            ('a failure between', [(1, 5, True), (1, 8, False), (1, 9, True)], one, 1, False, 'passed 2 of 3 checks'),
            ('mastered, then failed', [(1, 5, True), (1, 8, True), (1, 9, False)], one, 0, True, 'mastered'),
            ('another rung between', [(1, 5, True), (3, None, False), (1, 8, True)], one, 2, True, 'mastered'),
            ('failed once', [(3, None, False)], three, 0, False, 'tried 1 time'),
            ('passed once', [(3, None, False), (3, None, True)], three, 1, True, 'mastered'),
        ]
        for case, checks, rung, streak, mastered, standing in cases:
            with self.subTest(case):
                record = recorded(*checks)
                self.assertEqual(ledger.streak(record, rung), streak)
                self.assertEqual(ledger.mastered(record, rung), mastered)
                self.assertEqual(ledger.standing(record, rung), standing)

    def test_page_and_class_table(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        named = os.path.join(scratch, 'a.record')
        plain = os.path.join(scratch, 'b.record')
        ledger.write(named, recorded((1, 5, True), (1, 8, True), (3, None, False), name='Ada <&>'))
        ledger.write(plain, recorded((3, None, True)))
        done = helpers.tool('records', named, '-o', os.path.join(scratch, 'a.html'))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(scratch, 'a.html')) as page:
            text = page.read()
        self.assertIn('<title>The ladder: Ada &lt;&amp;&gt;&#x27;s record</title>', text)
        self.assertRegex(text, r'<th scope="row">1\. mend the torn report</th><td>mastered</td>')
        self.assertRegex(text, r'<th scope="row">3\. your own spin lock</th><td>tried 1 time</td>')
        # For whoever reads it: axe-core finds nothing, on a desktop or a phone.
        seen = helpers.browse([{'open': '', 'file': os.path.join(scratch, 'a.html')}, {'axe': 'desktop'},
                               {'viewport': [390, 844]}, {'axe': 'phone'}])
        if seen is not None:
            self.assertEqual([(a['name'], a['violations']) for a in seen['axe']], [('desktop', []), ('phone', [])])
        table = os.path.join(scratch, 'class.csv')
        done = helpers.tool('records', '--csv', table, named, plain)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(table, newline='') as sheet:
            rows = list(csv.reader(sheet))
        self.assertEqual(rows[0][:2] + rows[0][-2:], ['learner', 'rung 1: mend the torn report',
                                                      'rungs mastered', 'last check'])
        self.assertEqual([r[:4] + [r[8]] for r in rows[1:]], [
            ['Ada <&>', 'mastered', 'not tried', 'tried 1 time', '1'],
            ['b.record', 'not tried', 'not tried', 'mastered', '1']])
        # A file that is not a record, or not one the ladder wrote: refused,
        # in one line, and no table begun.
        os.remove(table)
        bad = os.path.join(scratch, 'bad.record')
        check = '{"format": "%s", "checks": [%%s]}' % ledger.FORMAT
        for text in ['[1, 2]', 'not json', check % '{"rung": 1}', check % '{"rung": 9, "passed": true}',
                     check % '{"rung": 1, "passed": true, "criteria": [[["mutual"], true, "x"]]}',
                     '{"format": "%s", "name": 3, "checks": []}' % ledger.FORMAT]:
            with self.subTest(text):
                with open(bad, 'w') as out:
                    out.write(text)
                done = helpers.tool('records', '--csv', table, named, bad)
                self.assertEqual((done.returncode, done.stdout), (2, ''))
                self.assertRegex(done.stderr, r'^records: refused: .*bad\.record(: a check in it)? is not')
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertFalse(os.path.exists(table))


if __name__ == '__main__':
    unittest.main()
