"""The type stub installed beside the module parses and names everything
the module offers: every public name of the module and of each class."""
import ast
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
