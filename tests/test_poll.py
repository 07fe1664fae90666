"""A class answering together: the poll's tallies and rounds on their own;
then tools/classroom.py at x20 with a teacher and three students, each in
a Chromium context of its own (one joining during a question, one changing
its vote, one offline for the second round): the tallies exact, hidden from
the students until shown, both rounds, the reveal on every page, the
report; and every request a class's server must refuse, answered, the
server serving on."""
import csv
import http.client
import json
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

from helpers import HERE, browse
import poll
import words
from test_classroom import RUN, DONE, Looks, ask, started, stop
import classroom

QUESTION = {'at': 1.0, 'decide': 1.5, 'panel': 0, 'kind': 'next', 'text': 'Who gets in next?',
            'choices': ['worker 1', 'worker 2', 'worker 3'], 'answer': 1, 'explanation': 'It was 2.'}


class Clock:
    """A poll's clock that moves only when told."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class TestTally(unittest.TestCase):

    CASES = [
        # (votes, counts, shares, right, advice)
        ({}, [0, 0, 0], [0, 0, 0], None, None),
        ({'a': 1}, [0, 1, 0], [0, 100, 0], 1.0, 'on'),
        # The rule of thumb's edges: 35 % discusses, 70 % still discusses.
        (dict(zip('abcdefghijklmnopqrst', [1] * 7 + [0] * 13)), [13, 7, 0], [65, 35, 0], 0.35, 'discuss'),
        (dict(zip('abcdefghij', [1] * 7 + [2] * 3)), [0, 7, 3], [0, 70, 30], 0.7, 'discuss'),
        (dict(zip('abc', [0, 0, 2])), [2, 0, 1], [67, 0, 33], 0.0, 'again'),
        (dict(zip('abcdefghijklmnopqrstu', [1] * 15 + [0] * 6)), [6, 15, 0], [29, 71, 0], 15 / 21, 'on'),
    ]

    def test_tally(self):
        for votes, counts, shares, right, advice in self.CASES:
            with self.subTest(votes=votes):
                found = poll.tally(votes, 3, 1)
                self.assertEqual((found.answered, found.counts, found.shares, found.advice),
                                 (len(votes), counts, shares, advice))
                self.assertAlmostEqual(found.right, right) if right is not None else self.assertIsNone(found.right)

    def test_each_advice_is_worded(self):
        self.assertEqual(set(words.ADVICE), {'again', 'discuss', 'on'})


class TestPoll(unittest.TestCase):
    """The rounds of one question and what the class and the teacher are
    told of them."""

    def setUp(self):
        self.clock = Clock()
        self.poll = poll.Poll(self.clock)

    def vote(self, page, choice, serial=1, round_=1):
        self.clock.now += poll.VOTE_GAP
        self.poll.vote(serial, round_, page, choice)

    def test_rounds_tallied_apart_one_vote_per_page(self):
        self.poll.ask(QUESTION)
        self.vote('a', 0)
        self.vote('b', 1)
        self.vote('a', 1)  # changed: replaces its first
        self.poll.again()
        self.vote('a', 2, round_=2)
        self.poll.reveal()
        tallies = self.poll.teacher()['tallies']
        self.assertEqual([(t['answered'], t['counts']) for t in tallies], [(2, [0, 2, 0]), (1, [0, 0, 1])])
        self.assertEqual(self.poll.report()[0]['rounds'],
                         [{'answered': 2, 'right': 1.0}, {'answered': 1, 'right': 0.0}])

    def test_the_class_is_told_no_answer_and_no_tally_until_shown(self):
        self.poll.ask(QUESTION)
        self.vote('a', 1)
        told = self.poll.public()
        self.assertNotIn('answer', told['question'])
        self.assertNotIn('explanation', told['question'])
        self.assertNotIn('tallies', told)
        self.assertEqual(self.poll.teacher()['question']['answer'], 1, 'the teacher knows the answer')
        self.poll.show(True)
        self.assertEqual(self.poll.public()['tallies'][0]['counts'], [0, 1, 0])
        self.poll.show(False)
        self.poll.reveal()
        told = self.poll.public()
        self.assertEqual((told['question']['answer'], told['tallies'][0]['answered']), (1, 1),
                         'the reveal tells every page the answer and the tallies')

    def test_refused(self):
        # (what is tried, its status)
        cases = [
            ('a vote with no question asked', lambda: self.poll.vote(1, 1, 'a', 0), 409),
            ('vote again with no question', self.poll.again, 409),
            ('reveal with no question', self.poll.reveal, 409),
        ]
        for name, tried, status in cases:
            with self.subTest(name):
                with self.assertRaises(poll.Refused) as refused:
                    tried()
                self.assertEqual(refused.exception.status, status)
        self.poll.ask(QUESTION)
        self.vote('a', 0)
        cases = [
            ('a choice that is none', lambda: self.vote('b', 3), 400),
            ('another question', lambda: self.vote('b', 0, serial=2), 409),
            ('a round not open', lambda: self.vote('b', 0, round_=2), 409),
            ('faster than a person', lambda: (self.vote('c', 0), self.poll.vote(1, 1, 'c', 1)), 429),
        ]
        for name, tried, status in cases:
            with self.subTest(name):
                with self.assertRaises(poll.Refused) as refused:
                    tried()
                self.assertEqual(refused.exception.status, status)
        self.poll.again()
        with self.assertRaises(poll.Refused):
            self.poll.again()
        self.poll.reveal()
        with self.assertRaises(poll.Refused):
            self.vote('a', 1, round_=2)
        # Once revealed, the question is no longer being asked.
        for control in (self.poll.again, self.poll.reveal):
            with self.subTest(control.__name__ + ' after the reveal'):
                with self.assertRaises(poll.Refused) as refused:
                    control()
                self.assertEqual(refused.exception.status, 409)
        self.assertEqual([t['counts'] for t in self.poll.teacher()['tallies']], [[2, 0, 0], [0, 0, 0]],
                         'a refused vote was counted')


def post(address, path, body, origin=None, kind='application/json', length=None, host=None):
    """A raw POST, as a browser or a script sends it: the answer's status
    and its JSON."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    origin = 'http://%s:%d' % address if origin is None else origin
    head = 'POST %s HTTP/1.0\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %s\r\n' % (
        path, host or '%s:%d' % address, kind, len(data) if length is None else length)
    head += 'Origin: %s\r\n' % origin if origin else ''
    answer = ask(address, (head + '\r\n').encode() + data)
    status = int(answer.split(' ', 2)[1])
    return status, answer.split('\r\n\r\n', 1)[1]


