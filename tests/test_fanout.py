"""tools/fanout.py: the classroom's events handed to an nchan publisher,
first against a stand-in publisher served here (the order, the bytes,
one kept connection, a caller that never waits, a publisher that is down
and comes back, one that fails or refuses), then, where nginx's nchan
module is installed, through nginx with nchan as docs/nchan.conf sets it
up: each event's kind and data as the classroom makes them, nchan's ids,
resuming after one, a late joiner's replay from the lesson's reset."""
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from helpers import HERE, free_port, nginx_site
import broadcast
import fanout

NGINX = shutil.which('nginx') or '/usr/sbin/nginx'
MODULE = '/usr/lib/nginx/modules/ngx_nchan_module.so'
# Long enough for any of this to happen on a busy machine; waited on as
# conditions, never slept.
PATIENCE = 20


def lesson_events(*events):
    """[(id, kind, bytes)] as the classroom sends them: its own broadcast,
    with no streams."""
    sent = broadcast.Broadcast()
    sent.token = '1a2b3c4d'
    for kind, data in events:
        sent.send(kind, data)
    return sent.events


EVENTS = lesson_events(
    ('update', {'present': 0.0, 'panels': [{'lines': {'kept': 0, 'add': [[0.1, 'worker 1 in']]}}, {}]}),
    ('update', {'present': 0.1, 'panels': [{'lines': {'kept': 1, 'add': []}, 'now': 'caf\u00e9 \u2713'}, {}]}),
    ('class', None),
    ('done', {'panels': [{'lines': ['x' * 200000]}], 'questions': []}),
    ('class', {'serial': 1, 'round': 1, 'open': True, 'question': {'text': 'Who?', 'choices': ['a', 'b']}}),
)
# What nchan is sent for each: the data as the classroom wrote it.
DATA = [said.split(b'\ndata: ', 1)[1][:-2] for _, _, said in EVENTS]


