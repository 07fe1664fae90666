"""The documentation's samples of the tools' output are what the tools
print for the saved runs in docs/ (scripts/samples.py writes them anew);
its table of what each variant broke has a row for each the build makes."""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'scripts'))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import program  # noqa: E402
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



class TestVariants(unittest.TestCase):
    def test_the_table_of_breaks_lists_every_variant(self):
        # Measured, so not made from cmake/variants.json: a variant added
        # there is measured (bench/variants.py) and its row written here.
        with open(os.path.join(HERE, '..', 'docs', 'requirements.md')) as doc:
            text = doc.read()
        listed = re.findall(r'^\| `(Mendrel[^`]*)` \|', text, re.M)
        self.assertEqual(listed, ['Mendrel'] + [program.BUILDS[key].program for key in program.VARIANTS],
                         'docs/requirements.md: its table of what each variant broke is not the build\'s')


if __name__ == '__main__':
    unittest.main()
