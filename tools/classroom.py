#!/usr/bin/python3
"""Lets a class watch one run of Mendrel and one of a change of it (by
default Mendrel-unguarded, without the lock; any variant the build makes,
or one's own) as they happen, each in a
browser: runs both programs and serves the web page that page.py writes,
fed as their lines come. Each browser follows the
runs, or pauses, steps back, predicts, and goes back to the present (the
End key); one that joins late, or loses its connection, gets the runs so
far and goes on. When the runs end the page stays as page.py would write
it. The teacher's address (printed once, with a secret made at start)
adds the controls: ask the class a question, see the tally, let the class
vote again, reveal; every page goes to the question, and each student
answers from its own. Ctrl-C ends the server and both programs.

  classroom.py                     the real clock: five minutes
  classroom.py --speed 20          a whole run in 15 s
  classroom.py --listen 0.0.0.0    open to the class's network, not only this machine
  classroom.py --variant build/Mendrel-deadlock       beside another variant
  classroom.py --variant build/own/Mendrel-own --source mine.cpp   beside one's own (own.py builds it)
  classroom.py --report answers.csv  keep the class's answers (how many, and the share right)
  classroom.py --public https://NAME behind a proxy that serves it there (docs/nginx.conf)
  classroom.py --fanout http://127.0.0.1:8001/lesson --public https://NAME
                                   the stream served by nginx's nchan, for a large audience (docs/nchan.conf)

It serves the page (/), its stream of Server-Sent Events (/events), a
student's vote (POST /vote) and the teacher's controls (POST /teacher),
and nothing else.

The stream (broadcast.py sends it: each event's id, which a browser
sends back to resume after it, "reset" for an id of another server, the
heartbeats): "update" holds what changed since the event before:
{"present": program seconds drawn up to, while a run goes on; "panels":
[for each panel, the entries of panel.Growing.data() that changed: a list
as {"kept": how many of its items stay, "add": the items after them}, any
other value whole]; "questions": the questions' list, the same way, when
it grew}. "done" holds the page as it stays once both runs ended
({"panels", "questions"} whole).
"class" holds what the class is asked (poll.Poll.public(): the question
without its answer until revealed, its round, the tallies where shown), or
null; the stream goes on after "done" for it. The page's script
(page.html, grow() and told()) applies them as said here.
"""
import collections
import csv
import functools
import gzip
import hmac
import http.server
import ipaddress
import json
import math
import os
import re
import resource
import secrets
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse

import argparse

import broadcast
import command
import fanout
import guarantees
import loop as loops
import panel
import poll
import program
import questions
import run as runs
import transcript
import webpage
import words

PORT = 8000
# How often the browsers are told what came: ten times a second, so that
# a line reaches them within a fifth of a second or so.
PUBLISH = 0.1
# The questions take longer to find, so less often.
ASK = 1.0
# A client that sends nothing of its request this long is let go, as a
# reader that reads nothing of the stream is.
TIMEOUT = broadcast.TIMEOUT
# How long the last events may take to reach nchan as the classroom ends.
FANOUT_LEFT = 5.0
# A stream waits this long for a seat before it is refused: a browser
# coming back may find its last stream's seat not yet free.
SEAT = 1.0
# How often a stream's thread looks whether its stream was let go, while
# it waits for its browser to go (seconds).
WATCH = 2.0
# The most a vote or a teacher's control may send, in bytes: a vote is
# some 80. A larger one is read up to DRAIN bytes, so that its sender
# hears why; past that the connection is cut.
BODY = 512
DRAIN = 65536
# The page is served gzipped to a browser that takes it, made once for
# each event: a page of two whole runs, 490 KB, is 77 KB at this level
# in 7 ms (98 KB in 2.5 ms at 1, 76 KB in 22 ms at 9).
GZIP_LEVEL = 6
# A teacher's page waits this long for the poll to change before it looks
# again: within the time a client lets a request run.
LOOK = 8.0
# A page's id for itself: random, made by the page.
PAGE_ID = re.compile(r'[0-9a-f]{16,64}')


