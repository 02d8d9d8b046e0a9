"""The install puts a package that imports: under a prefix, for PYTHONPATH;
with CMake's default prefix, in the interpreter's own site-packages (here
under DESTDIR, so that the test leaves the interpreter as it was). And pip,
in a fresh venv and offline, builds it from the sources, installs it,
uninstalls it and makes a wheel of it."""
import glob
import os
import re
import subprocess
import sys
import sysconfig
import unittest
import zipfile

from kstest import DEMO_WORKSPACES, SOURCE_DIR, ScratchTest

BUILD_DIR = os.environ.get("KS_BUILD_DIR")
CMAKE = os.environ.get("KS_CMAKE")
DEFAULT_PREFIX = os.environ.get("KS_DEFAULT_PREFIX")


@unittest.skipUnless(BUILD_DIR and CMAKE, "the build does not install")
class Install(ScratchTest):
    def install(self, *args, env=None):
        subprocess.run([CMAKE, "--install", BUILD_DIR, *args], check=True,
                       stdout=subprocess.DEVNULL, env=env)

    def imports_from(self, site):
        env = dict(os.environ, PYTHONPATH=site)
        done = subprocess.run([sys.executable, "-c", "import kestrana; print(kestrana.__file__)"],
                              env=env, capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(site), done.stdout)
        for part in ("__init__.pyi", "py.typed"):
            self.assertTrue(os.path.exists(os.path.join(site, "kestrana", part)), part)

    def test_install_into_a_prefix(self):
        prefix = self.path("prefix")
        self.install("--prefix", prefix)
        version = "python%d.%d" % sys.version_info[:2]
        self.imports_from(os.path.join(prefix, "lib", version, "site-packages"))

    @unittest.skipUnless(DEFAULT_PREFIX, "the build was given a prefix")
    def test_default_install_goes_to_the_interpreters_site_packages(self):
        root = self.path("root")
        self.install(env=dict(os.environ, DESTDIR=root))
        site = sysconfig.get_paths()["platlib"]
        self.imports_from(root + site)


def has_venv():
    try:
        import ensurepip  # noqa: F401 (what `python -m venv` installs pip with)
        import venv  # noqa: F401
        return True
    except ImportError:
        return False


# The sanitizers check the module's code in the tree they build; pip builds
# the plain module, which the plain run of the tests checks.
@unittest.skipIf(os.environ.get("KS_SANITIZED"), "pip builds the module without the sanitizers")
@unittest.skipUnless(has_venv(), "this interpreter cannot make a venv (Debian: python3-venv)")
class PipInstall(ScratchTest):
    """What a Python user does: a venv with pip and setuptools alone, which
    sees no other package of the machine, and no package index."""

    def setUp(self):
        super().setUp()
        self.venv = self.path("venv")
        subprocess.run([sys.executable, "-m", "venv", self.venv], check=True)
        self.python = os.path.join(self.venv, "bin", "python")
        # Nothing of the build tree's module, of the sanitizers nor of the
        # machine's pip settings (which may name a folder of wheels).
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PIP_", "PYTHON", "LD_PRELOAD", "ASAN_"))}
        env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PYTHONDONTWRITEBYTECODE="1",
                   CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("KS_JOBS", "4"))
        self.env = env

    def pip(self, *args):
        done = subprocess.run([self.python, "-m", "pip", *args], env=self.env, cwd=self.dir,
                              capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def python_says(self, code):
        return subprocess.run([self.python, "-c", code], env=self.env, cwd=self.dir,
                              capture_output=True, text=True)

    def test_pip_installs_and_uninstalls_the_package(self):
        self.pip("install", "--no-build-isolation", SOURCE_DIR)
        with open(DEMO_WORKSPACES) as f:
            workspaces = f.read()
        db = self.database(workspaces)
        done = self.python_says(
            "import kestrana\n"
            f"with kestrana.Client(port={self.rsh(db)!r}, user='ci') as c:\n"
            "    print(len(c.run('clients', tagged=True)))\n"
            "print(kestrana.__file__)")
        self.assertEqual(done.returncode, 0, done.stderr)
        count, where = done.stdout.split()
        self.assertEqual(int(count), len(re.findall(r"^Client: ", workspaces, re.M)))
        self.assertTrue(where.startswith(self.venv), where)
        package = os.path.dirname(where)
        for part in ("__init__.pyi", "py.typed", "_results.py"):
            self.assertTrue(os.path.exists(os.path.join(package, part)), part)

        self.pip("uninstall", "--yes", "kestrana")
        done = self.python_says("import kestrana")
        self.assertIn("No module named 'kestrana'", done.stderr)
        self.assertFalse(os.path.exists(package), os.listdir(os.path.dirname(package)))

    def test_pip_makes_a_wheel(self):
        self.pip("wheel", "--no-build-isolation", "--wheel-dir", self.path("dist"), SOURCE_DIR)
        wheels = glob.glob(self.path("dist/kestrana-*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        names = zipfile.ZipFile(wheels[0]).namelist()
        for part in ("kestrana/__init__.py", "kestrana/__init__.pyi", "kestrana/py.typed"):
            self.assertIn(part, names)
        self.assertTrue(any(n.startswith("kestrana/_kestrana.") and n.endswith(".so")
                            for n in names), names)
        self.assertTrue(any(n.endswith(".dist-info/RECORD") for n in names), names)


if __name__ == "__main__":
    unittest.main()
