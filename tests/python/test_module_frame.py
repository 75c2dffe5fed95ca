"""The module frame: enumerations, constants, class layout, docstrings,
error translation and argument checks."""
import inspect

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
    (lambda: zelt.IPath.create().findByName("nosuch_entry"), zelt.NotFoundError, "nosuch_entry"),
    (lambda: zelt.IDev.create("d").findByName("x[1"), zelt.InvalidPathError, "x[1"),
    (_duplicate, zelt.DuplicateNameError, "f"),
    (_out_of_range, zelt.AddrOutOfRangeError, "wide"),
    (_ro_as_read_write, zelt.InterfaceNotImplementedError, "FIXME"),
    (lambda: zelt.IIntField.create("f", lsBit=8), zelt.InvalidArgError, "lsBit (bit shift) must be in 0..7"),
])
def test_native_errors_surface_with_class_and_message(action, error, message):
    with pytest.raises(error) as info:
        action()
    assert str(info.value) == message
    assert isinstance(info.value, zelt.ZELTError)
    assert isinstance(info.value, RuntimeError)


def test_error_classes_derive_from_zelt_error():
    names = ["ConfigurationError", "InvalidArgError", "InvalidIdentError", "InternalError",
             "AddressAlreadyAttachedError", "DuplicateNameError", "InvalidPathError", "NotFoundError",
             "NotDevError", "ConversionError", "AddrOutOfRangeError", "IOError", "IntrError",
             "InterfaceNotImplementedError", "BadStatusError"]
    for name in names:
        assert issubclass(getattr(zelt, name), zelt.ZELTError), name
    assert issubclass(zelt.ZELTError, RuntimeError)


def test_bad_weak_pointer_error_is_a_runtime_error():
    dev = zelt.IDev.create("gone")
    dev.addAtAddress(zelt.IField.create("f"))
    child = dev.getChild("f")
    del dev
    with pytest.raises(RuntimeError):
        child.getOwner()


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
])
def test_argument_mismatch_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---- Python subclasses of the interfaces ------------------------------------

def test_unimplemented_operation_of_a_python_subclass_raises_pure_virtual_error():
    class Partial(zelt.IField):
        def getName(self):
            return "partial"

    obj = Partial()
    assert obj.getName() == "partial"
    with pytest.raises(RuntimeError, match="Pure virtual function called"):
        obj.getSize()
    with pytest.raises(RuntimeError, match="Pure virtual function called"):
        zelt.IEntry().getName()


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
