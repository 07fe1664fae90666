"""A learner's own main.cpp, built as Mendrel is and run, watched: the
builds (with the project's compiler, Qt and flags, and once more with
ThreadSanitizer), the runs side by side (one held to a single core), how
each ended, and the page of the worst. own.py and ladder.py both run a
learner's program through it.
"""
import concurrent.futures
import contextlib
import fcntl
import os
import re
import subprocess
import sys

import guarantees
import races
import run as runs
import transcript
import webpage
import words

SPEED = 20.0  # as page.py's: a whole run in 15 s, and collisions still told from noise
BUILD = os.path.join(transcript.ROOT, 'build', 'own')
# Runs of the learner's program at once, the last on one core alone: a
# lock that holds in one run may break in another, where the threads
# interleave otherwise; the verdict is the worst of them.
COPIES = 4
# As scripts/setup.sh builds Mendrel: optimised, as Mendrel runs beside
# it, with the lines that ThreadSanitizer's reports name.
BUILD_TYPE = 'RelWithDebInfo'
SANITIZED = '-tsan'  # the ThreadSanitizer build's tree: build/own-tsan beside build/own
# Past this many calls seen in a run, its page takes a long while to
# write (a lock polling under a std::mutex: 177,009 calls, some 45,000
# moments, more than 20 minutes).
MANY_CALLS = 20000
# A wait on a timeout of its own: QMutex::tryLock(ms) waits on the real
# clock under libfaketime (tryLock(2000) took 40 program s at x20), while
# sleeps and a QWaitCondition's wait(ms) are sped up.
TIMEOUT = re.compile(r'\btryLock\s*\(\s*[^)\s][^)]*\)')


def build(source, tree=BUILD, sanitize=False):
    """Builds `source` as Mendrel-own, beside Mendrel, in the build tree
    `tree`, with Mendrel's own flags; with `sanitize`, Mendrel-own alone,
    with ThreadSanitizer, in a tree of its own beside `tree` (TREE-tsan),
    so that both can be built at once. Returns (paths, None, the compiler's
    warnings as lines), paths being Mendrel's and Mendrel-own's, or the
    sanitized Mendrel-own's alone; or (None, what went wrong as lines, [])."""
    options = ['-DMENDREL_SANITIZE=thread' if sanitize else '-DMENDREL_SANITIZE=']
    targets = ['Mendrel-own'] if sanitize else ['Mendrel', 'Mendrel-own']
    if sanitize:
        tree = tree.rstrip(os.sep) + SANITIZED
    try:
        configured = subprocess.run(
            ['cmake', '-S', transcript.ROOT, '-B', tree, '-DCMAKE_BUILD_TYPE=' + BUILD_TYPE,
             '-DBUILD_TESTING=OFF', '-DMENDREL_OWN=' + os.path.abspath(source)] + options,
            capture_output=True, text=True)
    except FileNotFoundError:
        return None, ['cannot build: cmake is missing (scripts/run.sh installs what building needs)'], []
    if configured.returncode != 0:
        return None, ['cannot set up a build (scripts/run.sh installs what building needs):'] + \
            [line for line in configured.stderr.splitlines() if line.strip()][:20], []
    # Compiled again each time, unchanged or not, so that its warnings are
    # said on every build, not only on the first.
    for folder, _, names in os.walk(os.path.join(tree, 'CMakeFiles', 'Mendrel-own.dir')):
        for name in names:
            if name.endswith('.o'):
                os.remove(os.path.join(folder, name))
    built = subprocess.run(['cmake', '--build', tree, '--target'] + targets, capture_output=True, text=True)
    # The compiler's own lines, without the build tool's.
    said = [line for line in (built.stdout + built.stderr).splitlines() if line.strip() and not line.startswith(
        ('[', 'gmake', 'make', 'ninja', 'Consolidate', 'Scanning', 'Building'))]
    if built.returncode != 0:
        return None, ['%s does not build; the compiler says:' % source] + said, []
    return tuple(os.path.join(tree, target) for target in targets), None, said


def unknown(copies, looked):
    """What the runs `copies` and the sanitized run `looked` (races.Looked,
    None where not built) could not tell: requirements no run could judge,
    and the data races where the sanitized run showed no lock at work."""
    found = sorted({row.rule for made in copies for row in made.requirements().rows if row.held is None})
    if looked is None or looked.stalled():
        found.append('data races')
    return found


def worst(made):
    """How bad a run is, to rank it among the copies: what went wrong, then
    the rules broken, then their breaches."""
    return (len(made.trouble()), len(made.broken()), len(made.breaches()))


