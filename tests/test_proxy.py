"""tools/classroom.py behind Debian's nginx, set up as docs/classroom.md
says: the page and its stream come through, each event as it is sent
(not held until a buffer fills), and the teacher's controls and a vote
from the public address are taken."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from helpers import free_port, nginx_site
from test_classroom import started, stop
from test_poll import post

NGINX = shutil.which('nginx') or '/usr/sbin/nginx'
# Updates the server sends in the stretch read here: ten a second.
UPDATES = 20


def configuration(scratch, port, upstream):
    """The proxy of docs/classroom.md, on `port`, in a folder of its own."""
    return nginx_site('nginx.conf', scratch, port, upstream)


class TestProxy(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(NGINX, os.X_OK):
            raise unittest.SkipTest('nginx is not installed (scripts/setup.sh installs it)')
        cls.scratch = tempfile.TemporaryDirectory()
        # nginx's workers, started by root, run as nobody: they keep their
        # temporary files there.
        os.chmod(cls.scratch.name, 0o755)
        port = free_port()
        cls.public = ('127.0.0.1', port)
        cls.server, direct, cls.key = started(cls.scratch.name, '--public', 'http://127.0.0.1:%d' % port)
        cls.addClassCleanup(cls.end)
        conf = os.path.join(cls.scratch.name, 'nginx.conf')
        with open(conf, 'w') as out:
            out.write(configuration(cls.scratch.name, port, direct[1]))
        cls.nginx = subprocess.Popen([NGINX, '-c', conf, '-p', cls.scratch.name], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(cls.public, timeout=1).close()
                break
            except OSError:
                if cls.nginx.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError('nginx did not start: %s' % cls.nginx.stderr.read())
                time.sleep(0.05)
        cls.arrived = cls.read_stream()
        cls.page = cls.get('/')
        # A question is reached some program seconds into the runs.
        deadline = time.monotonic() + 10
        while True:
            cls.asked = post(cls.public, '/teacher', {'key': cls.key, 'do': 'ask', 'question': 0})
            if cls.asked[0] == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        cls.voted = post(cls.public, '/vote', {'page': 'cd' * 8, 'question': 1, 'round': 1, 'choice': 0})

    @classmethod
    def end(cls):
        nginx = getattr(cls, 'nginx', None)
        if nginx and nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            nginx.communicate(timeout=30)
        stop(cls.server)
        cls.scratch.cleanup()

    @classmethod
    def get(cls, path):
        with socket.create_connection(cls.public, timeout=10) as connection:
            connection.sendall(('GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' % path).encode())
            return b''.join(iter(lambda: connection.recv(1 << 16), b'')).decode(errors='replace')

    @classmethod
    def read_stream(cls):
        """(arrival, kind) of each event through the proxy, up to the
        UPDATES-th update; a question's moments come while it is read."""
        arrived = []
        with socket.create_connection(cls.public, timeout=20) as connection:
            connection.sendall(b'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            buffer = b''
            while sum(kind == 'update' for _, kind in arrived) < UPDATES:
                got = connection.recv(1 << 16)
                if not got:
                    break
                buffer += got
                *whole, buffer = buffer.split(b'\n\n')
                for block in whole:
                    for line in block.split(b'\n'):
                        if line.startswith(b'event: '):
                            arrived.append((time.monotonic(), line[7:].decode()))
        return arrived

    def test_each_event_comes_as_it_is_sent(self):
        updates = [at for at, kind in self.arrived if kind == 'update']
        self.assertGreaterEqual(len(updates), UPDATES, self.arrived)
        # Sent a tenth of a second apart, each should come alone: held in a
        # buffer, they come two or more at once. The first may come with
        # those before it, and a tick after a slow one with it.
        together = [b - a for a, b in zip(updates[1:], updates[2:]) if b - a < 0.02]
        self.assertLessEqual(len(together), 2, 'the proxy held the events back: %s' % updates)

    def test_the_page_and_the_controls_from_the_public_address(self):
        self.assertTrue(self.page.startswith('HTTP/1.1 200'), self.page[:300])
        self.assertIn('two runs on one clock', self.page)
        self.assertEqual(self.asked[0], 200, self.asked)
        self.assertEqual(self.voted, (200, json.dumps({'counted': True, 'question': 1, 'round': 1, 'choice': 0},
                                                      separators=(',', ':'))))


if __name__ == '__main__':
    unittest.main()
