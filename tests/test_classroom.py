"""tools/classroom.py serving one run of each program at x20 to several
browsers and stream readers at once: three Chromium tabs (one paused while
the others follow, one joining late, one losing its network for a while)
each end with what tools/page.py writes from the two transcripts the
server saved; a stream read from a given event id goes on with the next
one, and from an unknown id starts again, with nothing lost or twice; a
reader that stops reading holds up no one; a table of requests it must
refuse, each answered, the server serving on; a page refused its stream,
every seat taken, comes back by itself; and Ctrl-C ends both programs
with it."""
import functools
import gzip
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from helpers import TOOLS, browse
import broadcast
import classroom
import command
import guarantees
import panel as panels
import program as builds
import run as runs
import webpage
import words
from test_page import Run

SPEED = 20  # a whole run in 15 s
DONE = 'mendrel.data.live === null'
# Seconds Ctrl-C may take to end the server: a run at SPEED lasts three times as long.
PROMPTLY = 5
# Seconds a tab may wait for a moment of the runs, or their end: a busy
# machine stretches a run of 15 s, and the page of its end takes a while.
RUN = 60
IDLE = 300
# The runs have come past this moment (program seconds).
PAST = "parseFloat(document.querySelector('#slider').max) > %d"


def started(scratch, *args):
    """classroom.py started on a free port, running the programs under
    test: (its process, its address, the teacher's key)."""
    programs = ['--program', os.environ['MENDREL_BIN'], '--variant', os.environ['MENDREL_UNGUARDED']]
    server = subprocess.Popen([sys.executable, os.path.join(TOOLS, 'classroom.py'), '--speed', str(SPEED),
                               '--port', '0', *programs, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, cwd=scratch)
    first = server.stdout.readline()
    found = re.search(r'http://(\S+?):(\d+)/', first)
    key = re.search(r'#teach=([A-Za-z0-9_-]+)', server.stdout.readline()) if found else None
    if not key:
        server.kill()
        raise AssertionError('classroom.py said no address: %r %s' % (first, server.stderr.read()))
    return server, (found.group(1), int(found.group(2))), key.group(1)


def more_files(test, wanted):
    """Lets this process open `wanted` files for the rest of `test`, or
    skips it where the machine's limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < wanted:
        test.skipTest('this process may open only %d files' % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    test.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def ended(server):
    """Waits until classroom.py says both runs ended (and are saved)."""
    for line in server.stdout:
        if line.startswith('classroom: both runs ended'):
            return
    raise AssertionError('classroom.py ended without saying its runs ended: %s' % server.stderr.read())


def ask(address, request):
    """Sends raw bytes; the start of the answer."""
    with socket.create_connection(address, timeout=10) as connection:
        connection.sendall(request)
        answer = connection.makefile('rb').read(2000)
    return answer.decode(errors='replace')


def fetched(address, accepts):
    """GET / with Accept-Encoding `accepts` (None: no such header): (its
    headers, its body as sent)."""
    connection = http.client.HTTPConnection(*address, timeout=10)
    try:
        connection.putrequest('GET', '/', skip_accept_encoding=True)
        if accepts is not None:
            connection.putheader('Accept-Encoding', accepts)
        connection.endheaders()
        answer = connection.getresponse()
        return dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


# (name, Accept-Encoding): those the page comes gzipped to, and those it does not.
ENCODINGS = [('plain', None), ('gzip', 'gzip, deflate, br'), ('weighed', 'br;q=1.0, gzip;q=0.8'),
             ('refused', 'gzip;q=0, deflate'), ('identity', 'identity')]


class Stream:
    """A reader of the server's events from `last` on, on a thread of its
    own: each (id, kind) it reads, until the last event or `most`."""

    def __init__(self, address, last='', most=None):
        self.connection = socket.create_connection(address, timeout=20)
        extra = 'Last-Event-ID: %s\r\n' % last if last else ''
        self.connection.sendall(('GET /events HTTP/1.1\r\nHost: x\r\n%s\r\n' % extra).encode())
        self.events, self.most = [], most
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        kind = event_id = None
        for raw in self.connection.makefile('rb'):
            line = raw.decode().rstrip('\n')
            if line.startswith('id: '):
                event_id = line[4:]
            elif line.startswith('event: '):
                kind = line[7:]
            elif not line and kind:
                self.events.append((event_id, kind))
                if kind == 'done' or (self.most and len(self.events) >= self.most):
                    break
                kind = event_id = None
        self.connection.close()

    def wait(self):
        self.thread.join(60)
        return self.events


def number(event_id):
    return int(event_id.rsplit('-', 1)[1])


def stop(server):
    """Ends a classroom.py as Ctrl-C does, if it still runs."""
    if server.poll() is None:
        server.send_signal(signal.SIGINT)
        server.communicate(timeout=30)


class Looks:
    """What page.mjs saw of a test's tabs, in `seen`."""

    def look(self, name):
        if self.seen is None:
            self.skipTest('puppeteer-core is not installed (scripts/setup.sh installs it)')
        return next(look for look in self.seen['looks'] if look['name'] == name)


class TestClassroom(Looks, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        here = cls.scratch.name
        cls.saved = [os.path.join(here, name) for name in ('with.txt', 'without.txt')]
        cls.server, cls.address, _ = started(here, '--save', *cls.saved)
        # Ended however setting up ends.
        cls.addClassCleanup(cls.end)
        url = 'http://%s:%d/' % cls.address
        script = [{'open': '', 'file': url}, {'page': 1}, {'open': ''}, {'key': ' ', 'frame': False},
                  {'look': 'paused'}, {'page': 0}, {'wait': PAST % 60, 'most': RUN}, {'page': 2}, {'open': ''},
                  {'look': 'late'}, {'offline': True}]
        # Offline for a moment of the run: the stream reconnects from the last id it saw.
        script += [{'page': 0}, {'wait': PAST % 150, 'most': RUN}, {'look': 'following'}, {'page': 2}, {'offline': False}]
        for tab in range(3):
            script += [{'page': tab}, {'wait': DONE, 'most': RUN}, {'data': True}, {'look': 'ended %d' % tab}]
        script += [{'page': 1}, {'look': 'still paused'}]
        # The browser first, while the runs go on; the readers beside it.
        seen = {}

        def browsing():
            try:
                seen['result'] = browse(script)
            except BaseException as error:  # raised again below, in the test's own thread
                seen['error'] = error
        browser = threading.Thread(target=browsing)
        browser.start()
        # Readers of the stream: from the start; one that stops after five
        # events; and one that never reads.
        cls.whole = Stream(cls.address)
        cls.first = Stream(cls.address, most=5).wait()
        cls.resumed = Stream(cls.address, last=cls.first[-1][0])
        cls.unknown = Stream(cls.address, last='another-server-3', most=3)
        cls.stuck = socket.create_connection(cls.address)
        cls.stuck.sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
        browser.join()
        if 'error' in seen:
            raise seen['error']
        cls.seen = seen['result']
        # Hundreds of connections that say nothing: the page is still served.
        idle = [socket.create_connection(cls.address) for _ in range(IDLE)]
        cls.beside_idle = ask(cls.address, b'GET / HTTP/1.0\r\n\r\n')
        for connection in idle:
            connection.close()
        cls.refused = [(name, ask(cls.address, request), ask(cls.address, b'GET / HTTP/1.0\r\n\r\n'))
                       for name, request in REFUSED]
        cls.streams = [cls.whole.wait(), cls.resumed.wait(), cls.unknown.wait()]
        # The runs are saved a moment after the page's "done", then said so.
        ended(cls.server)
        cls.page = webpage.page([(runs.load(path), '') for path in cls.saved])
        cls.still = ask(cls.address, b'GET / HTTP/1.0\r\n\r\n')
        # The page as it stays, asked for plainly and by a browser that takes gzip.
        cls.served = {name: fetched(cls.address, accepts) for name, accepts in ENCODINGS}

    @classmethod
    def end(cls):
        if getattr(cls, 'stuck', None):
            cls.stuck.close()
        stop(cls.server)
        cls.scratch.cleanup()

    def test_every_tab_ends_with_the_page_of_the_saved_runs(self):
        whole = json.loads(re.search(r'<script type="application/json" id="data">(.*?)</script>',
                                     self.page, re.DOTALL).group(1).replace('<\\/', '</'))
        self.look('ended 0')
        self.assertEqual(len(self.seen['data']), 3)
        for tab, data in enumerate(self.seen['data']):
            sources = [p.pop('source') for p in data['panels']]
            self.assertEqual(sources, ['run as you watch, at x%d' % SPEED] * 2)
            for p in whole['panels']:
                p.pop('source', None)
            self.assertEqual(data['panels'], whole['panels'], 'tab %d' % tab)
            self.assertEqual(data['questions'], whole['questions'], 'tab %d' % tab)
            self.assertIsNone(data['live'])
        self.assertEqual(self.seen['errors'], [], 'the pages logged errors')

    def test_live_tabs_show_each_moment_as_the_tools_do(self):
        """What a tab showed mid-run is what the moment module says of the
        saved transcripts at that moment: the server had those lines."""
        runs = [Run(path) for path in self.saved]
        for name in ('late', 'following', 'paused'):
            look = self.look(name)
            visit = [kind['name'] for kind in self.seen['data'][0]['kinds']].index('visit')
            t = float(look['clock'].split()[0])
            for run, panel, final in zip(runs, look['panels'], self.seen['data'][0]['panels']):
                now = run.at(t)
                with self.subTest(look=name, run=run.title, at=t):
                    self.assertEqual((panel['region'], panel['lock'], panel['late']),
                                     (words.region(now), words.lock(now), words.late(now.late)))
                    self.assertEqual([(r['held'], r['broke'], r['first']) for r in panel['rows']],
                                     [(held, broke, words.beside(now, held, first))
                                      for _, held, broke, first in now.guarantees()])
                    self.assertEqual(panel['latest'], [words.latest(*line) for line in now.latest(panels.LATEST)])
                    self.assertEqual(panel['lanes'], {str(w): now.kind(w) or '' for w in guarantees.WORKERS})
                    # The lanes grew as the lines came: each visit with the lock
                    # over before then drawn once, as in the page of the whole
                    # run. (Rests are inferred, and without the lock a torn
                    # report's lines may be read again: later lines may redraw them.)
                    if run.run.build.lock:
                        begin, _ = panel['window']
                        self.assertEqual(sorted(part for part in panel['parts'] if part[1] == visit and part[3] < t),
                                         sorted(part for part in final['parts']
                                                if part[1] == visit and begin < part[3] < t))

    def test_a_paused_tab_stays_while_others_follow(self):
        paused, following = self.look('paused'), self.look('following')
        if not (paused['live'] and following['live']):
            self.skipTest('the machine was too busy to judge following: the browser opened its tabs '
                          'after the runs had ended')
        # Where it paused, or the runs' end where that came sooner.
        end = max(p['end'] for p in self.seen['data'][1]['panels'])
        self.assertEqual(self.look('still paused')['clock'], '%.3f s' % min(float(paused['clock'].split()[0]), end))
        self.assertGreater(float(following['clock'].split()[0]), 140, 'the first tab did not follow')
        self.assertGreater(float(self.look('late')['clock'].split()[0]), 60, 'a late tab did not start at the present')

    def test_streams_lose_nothing_and_repeat_nothing(self):
        whole, resumed, unknown = self.streams
        numbers = [number(i) for i, _ in whole]
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)), 'the stream skipped or repeated')
        self.assertEqual(whole[-1][1], 'done')
        # Resumed after the fifth: the sixth on, to the end.
        self.assertEqual([number(i) for i, _ in resumed], list(range(6, len(numbers) + 1)))
        self.assertEqual(unknown[0], (None, 'reset'), 'an unknown id should start the stream again')
        self.assertEqual([number(i) for i, _ in unknown[1:]], [1, 2])

    def test_the_page_is_served_gzipped_where_taken(self):
        plain = self.served['plain'][1]
        self.assertTrue(plain.startswith(b'<!DOCTYPE html>'), plain[:100])
        for name, accepts in ENCODINGS:
            with self.subTest(name):
                headers, body = self.served[name]
                self.assertEqual(headers['Vary'], 'Accept-Encoding')
                self.assertEqual(int(headers['Content-Length']), len(body))
                if name in ('gzip', 'weighed'):
                    self.assertEqual(headers.get('Content-Encoding'), 'gzip')
                    self.assertEqual(gzip.decompress(body), plain)
                    self.assertLess(len(body), len(plain) / 3, 'hardly compressed')
                else:
                    self.assertNotIn('Content-Encoding', headers)
                    self.assertEqual(body, plain)

    def test_idle_connections_stall_no_one(self):
        self.assertTrue(self.beside_idle.startswith('HTTP/1.0 200 OK'), self.beside_idle[:200])

    def test_refused_requests(self):
        for name, answer, after in self.refused:
            with self.subTest(name):
                self.assertRegex(answer, re.compile(REFUSED_STATUS[name], re.DOTALL))
                self.assertTrue(after.startswith('HTTP/1.0 200 OK'), 'the server stopped serving')
        self.assertTrue(self.still.startswith('HTTP/1.0 200 OK'), 'the server stopped serving after the runs')


