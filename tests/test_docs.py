"""The documentation's samples of the tools' output are what the tools
print for the saved runs in docs/ (scripts/samples.py writes them anew)."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'scripts'))
import samples  # noqa: E402


class TestSamples(unittest.TestCase):
    def test_each_sample_is_its_tools_output(self):
        found = 0
        for path in samples.documents():
            for command, written, printed in samples.samples(path):
                found += 1
                with self.subTest(document=os.path.basename(path), command=command):
                    self.assertEqual(written, printed, '%s: the sample from %s is stale: run '
                                     'scripts/samples.py' % (os.path.basename(path), command))
        self.assertTrue(found, 'no samples found in README.md or docs/')


if __name__ == '__main__':
    unittest.main()
