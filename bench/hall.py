#!/usr/bin/python3
"""Measures tools/classroom.py serving a lecture hall from this machine:
many browsers, simulated in this one process (each a connection to the
stream, read as it comes, and its own votes), and a teacher who asks a
question, opens a second round and reveals, over both programs' runs.
Says the time from each line's stamp to its arrival at every reader
(median, 95th percentile, slowest), from each vote to the teacher's tally
showing it, whether any reader lost or doubled an event when every one of
them was made to reconnect mid-run, whether every vote counted and every
reader saw the reveal, and the server's CPU time and peak memory with one
browser and with all of them, at the speed asked for. Prints a table; a
figure, not a test (tests/test_poll.py runs a small form).

A line's stamp is on the server's clock, counted from the runs' start;
that start is read here as the earliest any event could have been sent
(its arrival less the present it carries), as bench/classroom.py does.

usage: hall.py [--browsers N] [--speed X] [--cores LIST] [--server-cores LIST] [BUILD]
               (default 500 browsers at x20, build/)
"""
import argparse
import json
import os
import random
import re
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from figures import percentile, table, usage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tools'))
import command  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
# The teacher's steps, in program seconds of the runs: ask once a question
# was reached, vote again, make every reader reconnect, reveal.
ASK, AGAIN, RECONNECT, REVEAL = 40, 100, 150, 200
# Real seconds a hall takes to join, or to come back after the reconnect.
SETTLING = 1.0
# A student answers within this many program seconds of being asked, and
# reads the question first: half a real second at least, more than the
# classroom's least time between one page's answers.
THINK = 40
READ = 0.5


class Reader:
    """One browser's stream: every event with when it came, over however
    many connections it took."""

    keeps = True  # whether each event's data is kept: delays() reads the lines in it

    def __init__(self, hall):
        self.hall = hall
        self.events = []   # (perf_counter, id, kind, data)
        self.last = ''
        self.buffer = b''
        self.connections = 0
        self.connection = None
        self.page = os.urandom(8).hex()

    def connect(self):
        connection = socket.create_connection(self.hall.address, timeout=60)
        extra = 'Last-Event-ID: %s\r\n' % self.last if self.last else ''
        # As a browser's EventSource asks: a server that serves other kinds
        # of stream at the same place (nchan) tells them so.
        connection.sendall(('GET /events HTTP/1.1\r\nHost: %s:%d\r\nAccept: text/event-stream\r\n%s\r\n'
                            % (*self.hall.address, extra)).encode())
        connection.setblocking(False)
        self.connection, self.buffer, self.head = connection, b'', True
        self.connections += 1
        self.hall.selector.register(connection, selectors.EVENT_READ, self)

    def drop(self):
        self.hall.selector.unregister(self.connection)
        self.connection.close()
        self.connection = None

    def readable(self):
        try:
            got = self.connection.recv(1 << 16)
        except BlockingIOError:
            return
        now = time.perf_counter()
        if not got:
            self.drop()
            return
        self.buffer += got
        if self.head:
            if b'\r\n\r\n' not in self.buffer:
                return
            self.buffer = self.buffer.split(b'\r\n\r\n', 1)[1]
            self.head = False
        *whole, self.buffer = self.buffer.split(b'\n\n')
        for block in whole:
            fields = dict(line.split(b': ', 1) for line in block.split(b'\n')
                          if b': ' in line and not line.startswith(b':'))
            if b'event' not in fields:
                continue
            kind = fields[b'event'].decode()
            event_id = fields.get(b'id', b'').decode()
            # The page as it stays is large, and read here for its arrival
            # alone; so is every event, for a reader that keeps no data.
            self.events.append((now, event_id, kind, fields.get(b'data', b'') if self.keeps and kind != 'done'
                                else b''))
            if event_id:
                self.last = event_id
            if kind == 'class':
                self.hall.told(self, json.loads(fields[b'data']))