# Each request it must refuse, and the answer: one status line.
REFUSED = [
    ('another path', b'GET /etc/passwd HTTP/1.0\r\n\r\n'),
    ('a path that climbs out', b'GET /../../etc/passwd HTTP/1.0\r\n\r\n'),
    ('a climb written as escapes', b'GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n'),
    ('a directory', b'GET /tools/ HTTP/1.0\r\n\r\n'),
    ('another method', b'POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi'),
    ('a method of its own', b'BREW / HTTP/1.0\r\n\r\n'),
    ('a header too large', b'GET / HTTP/1.0\r\nX-Big: ' + b'a' * 70000 + b'\r\n\r\n'),
    ('a request that is none', b'HELLO\r\n\r\n'),
    ('a request line too long', b'GET /' + b'a' * 70000 + b' HTTP/1.0\r\n\r\n'),
]
REFUSED_STATUS = {
    'another path': r'^HTTP/1\.0 404 ', 'a path that climbs out': r'^HTTP/1\.0 404 ',
    'a climb written as escapes': r'^HTTP/1\.0 404 ', 'a directory': r'^HTTP/1\.0 404 ',
    'another method': r'^HTTP/1\.0 405 ', 'a method of its own': r'^HTTP/1\.0 501 ',
    # A request of one word is answered as HTTP/0.9 was: the page of the error alone.
    'a header too large': r'^HTTP/1\.0 431 ', 'a request that is none': r'^<!DOCTYPE HTML>.*Error code: 400',
    'a request line too long': r'^HTTP/1\.0 414 ',
}


