#!/usr/bin/python3
"""Lets a class watch one run of Mendrel and one of a change of it (by
default Mendrel-unguarded, without the lock; any variant the build makes,
or one's own) as they happen, each in a
browser: runs both programs and serves the web page that page.py writes,
fed as their lines come. Each browser follows the
runs, or pauses, steps back, predicts, and goes back to the present (the
End key); one that joins late, or loses its connection, gets the runs so
far and goes on. When the runs end the page stays as page.py would write
it. Ctrl-C ends the server and both programs.

  classroom.py                     the real clock: five minutes
  classroom.py --speed 20          a whole run in 15 s
  classroom.py --listen 0.0.0.0    open to the class's network, not only this machine
  classroom.py --variant build/Mendrel-deadlock       beside another variant
  classroom.py --variant build/own/Mendrel-own --source mine.cpp   beside one's own (own.py builds it)

It serves the page (/) and its stream of Server-Sent Events (/events), and
nothing else.

The stream: each event has an id, the token of this server and its
number ("1a2b3c4d-17"), which a browser sends back to resume after it.
"update" holds what changed since the event before: {"present": program
seconds drawn up to, while a run goes on; "panels": [for each panel, the
entries of panel.Growing.data() that changed: a list as {"kept": how many
of its items stay, "add": the items after them}, any other value whole];
"questions": the questions' list, the same way, when it grew}. "done" holds
the page as it stays once both runs ended ({"panels", "questions"} whole);
"reset" tells a browser whose id is none of this server's to start again.
The page's script (page.html, grow()) applies them as said here.
"""
import collections
import http.server
import ipaddress
import json
import math
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
import uuid

import argparse

import command
import guarantees
import loop as loops
import panel
import program
import questions
import transcript
import webpage

PORT = 8000
# How often the browsers are told what came: ten times a second, so that
# a line reaches them within a fifth of a second or so.
PUBLISH = 0.1
# The questions take longer to find, so less often.
ASK = 1.0
# An idle stream says it is alive this often, so that both ends know.
HEARTBEAT = 15.0
# A browser reconnects this long after losing the stream, in milliseconds.
RETRY = 2000
# A client that sends nothing of its request, or reads nothing of the
# stream, this long is let go.
TIMEOUT = 10.0
# Streams served at once; more get 503: a thread each.
STREAMS = 256