class LiveRun:
    """One run as it grows: its panel (panel.Growing), what its reader
    hands over, and what the browsers were last sent of the panel.

    The reader hands over without waiting for the lesson's lock (a reader
    held up stamps late): the lines read, up to when (real seconds since
    the program started) every line was read, and once the output ended,
    when, how the program ended. Nothing is drawn beyond what was read."""

    def __init__(self, speed, name, build, source, loop=None):
        self.speed, self.name, self.build, self.source = speed, name, build, source
        # `loop`: the run's loop.Loop where its build does not say it (a learner's own).
        self.growing = panel.Growing(speed, name, build, source, loop=loop)
        self.inbox = collections.deque()
        self.settled = 0.0
        self.read = False     # whether the output ended: set last, once `closed` and `exit` are
        self.closed = None    # real seconds at which the output ended
        self.exit = None      # how the program ended
        self.seen = None      # what the kernel saw of it (observer.Seen)
        self.drawn_to = 0.0   # real seconds drawn up to
        self.sent = {}        # the panel's data as the browsers were last sent it

    def watch(self, seen):
        self.seen = seen
        self.growing.watch(seen)

    # ---- Handed over by the reader, without the lock ----

    def read_up_to(self, at):
        self.settled = max(self.settled, at)

    def output_ended(self, closed, exit):
        self.closed, self.exit = closed, exit
        self.read = True

    # ---- Under the lesson's lock ----

    def take(self):
        """Adds what the reader handed over, up to when it was read (taken
        first, so every line stamped before then is in)."""
        settled, read = self.settled, self.read
        growing = self.growing
        while self.inbox:
            growing.add(*self.inbox.popleft())
        if read and not growing.finished:
            growing.finish(self.closed, self.exit)
        self.drawn_to = settled

    def present(self):
        """Program seconds drawn so far: up to the moment all its lines had
        been read by, never past it."""
        return self.drawn_to * self.speed

    def draw(self, now):
        """What changed of its panel since last sent, drawn up to `now`
        (program seconds) while it goes on, whole once it ended."""
        growing = self.growing
        growing.draw(math.inf if growing.finished else now)
        return changes(self.sent, growing.data(None if growing.finished else now))


class Polling:
    """The class's poll (poll.Poll), and the teacher's look that waits on
    it: woken by a vote, a control, or a student's stream opening or
    closing. Also how many students are connected, and the report, saved
    where asked. A lock of its own: a vote wakes the teacher's look, not
    every stream."""

    def __init__(self, titles, report=None):
        self.poll = poll.Poll()
        self.changed = threading.Condition()
        self.students = 0     # streams open to pages other than the teacher's
        self.elsewhere = False  # whether the pages' streams are served by another server
        self.titles = titles  # each run's program, as the report names it
        self.report = report
        self.kept = 0         # the poll's version the saved report holds
        self.saving = threading.Lock()

    def public(self):
        """What every page is told of the poll."""
        with self.changed:
            return self.poll.public()

    def vote(self, serial, round_, page, choice):
        with self.changed:
            self.poll.vote(serial, round_, page, choice)
            self.changed.notify_all()

    def control(self, do, question, reached):
        """One of the teacher's controls: ask (the question at that place
        among those `reached`), again, reveal, show or hide the tally."""
        with self.changed:
            if do == 'ask':
                if not isinstance(question, int) or isinstance(question, bool) or not 0 <= question < len(reached):
                    raise poll.Refused(400, 'no such question: the teacher asks one the runs have reached')
                self.poll.ask(reached[question])
            elif do == 'again':
                self.poll.again()
            elif do == 'reveal':
                self.poll.reveal()
            else:
                self.poll.show(do == 'show')
            self.changed.notify_all()

    def connected(self, change):
        """A student's stream opened (1) or ended (-1)."""
        with self.changed:
            self.students += change
            self.changed.notify_all()

    def look(self, after, wait, connected=None):
        """What the teacher sees, once the poll changed past version
        `after`, the students connected are no longer `connected`, or
        `wait` seconds went by."""
        with self.changed:
            self.changed.wait_for(lambda: self.poll.version != after or
                                  connected is not None and self.students != connected, wait)
            state = self.poll.teacher()
            # Streams served elsewhere (fanout.py) are not seen here: not said.
            state['connected'] = None if self.elsewhere else self.students
        return state

    def keep(self):
        """Saves the report where asked, if it changed since last saved."""
        if not self.report:
            return
        with self.saving:
            with self.changed:
                version, report = self.poll.version, self.poll.report()
            if version != self.kept:
                save_report(self.report, report, self.titles)
                self.kept = version


