"""The ladder's seven rungs: what each asks, the program a learner starts
from (made from main.cpp, so that it is always the program the rest of
the project runs), what its check requires, and the rules a file must keep.

A starting file's first line says which rung it is, and for the two
mending rungs the seed it was made from: the check reads it there. A seed
picks which worker goes wrong, from which of its visits, and which line is
wrong, so that neighbours mend different programs.
"""
import collections
import os
import random
import re
import subprocess
import tempfile

import loop as loops
import program

MARK = "// Mendrel's ladder, rung %d%s: tools/ladder.py reads this line.\n// %s: ladder/README.md says what to do, and gives a hint."
MARKED = re.compile(r"^// Mendrel's ladder, rung (\d+)(?:, seed (\d+))?:", re.MULTILINE)
# Seeds a learner or a teacher gives: any whole number in this range.
SEEDS = range(1, 1000000)

# What a check can require of a rung, in the order it says them.
WHOLE, MUTUAL, PROGRESS, BOUNDED, RACES, ENDED, RULE, COST = (
    'whole', 'mutual', 'progress', 'bounded', 'races', 'ended', 'rule', 'cost')

# variant: the build's variant it is made from (None: main.cpp itself),
# whose loop it keeps: without the rest (no-rest) the workers come
# straight back, and a lock's fairness shows. bound: how often
# others may enter while one waits ('first-come': once each; 'usual': the
# Checker's, a little luck allowed). cost: what the waiting may cost
# ('shown'; 'polite': at most POLITE of rung 3's lock beside it; 'sleeps':
# under words.SLEEPS of the waiting wanting a core). keeps: the locks a
# mend keeps; own: the lock must be the learner's own (no library lock);
# needs: names one of which the file must use.
Rung = collections.namedtuple('Rung', 'number title seeded bound cost keeps own needs variant', defaults=(None,))

RUNGS = {r.number: r for r in (
    Rung(1, 'mend the torn report', True, 'usual', None, ('mutex',), False, ()),
    Rung(2, 'mend the deadlock', True, 'usual', None, ('mutex', 'other'), False, (), 'deadlock'),
    Rung(3, 'your own spin lock', False, None, 'shown', (), True, ('test_and_set',)),
    Rung(4, 'spin politely', False, None, 'polite', (), True, ()),
    Rung(5, 'a fair lock', False, 'first-come', 'shown', (), True, (), 'no-rest'),
    Rung(6, "the filter lock for three", False, 'usual', 'shown', (), True, ()),
    Rung(7, 'a lock that sleeps', False, 'first-come', 'sleeps', (), False,
         ('condition_variable', 'QWaitCondition', 'sem_t', 'QSemaphore', 'counting_semaphore',
          'binary_semaphore'), 'no-rest'),
)}
LAST = max(RUNGS)
# Rung 4's lock may want a core for at most this share of what rung 3's,
# measured beside it, wants while waiting: less by luck is not less.
POLITE = 0.5
# Locks a learner's own may not lean on (rungs 3 to 6): the library's.
LIBRARY = re.compile(r'\b(QMutex|QRecursiveMutex|QReadWriteLock|QSemaphore|QWaitCondition|'
                     r'std::(recursive_|timed_|shared_)*mutex|pthread_mutex\w*|pthread_spin\w*|'
                     r'sem_\w+|std::\w*semaphore|std::condition_variable\w*)\b')
# Mastered: this many seeds in a row passed (the mending rungs), once for the rest.
IN_A_ROW = 2


class BadMain(ValueError):
    """main.cpp is not the one the rungs are made from."""


class BadFile(ValueError):
    """A file that is not a rung's."""


def of(text):
    """(Rung, seed or None) that a file's text says it is; BadFile if none."""
    found = MARKED.search(text)
    if not found:
        raise BadFile("not a rung's file: its first line is not \"// Mendrel's ladder, rung N ...\" "
                      "(tools/ladder.py --start makes one)")
    number, seed = int(found.group(1)), found.group(2)
    if number not in RUNGS:
        raise BadFile('no rung %d: the rungs are 1 to %d' % (number, LAST))
    rung = RUNGS[number]
    if rung.seeded != (seed is not None):
        raise BadFile('rung %d %s a seed on its first line' % (number, 'needs' if rung.seeded else 'takes no'))
    return rung, int(seed) if seed is not None else None


def build(rung):
    """What a program of the rung is, for the tools: a learner's own, with
    the rest its variant has."""
    return program.Build('own', None, program.BUILDS[rung.variant or 'mendrel'].rest, None)


def choice(rung, seed):
    """What a seed picks for a mending rung: (the worker that goes wrong,
    from which of its visits, which of three lines is wrong)."""
    draw = random.Random('%d:%d' % (rung.number, seed))
    return draw.randint(1, 3), draw.randint(2, 4), draw.randint(0, 2)


def fresh(rung, seed):
    """The next seed after `seed` that makes another program."""
    now = choice(rung, seed)
    return next(s for s in range(seed + 1, seed + 1000) if choice(rung, s) != now)


