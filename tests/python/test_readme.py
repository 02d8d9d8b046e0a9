"""The Python manual's session (docs/python.md) runs as pasted: its shell lines in a folder
laid out as a built checkout (build/zqd, build/python/site, the example
workspaces), then its Python, typed into the interpreter they start; it
prints what its comments say."""
import os
import re
import subprocess
import sys
import unittest

from kstest import DEMO_WORKSPACES, SOURCE_DIR, ZQD, ScratchTest


def session():
    """The shell lines (indented by four) and the Python block of the
    Python manual's section "A session"."""
    with open(os.path.join(SOURCE_DIR, "docs", "python.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## A session\n", 1)[1].split("\n## ", 1)[0]
    before, python = section.split("```python\n", 1)
    shell = "\n".join(line[4:] for line in before.splitlines() if line.startswith("    "))
    python = python.split("```", 1)[0]
    return shell, python


class ReadmeSession(ScratchTest):
    def test_the_session_runs_as_pasted(self):
        shell, python = session()
        self.assertIn("python3", shell)
        checkout = self.path("checkout")
        os.makedirs(os.path.join(checkout, "build", "python"))
        os.makedirs(os.path.join(checkout, "examples"))
        os.makedirs(self.path("bin"))
        os.symlink(ZQD, os.path.join(checkout, "build", "zqd"))
        os.symlink(os.environ["PYTHONPATH"], os.path.join(checkout, "build", "python", "site"))
        os.symlink(DEMO_WORKSPACES, os.path.join(checkout, "examples", "workspaces.txt"))
        # The python3 the shell lines start is the one the module is for.
        os.symlink(sys.executable, self.path("bin/python3"))
        env = dict(os.environ, PATH=self.path("bin") + os.pathsep + os.environ["PATH"])
        env.pop("PYTHONPATH")
        done = subprocess.run(["bash", "-e", "-c", shell], input=python, cwd=checkout, env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        # The workspaces, one line each, after zqd's word on the import.
        with open(DEMO_WORKSPACES) as f:
            names = re.findall(r"^Client: (\S+)", f.read(), re.M)
        listed = [line.split()[0] for line in lines if line.split()[0] in names]
        self.assertEqual(sorted(listed), sorted(names))
        said = re.search(r"print\(result\.warnings\)\s*# (.*)", python).group(1)
        self.assertEqual(lines[-1], said)


if __name__ == "__main__":
    unittest.main()