class Lesson:
    """Both runs as they grow (a LiveRun each), every event sent about
    them (broadcast.Broadcast) and the class's poll (Polling), joined: the
    first event says everything, each after it only what changed; the page
    as it stands, made once an event; the questions the runs reached."""

    def __init__(self, runs, shown=None, report=None):
        # Each run: (speed, name, build, source); `shown`: each one's
        # loop.Loop where its build does not say it (a learner's own).
        self.runs = [LiveRun(*run, loop=mine) for run, mine in zip(runs, shown or [None] * len(runs))]
        self.broadcast = broadcast.Broadcast()
        self.polling = Polling([words.title(live.build) for live in self.runs], report)
        # Held while what the events say is made and sent, so that the page
        # made meanwhile holds just the events up to its id.
        self.lock = threading.Lock()
        self.asked = []       # the questions the browsers were sent
        self.chosen = []      # those chosen so far, sent with the next update
        self.now = None       # the present last drawn, in program seconds
        self.done = None      # the page as it stays, once both runs ended
        self.served = None    # (the last event's id, the page as bytes, gzipped): made once an event
        self.finishing = False  # whether that page is being made
        self.told = None      # the poll's state as the class was last told it
        self.fanout = None    # the fanout.Publisher the stream is handed to, where one is

    def choose(self, runs):
        """Chooses the questions settled by the present last drawn, on
        `runs` of the asker's own (run.Run each), brought up to the lines
        drawn first: they take long to find, and the publisher must not
        wait for them."""
        with self.lock:
            now = self.now
            lines = [live.growing.lines[len(mine.lines):] for live, mine in zip(self.runs, runs)]
        for mine, more in zip(runs, lines):
            for line in more:
                mine.add(*line)
        if now is None or math.isinf(now):
            return
        settled = webpage.asked(runs, now, [live.growing.loop for live in self.runs])
        with self.lock:
            if len(settled) > len(self.chosen):
                self.chosen = settled

    def publish(self):
        """One event with what changed, if anything did; and the poll, if
        what the class is told of it changed."""
        self.tell()
        with self.lock:
            if self.done is not None:
                return
            for live in self.runs:
                live.take()
            ended = all(live.growing.finished for live in self.runs)
            # The runs going on are drawn up to the same present, where both
            # were read; one that ended ends where its last line does.
            now = min([live.present() for live in self.runs if not live.growing.finished] or [math.inf])
            if not math.isinf(now):
                # On the page's millisecond grid, down: the clock a page shows
                # is then a moment every state up to which was drawn (a
                # present just below a grid point showed that point's time
                # without its states).
                now = math.floor(round(now * 1000, 6)) / 1000
            delta = {'panels': []} if math.isinf(now) else {'present': now, 'panels': []}
            for live in self.runs:
                delta['panels'].append(live.draw(now))
            if len(self.chosen) > len(self.asked):
                delta['questions'] = {'kept': len(self.asked), 'add': self.chosen[len(self.asked):]}
                self.asked = self.chosen
            self.now = now
            self.broadcast.send('update', delta)
            if not ended:
                return
            if self.finishing:
                return
            self.finishing = True
            # Every panel's run has been read whole: its output ended.
            whole = [(live.growing.reading, live.source) for live in self.runs]
        # The last lines went out at once; the page as it stays takes longer
        # (seconds a run), on a thread of its own: the streams go on
        # meanwhile, their heartbeats too.
        threading.Thread(target=self.finish, args=(whole,), daemon=True).start()

    def finish(self, whole):
        """Makes the page as it stays, of the runs read whole, and sends it."""
        loops_ = [live.growing.loop for live in self.runs]
        done = {'panels': [panel.panel(run, source, loop) for (run, source), loop in zip(whole, loops_)],
                'questions': webpage.asked([run for run, _ in whole], shown=loops_)}
        with self.lock:
            self.done = done
            self.broadcast.send('done', done)

    def fan_out(self, publisher):
        """Hands every event from now on to `publisher` too (fanout.py):
        before the first is sent, so that it has the whole lesson."""
        self.fanout = publisher
        self.polling.elsewhere = True
        self.broadcast.receivers.append(publisher.send)

    def tell(self):
        """Tells the class what changed of the poll, if anything did."""
        state = self.polling.public()
        with self.lock:
            if state != self.told:
                self.told = state
                self.broadcast.send('class', state)

    def control(self, do, question=None):
        """One of the teacher's controls (Polling.control), asking among the
        questions reached; the class told, the report kept."""
        reached = self.questions() if do == 'ask' else None
        self.polling.control(do, question, reached)
        self.tell()
        self.polling.keep()

    def over(self):
        """Whether the runs ended and the browsers were told."""
        with self.lock:
            return self.done is not None

    def questions(self):
        """The questions the runs have reached: the teacher asks among them."""
        with self.lock:
            return list(self.done['questions'] if self.done else self.asked)

    def snapshot(self):
        """The page as it stands, and the id of the last event it holds."""
        with self.lock:
            last = self.broadcast.last()
            # Through nchan, the page resumes after nchan's id of its last
            # event; before nchan has it, from the lesson's start (its reset):
            # never after an earlier event, which it would apply twice.
            after = last if self.fanout is None else (self.fanout.placed(last) or '')
            classroom = {'stream': '/events', 'after': after, 'token': self.broadcast.token, 'state': self.told,
                         'advice': words.ADVICE, 'retry': broadcast.RETRY}
            if self.done:
                return webpage.document(self.done['panels'], self.done['questions'], classroom=classroom), last
            panels = [dict(live.sent) for live in self.runs]
            live = {'lag': questions.LAG, 'speed': self.runs[0].speed}
            return webpage.document(panels, self.asked, live=live, classroom=classroom), last

    def page(self, gzipped):
        """The page as it stands, as bytes, compressed with gzip where
        asked: made once for each event, however many browsers load it."""
        with self.lock:
            last = self.broadcast.last()
            made = self.served
        if made is None or made[0] != last:
            text, last = self.snapshot()
            body = text.encode()
            made = (last, body, gzip.compress(body, GZIP_LEVEL))
            with self.lock:
                self.served = made
        return made[2] if gzipped else made[1]


