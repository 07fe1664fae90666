"""The class's answers to the question the teacher asks: the question, its
rounds (the first alone, the second after talking it over), each page's
vote in each, the tallies, and the report of every question asked.

A page is known by the random id it makes for itself, trusted for nothing
more than telling one page's vote from another's; nothing about who
answered what is kept past the tally.
"""
import collections
import time

# The rule of thumb for a round's share right: below the first, teach it
# again; up to the second, let the class discuss; above it, move on.
TEACH_AGAIN = 0.35
MOVE_ON = 0.70
ROUNDS = 2
# A person's quickest second answer: seeing, choosing and pressing take
# about a quarter of a second. A page that answers again sooner is a script.
VOTE_GAP = 0.25
# Pages one round counts, at most: ten lecture halls' worth.
PAGES = 5000


class Refused(Exception):
    """A vote or a control the poll does not take: the HTTP status to
    answer, and one plain line."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


Tally = collections.namedtuple('Tally', 'answered counts shares right advice')


def tally(votes, choices, answer):
    """A round's votes ({page: choice}) as facts: how many answered, each
    choice's count and share (whole percent), the share right, and which
    side of the rule of thumb it falls ('again', 'discuss', 'on'; None
    before anyone answered)."""
    counts = [0] * choices
    for choice in votes.values():
        counts[choice] += 1
    answered = len(votes)
    shares = [round(100 * n / answered) if answered else 0 for n in counts]
    right = counts[answer] / answered if answered else None
    advice = None if right is None else 'again' if right < TEACH_AGAIN else 'discuss' if right <= MOVE_ON else 'on'
    return Tally(answered, counts, shares, right, advice)


class Asked:
    """One question put to the class, and its rounds' votes."""

    def __init__(self, serial, question):
        self.serial, self.question = serial, question
        self.rounds = [{}]
        self.open = True
        self.revealed = False

    def tallies(self):
        q = self.question
        return [tally(votes, len(q['choices']), q['answer'])._asdict() for votes in self.rounds]


class Poll:
    """The question asked (one at a time), whether the students see its
    tally, and every question asked before; `version` grows with each
    change, so that a reader can wait for the next."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.asked = []
        self.shown = False
        self.version = 0
        self.last = {}  # page: when it last voted in the round open

    @property
    def current(self):
        return self.asked[-1] if self.asked else None

    def ask(self, question):
        """Puts `question` (as the page holds it) to the class; the one
        before closes where it stands."""
        if self.current:
            self.current.open = False
        self.asked.append(Asked(len(self.asked) + 1, question))
        self.shown = False
        self._changed()

    def asking(self):
        """The question being asked; refused when none is."""
        if self.current is None or self.current.revealed:
            raise Refused(409, 'no question is being asked: ask one first')
        return self.current

    def again(self):
        """Closes the first round and opens the second."""
        q = self.asking()
        if len(q.rounds) >= ROUNDS:
            raise Refused(409, 'the class has voted again already: reveal the answer')
        q.rounds.append({})
        q.open = True
        self._changed()

    def reveal(self):
        q = self.asking()
        q.open = False
        q.revealed = True
        self._changed()

    def show(self, shown):
        self.shown = bool(shown)
        self._changed()

    def vote(self, serial, round_, page, choice):
        """Counts a page's answer in the round open, replacing its earlier
        answer in that round; refused otherwise."""
        q = self.current
        if q is None or not q.open:
            raise Refused(409, 'no round is open: wait for the teacher to ask')
        if serial != q.serial or round_ != len(q.rounds):
            raise Refused(409, 'that round has closed: answer the question asked now')
        if not 0 <= choice < len(q.question['choices']):
            raise Refused(400, 'that is none of the choices')
        votes = q.rounds[-1]
        if page not in votes and len(votes) >= PAGES:
            raise Refused(503, 'this round has counted as many pages as it can')
        now = self.clock()
        if now - self.last.get(page, -VOTE_GAP) < VOTE_GAP:
            raise Refused(429, 'too fast: answer again in a moment')
        self.last[page] = now
        votes[page] = choice
        self._changed()

    def _changed(self):
        self.version += 1

    def public(self):
        """What every page is told: the question without its answer until
        it is revealed, the round, and the tallies where shown."""
        q = self.current
        if q is None:
            return None
        said = {key: value for key, value in q.question.items() if key not in ('answer', 'explanation')}
        state = {'serial': q.serial, 'question': said, 'round': len(q.rounds), 'open': q.open,
                 'revealed': q.revealed, 'shown': self.shown}
        if q.revealed:
            state['question'] = dict(q.question)
        if q.revealed or self.shown:
            state['tallies'] = q.tallies()
        return state

    def teacher(self):
        """What the teacher's page is told: all the public state says, every
        round's tally, and the report."""
        state = self.public() or {}
        if self.current:
            state['question'] = dict(self.current.question)
            state['tallies'] = self.current.tallies()
        state.update(version=self.version, report=self.report(), shown=self.shown)
        return state

    def report(self):
        """Each question asked, in order: its serial, moment, panel, kind
        and text, and each round's answered and share right."""
        return [{'serial': q.serial, 'at': q.question['at'], 'panel': q.question['panel'],
                 'kind': q.question['kind'], 'text': q.question['text'], 'revealed': q.revealed,
                 'rounds': [{'answered': t['answered'], 'right': t['right']} for t in q.tallies()]}
                for q in self.asked]
