"""What the Python tests share: the tools on the path, the small saved runs
in data/ with the breaches each holds, running a tool as a learner does,
and the runs the whole-run tests keep for the drawing tests."""
import contextlib
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, '..', 'tools')
DATA = os.path.join(HERE, 'data')
sys.path.insert(0, TOOLS)
import guarantees  # noqa: E402
import run  # noqa: E402

WHOLE, MATCH, ONE, REST, KNOWN = (guarantees.WHOLE, guarantees.MATCH, guarantees.ONE,
                                  guarantees.REST, guarantees.KNOWN)
# Each breach fixture: the breaches it holds, as (guarantee, line), in the
# order found.
BREACHES = {
    'torn': [(WHOLE, 3), (WHOLE, 4)],
    'mismatch': [(MATCH, 4)],
    'too-soon': [(ONE, 3)],
    'back-too-soon': [(REST, 3)],
    'two-in-region': [(WHOLE, 1), (ONE, 2), (WHOLE, 4)],
    'worker': [(KNOWN, 3)],
}
# A sound run whose reader was held up for two workers' first reports,
# stamping them together, late, and knowing it: nothing broke.
LATE = os.path.join(DATA, 'late.txt')
# Two visits overlapping by less than the stamping allowance: no collision.
NOISE = os.path.join(DATA, 'noise-overlap.txt')


# A visit as a stand-in program, a shell script, prints it.
VISIT = 'echo "Thread %d En Region Critica "; echo "Var %d"\n'


def stand_in(scratch, name, script):
    """A stand-in program in `scratch`, named for its case: `script` as sh runs it."""
    path = os.path.join(scratch, re.sub(r'\W+', '-', name))
    with open(path, 'w') as out:
        out.write('#!/bin/sh\n' + script)
    os.chmod(path, 0o755)
    return path


def at_once(least):
    """How many learner's checks to run side by side: `least`, measured to
    keep up on two cores, or one for every two cores where there are
    more (each check's spinning programs keep a core or two busy)."""
    return max(least, len(os.sched_getaffinity(0)) // 2)


def fixture(name):
    return os.path.join(DATA, 'breach-%s.txt' % name)


def tool(name, *args, **run):
    """Runs tools/NAME.py as a learner does; its CompletedProcess."""
    run.setdefault('timeout', 120)
    return subprocess.run([sys.executable, os.path.join(TOOLS, name + '.py'), *args],
                          capture_output=True, text=True, **run)


def call(module, args):
    """Calls a tool's main() in this process: (status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = module.main(args)
        except SystemExit as exit:
            status = exit.code
    return status, out.getvalue(), err.getvalue()


def read(path):
    """A saved run read whole: its run.Run."""
    return run.load(path)


def at(path, t):
    """A saved run at `t` program seconds, as every view shows it."""
    return read(path).at(t)


def overlaps(spans):
    """The neighbouring (start, end) spans, in order, that overlap."""
    spans = sorted(spans)
    return [(a, b) for a, b in zip(spans, spans[1:]) if b[0] < a[1] - 1e-9]


def kept(name, kind):
    """Where the whole runs keep their transcript, trace and picture, for
    the drawing tests that ctest runs after them."""
    return os.path.join(os.environ['MENDREL_SAVED_RUNS'], '%s.%s' % (name, kind))


def browse(steps):
    """What page.mjs saw, or None when the browser's packages are missing."""
    with tempfile.NamedTemporaryFile('w', suffix='.json') as script:
        json.dump(steps, script)
        script.flush()
        first = next(step['file'] for step in steps if step.get('file'))
        done = subprocess.run(['node', 'page.mjs', first, script.name], cwd=os.path.join(HERE, 'viewer'),
                              capture_output=True, text=True, timeout=300)
    if done.returncode == 77:
        return None
    if done.returncode != 0:
        # The step it failed at comes just before the error's stack.
        raise AssertionError('page.mjs failed (%d): %s' % (done.returncode, done.stderr[-3000:]))
    return json.loads(done.stdout)


def free_port():
    """A port on loopback that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def nginx_site(site, scratch, public, upstream, more=None, head=''):
    """docs/`site` as nginx runs it here: on loopback at `public`, in
    plain HTTP (its certificate lines are for TLS), the classroom at
    `upstream`, in the folder `scratch` of its own; each text of `more`
    replaced by its value, `head` (a module to load) before the rest."""
    with open(os.path.join(HERE, '..', 'docs', site)) as kept:
        text = kept.read().replace('listen 443 ssl;', 'listen 127.0.0.1:%d;' % public)
    text = text.replace('127.0.0.1:8000', '127.0.0.1:%d' % upstream)
    for old, new in (more or {}).items():
        text = text.replace(old, new)
    text = '\n'.join(line for line in text.splitlines() if 'ssl_' not in line)
    return head + '''daemon off;
pid %(s)s/nginx.pid;
error_log stderr warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path %(s)s/body;
    proxy_temp_path %(s)s/proxy;
    fastcgi_temp_path %(s)s/fastcgi;
    uwsgi_temp_path %(s)s/uwsgi;
    scgi_temp_path %(s)s/scgi;
%(site)s
}
''' % {'s': scratch, 'site': text}
