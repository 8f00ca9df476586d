#!/usr/bin/env python3
"""Runs scripts/check-includes.py on a copy of the tree's sources: the copy
passes as it is, and each planted include that breaks a layer rule, each
planted module cycle and each ambiguous include makes it fail with a line
that names the file and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "scripts", "check-includes.py")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def copy_sources(into):
    for folder, dirs, names in os.walk(TOP):
        dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
        for name in names:
            if name.endswith(SUFFIXES):
                source = os.path.join(folder, name)
                target = os.path.join(into, os.path.relpath(source, TOP))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)


class CheckIncludes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pristine = tempfile.mkdtemp(prefix="checkincludes.")
        copy_sources(cls.pristine)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pristine)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="checkincludes.")
        self.tree = os.path.join(self.work, "tree")
        shutil.copytree(self.pristine, self.tree)

    def tearDown(self):
        shutil.rmtree(self.work)

    def write(self, path, text):
        full = os.path.join(self.tree, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def append_include(self, path, name):
        full = os.path.join(self.tree, path)
        self.assertTrue(os.path.exists(full), path)
        with open(full, "a") as f:
            f.write(f'\n#include "{name}"\n')

    def run_check(self):
        done = subprocess.run([sys.executable, SCRIPT, self.tree],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout

    def test_the_tree_as_it_stands_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertEqual(out, "")

    def test_a_planted_layer_break_fails(self):
        # (includer, new file or None for an existing one, included name,
        #  words of the rule expected in the report)
        cases = [
            ("base/library/core/trace.cpp", None, "wexserver.h",
             "the base library never includes the product"),
            ("ketterow/records/recs.cpp", None, "ktlenv.h",
             "a format folder includes no program folder"),
            # Folders of the layout to come: a rule over them holds as soon
            # as they exist.
            ("ketterow/wexformat/wexstream.cpp", "", "wexserver.h",
             "a format folder includes no program folder"),
            ("ketterow/relrec/ktrelrec.cpp", "", "vorn/session.h",
             "a format folder includes no program folder"),
            ("ketterow/wexserver/restore/wexrestore.cpp", None,
             "wexbackupstep9.h", "the restore includes no backup header"),
            ("testsupport/homefixture.h", None, "pmgr.h",
             "the test support includes no program's private header"),
            ("testsupport/homefixture.h", None, "ktlsession.h",
             "the test support includes no program's private header"),
            ("testsupport/tracecapture.h", None, "msginternal.h",
             "the test support includes no program's private header"),
            ("bench/serial_bench.cpp", None, "wexscanfixture.h",
             "a benchmark includes no test folder"),
            ("bench/serial_bench.cpp", None, "indx_btree.h",
             "no private header"),
        ]
        for includer, new_text, name, rule in cases:
            with self.subTest(includer=includer, name=name):
                self.tearDown()
                self.setUp()
                if new_text is not None:
                    self.write(includer, new_text)
                if name == "wexbackupstep9.h":
                    self.write("ketterow/wexserver/backup/wexbackupstep9.h", "")
                self.append_include(includer, name)
                code, out = self.run_check()
                self.assertEqual(code, 1, out)
                self.assertIn(includer, out)
                self.assertIn(rule, out)

    def test_a_folder_may_include_its_own_files(self):
        # A test folder of the benchmarks may use its own helpers, and the
        # test support its own private header; from outside either is a
        # break.
        self.write("bench/tests/helper.h", "")
        self.write("bench/tests/other.h", '#include "helper.h"\n')
        self.write("testsupport/fixtureinternal.h", "")
        self.append_include("testsupport/homefixture.h", "fixtureinternal.h")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.append_include("bench/serial_bench.cpp", "helper.h")
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("bench/serial_bench.cpp", out)

    def test_a_planted_module_cycle_fails_and_names_every_module(self):
        # accesslist -> ketterowutils exists nowhere; close a ring of three.
        self.append_include("ketterow/common/accesslist.cpp", "ndmplogpost.h")
        self.append_include("ketterow/common/ndmplogpost.cpp", "ketterowutils.h")
        self.append_include("ketterow/common/ketterowutils.h", "accesslist.h")
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("module cycle: accesslist <-> ketterowutils <-> ndmplogpost", out)

    def test_a_cycle_across_the_transfer_servers_folders_fails(self):
        # The scan (backup/) and the checkpoints (history/) drawn into one
        # cycle through bare include names.
        self.append_include("ketterow/wexserver/backup/wexscan.h", "wexcheckpoint.h")
        self.append_include("ketterow/wexserver/history/wexcheckpoint.cpp", "wexscan.h")
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("module cycle:", out)
        self.assertIn("wexcheckpoint", out)

    def test_an_ambiguous_include_fails(self):
        # Two files of one name, neither beside the includer: the build's
        # choice hangs on the include-directory order.
        self.write("ketterow/cli/dupname.h", "")
        self.write("ketterow/listener/dupname.h", "")
        self.append_include("bench/serial_bench.cpp", "dupname.h")
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertIn("bench/serial_bench.cpp", out)
        self.assertIn("ambiguous", out)
        # Beside the includer, the same name is not ambiguous.
        self.write("bench/dupname.h", "")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