def judged(paths, sanitized, source, speed, copies=COPIES, build=None, beside=(), say=None):
    """Mendrel once, `copies` of the learner's program at once (the last,
    of more than one, held to one core), its ThreadSanitizer build once,
    and each program `beside` once, all side by side: (Mendrel's Run, the
    learner's Runs, what the sanitized run showed (races.Looked), the Runs
    beside). `build`: what the learner's program is, where more is known
    than its note says; `say`: as both()'s, told of a sanitized run again."""
    cores = sorted(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(copies + 2 + len(beside)) as pool:
        mendrel = pool.submit(runs.record, paths[0], speed)
        mine = [pool.submit(runs.record, paths[1], speed, cores[0] if 1 < copies == n + 1 else None, build)
                for n in range(copies)]
        found = pool.submit(races.run, sanitized, source, speed) if sanitized else None
        others = [pool.submit(runs.record, path, speed, None, build) for path in beside]
        mendrel, mine, others = mendrel.result(), [m.result() for m in mine], [o.result() for o in others]
        looked = found.result() if found else None
    # A stalled sanitized run (races.Looked.stalled), where the plain runs
    # handed over, is run once more, alone.
    if looked is not None and looked.stalled() and \
            any(len({v.worker for v in made.checker.visits}) > 1 for made in mine):
        if say is not None:
            say('the ThreadSanitizer run showed no lock at work (%s), where the others did: '
                'running it once more' % words.unseen(looked))
        looked = races.run(sanitized, source, speed)
    return mendrel, mine, looked, others


def refusal(source, speed):
    """Why `source` cannot be run at `speed`, in words; None if it can."""
    with open(source, errors='replace') as text:
        timed = TIMEOUT.search(text.read())
    if timed and speed != 1:
        return ('your program waits on its own timeout (%s): libfaketime does not speed those up, so '
                'at x%g it would wait %g times as long as it asks; run it with --speed 1 (300 s)'
                % (timed.group(0), speed, speed))
    return None


@contextlib.contextmanager
def held(tree, say):
    """The build tree `tree` (and those beside it) for one check at a time,
    from its builds to the end of its runs: two checks at once in one tree
    would run each other's programs. Where another check has it, says so
    (`say`) and waits for it."""
    tree = os.path.abspath(tree).rstrip(os.sep)
    os.makedirs(os.path.dirname(tree), exist_ok=True)
    with open(tree + '.lock', 'w') as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say('waiting for another check building and running in %s (--build DIR gives this one a tree '
                'of its own)' % tree)
            fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def both(source, tree, say):
    """`source` built as Mendrel is and with ThreadSanitizer, at once, in
    `tree`; each warning and failure said (`say`, a line at a time).
    Returns (Mendrel's and the program's paths, the sanitized program's
    path or None), or None where it does not build."""
    say('building %s, and once more with ThreadSanitizer' % source)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        plain, sanitized = pool.map(lambda sanitize: build(source, tree, sanitize), (False, True))
    paths, failed, warnings = plain
    if warnings:
        say('the compiler warns:', warnings)
    if failed:
        say(failed[0], failed[1:])
        return None
    if sanitized[1]:
        say('the ThreadSanitizer build failed, so data races are not looked for: %s' % sanitized[1][0])
    return paths, sanitized[0] and sanitized[0][0]


def said(name):
    """say() for `both`: a tool's line on standard error, then any lines
    as they are."""
    def say(line, lines=()):
        print('%s: %s' % (name, line), file=sys.stderr, flush=True)
        for more in lines:
            print(more, file=sys.stderr)
    return say


def running(copies, speed):
    """What a check runs, in words."""
    return 'running it %s, once with ThreadSanitizer, and Mendrel, at x%g (about %.0f s)' % (
        '%d times at once (one on a single core)' % copies if copies > 1 else 'once',
        speed, guarantees.RUN / speed)


def slow(made):
    """Where a run's page will take long to write, why, in words; else None."""
    calls = len(made.seen.calls) if made.seen is not None else 0
    if calls <= MANY_CALLS:
        return None
    return ('its page takes a long while: %d calls seen (a lock that polls another lock makes a moment of '
            'each), and each moment is worked out from the run\'s start' % calls)


def write(output, mendrel, copies, which, source, shown, speed):
    """The page of Mendrel's run and the learner's worst (run `which` of
    `copies`), written to `output`."""
    where = 'run as the page was written, at x%g' % speed
    if len(copies) > 1:
        where += ' (the worst of %d runs: run %d%s)' % (
            len(copies), which, ', on one core' if which == len(copies) else '')
    text = webpage.page([(mendrel, 'run as the page was written, at x%g' % speed),
                         (copies[which - 1], 'built from %s, %s' % (os.path.basename(source), where))],
                        shown=[None, shown])
    with open(output, 'w') as out:
        out.write(text)