def takes_gzip(accepted):
    """Whether an Accept-Encoding header takes gzip (not with q=0)."""
    for part in accepted.split(','):
        name, _, weight = part.partition(';')
        if name.strip().lower() in ('gzip', 'x-gzip'):
            q = weight.strip().lower()
            try:
                return not q.startswith('q=') or float(q[2:]) > 0
            except ValueError:
                return False
    return False


def save_report(path, report, titles):
    """The report as a table a spreadsheet opens: a row per question and
    round. Written whole each time, under another name first, so that the
    file is never half written."""
    rows = [('question', 'moment (s)', 'run', 'kind', 'round', 'answered', 'right (%)', 'asked')]
    for q in report:
        for n, r in enumerate(q['rounds'], 1):
            rows.append((q['serial'], '%.3f' % q['at'], titles[q['panel']], q['kind'], n, r['answered'],
                         '' if r['right'] is None else '%.0f' % (100 * r['right']), q['text']))
    partial = path + '.partial'
    with open(partial, 'w', newline='') as out:
        csv.writer(out).writerows(rows)
    os.replace(partial, path)


def changes(sent, data):
    """What changed of a panel since `sent`, which it then updates: each
    list as {'kept': the length kept, 'add': the items after it}, each other
    value whole (the stream's "update", as the module's docstring says)."""
    delta = {}
    for key, value in data.items():
        before = sent.get(key)
        if isinstance(value, list):
            before = before or []
            kept = guarantees.kept_of(before, value)
            if kept < len(value) or kept < len(before) or key not in sent:
                delta[key] = {'kept': kept, 'add': value[kept:]}
                sent[key] = list(value)
        elif before != value or key not in sent:
            delta[key] = value
            sent[key] = value
    return delta


# What a Handler is given when made: the lesson it serves, the teacher's
# secret, the origins a page may be served from behind a proxy.
Settings = collections.namedtuple('Settings', 'lesson secret public')