class TestChanges(unittest.TestCase):
    """What an update says of a panel since the last: each list as what is
    kept and what follows, each other value whole, nothing unchanged; and
    applied as the page applies it, the panel as it now is."""

    CASES = [
        # (name, before, after, the update)
        ('first', None, {'end': 1.0, 'parts': [1, 2]}, {'end': 1.0, 'parts': {'kept': 0, 'add': [1, 2]}}),
        ('unchanged', {'end': 1.0, 'parts': [1, 2]}, {'end': 1.0, 'parts': [1, 2]}, {}),
        ('grows', {'parts': [1, 2]}, {'parts': [1, 2, 3]}, {'parts': {'kept': 2, 'add': [3]}}),
        ('last item replaced', {'parts': [1, 2]}, {'parts': [1, 5, 6]}, {'parts': {'kept': 1, 'add': [5, 6]}}),
        ('one early item replaced, more after', {'parts': [1, 2, 3, 4, 5]}, {'parts': [1, 2, 9, 4, 5, 6]},
         {'parts': {'kept': 2, 'add': [9, 4, 5, 6]}}),
        ('shrinks', {'parts': [1, 2, 3]}, {'parts': [1, 2]}, {'parts': {'kept': 2, 'add': []}}),
        ('emptied', {'parts': [1]}, {'parts': []}, {'parts': {'kept': 0, 'add': []}}),
        ('a value', {'end': 1.0, 'fits': True}, {'end': 2.5, 'fits': True}, {'end': 2.5}),
    ]

    def test_changes(self):
        for name, before, after, expected in self.CASES:
            with self.subTest(name):
                sent = {}
                if before is not None:
                    classroom.changes(sent, before)
                held = json.loads(json.dumps(sent))  # what the page holds
                delta = classroom.changes(sent, after)
                self.assertEqual(delta, expected)
                for key, value in delta.items():
                    if isinstance(value, dict):
                        held[key] = held.get(key, [])[:value['kept']] + value['add']
                    else:
                        held[key] = value
                self.assertEqual(held, after)
                self.assertEqual(sent, after)


