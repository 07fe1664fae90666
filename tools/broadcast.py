"""The classroom's stream of Server-Sent Events, to every browser at once:
each event made once as bytes, numbered, kept, and written to every
reader as it is; a browser that joins late, or comes back, gets the events
it missed first. classroom.py says what the events hold.

Each event has an id, the token of this server and its number
("1a2b3c4d-17"), which a browser sends back to resume after it (as
Last-Event-ID, or ?after= when it opens the stream anew). "reset" tells a
browser whose id is none of this server's (another server, or one started
again) to start again; it then gets every event from the first. The
stream first says how long a browser waits before it reconnects (retry),
and says it is alive when it has been quiet a while. A reader that falls
far behind, or reads nothing for a while, is let go: its browser comes
back for what followed.
"""
import json
import threading
import time
import uuid

# An idle stream says it is alive this often, so that both ends know.
HEARTBEAT = 15.0
# A browser reconnects this long after losing the stream, in milliseconds.
RETRY = 2000
# A reader that reads nothing of the stream this long is let go.
TIMEOUT = 10.0
# Streams served at once; more are refused: a thread each. A lecture hall
# of 1,000 was measured (bench/hall.py); between 1,500 and 2,000, on two
# cores, streams fell behind (docs/classroom.md).
STREAMS = 1000


class Broadcast:
    """Every event sent, in order, and the streams written to. Each event
    goes out in send(), to each of `receivers` in turn: the streams open
    first. A receiver is called with the event's id, its kind and its
    bytes under the lock, in the events' order, and must not wait (it
    would hold up every stream)."""

    def __init__(self):
        self.token = uuid.uuid4().hex[:8]
        self.lock = threading.Lock()
        self.events = []      # (id, kind, the event as sent), in order
        self.open = set()     # the streams written to
        self.sent_at = time.monotonic()
        # A stream is served on a thread of its own: at most STREAMS at once.
        self.seats = threading.BoundedSemaphore(STREAMS)
        self.receivers = [self.to_streams]

    def send(self, kind, data):
        """Sends one event to every receiver; its id."""
        with self.lock:
            event_id = '%s-%d' % (self.token, len(self.events) + 1)
            # Made once, handed to every receiver as it is.
            said = ('id: %s\nevent: %s\ndata: %s\n\n'
                    % (event_id, kind, json.dumps(data, separators=(',', ':')))).encode()
            self.events.append((event_id, kind, said))
            self.sent_at = time.monotonic()
            for receive in self.receivers:
                receive(event_id, kind, said)
        return event_id

    def to_streams(self, event_id, kind, said):
        for stream in list(self.open):
            stream.write(said)
        self.let_go()

    def last(self):
        """The id of the last event sent ('' before the first)."""
        with self.lock:
            return self.events[-1][0] if self.events else ''

    def join(self, connection, last):
        """A browser's stream, from the event after `last` (an id of another
        server, or none it sent: from the start, after a reset); written
        from then on as each event is sent."""
        with self.lock:
            start = self.index(last) if last else 0
            first = b'retry: %d\n\n' % RETRY
            if start is None:
                first += b'event: reset\ndata: {}\n\n'
                start = 0
            stream = Stream(connection)
            self.open.add(stream)
            stream.write(first + b''.join(said for _, _, said in self.events[start:]))
            self.let_go()
        return stream

    def flush(self):
        """What the streams could not take at once, written as they can;
        a heartbeat on a quiet stream, so that both ends know it is alive."""
        with self.lock:
            beat = time.monotonic() - self.sent_at >= HEARTBEAT
            if beat:
                self.sent_at = time.monotonic()
            for stream in list(self.open):
                stream.write(b': still here\n\n' if beat else b'')
            self.let_go()

    def let_go(self):
        """Writes no more to the streams that ended (under the lock)."""
        self.open = {stream for stream in self.open if not stream.ended.is_set()}

    def index(self, event_id):
        """Where the events after `event_id` start; None for an id this
        server did not send. An id is the token and the event's number."""
        token, _, number = event_id.rpartition('-')
        if token != self.token or not number.isdigit() or not 0 < int(number) <= len(self.events):
            return None
        return int(number)


class Stream:
    """One browser's stream: written without waiting, by whoever sends an
    event, what the connection cannot take yet held for later. A reader
    that takes nothing for TIMEOUT seconds, or falls too far behind, is let
    go; its browser comes back for what followed."""

    BEHIND = 8 << 20  # bytes held for a reader at most: some 20 pages as they stay

    def __init__(self, connection):
        self.connection = connection
        connection.setblocking(False)
        self.held = bytearray()
        self.stuck = None  # since when nothing could be written
        self.ended = threading.Event()

    def write(self, said):
        if self.ended.is_set():
            return
        self.held += said
        try:
            while self.held:
                sent = self.connection.send(self.held)
                del self.held[:sent]
                self.stuck = None
        except BlockingIOError:
            self.stuck = self.stuck or time.monotonic()
            if time.monotonic() - self.stuck < TIMEOUT and len(self.held) < self.BEHIND:
                return
        except OSError:
            pass  # the browser went
        else:
            return
        self.ended.set()