class Handler(http.server.BaseHTTPRequestHandler):
    """The page at /, its stream at /events, a student's vote at /vote, the
    teacher's controls at /teacher, and nothing else."""
    server_version = 'Mendrel'
    sys_version = ''
    timeout = TIMEOUT

    def __init__(self, *args, settings, **kwargs):
        # Before the request is handled, which the base class does at once.
        self.lesson, self.secret, self.public = settings
        super().__init__(*args, **kwargs)

    def do_GET(self):
        where = urllib.parse.urlsplit(self.path)
        if where.path == '/':
            self.page()
        elif where.path == '/events':
            query = urllib.parse.parse_qs(where.query)
            self.stream(self.headers.get('Last-Event-ID') or query.get('after', [''])[0],
                        'teacher' in query)
        else:
            self.send_error(404, 'Only the page (/) and its stream (/events) are served here')

    def do_POST(self):
        where = urllib.parse.urlsplit(self.path).path
        if where not in ('/vote', '/teacher'):
            self.refuse()
            return
        try:
            asked = self.body()
            if where == '/vote':
                answer = self.vote(asked)
            else:
                answer = self.teach(asked)
        except poll.Refused as refused:
            self.answer(refused.status, {'error': str(refused)})
            return
        self.answer(200, answer)

    def refuse(self):
        self.send_response(405)
        self.send_header('Allow', 'GET')
        self.send_header('Content-Length', '0')
        self.end_headers()

    do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_TRACE = do_CONNECT = refuse

    def body(self):
        """The request's JSON object: small, only from a page of this
        server, and said to be JSON (which a form on another site cannot
        send). Read whole first, so that the refusal reaches the sender."""
        length = self.headers.get('Content-Length', '')
        if not length.isdigit():
            raise poll.Refused(411, 'say how long the request is')
        if int(length) > BODY:
            self.rfile.read(min(int(length), DRAIN))
            raise poll.Refused(413, 'a request here holds %d bytes at most' % BODY)
        sent = self.rfile.read(int(length))
        if self.headers.get('Origin', '') not in self.origins():
            raise poll.Refused(403, 'only a page of this classroom may send this')
        if self.headers.get('Content-Type', '').split(';')[0].strip() != 'application/json':
            raise poll.Refused(415, 'send JSON')
        try:
            asked = json.loads(sent)
        except (ValueError, UnicodeDecodeError):
            asked = None
        if not isinstance(asked, dict):
            raise poll.Refused(400, 'not a request this classroom takes')
        return asked

    def origins(self):
        """The origins a page of this server has: the address given behind a
        proxy, and the one the browser asked for, where that names this
        machine (an address, or its own name: another name pointing here
        could be a site's trick)."""
        host = self.headers.get('Host', '')
        name = urllib.parse.urlsplit('//' + host).hostname or ''
        try:
            ipaddress.ip_address(name)
            ours = True
        except ValueError:
            ours = name in ('localhost', socket.gethostname().lower())
        return set(self.public) | ({'http://' + host.lower()} if ours and host else set())

    def vote(self, asked):
        page = asked.get('page')
        serial, round_, choice = (asked.get(key) for key in ('question', 'round', 'choice'))
        if not (isinstance(page, str) and PAGE_ID.fullmatch(page)) or \
                not all(type(n) is int for n in (serial, round_, choice)):
            raise poll.Refused(400, 'not a vote: a page id, the question, its round and a choice')
        self.lesson.polling.vote(serial, round_, page, choice)
        return {'counted': True, 'question': serial, 'round': round_, 'choice': choice}

    def teach(self, asked):
        key = asked.get('key')
        if not isinstance(key, str) or not hmac.compare_digest(key.encode(errors='replace'), self.secret.encode()):
            raise poll.Refused(403, "not the teacher's key: the controls need the teacher's address")
        do = asked.get('do')
        if do == 'look':
            after, connected = asked.get('after'), asked.get('connected')
            return self.lesson.polling.look(after if type(after) is int else -1, LOOK,
                                    connected if type(connected) is int else None)
        if do not in ('ask', 'again', 'reveal', 'show', 'hide'):
            raise poll.Refused(400, 'no such control')
        self.lesson.control(do, asked.get('question'))
        return self.lesson.polling.look(-1, 0)

    def answer(self, status, data):
        body = json.dumps(data, separators=(',', ':')).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        if status == 429:
            self.send_header('Retry-After', '1')
        self.safe()
        self.end_headers()
        self.wfile.write(body)

    def page(self):
        gzipped = takes_gzip(self.headers.get('Accept-Encoding', ''))
        body = self.lesson.page(gzipped)
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        if gzipped:
            self.send_header('Content-Encoding', 'gzip')
        # Whoever keeps a copy keeps one for each way of asking.
        self.send_header('Vary', 'Accept-Encoding')
        self.send_header('Content-Length', str(len(body)))
        self.safe()
        self.end_headers()
        self.wfile.write(body)

    def safe(self):
        self.send_header('Cache-Control', 'no-store')
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.send_header('Referrer-Policy', 'no-referrer')
        self.send_header('Content-Security-Policy', "default-src 'none'; script-src 'unsafe-inline'; "
                         "style-src 'unsafe-inline'; connect-src 'self'; img-src data:")

    def stream(self, last, teacher):
        seats = self.lesson.broadcast.seats
        # A whole class comes back at once after its network drops: a seat
        # its browser's last stream held is free once that stream's end is seen.
        if not seats.acquire(timeout=SEAT):
            self.full()
            return
        counted = not teacher
        if counted:
            self.lesson.polling.connected(1)
        try:
            self.send_response(200)
            self.send_header('Content-Type', 'text/event-stream; charset=utf-8')
            # A proxy in between must pass each event on as it comes.
            self.send_header('X-Accel-Buffering', 'no')
            self.safe()
            self.end_headers()
            self.wfile.flush()
            # From here the lesson writes to it, with every other stream,
            # as each event is sent; the stream goes on after the runs end,
            # for the class may still be asked. This thread waits its end,
            # and sees its browser go as it goes (a browser sends nothing
            # on its stream): not at the next event written, its seat taken
            # meanwhile.
            stream = self.lesson.broadcast.join(self.connection, last)
            # poll, not select: a lecture hall's connections pass the
            # descriptors select can watch (1,024).
            watch = select.poll()
            watch.register(self.connection, select.POLLIN | select.POLLHUP | select.POLLERR)
            while not stream.ended.is_set():
                if watch.poll(WATCH * 1000) and self.gone():
                    break
            stream.ended.set()
        except (OSError, ValueError):
            pass  # the browser went
        finally:
            if counted:
                self.lesson.polling.connected(-1)
            seats.release()

    def gone(self):
        """Whether the browser closed its stream, once it is readable."""
        try:
            return not self.connection.recv(4096)
        except BlockingIOError:
            return False
        except OSError:
            return True

    def full(self):
        """A stream refused, as many as can be served being served: why, in
        a line, and when to come back (as a page's stream would)."""
        body = (words.streams_full(broadcast.STREAMS) + '\n').encode()
        self.send_response(503)
        self.send_header('Content-Type', 'text/plain; charset=utf-8')
        self.send_header('Retry-After', str(math.ceil(broadcast.RETRY / 1000)))
        self.send_header('Content-Length', str(len(body)))
        self.safe()
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass  # a class's requests are not the teacher's concern


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A whole class connects at once, when the page opens and again after
    # the network drops: the default backlog of 5 leaves the rest to retry
    # seconds later.
    request_queue_size = socket.SOMAXCONN

    def handle_error(self, request, client_address):
        # One line, not a traceback, in the teacher's terminal.
        print('classroom: a request from %s failed: %s' % (client_address[0], sys.exc_info()[1]),
              file=sys.stderr)

    def __init__(self, address, handler):
        host = address[0]
        if ':' in host:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)



