"""Writes the C++ header of the module's call signatures from its stub.

The stub (kestrana/__init__.pyi) is the one description of what each method
of the compiled classes takes: its parameters' names, order, kinds and
defaults. From it this makes, for every method of those classes:

  KS_SIGNATURE_<Class>_<method>   the text signature that opens the method's
                                  docstring, which inspect.signature reads
  KS_PARAMETERS_<Class>_<method>  {name, default} pairs of the parameters a
                                  fast method (fastcall.h) takes by keyword;
                                  a null default: the parameter is required
  KS_ARGS_<Class>_<method>        pybind11's py::arg list, for a method
                                  bound through pybind11

(for each method that takes more than self, __init__ included and the
other special methods left out), so that the keywords the module accepts,
what it shows, and what a type checker reads cannot disagree. A default
must be written as a literal in the stub (None, True, False or an
integer); of a method's overloads the first gives the parameters, and
each default is the first literal one given.

    python3 signatures.py STUB HEADER
"""
import ast
import os
import sys

CLASSES = ("Client", "ClientUser", "Stream")


def literal(node, where):
    if node is None:
        return None
    if isinstance(node, ast.Constant) and node.value is Ellipsis:
        return Ellipsis
    try:
        value = ast.literal_eval(node)
    except ValueError:
        raise SystemExit(f"{where}: a default must be a literal")
    if value is not None and not isinstance(value, int):
        raise SystemExit(f"{where}: only None, True, False and integers are defaults")
    return repr(value)


def parameters(function, where):
    """[(kind, name, default)] of a def, kind one of "positional",
    "varargs", "keyword" (keyword-only), without self."""
    a = function.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    result = [("positional", p.arg, literal(d, where)) for p, d in zip(positional, defaults)]
    if a.posonlyargs:
        raise SystemExit(f"{where}: positional-only parameters are not supported")
    if a.vararg:
        result.append(("varargs", a.vararg.arg, None))
    result += [("keyword", p.arg, literal(d, where)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        raise SystemExit(f"{where}: **kwargs is not supported")
    if result and result[0][1] == "self":
        result = result[1:]
    return result


def merged(overloads, where):
    """The first overload's parameters, each with the first literal default."""
    first = parameters(overloads[0], where)
    others = [{name: default for _, name, default in parameters(o, where)} for o in overloads[1:]]
    result = []
    for kind, name, default in first:
        for other in others:
            if default in (None, Ellipsis) and other.get(name) not in (None, Ellipsis):
                default = other[name]
        result.append((kind, name, default))
    return result


def text_signature(method, params, where):
    shown = ["$self"]
    starred = False
    for kind, name, default in params:
        if default is Ellipsis:
            raise SystemExit(f"{where}: write the default of {name} as a literal")
        if kind == "varargs":
            shown.append("*" + name)
            starred = True
            continue
        if kind == "keyword" and not starred:
            shown.append("*")
            starred = True
        shown.append(name if default is None else f"{name}={default}")
    return f"{method}({', '.join(shown)})\\n--\\n\\n"


def cxx_default(default, where):
    if default == "None":
        return "py::none()"
    if default in ("True", "False"):
        return default.lower()
    if default is Ellipsis:
        raise SystemExit(f"{where}: write the default as a literal")
    return default


def pybind_args(params, where):
    args = []
    starred = False
    for kind, name, default in params:
        if kind == "varargs":
            raise SystemExit(f"{where}: *{name} needs a fast method, not pybind11")
        if kind == "keyword" and not starred:
            args.append("py::kw_only()")
            starred = True
        arg = f'py::arg("{name}")'
        if default is not None:
            arg += " = " + cxx_default(default, where)
        args.append(arg)
    return ", ".join(args)


def header(stub_path):
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), stub_path)
    stub_name = os.path.basename(stub_path)
    lines = [f"// Made from {stub_name} by signatures.py: edit the stub, not this.",
             "#pragma once", ""]
    found = set()
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name not in CLASSES:
            continue
        found.add(node.name)
        methods = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                names = [d.id for d in item.decorator_list if isinstance(d, ast.Name)]
                if "property" in names:
                    continue
                methods.setdefault(item.name, []).append(item)
        for method, overloads in methods.items():
            where = f"{stub_path}: {node.name}.{method}"
            params = merged(overloads, where)
            # The other special methods are bound as the protocol they
            # belong to calls them.
            dunder = method.startswith("__") and method != "__init__"
            if dunder or not params:
                continue
            macro = f"{node.name}_{method.strip('_')}"
            lines.append(f'#define KS_SIGNATURE_{macro} "{text_signature(method, params, where)}"')
            keywords = ["{\"%s\", %s}" % (name, "nullptr" if d is None else '"%s"' % d)
                        for kind, name, d in params if kind != "varargs"]
            lines.append(f"#define KS_PARAMETERS_{macro} {', '.join(keywords)}")
            if all(kind != "varargs" for kind, _, _ in params):
                lines.append(f"#define KS_ARGS_{macro} {pybind_args(params, where)}")
            lines.append("")
    missing = set(CLASSES) - found
    if missing:
        raise SystemExit(f"{stub_path}: no class {', '.join(sorted(missing))}")
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.rsplit("\n\n", 1)[-1])
    text = header(sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write(text)