def start(rung, seed=None, main=loops.MAIN):
    """The text of rung `rung`'s starting file, made from `main`."""
    if rung.variant:
        text = variant(main, rung.variant)
    else:
        with open(main) as source:
            text = source.read()
    head = MARK % (rung.number, ', seed %d' % seed if rung.seeded else '', rung.title[0].upper() + rung.title[1:])
    made = MAKERS[rung.number](Text(text, main), *(choice(rung, seed) if rung.seeded else ()))
    return head + '\n' + made.text


class Text:
    """main.cpp's text, changed one line at a time, each change refused
    where main.cpp is not as the rungs expect."""

    def __init__(self, text, path):
        self.text, self.path = text, path

    def replace(self, old, new):
        if self.text.count(old) != 1:
            raise BadMain('%s: %r is not there once: not the main.cpp the rungs are made from'
                          % (self.path, old.strip()))
        self.text = self.text.replace(old, new)
        return self


def variant(main, name):
    """main.cpp changed as the build's own script makes the variant `name`."""
    with tempfile.TemporaryDirectory(prefix='rung-') as scratch:
        out = os.path.join(scratch, 'main.cpp')
        made = subprocess.run(['cmake', '-DIN=' + main, '-DOUT=' + out, '-DVARIANT=' + name, '-P', loops.VARIANTS],
                              capture_output=True, text=True)
        if made.returncode != 0:
            raise BadMain(made.stderr.strip().splitlines()[-1] if made.stderr.strip() else name + ': cmake failed')
        with open(out) as text:
            return text.read()


LOCK = 'QMutex mutex; // non-recursive: QMutex\'s default in Qt 5 and Qt 6\n'
TAKE = '            mutex.lock();\n            Reportar(mNumero);\n            mutex.unlock();\n'
REPORT = ('    VariableCritica = pNumThread;\n',
          '    std::cout << "Thread " << pNumThread << " En Region Critica " << std::endl;\n',
          '    std::cout << "Var " << VariableCritica << std::endl;\n')
MEMBERS = '    int mNumero;\n'


def torn(text, worker, visit, line):
    """Rung 1: from its `visit`th visit on, `worker` lets go of the lock
    after the report's line `line` (0 to 2), before the report is done."""
    text.replace('void Reportar(int pNumThread)\n', 'void Reportar(int pNumThread, bool pHurried)\n')
    text.replace(REPORT[line], REPORT[line] + '    if (pHurried)\n'
                 '        mutex.unlock(); // in a hurry: nothing is left to keep anyone out of\n')
    text.replace(TAKE, (
        '            mutex.lock();\n'
        '            const bool hurried = mNumero == %d && ++mVisits >= %d;\n'
        '            Reportar(mNumero, hurried);\n'
        '            if (!hurried)\n'
        '                mutex.unlock();\n') % (worker, visit))
    text.replace(MEMBERS, MEMBERS + '    int mVisits = 0;\n')
    return text


def deadlock(text, worker, visit, form):
    """Rung 2, from the deadlock variant: two locks, mutex then other;
    from its `visit`th visit on, `worker` takes them the other way round,
    written one of three ways. Between the two a worker takes a moment
    (10 ms): two workers let in at once, each by one lock, are then sure
    to meet, where without it the one woken first would often take both,
    and the run might never deadlock."""
    crossed = 'mNumero == %d && ++visits >= %d' % (worker, visit)
    ready = 'QThread::msleep(10); // a moment to get ready for the second'
    unlock = '            second.unlock();\n            first.unlock();\n'
    if form == 0:
        taking = ('            if (%s) {\n'
                  '                other.lock();\n'
                  '                %s\n'
                  '                mutex.lock();\n'
                  '            } else {\n'
                  '                mutex.lock();\n'
                  '                %s\n'
                  '                other.lock();\n'
                  '            }\n') % (crossed, ready, ready)
    elif form == 1:
        taking = ('            const bool crossed = %s;\n'
                  '            QMutex &first = crossed ? other : mutex;\n'
                  '            QMutex &second = crossed ? mutex : other;\n'
                  '            first.lock();\n'
                  '            %s\n'
                  '            second.lock();\n') % (crossed, ready)
    else:
        taking = ('            if (%s)\n'
                  '                takeBoth(other, mutex);\n'
                  '            else\n'
                  '                takeBoth(mutex, other);\n') % crossed
        text.replace('class ThreadR', 'void takeBoth(QMutex &pFirst, QMutex &pSecond)\n{\n'
                     '    pFirst.lock();\n    %s\n    pSecond.lock();\n}\n\nclass ThreadR' % ready)
    if form != 1:
        text.replace(unlock, '            other.unlock();\n            mutex.unlock();\n')
    start = text.text.index('            // mutex, then other;')
    stop = text.text.index('            second.lock();\n', start) + len('            second.lock();\n')
    text.replace(text.text[start:stop], taking)
    return text