class TestFull(unittest.TestCase):
    """Past as many streams as it serves, a stream is refused plainly: 503,
    a line of text saying why, and when to come back; one seat free, it
    is served. (A server of this process, no program run: the seats are
    taken here.)"""

    # (name, seats left free, status, content type)
    CASES = [
        ('every seat taken', 0, 503, 'text/plain; charset=utf-8'),
        ('one seat free', 1, 200, 'text/event-stream; charset=utf-8'),
    ]

    def serve(self):
        """A lesson served here, every seat taken; the lesson and the server."""
        lesson = classroom.Lesson([(SPEED, 'Mendrel', builds.of(os.environ['MENDREL_BIN']), '')])
        settings = classroom.Settings(lesson, 'key', ())
        server = classroom.Server(('127.0.0.1', 0), functools.partial(classroom.Handler, settings=settings))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        taken = 0
        while lesson.broadcast.seats.acquire(blocking=False):
            taken += 1
        self.assertEqual(taken, broadcast.STREAMS)
        return lesson, server

    def test_a_seat_left_is_free_at_once(self):
        # A class coming back after its network dropped: each browser's
        # last stream closed, nothing sent on it since. Its seat must be
        # free before the next event would have told the server.
        lesson, server = self.serve()
        lesson.broadcast.seats.release()
        for n in range(3):
            with self.subTest(stream=n):
                connection = http.client.HTTPConnection(*server.server_address[:2], timeout=10)
                connection.request('GET', '/events')
                answer = connection.getresponse()
                if answer.status != 200:
                    self.fail('the seat of the stream before was not free: %d %s' % (answer.status, answer.read()))
                self.assertEqual(answer.fp.readline(), b'retry: %d\n' % broadcast.RETRY)
                answer.close()
                connection.close()

    def test_a_stream_on_a_descriptor_past_1024(self):
        # A lecture hall's streams hold more descriptors than select() can
        # watch: a stream on one of those goes on as any other.
        lesson, server = self.serve()
        lesson.broadcast.seats.release()
        more_files(self, 1200)
        held = []
        while not held or held[-1] < 1100:
            held += os.pipe()
        self.addCleanup(lambda: [os.close(fd) for fd in held])
        connection = http.client.HTTPConnection(*server.server_address[:2], timeout=10)
        self.addCleanup(connection.close)
        connection.request('GET', '/events')
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.fp.readline(), b'retry: %d\n' % broadcast.RETRY)
        self.assertEqual(answer.fp.readline(), b'\n')
        # Its first bytes came as it joined the streams written to.
        lesson.broadcast.send('class', None)
        self.assertEqual(answer.fp.readline(), b'id: %s-1\n' % lesson.broadcast.token.encode())

    def test_streams_past_the_seats(self):
        lesson, server = self.serve()
        seats = lesson.broadcast.seats
        for name, free, status, kind in self.CASES:
            with self.subTest(name):
                for _ in range(free):
                    seats.release()
                connection = http.client.HTTPConnection(*server.server_address[:2], timeout=10)
                self.addCleanup(connection.close)
                connection.request('GET', '/events')
                answer = connection.getresponse()
                self.assertEqual((answer.status, answer.getheader('Content-Type')), (status, kind))
                if status == 503:
                    self.assertRegex(answer.getheader('Retry-After', ''), r'^[1-9][0-9]*$')
                    body = answer.read().decode()
                    self.assertEqual(int(answer.getheader('Content-Length')), len(body.encode()))
                    self.assertEqual(body, words.streams_full(broadcast.STREAMS) + '\n')
                    self.assertIn('%d streams' % broadcast.STREAMS, body)
                else:
                    self.assertEqual(answer.fp.readline(), b'retry: %d\n' % broadcast.RETRY)


