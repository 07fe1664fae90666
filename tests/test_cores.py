"""Busy tests on the cores ctest hands them: the cores tests/cores.py reads
from ctest's variables, and this test itself run on its own."""
import os
import re
import unittest

import cores


def groups(*ids):
    """ctest's variables for one core a group, with these ids."""
    environ = {'CTEST_RESOURCE_GROUP_COUNT': str(len(ids))}
    for n, id in enumerate(ids):
        environ['CTEST_RESOURCE_GROUP_%d_CORES' % n] = 'id:%s,slots:1' % id
    return environ


class TestCores(unittest.TestCase):
    def test_the_cores_given(self):
        cases = [
            ('none handed: where it may', {}, {4, 5, 6}, {4, 5, 6}),
            ('no groups', {'CTEST_RESOURCE_GROUP_COUNT': '0'}, {0, 1}, {0, 1}),
            ('one', groups(3), set(range(15)), {3}),
            ('two, by their places among those allowed', groups(0, 2), {4, 5, 6}, {4, 6}),
            # The list of cores written on a machine of 15, run on three of them.
            ('past those allowed now', groups(5, 13), {4, 5, 6}, {6, 5}),
            ('a group counted, not named', {'CTEST_RESOURCE_GROUP_COUNT': '2',
                                            'CTEST_RESOURCE_GROUP_0_CORES': 'id:1,slots:1'}, {0, 1}, {1}),
        ]
        for name, environ, allowed, expected in cases:
            with self.subTest(name):
                self.assertEqual(cores.given(environ, allowed), expected)

    def test_run_on_its_own_cores(self):
        asked = os.environ.get('MENDREL_CORES_ASKED')
        if asked is None:
            self.skipTest('run by hand, not by ctest, which hands out the cores')
        # None asked for where the build left the machine's cores unshared.
        count = os.environ.get('CTEST_RESOURCE_GROUP_COUNT', '')
        self.assertEqual(count, asked, 'ctest handed %r groups of cores where the test asked for %r: '
                                       'is the build\'s list of cores read?' % (count, asked))
        ids = [re.findall(r'id:(\d+)', os.environ['CTEST_RESOURCE_GROUP_%d_CORES' % n])
               for n in range(int(count or 0))]
        self.assertTrue(all(len(i) == 1 for i in ids), 'one core a group: %s' % ids)
        self.assertEqual(len({i[0] for i in ids}), int(count or 0), 'a core handed twice: %s' % ids)
        # ctest started tests/cores.py, which became this test.
        handed = cores.given(os.environ, os.sched_getaffinity(os.getppid()))
        self.assertEqual(os.sched_getaffinity(0), handed,
                         'running on cores %s, handed %s' % (sorted(os.sched_getaffinity(0)), sorted(handed)))


if __name__ == '__main__':
    unittest.main()