def own_lock(text, body, includes=('<atomic>',)):
    """main.cpp with QMutex replaced by the class Lock of `body`."""
    text.replace('#include <QMutex>\n', '')
    text.replace('#include <cstdlib>\n', ''.join('#include %s\n' % i for i in includes) + '#include <cstdlib>\n')
    text.replace(LOCK, body + '\nLock mutex; // the workers\' lock, and main\'s at the end\n')
    return text


SPIN = '''// Your own lock: a test-and-set spin lock on flag.
class Lock
{
public:
    // Returns once this thread holds the lock: test_and_set() sets the
    // flag and says whether it was set already; spin until it was not.
    void lock()
    {
    }

    // Lets go of the lock: clears the flag.
    void unlock()
    {
    }

private:
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
};
'''
SPINNING = '''// A test-and-set spin lock: whoever tests first after the clear gets in.
// %s
class Lock
{
public:
    void lock()
    {
        while (flag.test_and_set(std::memory_order_acquire))
            ; // spin, on a core all the while
    }

    void unlock()
    {
        flag.clear(std::memory_order_release);
    }

private:
    std::atomic_flag flag = ATOMIC_FLAG_INIT;
};
'''
POLITELY = 'It works, and spins at full speed while it waits: make it wait politely.'
FAIRLY = 'It works; without a rest, a worker can starve: make it a ticket lock.'
FILTER = '''// Your own lock: the filter lock for N threads, the three workers (1, 2
// and 3) and main (0), which takes it once at the end. Thread i climbs
// N - 1 levels; at each it makes itself the level's victim and waits
// while another thread is at that level or above and it is still the
// victim.
class Lock
{
public:
    void lock(int i)
    {
        (void)i;
    }

    void unlock(int i)
    {
        (void)i;
    }

private:
    static const int N = 4;
    std::atomic<int> level[N] = {};  // level[i]: thread i's level, 0 when it wants nothing
    std::atomic<int> victim[N] = {}; // victim[L]: the thread that came to level L last
};
'''
SLEEPING = '''// Your own lock: one that sleeps while it waits. Waiters queue in the
// order they came (a ticket each, as at a counter) and sleep on a
// condition variable until it is their turn; letting go wakes them.
class Lock
{
public:
    void lock()
    {
    }

    void unlock()
    {
    }

private:
    std::mutex guard;            // guards the two counters below
    std::condition_variable turn;
    unsigned next = 0;           // the next ticket to give out
    unsigned serving = 0;        // the ticket whose turn it is
};
'''

MAKERS = {
    1: torn,
    2: deadlock,
    3: lambda text: own_lock(text, SPIN),
    4: lambda text: own_lock(text, SPINNING % POLITELY),
    5: lambda text: own_lock(text, SPINNING % FAIRLY),
    6: lambda text: own_lock(text, FILTER).replace(TAKE, TAKE.replace('lock();', 'lock(mNumero);'))
    .replace('    mutex.lock();\n    std::_Exit', '    mutex.lock(0);\n    std::_Exit'),
    7: lambda text: own_lock(text, SLEEPING, ('<condition_variable>', '<mutex>')),
}


def code(text):
    """`text` without its comments, string literals and #include lines,
    line for line: a name there is not code that uses it."""
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|^[ \t]*#[ \t]*include[^\n]*',
                  lambda m: '\n' * m.group(0).count('\n'), text, flags=re.DOTALL | re.MULTILINE)


def rules(rung, text):
    """Each rule of the rung that the file's text breaks, in words."""
    bare = code(text)
    outside = bare[:bare.find('int main(')] if 'int main(' in bare else bare
    broken = []
    for name in rung.keeps:
        declared = re.search(r'\bQMutex\s+%s\b' % name, outside)
        used = len(re.findall(r'\b%s\b' % name, outside)) - (1 if declared else 0)
        if not declared or used < 2:
            broken.append('the workers no longer take %s: this rung keeps %s, and mends how they are taken'
                          % (name, 'both locks' if len(rung.keeps) > 1 else 'the lock'))
    if rung.own:
        lent = LIBRARY.search(bare)
        if lent:
            broken.append("it leans on the library's %s: this rung's lock is your own" % lent.group(0))
    if rung.needs and not any(re.search(r'\b%s\b' % n, bare) for n in rung.needs):
        broken.append('it uses no %s: this rung asks for %s' % (
            ' nor '.join(rung.needs[:2]), 'a test-and-set lock on std::atomic_flag' if rung.number == 3
            else 'waiters asleep on a condition variable or a semaphore'))
    return broken


def next_step(rung, seed, mastered):
    """What to do once a rung is passed, as a command line."""
    if rung.seeded and not mastered:
        again = fresh(rung, seed)
        return 'a fresh seed (a rung is mastered after %d in a row): tools/ladder.py --start %d --seed %d -o %s' % (
            IN_A_ROW, rung.number, again, 'rung%d-%d.cpp' % (rung.number, again))
    if rung.number == LAST:
        return 'that was the last rung: every lock on the ladder is one you built'
    up = RUNGS[rung.number + 1]
    return 'next, rung %d, %s: tools/ladder.py --start %d -o rung%d.cpp' % (up.number, up.title, up.number, up.number)

