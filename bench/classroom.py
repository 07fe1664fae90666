#!/usr/bin/python3
"""Measures tools/classroom.py serving a class on loopback, each run of
both programs at x20 (15 s): 60 readers of its stream, each a thread here;
the time from each line's stamp to its arrival at every reader (median,
95th percentile, slowest); whether any line was lost or came twice; the
same with one more reader that stops reading; every reader made to
reconnect in the middle of a run; the server's CPU time and memory, with
one reader and with 60; and a Chromium tab's first frame as it joins a
run going on (through tests/viewer/page.mjs). Prints a table; a figure,
not a test.

A line's stamp is on the server's clock, counted from the runs' start;
that start is read here as the earliest any event could have been sent
(its arrival less the present it carries), so a delay is, if anything,
under-read by the fastest delivery, a millisecond or so.

usage: classroom.py [BUILD]   the programs built in BUILD (default: build/)
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from figures import percentile, table, usage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..')
SPEED = 20
READERS = 60


class Reader(threading.Thread):
    """One reader of the stream: every event, with when it came."""

    def __init__(self, address, stop_reading=False, reconnect_at=None):
        super().__init__(daemon=True)
        self.address, self.stop_reading, self.reconnect_at = address, stop_reading, reconnect_at
        self.events = []  # (perf_counter, id, kind, data)
        self.connections = 0
        self.start()

    def connect(self, last=''):
        connection = socket.create_connection(self.address, timeout=60)
        extra = 'Last-Event-ID: %s\r\n' % last if last else ''
        connection.sendall(('GET /events HTTP/1.1\r\nHost: bench\r\n%s\r\n' % extra).encode())
        self.connections += 1
        return connection

    def run(self):
        connection = self.connect()
        if self.stop_reading:
            self.held = connection  # open, never read
            return
        last = ''
        while True:
            kind = event_id = data = None
            for raw in connection.makefile('rb'):
                line = raw.rstrip(b'\n')
                if line.startswith(b'id: '):
                    event_id = line[4:].decode()
                elif line.startswith(b'event: '):
                    kind = line[7:].decode()
                elif line.startswith(b'data: '):
                    data = line[6:]
                elif not line and kind:
                    self.events.append((time.perf_counter(), event_id, kind, data))
                    last = event_id
                    if kind == 'done':
                        connection.close()
                        return
                    if self.reconnect_at and time.perf_counter() >= self.reconnect_at:
                        self.reconnect_at = None
                        break
                    kind = event_id = data = None
            connection.close()
            connection = self.connect(last)


BUILD = os.path.join(ROOT, 'build')


def server(scratch):
    process = subprocess.Popen([sys.executable, os.path.join(ROOT, 'tools', 'classroom.py'), '--speed', str(SPEED),
                                '--port', '0', '--program', os.path.join(BUILD, 'Mendrel'),
                                '--variant', os.path.join(BUILD, 'Mendrel-unguarded')], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               cwd=scratch)
    found = re.search(r'http://(\S+?):(\d+)/', process.stdout.readline())
    return process, (found.group(1), int(found.group(2)))


def lesson(readers, stuck=False, reconnect=False, join=None):
    """One run of both programs with `readers` readers: what they read,
    the server's usage, and the first frame of a tab that joins."""
    with tempfile.TemporaryDirectory() as scratch:
        process, address = server(scratch)
        begun = time.perf_counter()
        held = Reader(address, stop_reading=True) if stuck else None
        every = [Reader(address, reconnect_at=begun + 7.5 if reconnect else None) for _ in range(readers)]
        opened = browse(address, scratch) if join else None
        for reader in every:
            reader.join(120)
        used = usage(process.pid)
        process.terminate()
        process.wait()
        del held
    return every, used, opened


