"""The questions of predict mode, held to the runs they ask about: for
every question of the saved runs in docs/ and of the breach fixtures, what
the moment module shows when it is asked leaves the answer open, and what
the run did next (read from its lines and its moments, not from the
questions module) is the answer given; the explanation quotes main.cpp
where each worker then was, and the guarantee. A late stamp is never the
ground of a question, and a run whose rests do not replay asks nothing
that needs them."""
import os
import re
import unittest

from helpers import DATA, HERE, fixture, BREACHES
import guarantees
import loop
import moment
import program
import questions
import run as runs
import transcript
import words
from guarantees import WORKERS

DOCS = os.path.join(HERE, '..', 'docs')
SOUND, UNGUARDED = os.path.join(DOCS, 'run.txt'), os.path.join(DOCS, 'unguarded.txt')
DEADLOCK, STARVING = os.path.join(DATA, 'deadlock.txt'), os.path.join(DATA, 'starving.txt')
SHOWN = loop.read()
LOOP = {call: SHOWN.lines[n].strip() for call, n in SHOWN.places.items()}


def run_of(path, build=None):
    """The saved run at `path`, read as of `build` if given."""
    read = runs.load(path)
    return read if build is None else runs.Run.whole(read.lines, read.speed, read.name, build)


class Asked:
    """One question and the run it is asked of, as the tools see it."""

    def __init__(self, run, question):
        self.q, self.run = question, run
        self.lines = [(None if at is None else at * run.speed, text) for at, text in run.lines]

    def at(self, t):
        return self.run.at(t)

    def first_line_after(self, t, pattern):
        """(stamp, text) of the first line stamped after `t` that matches."""
        return next((at, text) for at, text in self.lines
                    if at is not None and at > t and pattern.fullmatch(text))

    def truth(self):
        """The answer, read from the lines and the moments themselves."""
        q, after = self.q, self.at(self.q.decide)
        if q.kind == 'wait':
            return 0 if after.kind(q.worker) == 'visit' and all(
                self.at(t).kind(q.worker) == 'wait' for t in (q.at + 0.002, q.decide - 0.001)) else None
        if q.kind in ('next', 'starve'):
            entered = words.region(after).split(' in the region')[0]
            return next(n for n, choice in enumerate(q.choices) if choice.startswith(entered))
        if q.kind == 'stop':
            # Whether any worker entered after it, ever.
            return 1 if not any(at is not None and at > q.at + 0.002 and guarantees.FIRST.fullmatch(text)
                                for at, text in self.lines) else 0
        if q.kind == 'back':
            # Whether it still waited for the lock the moment before it came back.
            return 2 if self.at(q.decide - 0.001).kind(q.worker) == 'wait' else 1
        entry = guarantees.FIRST
        stamp, _ = self.first_line_after(q.at, entry)
        if q.kind == 'report':
            following = [text for at, text in self.lines if at is not None and at >= stamp]
            own = following.index('Thread %d En Region Critica ' % q.worker)
            var = guarantees.SECOND.fullmatch(following[own + 1])
            return 2 if var is None else 0 if int(var.group(1)) == q.worker else 1
        _, var = self.first_line_after(q.at, guarantees.SECOND)
        return q.choices.index(var)


def asked_of(runs):
    return [Asked(runs[n], q) for n, q in questions.questions(runs, [LOOP] * len(runs))]