# Real seconds every seat stays taken once the page is opened: past its
# first stream's wait for a seat (classroom.SEAT) on a page opened at once.
HELD = 6


class TestComingBack(unittest.TestCase):
    """A page refused its stream (every seat taken, as when a whole class
    comes back at once) opens it again by itself, and follows the runs once
    a seat is free: a browser does not come back after a refusal on its own."""

    def test_a_refused_page_comes_back(self):
        more_files(self, broadcast.STREAMS + 100)
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        server, address, _ = started(scratch.name)
        self.addCleanup(stop, server)
        held = []

        def free():
            for seat in held:
                seat.close()
        self.addCleanup(free)
        for _ in range(broadcast.STREAMS):
            held.append(socket.create_connection(address))
            held[-1].sendall(b'GET /events HTTP/1.1\r\nHost: x\r\n\r\n')
        for seat in held:
            seat.settimeout(30)
            self.assertRegex(seat.recv(64), rb'^HTTP/1\.[01] 200 ', 'a seat was not taken')
        freed = threading.Timer(HELD, free)
        freed.start()
        self.addCleanup(freed.cancel)
        seen = browse([{'open': '', 'file': 'http://%s:%d/' % address}, {'wait': PAST % 60, 'most': RUN},
                       {'look': 'back'}])
        if seen is None:
            self.skipTest('puppeteer-core is not installed (scripts/setup.sh installs it)')
        streams = [url for url in seen['requests'] if '/events' in url]
        if len(streams) == 1:
            self.skipTest('the page asked for its stream only once the seats were free: the machine too slow '
                          'to open it within %d s' % HELD)
        # Each again after the last event it heard: while refused, none
        # since the one its page was served with.
        self.assertEqual(set(streams), {streams[0]}, streams)
        self.assertRegex(streams[0], r'/events\?after=[\w-]+-\d+$')
        # Each but the last was refused, as the browser tells of it; nothing else went wrong.
        self.assertEqual(seen['errors'], ['Failed to load resource: the server responded with a status of 503 '
                                          '(Service Unavailable)'] * (len(streams) - 1))


