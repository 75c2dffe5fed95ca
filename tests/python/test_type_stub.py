"""The type stub installed beside the module parses and names everything
the module offers: every public name of the module and of each class."""
import ast
import re
import inspect
import pathlib

import pytest

import zelt_api_py as zelt

STUB = pathlib.Path(zelt.__file__).with_name("zelt_api_py.pyi")


def defined_names(body):
    """Names bound by the statements of a module or class body."""
    names = {}
    for node in body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = node
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({t.id: node for t in node.targets if isinstance(t, ast.Name)})
    return names


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(), filename=str(STUB))


def stub_members(cls_node, classes):
    """The names a stub class defines itself or through its stub bases."""
    names = set(defined_names(cls_node.body))
    for base in cls_node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            names |= stub_members(classes[base.id], classes)
    return names


def builtin_names(cls):
    """Names the class has from a builtin base (int for enumerations,
    RuntimeError for errors), which the stub inherits too."""
    return {n for b in cls.__mro__ if b.__module__ == "builtins" for n in dir(b)}


def missing_members(cls, node, classes, prefix):
    missing = []
    members = stub_members(node, classes)
    for name in dir(cls):
        if name.startswith("_") or name in builtin_names(cls):
            continue
        if name not in members:
            missing.append(prefix + name)
            continue
        attr = getattr(cls, name)
        if inspect.isclass(attr) and attr.__qualname__.endswith(name) and attr.__module__ == "zelt_api_py":
            inner = defined_names(node.body).get(name)
            if isinstance(inner, ast.ClassDef):
                missing += missing_members(attr, inner, classes, prefix + name + ".")
    return missing


def test_stub_lies_beside_the_module_and_parses(stub):
    assert STUB.is_file()
    assert isinstance(stub, ast.Module)


def test_stub_names_every_public_name_of_the_module_and_its_classes(stub):
    top = defined_names(stub.body)
    classes = {n: node for n, node in top.items() if isinstance(node, ast.ClassDef)}
    missing = [n for n in dir(zelt) if not n.startswith("_") and n not in top]
    for name in dir(zelt):
        obj = getattr(zelt, name)
        if inspect.isclass(obj) and name in classes:
            missing += missing_members(obj, classes[name], classes, name + ".")
    assert missing == []


def doc_forms(func):
    """The forms in a docstring's signature lines, "name(a: int, b=1) -> T":
    for each, the parameters as (name, default text or None)."""
    forms = []
    for line in (func.__doc__ or "").splitlines():
        m = re.match(r"^(\w+)\((.*)\)( -> .*)?$", line)
        if not m:
            continue
        params = []
        for part in filter(None, m.group(2).split(", ")):
            name, eq, default = part.partition("=")
            params.append((name.split(":")[0].strip(), default.strip() if eq else None))
        forms.append(params)
    return forms


def stub_forms(nodes):
    forms = []
    for node in nodes:
        args = node.args.args
        defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
        forms.append([(a.arg, None if d is None else ast.unparse(d)) for a, d in zip(args, defaults)])
    return forms


def same_form(doc, stub):
    """Parameter names agree (the instance is self, inst or arg1), and the
    defaults where the stub writes them out."""
    if len(doc) != len(stub):
        return False
    for (dn, dd), (sn, sd) in zip(doc, stub):
        if dn != sn or (dd is None) != (sd is None) or (sd not in (None, "...") and dd != sd):
            return False
    return True


def test_docstring_signatures_agree_with_the_stub(stub):
    mismatches = []

    def compare(owner, owner_node, prefix):
        by_name = {}
        for node in owner_node.body:
            if isinstance(node, ast.FunctionDef):
                by_name.setdefault(node.name, []).append(node)
            elif isinstance(node, ast.ClassDef) and inspect.isclass(getattr(owner, node.name, None)):
                compare(getattr(owner, node.name), node, prefix + node.name + ".")
        for name, nodes in by_name.items():
            func = getattr(owner, name, None)
            if func is None or name.startswith("__"):
                continue
            doc, want = doc_forms(func), stub_forms(nodes)
            if not doc or len(doc) != len(want) or not all(any(same_form(d, s) for s in want) for d in doc):
                mismatches.append((prefix + name, doc, want))

    compare(zelt, stub, "")
    assert mismatches == []