class Lesson:
    """Both runs as they grow, and every event sent about them: the first
    says everything, each after it only what changed."""

    def __init__(self, runs, shown=None):
        self.runs = runs  # [(speed, name, build, source)]
        self.loop = loops.read()
        # Each run's loop.Loop where its build does not say it (a learner's own).
        self.panels = [panel.Growing(*run, loop=mine) for run, mine in zip(runs, shown or [None] * len(runs))]
        self.token = uuid.uuid4().hex[:8]
        self.changed = threading.Condition()
        self.events = []      # (id, kind, data), in order
        self.sent = [{} for _ in runs]
        self.asked = []
        self.ended = 0
        # What the readers of the programs hand over, without waiting for
        # the lock (a reader held up stamps late): the lines read, up to when
        # (real seconds since each program started) every line was read, and
        # whether the output ended. Nothing is drawn beyond what was read.
        self.inbox = [collections.deque() for _ in runs]
        self.settled = [0.0] * len(runs)
        self.read = [False] * len(runs)
        self.closed = [None] * len(runs)  # real seconds at which each output ended
        self.drawn_to = [0.0] * len(runs)
        self.streams = threading.BoundedSemaphore(STREAMS)

    def present(self, n):
        """Program seconds of run n drawn so far: up to the moment all its
        lines had been read by, never past it."""
        return self.drawn_to[n] * self.runs[n][0]

    def read_up_to(self, n, at):
        self.settled[n] = max(self.settled[n], at)

    def take(self):
        """Adds what the readers handed over: each run up to when it was
        read (taken first, so every line stamped before then is in)."""
        for n, growing in enumerate(self.panels):
            settled, read = self.settled[n], self.read[n]
            while self.inbox[n]:
                growing.add(*self.inbox[n].popleft())
            if read and not growing.finished:
                growing.finish(self.closed[n])
                self.ended += 1
            self.drawn_to[n] = settled

    def publish(self, ask=False):
        """One event with what changed, if anything did."""
        with self.changed:
            if self.events and self.events[-1][1] == 'done':
                return
            self.take()
            ended = self.ended == len(self.panels)
            # The runs going on are drawn up to the same present, where both
            # were read; one that ended ends where its last line does.
            now = min([self.present(n) for n, g in enumerate(self.panels) if not g.finished] or [math.inf])
            delta = {'panels': []} if math.isinf(now) else {'present': now, 'panels': []}
            for n, growing in enumerate(self.panels):
                growing.draw(math.inf if growing.finished else now)
                delta['panels'].append(changes(self.sent[n], growing.data(None if growing.finished else now)))
            if ask:
                settled = webpage.asked([growing.reading for growing in self.panels], now, self.loop)
                if len(settled) > len(self.asked):
                    delta['questions'] = {'kept': len(self.asked), 'add': settled[len(self.asked):]}
                    self.asked = settled
            self._send('update', delta)
            if not ended:
                return
            # Every panel's run has been read whole: its output ended.
            whole = [(g.reading, g.source) for g in self.panels]
        # The last lines went out at once; the page as it stays takes longer,
        # and the streams go on meanwhile.
        done = {'panels': [panel.panel(run, source, growing.loop)
                           for (run, source), growing in zip(whole, self.panels)],
                'questions': webpage.asked([run for run, _ in whole], loop=self.loop)}
        with self.changed:
            self._send('done', done)

    def over(self):
        """Whether the runs ended and the browsers were told."""
        with self.changed:
            return bool(self.events) and self.events[-1][1] == 'done'

    def _send(self, kind, data):
        self.events.append(('%s-%d' % (self.token, len(self.events) + 1), kind,
                            json.dumps(data, separators=(',', ':'))))
        self.changed.notify_all()

    def after(self, last, wait):
        """The events after the one with id `last` ('' for all), waiting up
        to `wait` seconds for one; None where `last` is no id of these."""
        with self.changed:
            ids = [event[0] for event in self.events]
            if last and last not in ids:
                return None
            start = ids.index(last) + 1 if last else 0
            if start == len(self.events):
                self.changed.wait(wait)
            return self.events[start:]

    def snapshot(self):
        """The page as it stands, and the id of the last event it holds."""
        with self.changed:
            last = self.events[-1][0] if self.events else ''
            done = self.events and self.events[-1][1] == 'done'
            if done:
                data = json.loads(self.events[-1][2])
                return webpage.document(data['panels'], data['questions']), last
            panels = [dict(sent) for sent in self.sent]
            live = {'stream': '/events', 'after': last, 'lag': questions.LAG,
                    'speed': self.runs[0][0], 'token': self.token}
            return webpage.document(panels, self.asked, live=live), last


def changes(sent, data):
    """What changed of a panel since `sent`, which it then updates: each
    list as {'kept': the length kept, 'add': the items after it}, each other
    value whole (the stream's "update", as the module's docstring says)."""
    delta = {}
    for key, value in data.items():
        before = sent.get(key)
        if isinstance(value, list):
            before = before or []
            kept = 0
            while kept < min(len(before), len(value)) and before[kept] == value[kept]:
                kept += 1
            if kept < len(value) or kept < len(before) or key not in sent:
                delta[key] = {'kept': kept, 'add': value[kept:]}
                sent[key] = list(value)
        elif before != value or key not in sent:
            delta[key] = value
            sent[key] = value
    return delta


class Handler(http.server.BaseHTTPRequestHandler):
    """The page at /, its stream at /events, and nothing else."""
    server_version = 'Mendrel'
    sys_version = ''
    timeout = TIMEOUT
    lesson = None  # set by serve()

    def do_GET(self):
        where = urllib.parse.urlsplit(self.path)
        if where.path == '/':
            self.page()
        elif where.path == '/events':
            query = urllib.parse.parse_qs(where.query)
            self.stream(self.headers.get('Last-Event-ID') or query.get('after', [''])[0])
        else:
            self.send_error(404, 'Only the page (/) and its stream (/events) are served here')

    def refuse(self):
        self.send_response(405)
        self.send_header('Allow', 'GET')
        self.send_header('Content-Length', '0')
        self.end_headers()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_TRACE = do_CONNECT = refuse

    def page(self):
        text, _ = self.lesson.snapshot()
        body = text.encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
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

    def stream(self, last):
        if not self.lesson.streams.acquire(blocking=False):
            self.send_error(503, 'Too many streams at once')
            return
        try:
            self.send_response(200)
            self.send_header('Content-Type', 'text/event-stream; charset=utf-8')
            self.safe()
            self.end_headers()
            self.wfile.write(b'retry: %d\n\n' % RETRY)
            while True:
                events = self.lesson.after(last, HEARTBEAT)
                if events is None:
                    # An id of another server, or none it sent: start again.
                    self.wfile.write(b'event: reset\ndata: {}\n\n')
                    last, events = '', self.lesson.after('', 0)
                if not events:
                    self.wfile.write(b': still here\n\n')
                for event_id, kind, data in events:
                    self.wfile.write(('id: %s\nevent: %s\ndata: %s\n\n' % (event_id, kind, data)).encode())
                    last = event_id
                self.wfile.flush()
                if events and events[-1][1] == 'done':
                    return
        except (OSError, ValueError):
            pass  # the browser went, or stopped reading
        finally:
            self.lesson.streams.release()

    def log_message(self, format, *args):
        pass  # a class's requests are not the teacher's concern


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A whole class connects at once, when the page opens and again after
    # the network drops: the default backlog of 5 leaves the rest to retry
    # seconds later.
    request_queue_size = socket.SOMAXCONN

    def __init__(self, address, handler):
        host = address[0]
        if ':' in host:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)