def feed(live, watched):
    """Hands `live` (a LiveRun) each line of the program `watched` as it is
    read, up to when it read, and how the output and the program ended."""
    for at, line in watched.lines(idle=live.read_up_to):
        live.inbox.append((at, line))
    live.output_ended(time.perf_counter() - watched.started, watched.exit())


def publisher(lesson, stop):
    # Ten times a second, however long drawing took, as long as a run
    # grows: waiting PUBLISH after each, a line would wait for the drawing
    # twice. A tenth of it is left to the other threads.
    took = 0.0
    while not stop.wait(max(PUBLISH / 10, PUBLISH - took)):
        started = time.monotonic()
        lesson.publish()
        lesson.broadcast.flush()
        took = time.monotonic() - started


def asker(lesson, stop):
    """Chooses the questions while the runs go on, and keeps the report."""
    runs_ = [runs.Run(live.speed, live.name, live.build, live.seen) for live in lesson.runs]
    while not stop.wait(ASK):
        if not lesson.over():
            lesson.choose(runs_)
        # Votes change the report; saved no more often than this.
        lesson.polling.keep()


def origin(text):
    """An argparse type: where a browser finds the classroom behind a proxy."""
    where = urllib.parse.urlsplit(text)
    if where.scheme not in ('http', 'https') or not where.hostname or where.path.strip('/') or where.query:
        raise argparse.ArgumentTypeError('not an address to open, as https://NAME or https://NAME:PORT: %r' % text)
    return '%s://%s' % (where.scheme, where.netloc.lower())


