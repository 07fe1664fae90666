#!/usr/bin/python3
"""Measures the classroom's stream fanned out by nginx's nchan module, as
docs/nchan.conf sets it up, to many simulated browsers on this machine:
a real lesson (tools/classroom.py running both programs at the speed
asked for), each of its events handed to tools/fanout.py's Publisher as
it comes, and nginx with nchan (its own prefix, pid and temporary files
under a folder of its own, on free loopback ports) serving it to N
browsers (bench/hall.py's, in processes of their own, each a connection
to the stream read as it comes). Every browser is made to reconnect
mid-lesson, with the last id it had (nchan's) as Last-Event-ID.

Says, for each N: the time from an event's handing over to its arrival
at every reader (median, 95th percentile, slowest; the updates, and the
page as it stays), whether every reader saw the last event, whether any
lost or doubled one over the reconnect, and nginx's CPU time over the
lesson and its memory (the sum of its processes' PSS, at its peak), with
one browser and with N. A figure, not a test (tests/test_fanout.py
runs a small form).

--cores 0,1 pins nginx and the browsers to those cores, nginx with a
worker for each; the classroom and the publisher go on the others.

usage: nchan.py [--browsers N] [--up-to M] [--step S] [--speed X] [--cores LIST] [--repeat R]
                [--per-process P] [BUILD]
  (default 2000 browsers, alone, at x20, on every core, once, 1000 a process, build/)
"""
import argparse
import array
import multiprocessing
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from figures import percentile, table
import hall

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import fanout  # noqa: E402

NGINX = shutil.which('nginx') or '/usr/sbin/nginx'
MODULE = '/usr/lib/nginx/modules/ngx_nchan_module.so'
# Browsers a process of them reads at most: past some thousands one
# process is slower to read than nginx is to write.
PER_PROCESS = 1000
ALL = set(os.sched_getaffinity(0))
# How long after the last event every reader may take to have it.
SETTLE = 60


class Quiet(hall.Reader):
    keeps = False  # the lesson's data is not read here, and 10,000 copies of it would not fit


def free_port():
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def configuration(scratch, public, publisher, upstream, workers):
    """docs/nchan.conf on free loopback ports, as plain HTTP, in a folder of its own."""
    with open(os.path.join(ROOT, 'docs', 'nchan.conf')) as kept:
        site = kept.read()
    # The whole class connects at once.
    site = site.replace('listen 443 ssl;', 'listen 127.0.0.1:%d backlog=4096;' % public)
    site = site.replace('listen 127.0.0.1:8001;', 'listen 127.0.0.1:%d;' % publisher)
    site = site.replace('127.0.0.1:8000', '127.0.0.1:%d' % upstream)
    site = '\n'.join(line for line in site.splitlines() if 'ssl_' not in line)
    return '''load_module %(module)s;
daemon off;
worker_processes %(workers)d;
worker_rlimit_nofile %(files)d;
pid %(s)s/nginx.pid;
error_log %(s)s/error.log warn;
events { worker_connections %(connections)d; }
http {
    access_log off;
    client_body_temp_path %(s)s/body;
    proxy_temp_path %(s)s/proxy;
    fastcgi_temp_path %(s)s/fastcgi;
    uwsgi_temp_path %(s)s/uwsgi;
    scgi_temp_path %(s)s/scgi;
%(site)s
}
''' % {'module': MODULE, 'workers': workers, 'files': more_files(), 'connections': more_files() - 100, 's': scratch, 'site': site}


def more_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