def feed(lesson, n, process, started):
    for at, line in transcript.stamped(process.stdout, started, idle=lambda at: lesson.read_up_to(n, at)):
        lesson.inbox[n].append((at, line))
    lesson.closed[n] = time.perf_counter() - started
    process.wait()
    lesson.read[n] = True


def publisher(lesson, stop):
    asked = 0.0
    while not stop.wait(PUBLISH):
        now = time.perf_counter()
        ask = now - asked >= ASK
        if ask:
            asked = now
        lesson.publish(ask)


@command.tool('classroom')
def main(argv=None):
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
    args = parser.parse_args(argv)
    if args.save and (args.save_with or args.save_without):
        parser.error('name where to save the runs once')
    saves = args.save or (args.save_with, args.save_without)
    paths = (args.program, args.variant)
    for path in paths:
        if not os.access(path, os.X_OK):
            print('classroom: %s is not a program that can be run (build it: scripts/run.sh)' % path,
                  file=sys.stderr)
            return 2
    try:
        shown = [None, loops.read(loops.MAIN, args.source) if args.source else None]
    except loops.BadSource as error:
        print('classroom: %s' % error, file=sys.stderr)
        return 2
    try:
        server = Server((args.listen, args.port), Handler)
    except OSError as error:
        print('classroom: cannot serve on %s port %d: %s' % (args.listen, args.port, error.strerror),
              file=sys.stderr)
        return 2
    source = 'run as you watch, at x%g' % args.speed
    try:
        lesson = Lesson([(args.speed, os.path.basename(p), program.of(p), source) for p in paths], shown)
    except loops.BadSource as error:
        server.server_close()
        print('classroom: %s' % error, file=sys.stderr)
        return 2
    Handler.lesson = lesson
    host, port = server.server_address[:2]
    shown = '[%s]' % host if ':' in host else host
    if ipaddress.ip_address(host).is_loopback:
        print('classroom: open http://%s:%d/ on this machine (only this machine can: --listen '
              'opens it to a network)' % (shown, port), flush=True)
    else:
        print('classroom: serving to the network at http://%s:%d/ : anyone who can reach this '
              'machine there can watch; give the class this machine\'s address in its place'
              % (shown, port), flush=True)
    stop = threading.Event()
    processes = []
    threads = [threading.Thread(target=server.serve_forever, daemon=True),
               threading.Thread(target=publisher, args=(lesson, stop), daemon=True)]
    # Ended as by Ctrl-C when told to end: the programs go with it.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        for n, path in enumerate(paths):
            process, started = transcript.start(path, args.speed, start_new_session=True)
            processes.append(process)
            threads.append(threading.Thread(target=feed, args=(lesson, n, process, started), daemon=True))
        lesson.publish()
        for thread in threads:
            thread.start()
        print('classroom: both runs started at x%g (%.0f s); Ctrl-C ends them and the server'
              % (args.speed, guarantees.RUN / args.speed), flush=True)
        said = False
        while True:
            stop.wait(0.5)
            if not said and lesson.over():
                for growing, path in zip(lesson.panels, saves):
                    if path:
                        transcript.save(path, growing.lines, growing.speed, growing.name, growing.build,
                                        growing.reading.ended)
                print('classroom: both runs ended; the page stays served until Ctrl-C', flush=True)
                said = True
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
            process.wait()
        if threads[0].is_alive():
            server.shutdown()
        server.server_close()
    print('classroom: ended', file=sys.stderr)
    return 0


if __name__ == '__main__':
    command.run(main)
