"""Argument mistakes from Python: the errors name the argument and the type
it must have, and help texts show Python signatures, never C++ types."""
import pydoc
import re

import pytest

import zelt_api_py as zelt


@pytest.fixture(scope="module")
def objs():
    net = zelt.INoQvlDev.create("net", "127.0.0.1")
    mmio = zelt.IMMIODev.create("mmio", 0x100)
    mmio.addAtAddress(zelt.IIntField.create("r"), 0)
    mem = zelt.IMemDev.create("mem", 0x100)
    mem.addAtAddress(mmio)
    value = zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/r"))
    stream = zelt.IStream.create(zelt.IPath.create(mem).findByName("mmio/r"))
    return dict(net=net, mem=mem, mmio=mmio, value=value, stream=stream)


CASES = [
    ("wrong type", lambda o: zelt.IIntField.create(5),
     "IIntField.create(): argument 'name' must be str, not int"),
    ("wrong type by keyword", lambda o: zelt.IIntField.create("f", sizeBits="8"),
     "IIntField.create(): argument 'sizeBits' must be int, not str"),
    ("unknown keyword", lambda o: zelt.IIntField.create("f", bits=8),
     "IIntField.create(): got an unexpected keyword argument 'bits'"),
    ("missing argument", lambda o: o["net"].addAtStream(zelt.IField.create("s")),
     "INoQvlDev.addAtStream(): missing required argument 'dport'"),
    ("too many arguments", lambda o: zelt.IMemDev.create("m", 1, 2),
     "IMemDev.create(): takes at most 2 arguments (3 given)"),
    ("argument given twice", lambda o: zelt.IMemDev.create("m", 1, name="n"),
     "IMemDev.create(): got multiple values for argument 'name'"),
    ("no overload fits", lambda o: zelt.IPath.create(5),
     "IPath.create(): argument 'arg0' must be IHub or str, not int"),
    ("no overload takes that many", lambda o: zelt.IPath.create(1, 2),
     "IPath.create(): the arguments fit none of its forms:\n    create() -> IPath\n"
     "    create(arg0: IHub) -> IPath\n    create(arg0: str) -> IPath"),
    ("library object expected", lambda o: o["net"].addAtAddress(5),
     "INoQvlDev.addAtAddress(): argument 'child' must be IField, not int"),
    ("nested enumeration", lambda o: o["net"].addAtAddress(zelt.IField.create("f"), version=2),
     "INoQvlDev.addAtAddress(): argument 'version' must be INoQvlDev.ProtocolVersion, not int"),
    ("optional argument", lambda o: o["value"].read(range=5),
     "IScalVal_RO.read(): argument 'range' must be IndexRange or None, not int"),
    ("instance", lambda o: zelt.IField.getName(5),
     "IField.getName(): argument 'self' must be IField, not int"),
    ("stream size", lambda o: o["stream"].read("10", 100),
     "IStream.read(): argument 'size' must be int, not str"),
    ("name None", lambda o: o["net"].getChild(None),
     "INoQvlDev.getChild(): argument 'name' must be str, not NoneType"),
    ("port key", lambda o: zelt.loadDescriptionText("x", ports={"8192": 5}),
     "ports: key '8192' is \"str\", not an int (a UDP port of the description)"),
    ("port value", lambda o: zelt.loadDescriptionText("x", ports={8192: "5"}),
     "ports: the value of 8192 is \"str\", not an int (the UDP port to use)"),
    ("address key", lambda o: zelt.loadDescriptionText("x", addresses={5: "127.0.0.1"}),
     "addresses: key 5 is \"int\", not a str (a device name or \"*\")"),
    ("address value", lambda o: zelt.loadDescriptionText("x", addresses={"fpga": 5}),
     "addresses: the value of 'fpga' is \"int\", not a str (an IPv4 address)"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_argument_mistake_names_the_argument_and_its_type(objs, call, text):
    with pytest.raises(TypeError) as caught:
        call(objs)
    assert str(caught.value) == text


def test_arguments_that_fit_still_reach_the_right_form(objs):
    # The refusing registration comes after every form of a name.
    assert zelt.IPath.create(objs["mem"]).origin().getName() == "mem"
    assert objs["value"].setVal("7") == 1 and objs["value"].read() == 7
    assert objs["value"].setVal(8) == 1 and objs["value"].read() == 8


def test_help_shows_python_signatures_and_no_cpp_types():
    text = pydoc.render_doc(zelt, renderer=pydoc.plaintext)
    cpp = re.findall(r"std::\w+|basic_string|unsigned (?:int|long)|\w+::\w+|C\+\+ signature|\(\w+\)\w+", text)
    assert cpp == []
    assert ("create(name: str, sizeBits: int = 32, is_Signed: bool = False, lsBit: int = 0, "
            "mode: IIntField.Mode = IIntField.Mode.RW, wordSwap: int = 0, repeatable: bool = True) -> IIntField") in text
