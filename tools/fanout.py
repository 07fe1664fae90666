"""Hands the classroom's stream to nginx's nchan module, which fans it out
to more browsers than one Python server holds (docs/nchan.conf; the
section on a large audience in docs/classroom.md).

Each event the classroom sends (its id, its kind and the bytes it
writes to its own streams, as classroom.Lesson keeps them) is POSTed to
nchan's publisher location, in order, from a thread of this module's
own: the classroom hands it over and goes on. The body is the event's
data, as the classroom wrote it; its kind goes in the X-EventSource-Event
header, which nchan writes back as the event's "event:" line. nchan gives
each message an id of its own ("1798910394:0": the second it was stored
and its place in that second), which the EventSource subscriber writes as
"id:" and a browser sends back, as Last-Event-ID or ?after=, to resume;
placed() tells the classroom's id for it, so that a page the classroom
serves can say where in nchan's stream it stands.

The channel is emptied first (a DELETE: the browsers still on it from
a lesson before are let go, and come back), then, from the second after
the last message it held, starts with a "reset" of its own: a browser whose id nchan does not know (one of the
classroom's, one of another lesson's, none) is given the channel from
its oldest message, which is that reset, and starts again, as the
classroom tells such a browser.

A publisher that cannot be reached is said once, on standard error, and
tried again until it answers, every event kept meanwhile; that it
answers again is said once too. An event nchan refuses (too large for
its location, say) is said and left out: asked again, it would refuse it
again, and every event after it would wait.
"""
import http.client
import json
import sys
import threading
import time
import urllib.parse

import words

# How long nchan may take to answer a publish, in seconds: it answers
# once the message is stored, before any subscriber is written to.
TIMEOUT = 10.0
# How soon an unreachable publisher is tried again, in seconds.
RETRY = 1.0


class Unusable(ValueError):
    """A publisher URL this module cannot publish to."""


def parse(url):
    """(host, port, path) of an http:// publisher URL."""
    where = urllib.parse.urlsplit(url)
    if where.scheme != 'http' or not where.hostname:
        raise Unusable(words.fanout_unusable(url))
    try:
        port = where.port or 80
    except ValueError:
        raise Unusable(words.fanout_unusable(url))
    return where.hostname, port, (where.path or '/') + ('?' + where.query if where.query else '')


def data_of(said):
    """The data of one event as the classroom writes it ("id: ...\\nevent:
    ...\\ndata: ...\\n\\n"), as bytes: one line, the JSON the classroom made."""
    for line in said.split(b'\n'):
        if line.startswith(b'data: '):
            return line[len(b'data: '):]
    raise ValueError('no data line in %r' % said[:80])


