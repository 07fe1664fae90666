#!/usr/bin/python3
"""Every test the suite defines is run by ctest: each Qt Test function (and
each row of its table) and each Python test method is named, whole or
through its class or module, by a test that ctest registers. A test written
but left out of tests/CMakeLists.txt fails this one.

usage: registered.py CTEST BUILD_DIR [--list]
  --list   print every defined test beside the ctest test that runs it
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def asked(ctest, build, *arguments, check=False):
    """ctest's CompletedProcess, asked of `build`'s tests from a directory
    of its own: asked in the build tree, even only to list them, it would
    write its log over that of the run this test is part of (and the run
    could no longer say why a test was skipped)."""
    with tempfile.TemporaryDirectory() as aside:
        with open(os.path.join(aside, 'CTestTestfile.cmake'), 'w') as tests:
            tests.write('subdirs("%s")\n' % os.path.abspath(build))
        return subprocess.run([ctest, '--test-dir', aside, *arguments], capture_output=True, text=True, check=check)


def registered(ctest, build):
    """(ctest name, command) for every registered test."""
    shown = asked(ctest, build, '--show-only=json-v1', check=True)
    return [(test['name'], test.get('command') or []) for test in json.loads(shown.stdout)['tests']]


def qt_defined(binary):
    """'Class::function:row' (or 'Class::function') for each row of a Qt test."""
    listed = subprocess.run([binary, '-datatags'], capture_output=True, text=True, check=True)
    defined = []
    for line in listed.stdout.splitlines():
        parts = line.split(' ', 2)
        defined.append('%s::%s' % (parts[0], parts[1]) + (':' + parts[2] if len(parts) > 2 else ''))
    return defined


def qt_covers(argument, test):
    """Whether a Qt test's command-line argument runs `test`."""
    function = test.split('::', 1)[1]
    return function == argument or function.split(':', 1)[0] == argument


def python_defined(module):
    ids = []
    stack = [unittest.defaultTestLoader.loadTestsFromName(module)]
    while stack:
        suite = stack.pop()
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                stack.append(item)
            else:
                ids.append(item.id())
    return sorted(ids)


def coverage(ctest, build):
    """[(defined test, the ctest tests that run it)]."""
    tests = registered(ctest, build)
    found = []
    binaries = sorted({command[0] for _, command in tests
                       if command and os.path.basename(command[0]).startswith('tst_')})
    for binary in binaries:
        for test in qt_defined(binary):
            runs = [name for name, command in tests if command and command[0] == binary
                    and (len(command) == 1 or any(qt_covers(a, test) for a in command[1:]))]
            found.append((os.path.basename(binary) + ' ' + test, runs))
    sys.path.insert(0, HERE)
    modules = sorted(f[:-3] for f in os.listdir(HERE) if f.startswith('test_') and f.endswith('.py'))
    for module in modules:
        for test in python_defined(module):
            runs = [name for name, command in tests if '-m' in command and 'unittest' in command
                    and any(test == a or test.startswith(a + '.') for a in command)]
            found.append((test, runs))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().split('\n\n')[1], file=sys.stderr)
        return 2
    found = coverage(argv[0], argv[1])
    if '--list' in argv[2:]:
        width = max(len(test) for test, _ in found)
        for test, runs in found:
            print('%-*s  %s' % (width, test, ', '.join(runs) or 'NOT REGISTERED'))
    missing = [test for test, runs in found if not runs]
    for test in missing:
        print('defined but never run by ctest: %s' % test)
    print('%d tests defined, %d not registered' % (len(found), len(missing)))
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
