#!/usr/bin/env python3
"""How a configure gets jQuery for the web pages (cmake/JQuery.cmake).

Each case is a source tree of its own (package.json and package-lock.json of
this repository, node_modules as the case has it) and a PATH with or without
an npm. The npm here stands in for the registry, which a test run cannot
count on: it writes down how it was called and installs jquery.min.js, or
fails as npm does without a network. Usage:
  jquery_configure_test.py <cmake> <source dir>
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CMAKE = shutil.which(sys.argv[1] if len(sys.argv) > 1 else "cmake")
SOURCE = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else
                      pathlib.Path(__file__).resolve().parent.parent.parent)

NPM_INSTALLS = """#!/bin/sh
echo "$PWD|$npm_config_cache|$*" >> "$NPM_CALLS"
mkdir -p node_modules/jquery/dist
echo '/*! jQuery v2.1.0 */' > node_modules/jquery/dist/jquery.min.js
"""
NPM_FAILS = """#!/bin/sh
echo "$PWD|$npm_config_cache|$*" >> "$NPM_CALLS"
echo "npm error network request to https://registry.npmjs.org/jquery failed" >&2
exit 1
"""


class JQueryAtConfigure(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="jquery-configure-"))
        self.tree = self.tmp / "src"
        self.tree.mkdir()
        for name in ("package.json", "package-lock.json"):
            shutil.copy(SOURCE / name, self.tree / name)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.calls = self.tmp / "npm-calls"
        (self.tmp / "driver.cmake").write_text(
            f'include("{SOURCE}/cmake/JQuery.cmake")\n'
            f'ostrapel_find_jquery("{self.tree}" jquery)\n'
            'message(STATUS "jQuery: ${jquery}")\n')

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def npm(self, script):
        path = self.bin / "npm"
        path.write_text(script)
        path.chmod(0o755)

    def configure(self):
        # Only the tools a configure needs besides npm: the shell for the
        # stand-in, nothing that could be another npm.
        for tool in ("sh", "mkdir"):
            if not (self.bin / tool).exists():
                os.symlink(shutil.which(tool), self.bin / tool)
        env = {"PATH": str(self.bin), "NPM_CALLS": str(self.calls), "HOME": str(self.tmp)}
        run = subprocess.run([CMAKE, "-P", str(self.tmp / "driver.cmake")], env=env,
                             capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout + run.stderr

    def npm_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_present_jquery_is_taken_as_it_is(self):
        self.npm(NPM_FAILS)
        jquery = self.tree / "node_modules/jquery/dist/jquery.min.js"
        jquery.parent.mkdir(parents=True)
        jquery.write_text("/*! jQuery v2.1.0 */")
        code, out = self.configure()
        self.assertEqual(code, 0, out)
        self.assertIn(f"jQuery: {jquery}", out)
        self.assertEqual(self.npm_calls(), [])

    def test_without_node_modules_npm_installs_jquery_alone(self):
        self.npm(NPM_INSTALLS)
        code, out = self.configure()
        self.assertEqual(code, 0, out)
        self.assertIn(f"jQuery: {self.tree}/node_modules/jquery/dist/jquery.min.js", out)
        self.assertEqual(self.npm_calls(), [
            f"{self.tree}|{self.tree}/.cache/npm|ci --omit=dev --no-audit --no-fund "
            "--loglevel=error"])

    def test_without_jquery_the_configure_stops_and_says_how(self):
        cases = [
            # (what the tree and PATH hold, npm stand-in, what the message must say)
            ("no npm", None, ["npm is not installed", "npm ci --omit=dev",
                              "bash scripts/deps.sh build"]),
            ("npm fails", NPM_FAILS, ["did not install it", "registry.npmjs.org/jquery failed",
                                      "npm ci --omit=dev", "bash scripts/deps.sh build"]),
            ("node_modules without jquery", NPM_INSTALLS, ["node_modules exists",
                                                           "Run `npm ci`"]),
            ("node_modules a dangling link", NPM_INSTALLS, ["node_modules exists"]),
        ]
        for what, npm, says in cases:
            with self.subTest(what):
                shutil.rmtree(self.bin)
                self.bin.mkdir()
                if self.calls.exists():
                    self.calls.unlink()
                modules = self.tree / "node_modules"
                if modules.is_symlink() or modules.is_file():
                    modules.unlink()
                elif modules.exists():
                    shutil.rmtree(modules)
                if npm is not None:
                    self.npm(npm)
                if what == "node_modules without jquery":
                    (modules / "dcmjs-dimse").mkdir(parents=True)
                if what == "node_modules a dangling link":
                    os.symlink(self.tmp / "gone", modules)
                code, out = self.configure()
                self.assertNotEqual(code, 0, out)
                flat = " ".join(out.split())
                for text in says:
                    self.assertIn(text, flat)
                self.assertFalse((modules / "jquery").exists())
                if what.startswith("node_modules"):
                    # never replaced: npm ci would remove what it holds
                    self.assertEqual(self.npm_calls(), [])
                if what == "node_modules without jquery":
                    self.assertTrue((modules / "dcmjs-dimse").is_dir())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
