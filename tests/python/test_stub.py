"""The stub (kestrana/__init__.pyi) and the module agree: mypy's stubtest
compares every name, class and signature of the stub with what the built
package holds, the compiled methods' text signatures and the Python source
included. What may differ is in python/stubtest-allowlist.txt, with why."""
import os
import shutil
import subprocess
import sys
import unittest

from kstest import SOURCE_DIR, ScratchTest

ALLOWLIST = os.path.join(SOURCE_DIR, "python", "stubtest-allowlist.txt")


def stubtest_interpreter():
    """An interpreter of the module's Python version that has stubtest:
    this one, or the one that the stubtest program runs on."""
    candidates = [sys.executable]
    program = shutil.which("stubtest")
    if program:
        with open(program, "rb") as f:
            first = f.readline()
        if first.startswith(b"#!"):
            candidates.append(first[2:].decode().split()[0])
    check = "import sys, mypy.stubtest; print('%d.%d' % sys.version_info[:2])"
    wanted = "%d.%d" % sys.version_info[:2]
    for python in candidates:
        try:
            done = subprocess.run([python, "-c", check], capture_output=True, text=True,
                                  env=dict(os.environ, PYTHONPATH=""))
        except OSError:
            continue
        if done.returncode == 0 and done.stdout.strip() == wanted:
            return python
    return None


STUBTEST_PYTHON = stubtest_interpreter()


@unittest.skipUnless(STUBTEST_PYTHON, "no stubtest for Python %d.%d (Debian: mypy)"
                     % sys.version_info[:2])
class Stub(ScratchTest):
    def stubtest(self, site):
        # mypy's cache goes to the scratch folder, not the sources.
        env = dict(os.environ, PYTHONPATH=site, MYPY_CACHE_DIR=self.path("cache"))
        return subprocess.run([STUBTEST_PYTHON, "-m", "mypy.stubtest", "--allowlist", ALLOWLIST,
                               "kestrana"], env=env, cwd=self.dir, capture_output=True,
                              text=True, timeout=240)

    def test_the_stub_describes_the_module(self):
        done = self.stubtest(os.environ["PYTHONPATH"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_stub_that_disagrees_fails(self):
        # The same package with a stub that names a method the module lacks
        # and gives Result a parameter it does not take.
        site = self.path("site")
        shutil.copytree(os.environ["PYTHONPATH"], site)
        stub = os.path.join(site, "kestrana", "__init__.pyi")
        with open(stub) as f:
            text = f.read()
        text = text.replace("    def open(self) -> None: ...",
                            "    def open(self) -> None: ...\n    def reopen(self) -> None: ...")
        text = text.replace("warnings: List[str]) -> None: ...",
                            "warnings: List[str], extra: int) -> None: ...")
        with open(stub, "w") as f:
            f.write(text)
        done = self.stubtest(site)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("kestrana.Client.reopen is not present at runtime", done.stdout)
        self.assertIn("kestrana.Result.__init__ is inconsistent", done.stdout)


if __name__ == "__main__":
    unittest.main()
