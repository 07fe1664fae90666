#!/usr/bin/env python3
"""Runs a busy test on the cores ctest handed it.

usage: cores.py COMMAND [ARG...]

ctest gives each busy test the cores it asks for (its RESOURCE_GROUPS,
one core a group, from the list of cores tests/CMakeLists.txt writes),
naming each in CTEST_RESOURCE_GROUP_<n>_CORES by its place among the
cores this may use. COMMAND runs on those alone, so that what a test
runs side by side (tests/helpers.at_once, the tools' own) follows the
cores it was given, and no two busy tests share a core. Where ctest
handed none (run by hand, or without that list) it runs wherever this
may.
"""

import os
import re
import sys


def given(environ, allowed):
    """The cores of `allowed` ctest handed this test, or `allowed`. Places
    past the cores allowed now (the list is written when the build is set
    up, perhaps on more) wrap round."""
    allowed = sorted(allowed)
    places = []
    for n in range(int(environ.get('CTEST_RESOURCE_GROUP_COUNT') or 0)):
        places += re.findall(r'id:(\d+)', environ.get('CTEST_RESOURCE_GROUP_%d_CORES' % n, ''))
    return {allowed[int(p) % len(allowed)] for p in places} or set(allowed)


def main(argv):
    if len(argv) < 2 or argv[1] in ('-h', '--help'):
        print(__doc__.strip(), file=sys.stderr if len(argv) < 2 else sys.stdout)
        return 2 if len(argv) < 2 else 0
    os.sched_setaffinity(0, given(os.environ, os.sched_getaffinity(0)))
    try:
        os.execvp(argv[1], argv[1:])
    except OSError as error:
        print('cores: cannot run %s: %s' % (argv[1], error.strerror), file=sys.stderr)
        return 127


if __name__ == '__main__':
    sys.exit(main(sys.argv))
