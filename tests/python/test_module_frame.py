"""The module frame: enumerations, constants, class layout, docstrings,
error translation and argument checks."""
import inspect
import subprocess
import sys

import pytest

import zelt_api_py as zelt


def test_byte_order_values_are_module_attributes():
    assert (zelt.UNKNOWN, zelt.LE, zelt.BE) == (0, 12, 21)
    assert zelt.LE is zelt.ByteOrder.LE
    assert zelt.hostByteOrder() == zelt.LE


@pytest.mark.parametrize("owner, name, value", [
    (zelt.IVisitable, "DEPTH_INDEFINITE", -1),
    (zelt.IVisitable, "DEPTH_NONE", 0),
    (zelt.IVisitable, "RECURSE_DEPTH_AFTER", 0),
    (zelt.IVisitable, "RECURSE_DEPTH_FIRST", 1),
    (zelt.IField, "UNKNOWN_CACHEABLE", 0),
    (zelt.IField, "NOT_CACHEABLE", 1),
    (zelt.IField, "WT_CACHEABLE", 2),
    (zelt.IField, "WB_CACHEABLE", 3),
    (zelt.IIntField, "RO", 1),
    (zelt.IIntField, "WO", 2),
    (zelt.IIntField, "RW", 3),
    (zelt.IIntField, "DFLT_SIZE_BITS", 32),
    (zelt.IIntField, "DFLT_IS_SIGNED", False),
    (zelt.IIntField, "DFLT_LS_BIT", 0),
    (zelt.IIntField, "DFLT_MODE", 3),
    (zelt.IIntField, "DFLT_WORD_SWAP", 0),
    (zelt.IIntField, "DFLT_REPEATABLE", True),
    (zelt.IMMIODev, "STRIDE_AUTO", 2**64 - 1),
])
def test_class_constants(owner, name, value):
    assert getattr(owner, name) == value


def test_enumeration_values_are_shared_between_class_and_enumeration():
    assert zelt.IField.WT_CACHEABLE is zelt.IField.Cacheable.WT_CACHEABLE
    assert zelt.IIntField.RW is zelt.IIntField.Mode.RW
    assert zelt.IVisitable.RECURSE_DEPTH_FIRST is zelt.IVisitable.RecursionOrder.RECURSE_DEPTH_FIRST
    assert isinstance(zelt.IField.WT_CACHEABLE, int)


@pytest.mark.parametrize("owner, name", [
    (zelt.IVisitable, "DEPTH_INDEFINITE"),
    (zelt.IMMIODev, "STRIDE_AUTO"),
    (zelt.IIntField, "DFLT_SIZE_BITS"),
])
def test_class_constants_are_read_only(owner, name):
    with pytest.raises(AttributeError):
        setattr(owner, name, 5)


@pytest.mark.parametrize("cls, bases", [
    (zelt.IVisitable, ()),
    (zelt.IVisitor, ()),
    (zelt.IEntry, ()),
    (zelt.IPath, ()),
    (zelt.IField, (zelt.IVisitable,)),
    (zelt.ICommandField, (zelt.IField,)),
    (zelt.IDev, (zelt.IField,)),
    (zelt.IIntField, (zelt.IField,)),
    (zelt.IMMIODev, (zelt.IDev,)),
    (zelt.IMemDev, (zelt.IDev,)),
    (zelt.IChild, (zelt.IEntry,)),
    (zelt.IHub, (zelt.IEntry,)),
    (zelt.IScalVal_Base, (zelt.IEntry,)),
    (zelt.IScalVal_RO, (zelt.IScalVal_Base,)),
    (zelt.IScalVal_WO, (zelt.IScalVal_Base,)),
    (zelt.IScalVal, (zelt.IScalVal_RO, zelt.IScalVal_WO)),
])
def test_python_bases(cls, bases):
    own = tuple(b for b in cls.__bases__ if b.__module__ == "zelt_api_py")
    assert own == bases


def test_every_class_and_method_has_a_docstring():
    classes = [c for _, c in inspect.getmembers(zelt, inspect.isclass) if c.__module__ == "zelt_api_py"]
    classes.append(zelt.IIntField.IBuilder)
    missing = []
    for cls in classes:
        if not (cls.__doc__ or "").strip():
            missing.append(cls.__name__)
        for name, member in vars(cls).items():
            if name.startswith("_") or not callable(member) or isinstance(member, type):
                continue
            if not (getattr(member, "__doc__", "") or "").strip():
                missing.append("%s.%s" % (cls.__name__, name))
    assert (zelt.hostByteOrder.__doc__ or "").strip()
    assert missing == []


# ---- Error translation -------------------------------------------------------

def _duplicate():
    d = zelt.IDev.create("d")
    d.addAtAddress(zelt.IField.create("f"))
    d.addAtAddress(zelt.IField.create("f"))