def browse(address, scratch):
    """Milliseconds from opening the page to its first frame, in Chromium,
    a few seconds into the runs."""
    script = os.path.join(scratch, 'join.json')
    with open(script, 'w') as out:
        json.dump([{'frames': 240}, {'open': ''}], out)
    done = subprocess.run(['node', 'page.mjs', 'http://%s:%d/' % address, script],
                          cwd=os.path.join(ROOT, 'tests', 'viewer'), capture_output=True, text=True, check=True)
    return json.loads(done.stdout)['openMs'][-1]


def delays(readers):
    """Each line's delay from its stamp to each reader, in ms; and the
    readers that lost a line or read one twice."""
    start = min(at - json.loads(data)['present'] / SPEED for reader in readers
                for at, _, kind, data in reader.events if kind == 'update' and b'"present"' in data)
    found, wrong = [], 0
    for reader in readers:
        held = {}
        ids = [int(i.rsplit('-', 1)[1]) for _, i, _, _ in reader.events]
        whole = ids == list(range(1, len(ids) + 1))
        for at, _, kind, data in reader.events:
            event = json.loads(data)
            if kind == 'done':
                # The last lines may come with the whole page itself.
                for n, p in enumerate(event['panels']):
                    lines = held.get(n, [])
                    whole = whole and p['lines'][:len(lines)] == lines
                    found += [1000 * (at - start - stamp / SPEED) for stamp in p['lines'][len(lines):]]
                continue
            for n, panel in enumerate(event['panels']):
                if 'lines' in panel:
                    lines = held.setdefault(n, [])
                    whole = whole and panel['lines']['kept'] == len(lines)
                    lines[panel['lines']['kept']:] = panel['lines']['add']
                    found += [1000 * (at - start - stamp / SPEED) for stamp in panel['lines']['add']]
        wrong += not whole
    return found, wrong


def main(argv):
    global BUILD
    if len(argv) > 1 or (argv and not os.path.isdir(argv[0])):
        print(__doc__.strip().rsplit('\n', 1)[1], file=sys.stderr)
        return 2
    BUILD = os.path.abspath(argv[0]) if argv else BUILD
    rows = []
    one, (cpu_one, peak_one), _ = lesson(1)
    every, (cpu, peak), opened = lesson(READERS, join=True)
    found, wrong = delays(every)
    rows += [('%d readers: a line, stamp to reader (median, 95th, slowest, ms)' % READERS,
              '%.0f, %.0f, %.0f' % (statistics.median(found), percentile(found, 0.95), max(found))),
             ('%d readers: readers that lost a line or read one twice' % READERS, '%d' % wrong),
             ('server CPU for a run: 1 reader, %d readers (s)' % READERS, '%.2f, %.2f' % (cpu_one, cpu)),
             ('server CPU per reader per run (ms)', '%.1f' % (1000 * (cpu - cpu_one) / (READERS - 1))),
             ('server peak memory: 1 reader, %d readers (MB)' % READERS, '%.1f, %.1f' % (peak_one / 1024, peak / 1024)),
             ('server memory per reader (KB)', '%.0f' % ((peak - peak_one) / (READERS - 1))),
             ('a tab joining a run: open to first frame (ms)', '%.0f' % opened)]
    stuck, (_, peak_stuck), _ = lesson(READERS, stuck=True)
    found_stuck, wrong_stuck = delays(stuck)
    rows += [('with one more reader that stops: 95th percentile (ms)', '%.0f' % percentile(found_stuck, 0.95)),
             ('with it: readers that lost a line or read one twice', '%d' % wrong_stuck),
             ('with it: server peak memory (MB)', '%.1f' % (peak_stuck / 1024))]
    again, _, _ = lesson(READERS, reconnect=True)
    found_again, wrong_again = delays(again)
    rows += [('every reader reconnected mid-run: readers that lost or doubled a line', '%d' % wrong_again),
             ('and connections made (expected %d)' % (2 * READERS), '%d' % sum(r.connections for r in again)),
             ('with the reconnect: 95th percentile (ms)', '%.0f' % percentile(found_again, 0.95))]
    table(('figure', 'value'), rows)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