def descendants(pid):
    """The process ids of a process's children, theirs, and so on."""
    found = []
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            with open('/proc/%d/task/%s/children' % (pid, task)) as listed:
                for child in map(int, listed.read().split()):
                    found += [child] + descendants(child)
    except OSError:  # gone meanwhile
        pass
    return found


def program(pid):
    """The name of the program a process runs; '' once it has gone."""
    try:
        return os.path.basename(os.readlink('/proc/%d/exe' % pid))
    except OSError:
        return ''


class TestEnding(unittest.TestCase):
    """Ctrl-C ends the server and both programs, and options it cannot
    serve with are one plain line and status 2."""

    def test_ctrl_c_ends_both_programs(self):
        with tempfile.TemporaryDirectory() as scratch:
            server, _, _ = started(scratch)
            line = server.stdout.readline()
            self.assertIn('both runs started', line)
            # Each program is its tracer's child, where the tools watch it,
            # and comes as its tracer has started it.
            deadline = time.monotonic() + PROMPTLY
            programs = []
            while len(programs) < 2 and time.monotonic() < deadline:
                programs = [pid for pid in descendants(server.pid) if program(pid).startswith('Mendrel')]
                time.sleep(0.05)
            self.assertEqual(len(programs), 2, 'both programs should run')
            server.send_signal(signal.SIGINT)
            # Ctrl-C ends it at once, not when the programs end by themselves.
            server.communicate(timeout=PROMPTLY)
            self.assertEqual(server.returncode, 0)
            for pid in programs:
                self.assertFalse(os.path.exists('/proc/%d' % pid) and
                                 open('/proc/%d/stat' % pid).read().split()[2] != 'Z',
                                 'program %d outlived the server' % pid)

    def test_server_cores(self):
        """--server-cores keeps the server's own threads on the cores given
        and leaves its programs, and their tracers, every core it has."""
        everywhere = os.sched_getaffinity(0)
        if len(everywhere) < 2:
            self.skipTest('one core: nothing to keep apart')
        own = min(everywhere)
        with tempfile.TemporaryDirectory() as scratch:
            server, _, _ = started(scratch, '--server-cores', str(own))
            self.addCleanup(server.kill)
            self.assertIn('both runs started', server.stdout.readline())
            deadline, programs = time.monotonic() + PROMPTLY, []
            while len(programs) < 2 and time.monotonic() < deadline:
                programs = [pid for pid in descendants(server.pid) if program(pid).startswith('Mendrel')]
                time.sleep(0.05)
            self.assertEqual(len(programs), 2, 'both programs should run')

            def cores(pid):
                found = set()
                for task in os.listdir('/proc/%d/task' % pid):
                    with open('/proc/%d/task/%s/status' % (pid, task)) as status:
                        found |= {line.split()[1] for line in status if line.startswith('Cpus_allowed_list:')}
                return found
            self.assertEqual(cores(server.pid), {str(own)}, "the server's threads")
            for pid in descendants(server.pid):
                with self.subTest(program(pid)):
                    self.assertEqual(cores(pid), {command.listed(everywhere)}, 'a program or its tracer')
            server.send_signal(signal.SIGINT)
            server.communicate(timeout=PROMPTLY)

    def test_bad_options(self):
        for args in (['--port', '70000'], ['--listen', 'the-lab'], ['--speed', 'fast'],
                     ['--server-cores', '100000'], ['--server-cores', '1-0'], ['--server-cores', ''],
                     ['--program', '/nonexistent'], ['--public', 'ftp://lessons'], ['--public', 'https://x/a/path'],
                     ['--report', '/nonexistent/answers.csv']):
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, os.path.join(TOOLS, 'classroom.py'), *args],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout), (2, ''))
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)


if __name__ == '__main__':
    unittest.main()