class TestClass(Looks, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.report = os.path.join(cls.scratch.name, 'answers.csv')
        cls.server, cls.address, cls.key = started(cls.scratch.name, '--report', cls.report)
        cls.addClassCleanup(cls.end)
        a = cls.address
        # Before any question: a vote has no round to go to.
        page = 'ab' * 8
        cls.refused = [('a vote with no round open', post(a, '/vote', vote(page, 1, 1, 0)))]
        url = 'http://%s:%d/' % a
        teacher, first, second, third = 0, 1, 2, 3
        # The question, asked and open, as the page was told it (poll.py's public state).
        shown = ("mendrel.asked?.serial === %d && mendrel.asked.round === %d && mendrel.asked.open"
                 " && !document.getElementById('question').hidden")
        counted = "document.getElementById('counted').textContent.startsWith('Your answer counted: %s')"
        THREE = 'mendrel.data.questions.findIndex(q => q.choices.length === 3)'
        AT_END = "Number(document.getElementById('slider').value) >= Number(document.getElementById('slider').max)"
        script = [{'open': '#teach=' + cls.key, 'file': url},
                  {'wait': "!document.getElementById('teacher').hidden && %s >= 0" % THREE, 'most': RUN},
                  {'look': 'teacher at first'}, {'axe': 'teacher'},
                  {'page': first, 'context': True}, {'open': ''},
                  {'page': second, 'context': True}, {'open': ''},
                  # A question of three choices: the votes below change between them.
                  {'page': teacher}, {'select': ['#pick', {'expression': THREE}]}, {'click': '#askClass'},
                  {'page': first}, {'wait': shown % (1, 1)}, {'look': 'asked'}, {'axe': 'asked'}, {'key': '2'},
                  {'wait': counted % '2.'},
                  {'page': second}, {'wait': shown % (1, 1)}, {'key': '1'}, {'wait': counted % '1.'},
                  {'pace': 400}, {'key': '3'}, {'wait': counted % '3.'},
                  # One joins during the question, answers, and goes offline.
                  {'page': third, 'context': True}, {'open': ''}, {'wait': shown % (1, 1)},
                  {'look': 'joined'}, {'key': '2'}, {'wait': counted % '2.'},
                  {'page': teacher}, {'wait': "document.getElementById('tally').textContent.includes('3 of 3')"},
                  {'look': 'teacher tally'},
                  # The answer on the teacher's screen only on purpose, and gone again.
                  {'click': '#answerHere'}, {'look': 'teacher answer on purpose'},
                  {'click': '#answerHere'}, {'look': 'teacher answer hidden again'},
                  # Projected, in larger type, the controls folded.
                  {'click': '#bigger'}, {'click': '#controls > summary'}, {'layout': 'projected teacher'},
                  {'axe': 'teacher projected, folded'},
                  {'click': '#controls > summary'}, {'click': '#bigger'},
                  {'page': first}, {'look': 'tally hidden'},
                  {'page': teacher}, {'click': '#showTally'},
                  {'page': first}, {'wait': "document.getElementById('classTally').textContent.includes('Round 1')"},
                  {'look': 'tally shown'},
                  {'page': third}, {'offline': True},
                  {'page': teacher}, {'click': '#again'},
                  {'page': first}, {'wait': shown % (1, 2)}, {'look': 'round 2'}, {'key': '2'},
                  {'wait': counted % '2.'},
                  {'page': second}, {'wait': shown % (1, 2)}, {'key': '2'}, {'wait': counted % '2.'},
                  {'page': teacher}, {'wait': "document.getElementById('tally').textContent.includes('Round 2: 2 of')"},
                  {'look': 'teacher round 2'}, {'axe': 'teacher with both tallies'},
                  {'page': third}, {'offline': False},
                  {'page': teacher}, {'click': '#revealClass'}]
        reveal = "document.getElementById('verdict').textContent.startsWith('The answer')"
        for tab, name in ((first, 'first'), (second, 'second'), (third, 'third'), (teacher, 'teacher')):
            script += [{'page': tab}, {'wait': reveal, 'most': RUN}, {'look': 'revealed ' + name}]
        script += [{'page': first}, {'axe': 'a student, revealed'}]
        # The runs end; the class can still be asked, by default at the end (predict mode off,
        # the End key): none comes after it, and the latest the runs reached is asked.
        script += [{'page': teacher}, {'wait': DONE, 'most': RUN}, {'key': 'p'}, {'key': 'End'},
                   {'wait': AT_END}, {'select': ['#pick', 'next']},
                   {'click': '#askClass'}, {'page': first}, {'wait': DONE, 'most': RUN},
                   {'wait': shown % (2, 1)}, {'key': '1'}, {'wait': counted % '1.'},
                   {'page': teacher}, {'click': '#revealClass'},
                   {'wait': "document.querySelectorAll('#report tr').length === 3"},
                   {'look': 'report'}, {'page': first}, {'wait': reveal, 'most': RUN}, {'look': 'after the runs'}]
        # The teacher's page reloaded: its state is the server's.
        script += [{'page': teacher}, {'open': ''},
                   {'wait': "document.querySelectorAll('#report tr').length === 3"}, {'look': 'reloaded'}]
        cls.seen = browse(script)
        # A script answering faster than a person: the second refused.
        teach = post(a, '/teacher', {'key': cls.key, 'do': 'ask', 'question': 0})
        cls.refused += [('the teacher asks', teach), ('a vote, counted', post(a, '/vote', vote(page, 3, 1, 0))),
                        ('a vote faster than a person', post(a, '/vote', vote(page, 3, 1, 1)))]
        cls.refused += [(name, post(a, path, body, **how)) for name, path, body, how in refusals(cls.key, page, a[1])]
        cls.still = ask(a, b'GET / HTTP/1.0\r\n\r\n')
        post(a, '/teacher', {'key': cls.key, 'do': 'reveal'})

    @classmethod
    def end(cls):
        stop(cls.server)
        cls.scratch.cleanup()

    def test_the_teacher_sees_a_student_join_as_it_happens(self):
        # A page shows the question from the page it loaded, and can vote
        # before its stream opens: the teacher's count must not wait for
        # the next vote, nor for the look's timeout, to say it joined.
        def teacher(**asked):
            connection = http.client.HTTPConnection(*self.address, timeout=4 * classroom.LOOK)
            connection.request('POST', '/teacher', json.dumps({'key': self.key, 'do': 'look', **asked}), {
                'Content-Type': 'application/json', 'Origin': 'http://%s:%d' % self.address})
            return json.load(connection.getresponse())

        state = teacher(after=-1)
        waited = {}

        def look():
            started_ = time.monotonic()
            waited['state'] = teacher(after=state['version'], connected=state['connected'])
            waited['took'] = time.monotonic() - started_

        looking = threading.Thread(target=look)
        looking.start()
        # A page's stream, held open (unread) until the look has answered.
        with socket.create_connection(self.address, timeout=10) as joined:
            joined.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
            looking.join(2 * classroom.LOOK)
        self.assertEqual(waited['state']['connected'], state['connected'] + 1, 'the new page is not counted')
        # Half the look's timeout: a wake is at once, the timeout is the fault.
        self.assertLess(waited['took'], classroom.LOOK / 2, 'the look waited out its timeout, not for the join')

    def test_the_key_leaves_the_address_and_no_page_holds_it(self):
        teacher = self.look('teacher at first')
        self.assertTrue(teacher['teacher']['shown'])
        self.assertNotIn(self.key, teacher['hash'] + teacher['body'])
        for name in ('asked', 'joined', 'revealed first'):
            look = self.look(name)
            self.assertFalse(look['teacher']['shown'], name)
        self.assertNotIn(self.key.encode(), ask(self.address, b'GET / HTTP/1.0\r\n\r\n').encode(),
                         "the key is in the class's page")
        self.assertTrue(self.look('reloaded')['teacher']['shown'], 'a reload lost the controls')
        self.assertEqual(self.seen['errors'], [], 'the pages logged errors')

    def test_every_page_goes_to_the_question_in_predict_mode(self):
        for name in ('asked', 'joined'):
            look = self.look(name)
            q = look['question']
            self.assertTrue(q['shown'] and look['predicting'], name)
            self.assertEqual(look['mode'], 'in class', name)
            # No verdict of a run's end while the class is asked of a moment in it.
            self.assertEqual([p['verdict'] for p in look['panels']], ['', ''], name)
            self.assertTrue(q['asked'].startswith('The teacher asks (round 1): '), q['asked'])
            self.assertGreaterEqual(len(q['choices']), 2)
            self.assertEqual(q['tally'], '', 'a student saw the tally before it was shown')
            # Nothing after the moment is drawn.
            self.assertTrue(all(p['ahead'] <= 0.5 for p in look['panels']), name)
        self.assertEqual(self.look('asked')['clock'], self.look('joined')['clock'])
        # A screen reader hears the question, its choices, and what to do.
        said = ' '.join(self.look('asked')['said'])
        self.assertRegex(said, r'The teacher asks \(round 1\): .* 1\. .* Answer: press a choice or its number\.')

    def test_for_everyone(self):
        self.look('asked')
        for scan in self.seen['axe']:
            self.assertEqual(scan['violations'], [], scan['name'])

    def test_tallies_exact_hidden_until_shown_and_both_rounds(self):
        self.assertIn('Round 1: 3 of 3 connected answered.', self.look('teacher tally')['teacher']['tally'])
        self.assertEqual(self.look('tally hidden')['question']['tally'], '')
        shown = self.look('tally shown')['question']['tally']
        self.assertIn('Round 1: 3 answered.', shown)
        # The changed vote replaced the first: 2, 3, 2.
        self.assertRegex(shown, r'1\. .*?: 0 % \(0\)2\. .*?: 67 % \(2\)3\. .*?: 33 % \(1\)')
        second = self.look('round 2')
        self.assertIn('Your first answer: 2.', second['question']['counted'])
        self.assertRegex(self.look('teacher round 2')['teacher']['tally'], r'Round 2: 2 of [23] connected answered')

    def test_the_answer_is_the_teachers_to_show(self):
        for name in ('teacher at first', 'asked', 'teacher tally', 'teacher answer hidden again', 'teacher round 2'):
            with self.subTest(name):
                look = self.look(name)
                shown = look['teacher']['tally'] + look['question']['tally'] + look['question']['verdict']
                for said in ('(the answer)', '% right', 'Rule of thumb', 'The answer'):
                    self.assertNotIn(said, shown, 'the answer shown before the reveal')
        report = self.look('teacher answer hidden again')['teacher']['report']
        self.assertEqual([row[4] for row in report], ['not shown yet'])
        chosen = self.look('teacher answer on purpose')['teacher']
        self.assertIn('(the answer)', chosen['tally'])
        self.assertRegex(chosen['tally'], r'\d+ % right\. Rule of thumb: ')
        self.assertIn('(the answer)', self.look('revealed teacher')['teacher']['tally'])

    def test_projected_the_question_tally_and_lanes_together(self):
        layout = next(layout for layout in self.seen['layouts'] if layout['name'] == 'projected teacher')
        self.assertEqual(layout['inView'], {'question': True, 'lanes': True, 'guarantees': layout['inView']['guarantees'],
                                            'tally': True}, 'on a projector, folded')
        # Breaches a moment apart mark the lanes' bottom row together, beside its scale.
        lanes = re.compile(r'^(!|\d+ s)$')
        self.assertEqual([pair for pair in layout['overlaps'] if not all(map(lanes.match, pair))], [],
                         'text over text')

    def test_the_reveal_on_every_page(self):
        answer = None
        for name in ('first', 'second', 'third', 'teacher'):
            look = self.look('revealed ' + name)
            verdict, tally = look['question']['verdict'], look['question']['tally']
            found = re.match(r'The answer: (\d)\. ', verdict)
            self.assertTrue(found, verdict)
            answer = answer or found.group(1)
            self.assertEqual(found.group(1), answer, 'the pages were told different answers')
            if name == 'teacher':
                tally = look['teacher']['tally']
            self.assertRegex(tally, r'Round 1: 3 (of \d connected )?answered\.', name)
            self.assertRegex(tally, r'Round 2: 2 (of \d connected )?answered\.', name)
            if name != 'teacher':
                self.assertIn('Your answers: ', verdict)
        own = self.look('revealed first')['question']['verdict']
        self.assertIn('round 1, 2. ', own)
        self.assertIn('(right)' if answer == '2' else '(not right)', own)
        self.assertNotIn('round 2', self.look('revealed third')['question']['verdict'],
                         'the page offline for round 2 answered in it')

    def test_the_report_on_the_page_and_in_its_file(self):
        report = self.look('report')['teacher']['report']
        self.assertEqual([row[3] for row in report], ['3, then 2', '1'])
        with open(self.report) as saved:
            text = saved.read()
        rows = list(csv.reader(text.splitlines()))
        self.assertEqual(rows[0][:7], ['question', 'moment (s)', 'run', 'kind', 'round', 'answered', 'right (%)'])
        self.assertEqual([(r[0], r[4], r[5]) for r in rows[1:]],
                         [('1', '1', '3'), ('1', '2', '2'), ('2', '1', '1'), ('3', '1', '1')])
        # Nothing about who answered: no page's id.
        self.assertNotRegex(text, r'[0-9a-f]{16}')
        # Nothing else written where it ran.
        self.assertEqual(os.listdir(self.scratch.name), ['answers.csv'])

    def test_refused_and_serving_on(self):
        for name, (status, said) in self.refused:
            with self.subTest(name):
                self.assertEqual(status, REFUSED_STATUS[name], said)
                if status != 200 and said:
                    self.assertEqual(len(json.loads(said)['error'].splitlines()), 1)
        self.assertTrue(self.still.startswith('HTTP/1.0 200 OK'), 'the server stopped serving')

    def test_this_machine_only_by_default(self):
        with open('/proc/%d/net/tcp' % self.server.pid) as table:
            listening = [line.split() for line in table.read().splitlines()[1:]]
        ours = [local for _, local, _, state, *_ in listening
                if state == '0A' and int(local.split(':')[1], 16) == self.address[1]]
        self.assertEqual(ours, ['0100007F:%04X' % self.address[1]], 'listening beyond this machine')


def vote(page, serial, round_, choice):
    return {'page': page, 'question': serial, 'round': round_, 'choice': choice}


def refusals(key, page, port):
    """(name, path, body, how it is sent) of each request the server must refuse."""
    return [
        ('a vote too large', '/vote', dict(vote(page, 1, 1, 0), pad='x' * 1000), {}),
        ('a vote from another site', '/vote', vote(page, 2, 1, 0), {'origin': 'http://elsewhere'}),
        # A site's name made to point at this machine: the browser says that name as host and origin.
        ('a vote from a name pointing here', '/vote', vote(page, 2, 1, 0),
         {'origin': 'http://rebound:%d' % port, 'host': 'rebound:%d' % port}),
        ('a vote with no origin', '/vote', vote(page, 2, 1, 0), {'origin': ''}),
        ('a vote sent as a form', '/vote', b'page=x', {'kind': 'application/x-www-form-urlencoded'}),
        ('a vote that is not JSON', '/vote', b'{"page":', {}),
        ('a vote without its page', '/vote', {'question': 2, 'round': 1, 'choice': 0}, {}),
        ('a vote saying a length it does not have', '/vote', b'{}', {'length': 'many'}),
        ('a vote for a round closed', '/vote', vote(page, 1, 1, 0), {}),
        ('the controls without the key', '/teacher', {'do': 'reveal'}, {}),
        ('the controls with a wrong key', '/teacher', {'key': key[:-1] + ('A' if key[-1] != 'A' else 'B'),
                                                        'do': 'show'}, {}),
        ('the controls from another site', '/teacher', {'key': key, 'do': 'show'},
         {'origin': 'http://elsewhere'}),
        ('a control that is none', '/teacher', {'key': key, 'do': 'shutdown'}, {}),
        ('a key that is no text', '/teacher', b'{"key": "\\ud800", "do": "show"}', {}),
        ('a question not reached', '/teacher', {'key': key, 'do': 'ask', 'question': 10 ** 6}, {}),
        ('another path', '/', b'{}', {}),
    ]


REFUSED_STATUS = {
    'a vote with no round open': 409, 'a vote too large': 413, 'a vote from another site': 403,
    'a vote from a name pointing here': 403, 'a vote with no origin': 403, 'a vote sent as a form': 415,
    'a vote that is not JSON': 400, 'a vote without its page': 400, 'a vote saying a length it does not have': 411,
    'a vote for a round closed': 409, 'the teacher asks': 200, 'a vote, counted': 200,
    'a vote faster than a person': 429, 'the controls without the key': 403, 'the controls with a wrong key': 403,
    'the controls from another site': 403, 'a key that is no text': 403, 'a control that is none': 400,
    'a question not reached': 400, 'another path': 405,
}


class TestHall(unittest.TestCase):
    """A small form of bench/hall.py: simulated browsers beside the real
    ones, each voting in both rounds, every one made to reconnect mid-run."""

    BROWSERS = 60

    def test_every_vote_counted_nothing_lost_and_every_reveal_seen(self):
        sys.path.insert(0, os.path.join(HERE, '..', 'bench'))
        import hall
        seen, _ = hall.lesson((os.environ['MENDREL_BIN'], os.environ['MENDREL_UNGUARDED']), 20, self.BROWSERS)
        statuses = [status for _, _, status in seen.votes]
        self.assertEqual(statuses, [200] * 2 * self.BROWSERS, 'a vote was refused or never sent')
        self.assertEqual(seen.looks[-1][1], [self.BROWSERS] * 2, "the teacher's tally missed votes")
        self.assertEqual(len(seen.revealed), self.BROWSERS, 'a browser missed the reveal')
        _, wrong = hall.delays(seen.readers, 20)
        self.assertEqual(wrong, 0, 'a browser lost or doubled an event over the reconnect')
        self.assertEqual([r.connections for r in seen.readers], [2] * self.BROWSERS)


if __name__ == '__main__':
    unittest.main()
