"""The Client's keywords and properties are the kit's table of settings
(kestrana.SETTINGS, from the kit itself): the stubs (kestrana.Client's and
kestrana.aio.Client's), the module and the documentation name each one, and a setting the table gains without them
fails here, naming what lacks it."""
import ast
import os
import unittest

import kestrana
import kestrana.aio
from kstest import SOURCE_DIR

STUBS = [os.path.join(SOURCE_DIR, "python", "kestrana", name)
         for name in ("__init__.pyi", "aio.pyi")]


def stub_classes(stub):
    with open(stub, encoding="utf-8") as f:
        return {node.name: node for node in ast.parse(f.read()).body
                if isinstance(node, ast.ClassDef)}


def stub_client(stub):
    """The stub's Client: its __init__ keywords and its properties, its
    typing bases' (in either stub) included."""
    classes = {}
    for other in STUBS:
        classes.update(stub_classes(other))
    client = stub_classes(stub).get("Client")
    if client is None:
        raise AssertionError("the stub has no class Client")
    keywords, properties = set(), set()
    bases = [classes[b.id] for b in client.bases if isinstance(b, ast.Name) and b.id in classes]
    for node in [client] + bases:
        for item in node.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            if item.name == "__init__" and node is client:
                keywords = {a.arg for a in item.args.kwonlyargs}
            if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                properties.add(item.name)
    return keywords, properties


class Settings(unittest.TestCase):
    def test_the_stub_names_every_setting_as_a_keyword_and_a_property(self):
        names = {row[0] for row in kestrana.SETTINGS}
        for stub in STUBS:
            with self.subTest(os.path.basename(stub)):
                keywords, properties = stub_client(stub)
                self.assertEqual(keywords - {"tagged"}, names)
                # Every setting but the password can be read back.
                self.assertEqual(names - {"password"}, names & properties)
                self.assertNotIn("password", properties)

    def test_every_keyword_of_the_table_sets_what_its_property_reads(self):
        for name, variable, fallback, about in kestrana.SETTINGS:
            if name in ("password", "timeout"):
                continue
            for kind in (kestrana.Client, kestrana.aio.Client):
                with self.subTest(name, kind=kind.__module__):
                    c = kind(**{name: "given-" + name})
                    self.assertEqual(getattr(c, name), "given-" + name)
                    self.assertEqual(getattr(kind, name).__doc__, about + ".")
        for kind in (kestrana.Client, kestrana.aio.Client):
            self.assertEqual(kind(timeout=7).timeout, 7)
            with self.assertRaisesRegex(TypeError, "unexpected keyword argument 'nosuch'"):
                kind(nosuch="x")

    def test_the_python_manual_names_every_variable(self):
        with open(os.path.join(SOURCE_DIR, "docs", "python.md"), encoding="utf-8") as f:
            text = f.read()
        for name, variable, fallback, about in kestrana.SETTINGS:
            with self.subTest(name):
                self.assertTrue("`%s`" % name in text, "the Python manual does not name `%s`" % name)
                if variable:
                    self.assertTrue(variable in text,
                                    "the Python manual does not name %s" % variable)


if __name__ == "__main__":
    unittest.main()