class TestQuestions(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.docs = asked_of([run_of(SOUND), run_of(UNGUARDED)])
        # Two variants' runs: one that stops, one where a worker starves.
        cls.variants = [asked_of([run_of(DEADLOCK)]), asked_of([run_of(STARVING)])]
        # Each breach fixture as the run without the lock, beside the late sound run.
        cls.fixtures = [asked_of([run_of(os.path.join(DATA, 'late.txt')),
                                  run_of(fixture(name), program.BUILDS['unguarded'])])
                        for name in BREACHES]
        # Every question the saved runs could ask, not only those chosen.
        read = [(run, questions.Reading(run, LOOP))
                for run in (run_of(SOUND), run_of(UNGUARDED), run_of(DEADLOCK), run_of(STARVING))]
        cls.all = [Asked(run, questions.explained(tools, q)) for run, tools in read for q in questions.candidates(tools)]
        cls.all += [a for asked in cls.fixtures for a in asked]

    def test_every_kind_asked_of_the_saved_runs(self):
        kinds = [a.q.kind for asked in [self.docs] + self.variants for a in asked]
        self.assertEqual(set(kinds), set(questions.TOPICS), 'a kind of question never asked')

    def test_one_at_a_time_in_order(self):
        for asked in [self.docs] + self.variants + self.fixtures:
            ats = [(a.q.at, a.q.decide) for a in asked]
            for (at, decide), (after, _) in zip(ats, ats[1:]):
                self.assertLessEqual(decide, after, 'a question asked before the one before was answered')

    def test_answers_are_what_the_run_did(self):
        for a in self.all:
            q = a.q
            with self.subTest(kind=q.kind, at=q.at):
                self.assertLess(q.at, q.decide)
                self.assertGreaterEqual(q.at, 0)
                self.assertEqual((q.at, q.decide), (round(q.at, 3), moment.rounded(q.decide)), 'off the page grid')
                self.assertTrue(2 <= len(q.choices) <= 4 and 0 <= q.answer < len(q.choices))
                self.assertEqual(len(set(q.choices)), len(q.choices), 'two choices alike')
                self.assertEqual(a.truth(), q.answer, '%s: %s' % (q.text, q.explanation))

    def test_the_moment_asked_leaves_the_answer_open(self):
        for a in self.all:
            q, now = a.q, a.at(a.q.at)
            with self.subTest(kind=q.kind, at=q.at):
                shown = [text for _, text in now.latest(99)]
                if q.kind in ('report', 'var'):
                    # Its Thread line has not come yet, nor the Var line asked about.
                    self.assertNotIn('Thread %d En Region Critica ' % q.worker, shown[-1:])
                    self.assertEqual(len(now.run.lines), len([1 for at, _ in a.lines if at is None or at <= q.at]))
                    self.assertFalse(any(at is not None and q.at < at <= q.decide - 0.001 and
                                         guarantees.SECOND.fullmatch(text) for at, text in a.lines[:len(now.run.lines)]))
                elif q.kind in ('wait', 'back'):
                    self.assertEqual(now.kind(q.worker), 'rest', 'it should be resting as it is asked')
                elif q.kind == 'stop':
                    self.assertEqual(now.latest_in.worker, q.worker)
                    self.assertTrue(now.waiting, 'nobody waits as it is asked')
                else:
                    self.assertEqual(now.latest_in.worker, q.worker)
                    self.assertEqual(sorted(c for c in q.choices if 'again' not in c),
                                     ['worker %d' % w for w in sorted(w for _, w in now.waiting)])
                self.assertNotIn(q.explanation, ' '.join(shown))

    def test_explanations_quote_where_each_worker_is(self):
        for a in self.all:
            q, then = a.q, a.at(a.q.decide)
            with self.subTest(kind=q.kind, at=q.at):
                for worker in WORKERS:
                    place = then.place(worker)
                    if place:
                        self.assertIn('"%s"' % LOOP[place], q.explanation)
                self.assertTrue(any('"%s"' % g in q.explanation for g in guarantees.RULES),
                                'no guarantee or requirement named: ' + q.explanation)

    def test_inferred_said_once_a_panel_where_it_applies(self):
        for asked in [self.docs] + self.variants + self.fixtures:
            said = {}
            for a in asked:
                q = a.q
                inferred = q.kind in ('wait', 'next', 'back', 'stop', 'starve')
                with self.subTest(kind=q.kind, at=q.at):
                    # Each question names its panel.
                    self.assertRegex(q.text, r'^(%s): ' % '|'.join(
                        re.escape(t[0].upper() + t[1:]) for t in words.TITLES.values()))
                    self.assertEqual(q.inferred, inferred, 'what the output shows is not inferred')
                    # Said with the first inferred question of its panel, and only there.
                    self.assertEqual(q.text.endswith(questions.INFERRED), inferred and a.run not in said)
                if inferred:
                    said[a.run] = True

    def test_nothing_asked_before_there_is_something_to_reason_from(self):
        for a in self.all:
            first = a.run.checker.timed_visits()[0]
            self.assertGreaterEqual(a.q.at, first.start + guarantees.HOLD, 'asked before a report was whole')

    def test_each_variant_asks_its_telling_question_and_a_third_of_them(self):
        sound = run_of(SOUND)
        for path, kind in ((DEADLOCK, 'stop'), (STARVING, 'starve'), (UNGUARDED, 'report')):
            with self.subTest(path=os.path.basename(path)):
                variant = run_of(path)
                asked = questions.questions([sound, variant], [LOOP, LOOP])
                mine = [q for n, q in asked if n == 1]
                self.assertIn(kind, [q.kind for q in mine], 'the telling question not asked')
                # Before the requirement it is about breaks, where that comes after the first report.
                broken = [b.at for b in variant.breaches() if b.guarantee in guarantees.REQUIREMENTS]
                telling = next(q for q in mine if q.kind == kind)
                if broken and min(broken) > variant.checker.timed_visits()[0].start + guarantees.HOLD:
                    self.assertLess(telling.at, min(broken), 'asked after the break it is about')
                self.assertGreaterEqual(3 * len(mine), len(asked), 'fewer than a third ask of the variant')

    def test_chosen_asks_the_telling_question_and_keeps_the_variants_share(self):
        def q(kind, at, answer=0):
            return questions.Question(kind, 1, at, at + 5, kind, ['a', 'b'], answer, '', False)
        cases = [
            # (what each panel could ask, the telling kinds, the panels favoured, what is asked)
            ('the telling question inside the gap after another',
             [(0, q('back', 45)), (1, q('stop', 64))], {1: 'stop'}, set(), [45, 64]),
            ('nothing overlaps a telling question to come',
             [(0, q('back', 60)), (1, q('stop', 64))], {1: 'stop'}, set(), [64]),
            ('without it, the gap holds',
             [(0, q('back', 45)), (1, q('stop', 64))], {}, set(), [45]),
            ('the other panel only while the variant keeps a third',
             [(0, q('back', t)) for t in (10, 40, 70, 100, 130, 160)] + [(1, q('wait', 35))], {}, {1},
             [35, 60 + 10, 100]),
        ]
        for name, found, telling, favoured, asked in cases:
            with self.subTest(name):
                found = [(p, x._replace(decide=x.at + 5)) for p, x in found]
                chosen = questions.chosen(found, telling=telling, favoured=favoured)
                self.assertEqual([x.at for _, x in chosen], asked)

    def test_worded_as_a_person_would_with_the_numbers_right(self):
        # (run, moment asked, its text, how its explanation begins): each
        # worked out by hand from the run's lines (and, with the lock, the
        # C library's first draws, tests/data/rand.txt).
        cases = [
            (os.path.join(DATA, 'waits.txt'), 1.01,
             'With the lock: Worker 1 has just left the region and unlocked the lock. How soon can it be back '
             'in the region?' + questions.INFERRED,
             'Worker 1 rested 4 s at "QThread::sleep(static_cast<unsigned long>(rest));", then took the lock '
             'at once, and was back at 5.0 s, 4.0 s after leaving. At 5.0 s: worker 1 at "Reportar(mNumero);"; '
             'workers 2 and 3 at "QThread::sleep(static_cast<unsigned long>(rest));".'),
            # Worker 1 in every second from 1.06 s; worker 2 waiting since 1.1 s passed over at 2.06 s.
            (STARVING, 3.061,
             'No rest, and the lock taken by polling tryLock(): Worker 1 is about to leave the region; '
             'worker 2 has waited since 1.1 s, passed over once so far. Who gets in next?' + questions.INFERRED,
             'Worker 1 got in. Worker 2, waiting since 1.1 s, has been passed over twice: a first-come, '
             'first-served lock allows 2.'),
            (STARVING, 23.104,
             'No rest, and the lock taken by polling tryLock(): Worker 1 is about to leave the region; '
             'worker 2 has waited since 1.1 s, passed over 21 times so far. Who gets in next?',
             'Worker 1 got in. Worker 2, waiting since 1.1 s, has been passed over 22 times: more than the 2 '
             'a first-come, first-served lock allows; this lock keeps no queue.'),
            (DEADLOCK, 24.229,
             'Two locks, taken in opposite orders: Worker 2 is about to leave the region; workers 1 and 3 '
             'wait for the lock. Will anyone get in?',
             'Nobody entered after 24.2 s, though workers 1 and 3 wanted in: each holds what another waits '
             'for. At 29.8 s: workers 1, 2 and 3 at "first.lock();".'),
        ]
        for path, at, text, explanation in cases:
            with self.subTest(path=os.path.basename(path), at=at):
                read = run_of(path)
                shown = loop.of(read.build)
                quoted = {call: shown.lines[n].strip() for call, n in shown.places.items()}
                q = next(q for _, q in questions.questions([read], [quoted]) if q.at == at)
                self.assertEqual(q.text, text)
                self.assertTrue(q.explanation.startswith(explanation), q.explanation)

    def test_nothing_asked_on_a_late_stamp_or_an_unfit_replay(self):
        sound = run_of(SOUND)
        lines, speed = sound.lines, sound.speed

        def asked(lines):
            return questions.candidates(questions.Reading(runs.Run.whole(lines, speed, sound.name, sound.build), LOOP))
        every = asked(lines)
        # The reader held up for one report in the middle of a worker's rest:
        # the question about that rest goes, and those far from it stay.
        q = next(q for q in every if q.kind == 'back' and q.decide - q.at > 3)
        report = next(n for n, (at, text) in enumerate(lines)
                      if q.at + 1 < at * speed < q.decide - 1 and guarantees.FIRST.fullmatch(text))
        late = [(transcript.Stamp(at, 0.2) if n in (report, report + 1) else at, text)
                for n, (at, text) in enumerate(lines)]
        # What is asked, not the counts so far its explanation gives.
        kept = [k[:5] for k in asked(late)]
        self.assertNotIn(q[:5], kept)
        far = [k[:5] for k in every if k.decide < q.at - 10 or k.at > q.decide + 10]
        self.assertEqual([k for k in far if k not in kept], [], 'questions far from the late stamps left out')
        # One report gone: the rests drawn no longer replay, and nothing
        # with the lock can be asked.
        unfit = runs.Run.whole(lines[:40] + lines[42:], speed, sound.name, sound.build)
        self.assertFalse(unfit.schedule().fits)
        self.assertEqual(questions.candidates(questions.Reading(unfit, LOOP)), [])


if __name__ == '__main__':
    unittest.main()