def _out_of_range():
    zelt.IMMIODev.create("m", 0x1F).addAtAddress(zelt.IIntField.create("wide"), 0x10, 4)


def _ro_as_read_write():
    d = zelt.IMemDev.create("mem", 16)
    d.addAtAddress(zelt.IIntField.create("r", mode=zelt.IIntField.RO))
    zelt.IScalVal.create(zelt.IPath.create(d).findByName("r"))


@pytest.mark.parametrize("action, error, message", [
    (lambda: zelt.IField.create("a.b"), zelt.InvalidIdentError, "a.b"),
    (lambda: zelt.IDev.create("d").findByName("nosuch_entry"), zelt.NotFoundError, "nosuch_entry: not found in d"),
    (lambda: zelt.IDev.create("d").findByName("x[1"), zelt.InvalidPathError, "x[1"),
    (_duplicate, zelt.DuplicateNameError, "f"),
    (_out_of_range, zelt.AddrOutOfRangeError,
     "wide: from offset 0x10, 4 elements of 4 bytes at stride 0x4 end at 0x20, past the end of m (size 0x1f)"),
    (_ro_as_read_write, zelt.InterfaceNotImplementedError, "/r: read-only, cannot be opened for writing"),
    (lambda: zelt.IIntField.create("f", lsBit=8), zelt.InvalidArgError, "lsBit (bit shift) must be in 0..7"),
    (lambda: zelt.IDev.create("d").findByName(b"x\xff"), zelt.NotFoundError, "x\ufffd: not found in d"),
], ids=["invalid_ident", "not_found", "invalid_path", "duplicate_name", "addr_out_of_range",
        "interface_not_implemented", "invalid_arg", "not_utf8_text"])
def test_native_errors_surface_with_class_and_message(action, error, message):
    with pytest.raises(error) as info:
        action()
    assert str(info.value) == message
    assert isinstance(info.value, zelt.ZELTError)
    assert isinstance(info.value, RuntimeError)


def _board():
    """mem holds regs (mmio) with id (RO), kick (WO), mode (RW) and go (a plain command field)."""
    mem = zelt.IMemDev.create("mem", 0x100)
    regs = zelt.IMMIODev.create("regs", 0x100, zelt.LE)
    regs.addAtAddress(zelt.IIntField.create("id", mode=zelt.IIntField.RO), 0x0)
    regs.addAtAddress(zelt.IIntField.create("kick", mode=zelt.IIntField.WO), 0x4)
    regs.addAtAddress(zelt.IIntField.create("mode"), 0x8)
    regs.addAtAddress(zelt.ICommandField.create("go"), 0xC)
    mem.addAtAddress(regs)
    return mem


# The path's text, then what the entry at its end lacks.
@pytest.mark.parametrize("action, message", [
    (lambda p: zelt.IScalVal.create(p("regs/id")), "/regs/id: read-only, cannot be opened for writing"),
    (lambda p: zelt.IScalVal_RO.create(p("regs/kick")), "/regs/kick: write-only, cannot be opened for reading"),
    (lambda p: zelt.IScalVal.create(p("regs")), "/regs is not an integer field"),
    (lambda p: zelt.IScalVal_RO.create(p("regs/go")), "/regs/go is not an integer field"),
    (lambda p: zelt.ICommand.create(p("regs/mode")), "/regs/mode is not a command"),
    (lambda p: zelt.ICommand.create(p("regs/go")).execute(), "/regs/go: a plain command field, nothing to execute"),
], ids=["read_only", "write_only", "device", "command", "no_command", "plain_command"])
def test_interface_refusals_name_the_path_and_what_it_lacks(action, message):
    mem = _board()
    with pytest.raises(zelt.InterfaceNotImplementedError) as info:
        action(lambda text: zelt.IPath.create(mem).findByName(text))
    assert str(info.value) == message


# A fresh interpreter, so that the root holds only what the script places.
ROOT_MISS_SCRIPT = """
import sys
import zelt_api_py as zelt
if sys.argv[1] == "placed":
    zelt.IDev.getRootDev().addAtAddress(zelt.IDev.create("fpga"))
try:
    zelt.IPath.create("/regs/id")
except zelt.NotFoundError as e:
    print(e)
"""