def more_files():
    """As many connections as the system lets this process have: each
    browser holds one open."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def fanout_url(text):
    """An argparse type: an nchan publisher's address."""
    try:
        fanout.parse(text)
    except fanout.Unusable as error:
        raise argparse.ArgumentTypeError(str(error))
    return text


def parser():
    """The command line."""
    parser = command.Parser(__doc__)
    parser.add_argument('--speed', type=command.speed, default=1.0,
                        help='the clock speed-up of both runs (default 1: the real clock)')
    parser.add_argument('--program', default=transcript.PROGRAM,
                        help='Mendrel, to run (default: build/Mendrel in this source tree)')
    parser.add_argument('--variant', default=transcript.VARIANT,
                        help='the change of it to run beside it (default: build/Mendrel-unguarded)')
    parser.add_argument('--source', metavar='FILE',
                        help="the main.cpp the change was built from, its lines marked in the loop "
                             "(own.py builds one's own)")
    parser.add_argument('--save', nargs=2, type=command.writable, metavar='RUN',
                        help="when the runs end, save them there: Mendrel's, then the change's "
                             '(page.py reads them)')
    # Their older names.
    parser.add_argument('--unguarded', dest='variant', help=argparse.SUPPRESS)
    parser.add_argument('--save-with', type=command.writable, help=argparse.SUPPRESS)
    parser.add_argument('--save-without', type=command.writable, help=argparse.SUPPRESS)
    parser.add_argument('--listen', type=command.address, default='127.0.0.1', metavar='ADDRESS',
                        help='the address to serve on (default 127.0.0.1: this machine only)')
    parser.add_argument('--port', type=command.port, default=PORT,
                        help='the port to serve on (default %d; 0: any free one)' % PORT)
    parser.add_argument('--public', type=origin, metavar='URL',
                        help='the address the class opens, where a proxy serves it (https://host[:port])')
    parser.add_argument('--fanout', type=fanout_url, metavar='URL',
                        help="hand the stream to nchan's publisher there, for nginx to serve "
                             'a large audience (docs/nchan.conf: http://127.0.0.1:8001/lesson)')
    parser.add_argument('--server-cores', type=command.cores, metavar='LIST',
                        help="the server's own threads on these cores alone, as taskset lists them "
                             '(0,1); its programs run on every core: on a machine of many cores, '
                             "two serve a hall's lines sooner (docs/classroom.md)")
    parser.add_argument('--report', type=command.writable, metavar='FILE',
                        help="keep the class's answers there, as a table: each question asked, "
                             'how many answered and the share right in each round')
    return parser


def serve(lesson, listen, port, public):
    """The server of `lesson` on `listen`:`port`, its address said, and
    the teacher's; None where it cannot serve there (said in one line).
    `public`: where a proxy serves it, or None."""
    # The teacher's secret, and the origins a page may be served from behind a proxy.
    settings = Settings(lesson, secrets.token_urlsafe(24), (public,) if public else ())
    try:
        server = Server((listen, port), functools.partial(Handler, settings=settings))
    except OSError as error:
        print('classroom: cannot serve on %s port %d: %s' % (listen, port, error.strerror), file=sys.stderr)
        return None
    more_files()
    host, port = server.server_address[:2]
    shown = '[%s]' % host if ':' in host else host
    here = public or 'http://%s:%d' % (shown, port)
    if public:
        print('classroom: serving http://%s:%d/ for the class to open at %s/ through the proxy'
              % (shown, port, here), flush=True)
    elif ipaddress.ip_address(host).is_loopback:
        print('classroom: open %s/ on this machine (only this machine can: --listen '
              'opens it to a network)' % here, flush=True)
    else:
        print('classroom: serving to the network at %s/ : anyone who can reach this '
              'machine there can watch; give the class this machine\'s address in its place' % here,
              flush=True)
    # Printed once: whoever has it steers the class.
    print("classroom: the teacher's page, with the controls: %s/#teach=%s (keep it to yourself)"
          % (here, settings.secret), flush=True)
    return server