class Publisher:
    """The classroom's events, POSTed to nchan's publisher at `url` in
    order, over one kept-alive connection, from a thread of its own."""

    def __init__(self, url, retry=RETRY, timeout=TIMEOUT, err=None):
        self.url = url
        self.host, self.port, self.path = parse(url)
        self.retry, self.timeout = retry, timeout
        self.err = err or sys.stderr
        self.waiting = []          # (classroom id, kind, body), in order
        self.placed_ids = {}       # classroom id -> nchan's id
        self.changed = threading.Condition()
        self.stopping = False
        self.connection = None
        self.down = False          # whether the publisher was said to be unreachable
        self.sent = 0              # events nchan took
        self.emptied = False       # whether the channel was emptied for this lesson
        self.refused = 0           # events nchan refused
        self.failures = 0          # tries that found no publisher, or one failing
        # The channel's first message, before any event of the lesson.
        self.waiting.append((None, 'reset', b'{}'))
        self.thread = threading.Thread(target=self.publish, daemon=True)
        self.thread.start()

    def send(self, event_id, kind, said):
        """Queues one of the classroom's events: `said` is its bytes as the
        classroom writes them. Returns at once."""
        body = data_of(said)
        with self.changed:
            self.waiting.append((event_id, kind, body))
            self.changed.notify_all()

    def placed(self, event_id, wait=0.0):
        """nchan's id for the classroom's event `event_id`, once nchan took
        it (waiting up to `wait` seconds); None before, or never."""
        with self.changed:
            self.changed.wait_for(lambda: event_id in self.placed_ids or self.stopping, wait)
            return self.placed_ids.get(event_id)

    def drained(self, wait=None):
        """Whether every event queued was published (or refused), waiting
        up to `wait` seconds (None: as long as it takes)."""
        with self.changed:
            return self.changed.wait_for(lambda: not self.waiting, wait)

    def close(self, wait=None):
        """Publishes what is queued (up to `wait` seconds; None: all of
        it), then ends the thread. Whether nothing was left unpublished."""
        with self.changed:
            self.changed.wait_for(lambda: not self.waiting, wait)
            self.stopping = True
            left = len(self.waiting)
            self.changed.notify_all()
        self.thread.join(self.timeout + 1)
        if self.connection:
            self.connection.close()
        return left == 0

    def publish(self):
        while True:
            with self.changed:
                self.changed.wait_for(lambda: self.waiting or self.stopping)
                if self.stopping:
                    return
                event_id, kind, body = self.waiting[0]
            try:
                if not self.emptied:
                    status, answer = self.request('DELETE')
                    # 404: there was nothing to empty.
                    if status == 404:
                        status = 200
                else:
                    status, answer = self.request('POST', body, kind)
            except (OSError, http.client.HTTPException) as error:
                self.lost(error)
                with self.changed:
                    self.changed.wait_for(lambda: self.stopping, self.retry)
                continue
            if status >= 500:
                self.lost('%d %s' % (status, answer[:200].decode(errors='replace').strip()))
                with self.changed:
                    self.changed.wait_for(lambda: self.stopping, self.retry)
                continue
            if self.down:
                self.down = False
                print(words.fanout_back(self.url), file=self.err, flush=True)
            if not self.emptied:
                # Emptied, or refused (a location that takes no DELETE):
                # either way the lesson goes on, not asked again.
                self.emptied = True
                if status >= 300:
                    print(words.fanout_refused(self.url, None, None, status), file=self.err, flush=True)
                else:
                    self.after(nchan_id(answer))
                continue
            with self.changed:
                self.waiting.pop(0)
                if 200 <= status < 300:
                    self.sent += 1
                    # The reset's under None.
                    self.placed_ids[event_id] = nchan_id(answer)
                else:
                    self.refused += 1
                    print(words.fanout_refused(self.url, kind, event_id, status), file=self.err, flush=True)
                self.changed.notify_all()

    def after(self, last):
        """Waits, once the channel was emptied, for the second after its
        last message's (`last`, nchan's id of it): nchan's ids are that
        second and a count within it, so that every id of this lesson is
        later than any of the lesson before, and a browser coming back
        with one of those is given this lesson from its reset (with an id
        of the same second it would wait for the messages after it).
        Where nchan's answer names no id, the second it was emptied in:
        every message before was stored by then."""
        said = (last or '').split(':')[0]
        second = max(int(said) if said.isdigit() else 0, int(time.time()))
        with self.changed:
            self.changed.wait_for(lambda: self.stopping or time.time() >= second + 1, second + 1 - time.time())

    def request(self, method, body=None, kind=None):
        """One request over the kept connection, made again at once if the
        server had closed it while idle."""
        headers = {'Accept': 'application/json'}
        if kind is not None:
            headers.update({'X-EventSource-Event': kind, 'Content-Type': 'application/json'})
        for attempt in (1, 2):
            fresh = self.connection is None
            if fresh:
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                self.connection.request(method, self.path, body, headers)
                response = self.connection.getresponse()
                return response.status, response.read()
            except (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine):
                self.connection.close()
                self.connection = None
                # A kept connection closed while idle fails so, its request
                # not taken; a fresh one that fails means no server. (After a
                # timeout the request may have been taken: it is tried again
                # later, and may then be stored twice.)
                if fresh or attempt == 2:
                    raise
            except (OSError, http.client.HTTPException):
                self.connection.close()
                self.connection = None
                raise
        raise AssertionError('not reached')

    def lost(self, why):
        self.failures += 1
        if not self.down:
            self.down = True
            print(words.fanout_down(self.url, why), file=self.err, flush=True)


def nchan_id(answer):
    """The message id nchan's publisher answer names (asked as JSON), or
    None where it names none."""
    try:
        return json.loads(answer).get('last_message_id')
    except (ValueError, AttributeError, UnicodeDecodeError):
        return None
