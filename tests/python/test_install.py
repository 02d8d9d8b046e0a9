"""The install puts a module that imports: under a prefix, for PYTHONPATH;
with CMake's default prefix, in the interpreter's own site-packages (here
under DESTDIR, so that the test leaves the interpreter as it was)."""
import os
import subprocess
import sys
import sysconfig
import unittest

from kstest import ScratchTest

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


if __name__ == "__main__":
    unittest.main()