class Programs:
    """The programs a lesson runs, each watched as it goes, on `cores`;
    ended together, their children with them."""

    def __init__(self, cores):
        self.processes, self.cores = [], cores

    def start(self, lesson, paths, speed):
        """Starts each of `paths` at `speed` for its run of `lesson`; the
        threads that feed their lines to the lesson, not yet started."""
        feeders = []
        for live, path in zip(lesson.runs, paths):
            watched = transcript.Watched(path, speed, start_new_session=True,
                                         preexec_fn=lambda: os.sched_setaffinity(0, self.cores))
            live.watch(watched.seen)
            # Kept at once: one that started is ended, whatever comes next.
            self.processes.append(watched.process)
            feeders.append(threading.Thread(target=feed, args=(live, watched), daemon=True))
        return feeders

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
            process.wait()


@command.tool('classroom')
def main(argv=None):
    options = parser()
    args = options.parse_args(argv)
    if args.save and (args.save_with or args.save_without):
        options.error('name where to save the runs once')
    saves = args.save or (args.save_with, args.save_without)
    paths = (args.program, args.variant)
    for path in paths:
        if command.unrunnable(path):
            print('classroom: ' + command.unrunnable(path), file=sys.stderr)
            return 2
    # The server's own threads where asked, its programs on every core it
    # may use: Python's threads take turns at one lock, and each turn
    # handed across many cores costs more (docs/classroom.md measures it).
    everywhere = os.sched_getaffinity(0)
    if args.server_cores:
        os.sched_setaffinity(0, args.server_cores)
    try:
        shown = [None, loops.read(loops.MAIN, args.source) if args.source else None]
    except loops.BadSource as error:
        print('classroom: %s' % error, file=sys.stderr)
        return 2
    source = 'run as you watch, at x%g' % args.speed
    try:
        lesson = Lesson([(args.speed, os.path.basename(p), program.of(p), source) for p in paths], shown,
                        args.report)
    except loops.BadSource as error:
        print('classroom: %s' % error, file=sys.stderr)
        return 2
    server = serve(lesson, args.listen, args.port, args.public)
    if server is None:
        return 2
    outside = fanout.Publisher(args.fanout) if args.fanout else None
    if outside:
        lesson.fan_out(outside)
        print('classroom: the stream goes to %s too: the class opens it through nginx (docs/nchan.conf)'
              % args.fanout, flush=True)
    stop = threading.Event()
    programs = Programs(everywhere)
    threads = [threading.Thread(target=server.serve_forever, daemon=True),
               threading.Thread(target=publisher, args=(lesson, stop), daemon=True),
               threading.Thread(target=asker, args=(lesson, stop), daemon=True)]
    # Ended as by Ctrl-C when told to end: the programs go with it.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        threads += programs.start(lesson, paths, args.speed)
        lesson.publish()
        for thread in threads:
            thread.start()
        print('classroom: both runs started at x%g (%.0f s); Ctrl-C ends them and the server'
              % (args.speed, guarantees.RUN / args.speed), flush=True)
        said = False
        while True:
            stop.wait(0.5)
            if not said and lesson.over():
                for live, path in zip(lesson.runs, saves):
                    if path:
                        runs.save(path, live.growing.reading)
                print('classroom: both runs ended; the page stays served, and the class can be '
                      'asked, until Ctrl-C', flush=True)
                said = True
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        programs.stop()
        if threads[0].is_alive():
            server.shutdown()
        server.server_close()
        lesson.polling.keep()
        if outside and not outside.close(FANOUT_LEFT):
            print('classroom: the last events did not reach %s in %.0f s' % (args.fanout, FANOUT_LEFT),
                  file=sys.stderr)
    print('classroom: ended', file=sys.stderr)
    return 0


if __name__ == '__main__':
    command.run(main)