class Nginx:
    """nginx with nchan, started on free loopback ports, and what its
    processes use."""

    def __init__(self, scratch, cores):
        self.public, self.publisher = free_port(), free_port()
        conf = os.path.join(scratch, 'nginx.conf')
        with open(conf, 'w') as out:
            out.write(configuration(scratch, self.public, self.publisher, free_port(),
                                    len(cores) if cores else os.cpu_count()))
        # The workers, started by root, run as nobody.
        os.chmod(scratch, 0o755)
        # Its log to a file: a pipe nobody reads would stall it once full.
        self.log = os.path.join(scratch, 'error.log')
        self.process = subprocess.Popen([NGINX, '-c', conf, '-p', scratch], stderr=subprocess.DEVNULL,
                                        preexec_fn=(lambda: os.sched_setaffinity(0, cores)) if cores else None)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.public), timeout=1).close()
                socket.create_connection(('127.0.0.1', self.publisher), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit('nchan.py: nginx did not start: %s' % self.logged()[-3:])
                time.sleep(0.05)
        self.peak = 0
        self.sampling = threading.Event()
        threading.Thread(target=self.sample, daemon=True).start()

    def pids(self):
        found = [self.process.pid]
        for name in os.listdir('/proc'):
            if name.isdigit():
                try:
                    with open('/proc/%s/stat' % name) as stat:
                        if int(stat.read().rsplit(')', 1)[1].split()[1]) == self.process.pid:
                            found.append(int(name))
                except (OSError, IndexError):
                    pass
        return found

    def cpu(self):
        total = 0
        for pid in self.pids():
            try:
                with open('/proc/%d/stat' % pid) as stat:
                    fields = stat.read().rsplit(')', 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / os.sysconf('SC_CLK_TCK')

    def memory(self):
        """KB: the sum of its processes' proportional set sizes (nchan's
        shared memory counted once)."""
        total = 0
        for pid in self.pids():
            try:
                with open('/proc/%d/smaps_rollup' % pid) as rollup:
                    total += int(re.search(r'^Pss:\s+(\d+)', rollup.read(), re.M).group(1))
            except (OSError, AttributeError):
                pass
        return total

    def sample(self):
        while not self.sampling.wait(0.5):
            self.peak = max(self.peak, self.memory())

    def logged(self):
        """The warnings and errors it logged."""
        try:
            with open(self.log) as log:
                return log.read().splitlines()
        except OSError:
            return []

    def end(self):
        self.sampling.set()
        self.process.terminate()
        self.process.communicate(timeout=30)


def browsers(pipe, address, count, cores):
    """A process of `count` browsers: connects them, reads, reconnects
    them when told, and says how many have the last event; at the end
    reckons their delays against the events as published."""
    if cores:
        os.sched_setaffinity(0, cores)
    more_files()
    room = hall.Hall(address, None, 1.0, 0)
    room.readers = [Quiet(room) for _ in range(count)]
    for reader in room.readers:
        reader.connect()
    reading = threading.Thread(target=room.read, daemon=True)
    reading.start()
    pipe.send('connected')
    while True:
        asked = pipe.recv()
        if asked == 'reconnect':
            room.reading = False
            reading.join()
            room.reading = True
            room.reconnect()
            reading = threading.Thread(target=room.read, daemon=True)
            reading.start()
            pipe.send('reconnected')
        elif asked[0] == 'have':
            pipe.send(sum(any(i == asked[1] for _, i, _, _ in reader.events[-3:]) for reader in room.readers))
        else:
            room.reading = False
            reading.join()
            pipe.send(reckoned(room.readers, asked[1]))
            return


def reckoned(readers, published):
    """(each update's delay to each reader in ms, as bytes of floats;
    the page as it stays, the same; readers that lost or doubled an
    event; readers that had the last; connections made)."""
    order = [event_id for event_id, _, _ in published]
    sent = {event_id: (at, kind) for event_id, at, kind in published}
    updates, pages = array.array('f'), array.array('f')
    wrong = last = connections = 0
    for reader in readers:
        ids = [i for _, i, _, _ in reader.events if i]
        wrong += ids != order
        last += bool(ids) and ids[-1] == order[-1]
        connections += reader.connections
        for at, event_id, kind, _ in reader.events:
            if sent.get(event_id, (None,))[0] is not None:
                (pages if kind == 'done' else updates).append(1000 * (at - sent[event_id][0]))
    return updates.tobytes(), pages.tobytes(), wrong, last, connections


class Bridge:
    """Reads the classroom's own stream, as one browser, and hands each
    event to the Publisher as it comes, noting when."""

    def __init__(self, address, publisher):
        self.publisher = publisher
        self.handed = []   # (classroom id, perf_counter, kind)
        self.done = threading.Event()
        self.largest = 0   # bytes of the largest event: the page as it stays
        self.connection = socket.create_connection(address, timeout=60)
        self.connection.sendall(b'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n')
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        buffer, head = b'', True
        while True:
            try:
                got = self.connection.recv(1 << 16)
            except OSError:
                got = b''  # the classroom ended, or went quiet: the lesson says so
            if not got:
                return
            buffer += got
            if head:
                if b'\r\n\r\n' not in buffer:
                    continue
                buffer, head = buffer.split(b'\r\n\r\n', 1)[1], False
            *whole, buffer = buffer.split(b'\n\n')
            for block in whole:
                if not block.startswith(b'id: '):
                    continue  # the retry, a heartbeat
                lines = block.split(b'\n')
                event_id, kind = lines[0][4:].decode(), lines[1][7:].decode()
                self.handed.append((event_id, time.perf_counter(), kind))
                self.publisher.send(event_id, kind, block + b'\n\n')
                self.largest = max(self.largest, len(block))
                if kind == 'done':
                    self.done.set()


def lesson(programs, speed, count, cores, per=PER_PROCESS):
    """One lesson to `count` browsers: the figures of one row."""
    if cores:
        # The classroom and the publisher are not what is measured: they
        # keep off those cores (what this process starts inherits it).
        os.sched_setaffinity(0, ALL - set(cores))
    with tempfile.TemporaryDirectory() as scratch:
        nginx = Nginx(scratch, cores)
        try:
            return held(programs, speed, count, cores, scratch, nginx, per)
        finally:
            nginx.end()


def held(programs, speed, count, cores, scratch, nginx, per):
    publisher = fanout.Publisher('http://127.0.0.1:%d/lesson' % nginx.publisher)
    # The channel emptied and its reset stored before the browsers come:
    # emptying it would let them go.
    if not publisher.drained(10):
        raise SystemExit('nchan.py: the publisher did not answer')
    context = multiprocessing.get_context('fork')
    pipes, processes = [], []
    for n in range(0, count, per):
        mine, theirs = context.Pipe()
        process = context.Process(target=browsers, args=(theirs, ('127.0.0.1', nginx.public),
                                                         min(per, count - n), cores))
        process.start()
        pipes.append(mine)
        processes.append(process)
    began = time.perf_counter()
    for pipe in pipes:
        pipe.recv()
    connecting = time.perf_counter() - began
    cpu_before = nginx.cpu()
    nginx.peak = 0
    classroom, address, _ = hall.server(programs, speed, scratch)
    bridge = Bridge(address, publisher)
    try:
        begun = time.perf_counter()
        time.sleep(max(0.0, begun + hall.RECONNECT / speed - time.perf_counter()))
        for pipe in pipes:
            pipe.send('reconnect')
        for pipe in pipes:
            pipe.recv()
        if not bridge.done.wait(600 / speed + 60):
            raise SystemExit('nchan.py: the lesson did not end')
        publisher.drained(30)
        last = publisher.placed(bridge.handed[-1][0], 10)
        deadline = time.perf_counter() + SETTLE
        while True:
            have = 0
            for pipe in pipes:
                pipe.send(('have', last))
                have += pipe.recv()
            if have == count or time.perf_counter() > deadline:
                break
            time.sleep(0.2)
        cpu = nginx.cpu() - cpu_before
        peak = nginx.peak
        published = [(publisher.placed(None), None, 'reset')] + [
            (publisher.placed(event_id), at, kind) for event_id, at, kind in bridge.handed]
        updates, pages = array.array('f'), array.array('f')
        wrong = seen = connections = 0
        for pipe in pipes:
            pipe.send(('end', published))
        for pipe in pipes:
            u, p, w, s, c = pipe.recv()
            updates.frombytes(u)
            pages.frombytes(p)
            wrong, seen, connections = wrong + w, seen + s, connections + c
        for process in processes:
            process.join(30)
    finally:
        publisher.close(5)
        classroom.terminate()
        classroom.communicate()
    return {'updates': updates, 'pages': pages, 'wrong': wrong, 'seen': seen, 'connections': connections,
            'cpu': cpu, 'peak': peak, 'connecting': connecting, 'events': len(published),
            'refused': publisher.refused, 'largest': bridge.largest, 'logged': nginx.logged()}


def spread(values):
    return '%.0f, %.0f, %.0f' % (statistics.median(values), percentile(values, 0.95), max(values))


def cores_of(text):
    try:
        cores = {int(c) for c in text.split(',')}
    except ValueError:
        raise argparse.ArgumentTypeError('cores as 0,1: %r' % text)
    if not cores <= os.sched_getaffinity(0) or len(cores) >= len(os.sched_getaffinity(0)):
        raise argparse.ArgumentTypeError('cores of this machine, leaving some for the classroom: %r' % text)
    return cores


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--browsers', type=int, default=2000)
    parser.add_argument('--up-to', type=int, help='then more, STEP at a time, up to this many or until one fails')
    parser.add_argument('--step', type=int, default=500)
    parser.add_argument('--speed', type=float, default=20.0)
    parser.add_argument('--cores', type=cores_of, help='the cores nginx and the browsers run on (as 0,1)')
    parser.add_argument('--repeat', type=int, default=1, help='each count this many times')
    parser.add_argument('--per-process', type=int, default=PER_PROCESS, help='browsers a process of them reads')
    parser.add_argument('build', nargs='?', default=os.path.join(ROOT, 'build'))
    args = parser.parse_args(argv)
    if not os.path.exists(MODULE):
        print('nchan.py: nchan is not installed (apt install libnginx-mod-nchan)', file=sys.stderr)
        return 2
    programs = [os.path.join(args.build, name) for name in ('Mendrel', 'Mendrel-unguarded')]
    more_files()
    one = lesson(programs, args.speed, 1, args.cores)
    counts = list(range(args.browsers, (args.up_to or args.browsers) + 1, args.step))
    rows = [('1 browser: nginx CPU over the lesson (s), peak memory (MB)',
             '%.2f, %.1f' % (one['cpu'], one['peak'] / 1024))]
    for n in counts:
        failed = False
        for time_ in range(args.repeat):
            got = lesson(programs, args.speed, n, args.cores, args.per_process)
            said = '%d browsers at x%g%s' % (n, args.speed, ' (again)' if time_ else '')
            rows += [
                ('%s: an update, handed over to every reader (median, 95th, slowest, ms)' % said,
                 spread(got['updates']) if got['updates'] else 'none arrived'),
                ('  the page as it stays (%.0f KB), to every reader (median, 95th, slowest, ms)'
                 % (got['largest'] / 1024),
                 spread(got['pages']) if got['pages'] else 'none arrived'),
                ('  readers that had the last event, of %d' % n, '%d' % got['seen']),
                ('  readers that lost or doubled an event over the reconnect (%d events)' % got['events'],
                 '%d' % got['wrong']),
                ('  connections made (expected %d), all connected in (s)' % (2 * n),
                 '%d, %.1f' % (got['connections'], got['connecting'])),
                ('  nginx CPU over the lesson (s); per browser (ms)',
                 '%.2f; %.2f' % (got['cpu'], 1000 * (got['cpu'] - one['cpu']) / (n - 1))),
                ('  nginx peak memory (MB); per browser (KB)',
                 '%.1f; %.1f' % (got['peak'] / 1024, (got['peak'] - one['peak']) / (n - 1))),
                ('  nginx warnings and errors logged; events refused', '%d; %d' % (len(got['logged']), got['refused'])),
            ]
            print('\n'.join('%s: %s' % row for row in rows[-8:]), file=sys.stderr, flush=True)
            for line in got['logged'][-5:]:
                print('  nginx: ' + line, file=sys.stderr, flush=True)
            failed = failed or got['seen'] < n or got['wrong'] > 0
        if failed:
            break
    table(('figure', 'value'), rows)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