class Hall:
    """The browsers, the teacher, and the server they all use."""

    def __init__(self, address, key, speed, browsers):
        self.address, self.key, self.speed = address, key, speed
        self.selector = selectors.DefaultSelector()
        self.readers = [Reader(self) for _ in range(browsers)]
        self.votes = []        # (sent, round, the answer's status)
        self.looks = []        # (perf_counter, [answered in each round])
        self.queue = []        # (when, reader, serial, round)
        self.lock = threading.Lock()
        self.revealed = set()
        self.done = threading.Event()
        self.reading = True

    def told(self, reader, state):
        if state and state['open']:
            choices = len(state['question']['choices'])
            when = time.perf_counter() + max(READ, random.uniform(0.5, THINK) / self.speed)
            with self.lock:
                self.queue.append((when, reader, state['serial'], state['round'], random.randrange(choices)))
        if state and state['revealed']:
            self.revealed.add(reader)

    def read(self):
        while self.reading:
            for found, _ in self.selector.select(0.2):
                found.data.readable()

    def reconnect(self):
        """Every reader loses its connection, and comes back."""
        for reader in self.readers:
            if reader.connection:
                reader.drop()
        for reader in self.readers:
            reader.connect()

    def post(self, path, body):
        data = json.dumps(body).encode()
        with socket.create_connection(self.address, timeout=30) as connection:
            connection.sendall(('POST %s HTTP/1.0\r\nHost: %s:%d\r\nOrigin: http://%s:%d\r\nContent-Type: '
                                'application/json\r\nContent-Length: %d\r\n\r\n'
                                % (path, *self.address, *self.address, len(data))).encode() + data)
            answer = b''.join(iter(lambda: connection.recv(1 << 16), b''))
        head, _, body = answer.partition(b'\r\n\r\n')
        return int(head.split()[1]), json.loads(body)

    def vote(self):
        """Each student's vote when its time comes, one after another."""
        while not self.done.is_set():
            with self.lock:
                self.queue.sort(key=lambda item: item[0])
                due = [item for item in self.queue if item[0] <= time.perf_counter()]
                self.queue = self.queue[len(due):]
            for _, reader, serial, round_, choice in due:
                sent = time.perf_counter()
                status, _ = self.post('/vote', {'page': reader.page, 'question': serial, 'round': round_,
                                                'choice': choice})
                self.votes.append((sent, round_, status))
            time.sleep(0.01)

    def watch(self):
        """The teacher's page: the tally, each time it changes."""
        version = -1
        while not self.done.is_set():
            try:
                status, state = self.post('/teacher', {'key': self.key, 'do': 'look', 'after': version})
            except (OSError, IndexError, ValueError):
                return  # the lesson ended, and the server with it
            version = state['version']
            self.looks.append((time.perf_counter(), [t['answered'] for t in state.get('tallies', [])]))

    def answered(self, round_, most=60):
        """As a teacher does, waits until every browser answered the round
        (a busy machine sends the votes late), `most` seconds at most."""
        deadline = time.perf_counter() + most
        while sum(r == round_ for _, r, _ in self.votes) < len(self.readers) and time.perf_counter() < deadline:
            time.sleep(0.05)

    def control(self, do, **more):
        return self.post('/teacher', dict(key=self.key, do=do, **more))


def server(programs, speed, scratch, cores=None, own=None):
    # On the cores given, where given (its programs and their tracers too):
    # the simulated browsers then run on the others.
    pinned = ['taskset', '-c', command.listed(cores)] if cores else []
    process = subprocess.Popen(pinned + [sys.executable, os.path.join(ROOT, 'tools', 'classroom.py'),
                                         '--speed', str(speed), '--port', '0',
                                         '--program', programs[0], '--variant', programs[1]]
                               + (['--server-cores', command.listed(own)] if own else []),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=scratch)
    found = re.search(r'http://(\S+?):(\d+)/', process.stdout.readline())
    key = re.search(r'#teach=(\S+)', process.stdout.readline()).group(1)
    return process, (found.group(1), int(found.group(2))), key


def lesson(programs, speed, browsers, cores=None, own=None):
    """One lesson over both runs of `programs` (Mendrel, its change): the
    hall as it ended, and the server's usage."""
    with tempfile.TemporaryDirectory() as scratch:
        return held(programs, speed, browsers, scratch, cores, own)


def held(programs, speed, browsers, scratch, cores=None, own=None):
    process, address, key = server(programs, speed, scratch, cores, own)
    hall = Hall(address, key, speed, browsers)
    threads = [threading.Thread(target=job, daemon=True) for job in (hall.read, hall.vote, hall.watch)]
    begun = time.perf_counter()
    for reader in hall.readers:
        reader.connect()
    for thread in threads:
        thread.start()

    def at(program_seconds):
        time.sleep(max(0.0, begun + program_seconds / speed - time.perf_counter()))
    at(ASK)
    while hall.control('ask', question=0)[0] != 200:
        time.sleep(0.2)
    at(AGAIN)
    hall.answered(1)
    hall.control('again')
    at(RECONNECT)
    # The readers' thread owns their sockets: it is paused for the reconnect.
    hall.reading = False
    threads[0].join()
    hall.reading = True
    hall.reconnect()
    threads[0] = threading.Thread(target=hall.read, daemon=True)
    threads[0].start()
    at(REVEAL)
    hall.answered(2)
    hall.control('reveal')
    # Until both runs ended and every reader saw it, and the reveal.
    deadline = time.perf_counter() + 60
    while time.perf_counter() < deadline and not (len(hall.revealed) == browsers and all(
            any(kind == 'done' for _, _, kind, _ in reader.events) for reader in hall.readers)):
        time.sleep(0.2)
    used = usage(process.pid)
    hall.done.set()
    hall.reading = False
    # The teacher's look may wait seconds for a change: it is left to end.
    for thread in threads[:2]:
        thread.join(30)
    process.terminate()
    process.communicate()
    return hall, used