def until(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError('waited %d s for %s' % (PATIENCE, what))
        time.sleep(0.01)


class StandIn(http.server.ThreadingHTTPServer):
    """A publisher as nchan's answers: each message stored gets an id.
    `fault(server, method, body)` may answer instead: a status, or None
    to store it; `hold` keeps the first POST waiting until set."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port=0, fault=None, hold=None, close=False):
        self.got = []          # (method, kind, body, the client's port)
        self.fault, self.hold, self.close = fault, hold, close
        self.holding = threading.Event()
        self.lock = threading.RLock()
        super().__init__(('127.0.0.1', port), Answer)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stored(self):
        with self.lock:
            return [(kind, body) for method, kind, body, _ in self.got if method == 'POST']


class Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        server = self.server
        if server.hold and not server.holding.is_set():
            server.holding.set()
            server.hold.wait(PATIENCE)
        status = server.fault(server, self.command, body) if server.fault else None
        if status is None:
            with server.lock:
                server.got.append((self.command, self.headers.get('X-EventSource-Event'), body,
                                   self.client_address[1]))
                stored = len(server.stored())
            status, answer = 202, json.dumps({'messages': stored, 'last_message_id': '1700000000:%d' % stored})
        else:
            answer = 'no'
        self.send_response(status)
        self.send_header('Content-Type', 'text/json')
        self.send_header('Content-Length', str(len(answer)))
        if server.close:
            self.send_header('Connection', 'close')
            self.close_connection = True
        self.end_headers()
        self.wfile.write(answer.encode())

    do_DELETE = do_POST

    def log_message(self, format, *args):
        pass


def refuse_big(server, method, body):
    return 413 if len(body) > 100000 else None


def fail_a_while(server, method, body):
    """A 503 to three tries of the first event, after the reset."""
    failed = server.__dict__.setdefault('failed', [])
    if body == DATA[0] and len(failed) < 3:
        failed.append(body)
        return 503
    return None


class TestPublisher(unittest.TestCase):

    def started(self, server, **more):
        err = io.StringIO()
        publisher = fanout.Publisher('http://127.0.0.1:%d/lesson' % server.server_address[1],
                                     retry=0.01, err=err, **more)
        self.addCleanup(publisher.close, 5)
        return publisher, err

    def sent(self, **fault):
        """A stand-in publisher (failing as `fault` says), every event sent
        to it and published, or given up: (the stand-in, the Publisher,
        what it said)."""
        server = StandIn(**fault)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        publisher, err = self.started(server)
        for event in EVENTS:
            publisher.send(*event)
        self.assertTrue(publisher.drained(PATIENCE))
        return server, publisher, err

    def test_each_event_in_order_as_the_classroom_made_it(self):
        server, publisher, err = self.sent()
        # The channel emptied, its reset, then every event, its kind beside it.
        self.assertEqual([method for method, _, _, _ in server.got], ['DELETE'] + ['POST'] * (1 + len(EVENTS)))
        self.assertEqual(server.stored(), [('reset', b'{}')] + [(kind, data) for (_, kind, _), data
                                                                in zip(EVENTS, DATA)])
        # Over one kept connection.
        self.assertEqual(len({port for _, _, _, port in server.got}), 1, server.got)
        # The classroom can tell each event's place in nchan's stream.
        self.assertEqual([publisher.placed(event_id) for event_id, _, _ in EVENTS],
                         ['1700000000:%d' % n for n in range(2, 2 + len(EVENTS))])
        self.assertEqual(err.getvalue(), '')

    def test_the_caller_never_waits_on_the_network(self):
        release = threading.Event()
        server = StandIn(hold=release)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.addCleanup(release.set)
        publisher, _ = self.started(server)
        until(server.holding.is_set, 'the publisher to send the reset')
        for event in EVENTS:
            publisher.send(*event)
        # Every event handed over while the publisher still holds the first.
        self.assertEqual(server.stored(), [])
        self.assertIsNone(publisher.placed(EVENTS[0][0]))
        release.set()
        self.assertTrue(publisher.drained(PATIENCE))
        self.assertEqual([body for _, body in server.stored()], [b'{}'] + DATA)

    def test_a_publisher_down_then_back(self):
        port = free_port()
        err = io.StringIO()
        publisher = fanout.Publisher('http://127.0.0.1:%d/lesson' % port, retry=0.01, err=err)
        self.addCleanup(publisher.close, 5)
        for event in EVENTS[:2]:
            publisher.send(*event)
        until(lambda: publisher.failures >= 3, 'the publisher to be tried three times')
        server = StandIn(port)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        for event in EVENTS[2:]:
            publisher.send(*event)
        self.assertTrue(publisher.drained(PATIENCE))
        self.assertEqual([body for _, body in server.stored()], [b'{}'] + DATA)
        said = err.getvalue().splitlines()
        self.assertEqual(len(said), 2, said)
        self.assertIn('cannot reach the publisher at http://127.0.0.1:%d/lesson' % port, said[0])
        self.assertIn('answers again', said[1])

    # (what the publisher does, the bodies it stores, how many lines said, of which refused)
    FAULTS = [
        ('closes its connection after each answer', dict(close=True), [b'{}'] + DATA, 0),
        ('fails a while (503)', dict(fault=fail_a_while), [b'{}'] + DATA, 2),
        ('refuses the large one (413)', dict(fault=refuse_big), [b'{}'] + DATA[:3] + DATA[4:], 1),
    ]

    def test_a_publisher_that_fails(self):
        for name, fault, stored, lines in self.FAULTS:
            with self.subTest(name):
                server, publisher, err = self.sent(**fault)
                self.assertEqual([body for _, body in server.stored()], stored)
                said = err.getvalue().splitlines()
                self.assertEqual(len(said), lines, said)
                if name.startswith('refuses'):
                    self.assertIn('refused the done event %s (413)' % EVENTS[3][0], said[0])
                    self.assertIsNone(publisher.placed(EVENTS[3][0]))
                    self.assertEqual(publisher.placed(EVENTS[4][0]), '1700000000:5')

    def test_urls_it_cannot_publish_to(self):
        for url in ('https://127.0.0.1/lesson', 'http:///lesson', 'http://127.0.0.1:99999/lesson', 'lesson'):
            with self.subTest(url):
                with self.assertRaises(fanout.Unusable):
                    fanout.Publisher(url)


def configuration(scratch, public, publisher, upstream):
    """docs/nchan.conf on free loopback ports, as plain HTTP, in a folder of its own."""
    return nginx_site('nchan.conf', scratch, public, upstream,
                      {'listen 127.0.0.1:8001;': 'listen 127.0.0.1:%d;' % publisher},
                      # One worker: with two, once on a busy machine, a browser coming back with
                      # an id of the lesson before waited past PATIENCE for the new lesson's first.
                      'load_module %s;\nworker_processes 1;\n' % MODULE)


class Subscriber:
    """One browser's stream from nchan: each event as (id, kind, data)."""

    def __init__(self, address, last=None, after=None):
        self.connection = socket.create_connection(address, timeout=PATIENCE)
        query = '?after=%s' % after if after is not None else ''
        resume = 'Last-Event-ID: %s\r\n' % last if last else ''
        self.connection.sendall(('GET /events%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n%s\r\n'
                                 % (query, resume)).encode())
        self.buffer, self.head, self.ended = b'', None, False

    def events(self, count):
        """The next `count` events (fewer if the stream ends); within
        PATIENCE seconds, however often nchan's pings come meanwhile."""
        found = []
        deadline = time.monotonic() + PATIENCE
        while len(found) < count and not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError('%d of %d events came in %d s: %s' % (len(found), count, PATIENCE, found))
            self.connection.settimeout(left)
            blocks = self.buffer.split(b'\n\n')
            if self.head is None and b'\r\n\r\n' in self.buffer:
                self.head, self.buffer = self.buffer.split(b'\r\n\r\n', 1)
                continue
            if self.head is not None and len(blocks) > 1:
                self.buffer = b'\n\n'.join(blocks[1:])
                fields = dict(line.split(b': ', 1) for line in blocks[0].split(b'\n')
                              if b': ' in line and not line.startswith(b':'))
                if b'event' in fields:
                    found.append((fields.get(b'id', b'').decode(), fields[b'event'].decode(),
                                  fields.get(b'data', b'')))
                continue
            got = self.connection.recv(1 << 16)
            self.ended = not got
            self.buffer += got
        return found

    def close(self):
        self.connection.close()


def until_done(address):
    """A stream's events up to the page as it stays ("done"), within a
    run at x20 and the page's making. A stream opened before the lesson
    emptied nchan's channel (on a lesson before, or on nothing) is let go
    as it does: opened again, as the page does, from the new lesson."""
    found, tries = [], 0
    subscriber = Subscriber(address)
    while not any(kind == 'done' for _, kind, _ in found):
        more = subscriber.events(1)
        if not more and tries < 3:
            subscriber.close()
            found, subscriber, tries = [], Subscriber(address), tries + 1
            continue
        if not more:
            raise AssertionError('the stream ended before "done": %r' % found[-3:])
        found += more
    subscriber.close()
    return found


def ask_teacher(address, key):
    """The teacher's look at the poll, through nginx."""
    body = json.dumps({'key': key, 'do': 'look', 'after': -1}).encode()
    with socket.create_connection(address, timeout=PATIENCE) as connection:
        connection.sendall(b'POST /teacher HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n'
                           b'Content-Type: application/json\r\nContent-Length: %d\r\n\r\n'
                           % (address[1], address[1], len(body)) + body)
        answer = b''.join(iter(lambda: connection.recv(1 << 16), b''))
    head, _, data = answer.partition(b'\r\n\r\n')
    if b' 200 ' not in head.split(b'\r\n')[0]:
        raise AssertionError('the teacher\'s look was refused: %r' % answer[:300])
    return json.loads(data)


class TestThroughNchan(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not (os.access(NGINX, os.X_OK) and os.path.exists(MODULE)):
            raise unittest.SkipTest('nginx with nchan is not installed (scripts/setup.sh installs '
                                    'libnginx-mod-nchan)')
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        # nginx's workers, started by root, run as nobody.
        os.chmod(cls.scratch.name, 0o755)
        public, publisher, cls.upstream = free_port(), free_port(), free_port()
        cls.public, cls.url = ('127.0.0.1', public), 'http://127.0.0.1:%d/lesson' % publisher
        conf = os.path.join(cls.scratch.name, 'nginx.conf')
        with open(conf, 'w') as out:
            out.write(configuration(cls.scratch.name, public, publisher, cls.upstream))
        cls.nginx = subprocess.Popen([NGINX, '-c', conf, '-p', cls.scratch.name], stderr=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.end)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                socket.create_connection(cls.public, timeout=1).close()
                socket.create_connection(('127.0.0.1', publisher), timeout=1).close()
                break
            except OSError:
                if cls.nginx.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError('nginx did not start: %s' % cls.nginx.stderr.read())
                time.sleep(0.05)

    @classmethod
    def end(cls):
        if cls.nginx.poll() is None:
            cls.nginx.send_signal(signal.SIGQUIT)
            cls.nginx.communicate(timeout=30)

    def published(self, events):
        err = io.StringIO()
        publisher = fanout.Publisher(self.url, err=err)
        for event in events:
            publisher.send(*event)
        self.assertTrue(publisher.drained(PATIENCE))
        self.assertEqual(err.getvalue(), '')
        return publisher

    def subscribed(self, **resume):
        subscriber = Subscriber(self.public, **resume)
        self.addCleanup(subscriber.close)
        return subscriber

    def test_a_lesson_through_nchan(self):
        # The channel emptied (which lets go whoever was on it) before the
        # first browser comes.
        publisher = self.published([])
        early = self.subscribed()
        for event in EVENTS:
            publisher.send(*event)
        self.assertTrue(publisher.drained(PATIENCE))
        ids = [publisher.placed(event_id) for event_id, _, _ in EVENTS]
        self.assertTrue(all(ids), ids)
        whole = [(publisher.placed(None), 'reset', b'{}')] + list(zip(ids, [k for _, k, _ in EVENTS], DATA))
        late = self.subscribed()
        # A browser there from the start, and one that comes after the
        # lesson: each event as the classroom made it, nchan's id on it.
        for name, subscriber in (('early', early), ('late', late)):
            with self.subTest(name):
                self.assertEqual(subscriber.events(len(whole)), whole)
        # The stream is served as a browser's EventSource takes it.
        self.assertIn(b'Content-Type: text/event-stream', late.head)
        # Resumed after an event: the browser's Last-Event-ID, or its
        # page's ?after=; unknown ids from the lesson's reset.
        # (name, how it resumes and what it gets, of the stream so far)
        cases = [
            ('Last-Event-ID', lambda whole: (dict(last=whole[2][0]), whole[3:])),
            ('?after=', lambda whole: (dict(after=whole[2][0]), whole[3:])),
            ('?after= the last', lambda whole: (dict(after=whole[-1][0]), [])),
            ("one of the classroom's ids", lambda whole: (dict(last=EVENTS[1][0]), whole)),
            ('an id before the lesson', lambda whole: (dict(after='1600000000:0'), whole)),
        ]
        for name, case in cases:
            with self.subTest(name):
                resume, rest = case(list(whole))
                subscriber = self.subscribed(**resume)
                publisher.send(*lesson_events(('class', {'mark': name}))[0])
                self.assertTrue(publisher.drained(PATIENCE))
                got = subscriber.events(len(rest) + 1)
                self.assertEqual(got[:-1], rest)
                self.assertEqual(got[-1][1:], ('class', json.dumps({'mark': name}, separators=(',', ':')).encode()))
                whole.append(got[-1])
        publisher.close(5)

        # The next lesson empties the channel: its browsers are let go, and
        # one that comes back with an id of the lesson before starts again.
        followed = self.subscribed(after=whole[-1][0])
        again = self.published(EVENTS[:1])
        self.assertEqual(followed.events(1), [])
        self.assertTrue(followed.ended)
        back = self.subscribed(last=whole[-1][0])
        self.assertEqual(back.events(2), [(again.placed(None), 'reset', b'{}'),
                                          (again.placed(EVENTS[0][0]), 'update', DATA[0])])
        again.close(5)

    @unittest.skipUnless(os.environ.get('MENDREL_UNGUARDED'), 'needs the built programs')
    def test_the_classroom_through_nchan(self):
        # classroom.py --fanout behind docs/nchan.conf, both runs at x20:
        # a browser on nginx's /events gets, after the lesson's reset, every
        # event the classroom's own stream has, as made, in order; the page
        # nginx passes on resumes after one of nchan's ids (or the start);
        # the teacher is told no count of connected pages it cannot see.
        programs = ['--program', os.path.abspath(os.environ['MENDREL_BIN']),
                    '--variant', os.path.abspath(os.environ['MENDREL_UNGUARDED'])]
        server = subprocess.Popen([sys.executable, os.path.join(HERE, '..', 'tools', 'classroom.py'),
                                   '--speed', '20', '--port', str(self.upstream), '--fanout', self.url,
                                   '--public', 'http://127.0.0.1:%d' % self.public[1], *programs],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  cwd=self.scratch.name)

        ended = []

        def stop():
            if server.poll() is None:
                server.send_signal(signal.SIGINT)
                ended.append(server.communicate(timeout=30)[1])
            return ''.join(ended)
        self.addCleanup(stop)
        said = [server.stdout.readline() for _ in range(3)]  # where, the teacher's page, the fanout
        key = re.search(r'#teach=([A-Za-z0-9_-]+)', ''.join(said))
        if not key:
            raise AssertionError('classroom.py said: %r %s' % (said, stop()))
        key = key.group(1)
        self.assertIn(self.url, said[2])
        theirs, ours = until_done(self.public), until_done(('127.0.0.1', self.upstream))
        self.assertEqual(theirs[0][1:], ('reset', b'{}'))
        self.assertEqual([event[1:] for event in theirs[1:]], [event[1:] for event in ours],
                         'the stream through nchan is not the classroom\'s own')
        self.assertTrue(all(re.fullmatch(r'[0-9]+:[0-9]+', event_id) for event_id, _, _ in theirs), theirs[:3])
        with socket.create_connection(self.public, timeout=PATIENCE) as connection:
            connection.sendall(b'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
            page = b''.join(iter(lambda: connection.recv(1 << 16), b'')).decode()
        after = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>', page,
                                     re.DOTALL).group(1).replace('<\\/', '</'))['classroom']['after']
        self.assertIn(after, [event_id for event_id, _, _ in theirs] + [''])
        answer = ask_teacher(self.public, key)
        self.assertIsNone(answer['connected'])
        # Every event reached nchan: nothing said of it as the classroom ended.
        self.assertNotIn('fanout', stop())

    def test_the_class_cannot_publish(self):
        with socket.create_connection(self.public, timeout=PATIENCE) as connection:
            connection.sendall(b'POST /events HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}')
            answer = b''.join(iter(lambda: connection.recv(1 << 16), b''))
        self.assertNotIn(answer.split()[1][:1], (b'2',), answer[:200])


if __name__ == '__main__':
    unittest.main()