@pytest.mark.parametrize("root, message", [
    ("empty", "regs: not found in the root device; the root device has no children: place the top device into it"),
    ("placed", "regs: not found in the root device; absolute paths start at the root device's children: fpga"),
])
def test_a_miss_at_the_root_says_where_absolute_paths_start(root, message):
    result = subprocess.run([sys.executable, "-c", ROOT_MISS_SCRIPT, root], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == message + "\n"


def test_error_classes_derive_from_zelt_error():
    names = ["ConfigurationError", "InvalidArgError", "InvalidIdentError", "InternalError",
             "AddressAlreadyAttachedError", "DuplicateNameError", "InvalidPathError", "NotFoundError",
             "NotDevError", "ConversionError", "AddrOutOfRangeError", "IOError", "IntrError",
             "InterfaceNotImplementedError", "BadStatusError"]
    for name in names:
        assert issubclass(getattr(zelt, name), zelt.ZELTError), name
    assert issubclass(zelt.ZELTError, RuntimeError)


def test_owner_of_a_child_whose_device_is_gone_raises_expired_handle_error():
    dev = zelt.IDev.create("gone")
    dev.addAtAddress(zelt.IField.create("f"))
    child = dev.getChild("f")
    del dev
    with pytest.raises(zelt.ExpiredHandleError) as info:
        child.getOwner()
    assert isinstance(info.value, zelt.ZELTError) and isinstance(info.value, RuntimeError)
    assert str(info.value) == ("the object this call needs is gone: keep a reference to a device for as long as "
                               "its children and paths are used (tr1::bad_weak_ptr)")


# ---- Argument checks ---------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: zelt.IField.create(None),
    lambda: zelt.IDev.create(None),
    lambda: zelt.IIntField.create(None),
    lambda: zelt.IMMIODev.create(None, 16),
    lambda: zelt.IDev.create("d").getChild(None),
    lambda: zelt.IDev.create("d").findByName(None),
    lambda: zelt.IDev.create("d").addAtAddress(None),
    lambda: zelt.IField.create("f").setDescription(None),
    lambda: zelt.IPath.create(None),
    lambda: zelt.IPath.create().findByName(None),
    lambda: zelt.IPath.create().append(None),
    lambda: zelt.IIntField.IBuilder.create().name(None),
    lambda: zelt.IDev.create("d").isHub().getChild(None),
], ids=["IField.create", "IDev.create", "IIntField.create", "IMMIODev.create", "getChild", "findByName",
        "addAtAddress", "setDescription", "IPath.create", "IPath.findByName", "IPath.append",
        "IBuilder.name", "IHub.getChild"])
def test_none_for_a_name_path_or_handle_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda: zelt.IDev.create(),
    lambda: zelt.IDev.create("d", 0, 1),
    lambda: zelt.IField.create("f", sizes=4),
    lambda: zelt.IMemDev.create("m"),
    lambda: zelt.IDev.create("d").addAtAddress(zelt.IPath.create()),
    lambda: zelt.IMMIODev.create("m", 16, 12),
    lambda: zelt.IField.create("f").setCacheable(2),
], ids=["missing_argument", "extra_argument", "unknown_keyword", "missing_size", "path_as_field",
        "int_as_byte_order", "int_as_cacheable"])
def test_argument_mismatch_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def _bytes_description(description):
    f = zelt.IField.create("f")
    f.setDescription(description)
    return f


@pytest.mark.parametrize("call", [
    lambda: zelt.IField.create("a\x00b"),
    lambda: zelt.IDev.create("d\x00"),
    lambda: zelt.IIntField.create("a\x00b"),
    lambda: zelt.ICommandField.create("c\x00"),
    lambda: zelt.IMMIODev.create("m\x00", 16),
    lambda: zelt.IMemDev.create("m\x00", 16),
    lambda: zelt.IDev.create("d").findByName("d\x00/nosuch"),
    lambda: zelt.IDev.create("d").isHub().findByName("x\x00"),
    lambda: zelt.IDev.create("d").getChild("f\x00"),
    lambda: zelt.IPath.create("\x00"),
    lambda: zelt.IPath.create().findByName("x\x00y"),
    lambda: zelt.IField.create("f").setDescription("x\x00y"),
    lambda: _bytes_description(b"x\x00y"),
    lambda: zelt.IIntField.IBuilder.create().name("n\x00"),
    lambda: zelt.IIntField.IBuilder.create().build("n\x00"),
    lambda: zelt.loadDescription("board.yaml\x00x"),
    lambda: zelt.loadDescriptionText("device: {name: b, kind: mem, size: 4}", "t\x00.yaml"),
    lambda: zelt.loadDescriptionText("device: {name: b, kind: mem, size: 4}", addresses={"b\x00": "127.0.0.1"}),
    lambda: zelt.loadDescriptionText("device: {name: b, kind: mem, size: 4}", addresses={"b": "127.0.0.1\x00"}),
    lambda: zelt.saveDescription(zelt.IDev.create("d"), "/nonexistent/out\x00.yaml"),
], ids=["IField.create", "IDev.create", "IIntField.create", "ICommandField.create", "IMMIODev.create",
        "IMemDev.create", "IDev.findByName", "IHub.findByName", "getChild", "IPath.create", "IPath.findByName",
        "setDescription", "setDescription_bytes", "IBuilder.name", "IBuilder.build", "loadDescription",
        "loadDescriptionText_source", "loadDescriptionText_device", "loadDescriptionText_address",
        "saveDescription"])