def delays(readers, speed):
    """Each line's stamp (program seconds) and delay from it to each reader (ms); and the
    readers that lost an event or read one twice."""
    start = min(at - json.loads(data)['present'] / speed for reader in readers
                for at, _, kind, data in reader.events if kind == 'update' and b'"present"' in data)
    found, wrong = [], 0
    for reader in readers:
        ids = [int(i.rsplit('-', 1)[1]) for _, i, _, _ in reader.events if i]
        wrong += ids != list(range(1, len(ids) + 1))
        held = {}
        for at, _, kind, data in reader.events:
            if kind != 'update':
                continue
            for n, panel in enumerate(json.loads(data)['panels']):
                if 'lines' in panel:
                    lines = held.setdefault(n, [])
                    lines[panel['lines']['kept']:] = panel['lines']['add']
                    found += [(stamp, 1000 * (at - start - stamp / speed)) for stamp in panel['lines']['add']]
    return found, wrong


def settled(found, speed):
    """The delays of the lines stamped while every reader was connected
    and settled: not in the real second after the hall joined, nor in the
    one after every reader was made to reconnect (a line sent while its
    reader is away comes when it is back)."""
    return [delay for stamp, delay in found
            if stamp >= SETTLING * speed and not RECONNECT <= stamp < RECONNECT + SETTLING * speed]


def tallied(hall):
    """Each counted vote's time to the teacher's tally, in ms: the k-th
    vote counted in a round shows once the tally says k answered."""
    found = []
    for round_ in (1, 2):
        sent = [at for at, r, status in hall.votes if r == round_ and status == 200]
        for k, at in enumerate(sent, 1):
            shown = next((seen for seen, answered in hall.looks
                          if len(answered) >= round_ and answered[round_ - 1] >= k and seen >= at), None)
            if shown is not None:
                found.append(1000 * (shown - at))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--browsers', type=int, default=500)
    parser.add_argument('--speed', type=float, default=20.0)
    parser.add_argument('--cores', type=command.cores, help="the server's cores, as taskset takes them (0,1); "
                                        'the simulated browsers on the others')
    parser.add_argument('--server-cores', type=command.cores, help="the classroom's own threads on these (its --server-cores)")
    parser.add_argument('build', nargs='?', default=os.path.join(ROOT, 'build'))
    args = parser.parse_args(argv)
    # The server runs in a scratch folder of its own: the programs by their whole paths.
    programs = [os.path.abspath(os.path.join(args.build, name)) for name in ('Mendrel', 'Mendrel-unguarded')]
    missing = [path for path in programs if not os.access(path, os.X_OK)]
    if missing:
        raise SystemExit('hall.py: %s is not a built program: scripts/run.sh builds it' % missing[0])
    if args.cores:
        # The browsers off the server's cores: what is measured is the server.
        theirs = os.sched_getaffinity(0) - args.cores
        if theirs:
            os.sched_setaffinity(0, theirs)
    one, (cpu_one, peak_one) = lesson(programs, args.speed, 1, args.cores, args.server_cores)
    hall, (cpu, peak) = lesson(programs, args.speed, args.browsers, args.cores, args.server_cores)
    found, wrong = delays(hall.readers, args.speed)
    steady = settled(found, args.speed)
    found = [delay for _, delay in found]
    votes = tallied(hall)
    n = args.browsers
    counted = sum(status == 200 for _, _, status in hall.votes)
    rows = [
        ('%d browsers at x%g: a line, stamp to reader (median, 95th, slowest, ms)' % (n, args.speed),
         '%.0f, %.0f, %.0f' % (statistics.median(found), percentile(found, 0.95), max(found))),
        ('the same, every reader connected: not joining, nor coming back (ms)',
         '%.0f, %.0f, %.0f' % (statistics.median(steady), percentile(steady, 0.95), max(steady))),
        ('a vote to the teacher\'s tally (median, 95th, slowest, ms)',
         '%.0f, %.0f, %.0f' % (statistics.median(votes), percentile(votes, 0.95), max(votes))),
        ('votes sent, counted (two rounds)', '%d, %d' % (len(hall.votes), counted)),
        ('readers that saw the reveal', '%d' % len(hall.revealed)),
        ('every reader reconnected mid-run: readers that lost or doubled an event', '%d' % wrong),
        ('and connections made (expected %d)' % (2 * n), '%d' % sum(r.connections for r in hall.readers)),
        ('server CPU for a run: 1 browser, %d (s)' % n, '%.2f, %.2f' % (cpu_one, cpu)),
        ('server CPU per browser per run (ms)', '%.1f' % (1000 * (cpu - cpu_one) / (n - 1))),
        ('server peak memory: 1 browser, %d (MB)' % n, '%.1f, %.1f' % (peak_one / 1024, peak / 1024)),
        ('server memory per browser (KB)', '%.0f' % ((peak - peak_one) / (n - 1))),
    ]
    table(('figure', 'value'), rows)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