def test_text_with_an_embedded_nul_raises_value_error(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == "embedded null character"


def test_scalar_text_write_with_an_embedded_nul_writes_nothing(regs):
    v = regs.value("reg")
    v.setVal(1)
    with pytest.raises(ValueError, match="embedded null character"):
        v.setVal("2\x003")
    assert v.get_value_as_uint32() == (1, [1])


def test_text_that_is_not_utf8_reads_back_with_replacement_characters():
    f = _bytes_description(b"\xff\xfe")
    assert f.getDescription() == "\ufffd\ufffd"
    mem = zelt.IMemDev.create("mem", 16)
    mem.addAtAddress(f)
    assert mem.getChild("f").getDescription() == "\ufffd\ufffd"
    assert _bytes_description(b"gain \xb5V").getDescription() == "gain \ufffdV"


@pytest.mark.parametrize("enumeration, number, text", [
    (zelt.ByteOrder, 5, "5 is not a valid ByteOrder; its values are UNKNOWN (0), LE (12), BE (21)"),
    (zelt.IIntField.Mode, 7, "7 is not a valid Mode; its values are RO (1), WO (2), RW (3)"),
    (zelt.IField.Cacheable, 9, "9 is not a valid Cacheable; its values are UNKNOWN_CACHEABLE (0), NOT_CACHEABLE (1), "
                               "WT_CACHEABLE (2), WB_CACHEABLE (3)"),
    (zelt.IVisitable.RecursionOrder, 2,
     "2 is not a valid RecursionOrder; its values are RECURSE_DEPTH_AFTER (0), RECURSE_DEPTH_FIRST (1)"),
    (zelt.ByteOrder, "LE", "'LE' is not a valid ByteOrder; its values are UNKNOWN (0), LE (12), BE (21)"),
], ids=["ByteOrder", "Mode", "Cacheable", "RecursionOrder", "ByteOrder_text"])
def test_enumeration_refuses_numbers_it_does_not_define(enumeration, number, text):
    with pytest.raises(ValueError) as info:
        enumeration(number)
    assert str(info.value) == text


def test_enumeration_called_with_a_defined_number_gives_the_named_value():
    assert zelt.ByteOrder(12) is zelt.LE
    assert zelt.IIntField.Mode(zelt.IIntField.RO) is zelt.IIntField.RO
    assert zelt.IField.Cacheable(3) is zelt.IField.WB_CACHEABLE


# ---- Python subclasses of the interfaces ------------------------------------

def test_unimplemented_operation_of_a_python_subclass_raises_pure_virtual_error():
    class Partial(zelt.IField):
        def getName(self):
            return "partial"

    obj = Partial()
    assert obj.getName() == "partial"
    for call in (obj.getSize, obj.getDescription):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == ("Pure virtual function called: Partial.%s is abstract. "
                                   "The Python subclass Partial does not define %s." % (call.__name__, call.__name__))


@pytest.mark.parametrize("cls, method", [
    (zelt.IPath, "toString"),
    (zelt.IPath, "findByName"),
    (zelt.IEntry, "getName"),
    (zelt.IEntry, "getSize"),
    (zelt.IChild, "getOwner"),
    (zelt.IDev, "getChildren"),
], ids=["IPath.toString", "IPath.findByName", "IEntry.getName", "IEntry.getSize", "IChild.getOwner",
        "IDev.getChildren"])
def test_method_of_an_interface_object_made_by_its_constructor_names_method_and_abstract_class(cls, method):
    args = ("x",) if method == "findByName" else ()
    with pytest.raises(RuntimeError) as info:
        getattr(cls(), method)(*args)
    assert str(info.value) == (
        "Pure virtual function called: %s.%s is abstract. %s() makes an empty interface object, only useful as the "
        "base of a Python subclass that defines the methods; use the objects that the library's functions return."
        % (cls.__name__, method, cls.__name__))


def test_field_implemented_in_python_cannot_be_placed():
    class PyField(zelt.IField):
        def getName(self):
            return "py"

    with pytest.raises(TypeError, match="cannot be placed"):
        zelt.IDev.create("d").addAtAddress(PyField())


def test_path_implemented_in_python_is_refused_by_path_operations():
    class PyPath(zelt.IPath):
        def empty(self):
            return True

    with pytest.raises(TypeError, match="made by the library"):
        zelt.IPath.create().append(PyPath())
    with pytest.raises(TypeError, match="made by the library"):
        zelt.IScalVal.create(PyPath())
