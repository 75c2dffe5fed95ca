"""Integer fields, their builder, command fields and scalar values: result
shapes, overloads and the error texts of the sequence forms."""
import os
import resource

import pytest

import zelt_api_py as zelt


# ---- Integer fields and builder ----------------------------------------------

def test_int_field_defaults_and_positional_properties():
    f = zelt.IIntField.create("f")
    assert (f.getSizeBits(), f.isSigned(), f.getLsBit(), f.getMode(), f.getSize()) == (32, False, 0, zelt.IIntField.RW, 4)
    g = zelt.IIntField.create("g", 8, True, 4)
    assert (g.getSizeBits(), g.isSigned(), g.getLsBit(), g.getSize()) == (8, True, 4, 2)
    h = zelt.IIntField.create("h", sizeBits=16, is_Signed=True, lsBit=1, mode=zelt.IIntField.WO, wordSwap=0)
    assert (h.getSizeBits(), h.isSigned(), h.getMode()) == (16, True, zelt.IIntField.WO)
    assert f.isRepeatable() is True
    assert zelt.IIntField.create("fifo", 32, repeatable=False).isRepeatable() is False


def test_builder_chains_and_builds_several_fields():
    b = zelt.IIntField.IBuilder.create()
    assert b.name("a").sizeBits(12) is not None
    first = b.build()
    second = b.build("other")
    assert (first.getName(), first.getSizeBits()) == ("a", 12)
    assert (second.getName(), second.getSizeBits()) == ("other", 12)
    signed = b.clone().isSigned(True).lsBit(3).mode(zelt.IIntField.RO).build("c")
    assert (signed.isSigned(), signed.getLsBit(), signed.getMode()) == (True, 3, zelt.IIntField.RO)
    assert b.build("d").isSigned() is False, "changing a clone leaves the original"
    fifo = b.clone().repeatable(False)
    assert fifo.build("fifo").isRepeatable() is False
    assert b.build("g").isRepeatable() is True, "changing a clone leaves the original"
    assert fifo.reset().build("h").isRepeatable() is True
    assert b.reset().build("e").getSizeBits() == 32
    with pytest.raises(zelt.InvalidArgError, match="wordSwap does not divide size"):
        b.wordSwap(3).build("f")


def test_command_field_is_a_field_but_no_scalar_value():
    mem = zelt.IMemDev.create("mem", 16)
    mem.addAtAddress(zelt.ICommandField.create("cmd"))
    p = zelt.IPath.create(mem).findByName("cmd")
    assert p.tail().getSize() == 1
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.IScalVal_RO.create(p)


def test_read_write_value_needs_a_read_write_field(regs):
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.IScalVal.create(regs.path("ro"))
    ro = zelt.IScalVal_RO.create(regs.path("ro"))
    assert isinstance(ro, zelt.IScalVal_RO) and not hasattr(ro, "setVal")
    assert isinstance(zelt.IScalVal.create(regs.path("reg")), zelt.IScalVal_RO)


def test_write_only_value_writes_a_write_only_field_only():
    mem = zelt.IMemDev.create("mem", 16)
    mmio = zelt.IMMIODev.create("mmio", 16, zelt.LE)
    mem.addAtAddress(mmio)
    mmio.addAtAddress(zelt.IIntField.create("wo", 16, mode=zelt.IIntField.WO), 0)
    mmio.addAtAddress(zelt.IIntField.create("bytes", 8, mode=zelt.IIntField.RO), 0, 2)
    root = zelt.IPath.create(mem)
    wo = zelt.IScalVal_WO.create(root.findByName("mmio/wo"))
    assert not hasattr(wo, "read")
    wo.write(0xbeef)
    assert zelt.IScalVal_RO.create(root.findByName("mmio/bytes")).read() == [0xef, 0xbe]
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.IScalVal_WO.create(root.findByName("mmio/bytes"))
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.IScalVal_RO.create(root.findByName("mmio/wo"))


def test_value_describes_its_field_and_path(regs):
    v = regs.value("arr")
    assert (v.getName(), v.getNelms(), v.getSizeBits(), v.isSigned(), v.getSize()) == ("arr", 4, 32, False, 4)
    assert v.getEnum() is None and v.isHub() is None
    p1, p2 = v.getPath(), v.getPath()
    assert p1 is not p2 and p1.toString() == p2.toString() == "/mmio/arr[0-3]"


# ---- Reads -------------------------------------------------------------------

def test_reads_return_count_and_values_of_the_requested_width(regs_both_orders):
    regs = regs_both_orders
    v = regs.value("reg")
    v.setVal(0xDEADBEEF)
    stored = [0xEF, 0xBE, 0xAD, 0xDE]
    assert regs.reg_bytes() == (stored if regs.byte_order == zelt.LE else stored[::-1])
    assert v.get_value_as_uint32() == (1, [0xDEADBEEF])
    assert v.get_value_as_uint16() == (1, [0xBEEF])
    assert v.get_value_as_uint8() == (1, [0xEF])
    assert v.get_value_as_uint64() == (1, [0xDEADBEEF])
    assert zelt.IScalVal_RO.get_value_as_uint32(inst=regs.ro_value("reg")) == (1, [0xDEADBEEF])


def test_array_read_needs_room_for_every_selected_element(regs):
    v = regs.value("arr")
    v.set_value_as_uint32([1, 2, 3, 4], 4)
    with pytest.raises(zelt.InvalidArgError, match="Invalid Argument: buffer too small"):
        v.get_value_as_uint32()
    assert v.get_value_as_uint32(4) == (4, [1, 2, 3, 4])
    assert v.get_value_as_uint32(6) == (4, [1, 2, 3, 4, 0, 0])
    assert regs.ro_value("arr").get_value_as_uint16(nelms=5) == (4, [1, 2, 3, 4, 0])


def test_large_reads_are_not_limited_to_a_thousand_elements():
    mmio = zelt.IMMIODev.create("mmio", 4 * 1500)
    mmio.addAtAddress(zelt.IIntField.create("big"), 0, 1500)
    mem = zelt.IMemDev.create("mem", 4 * 1500)
    mem.addAtAddress(mmio)
    v = zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/big"))
    assert v.set_value_as_uint32(list(range(1500)), 1500) == 1500
    count, values = v.get_value_as_uint32(1500)
    assert count == 1500 and values == list(range(1500))


@pytest.fixture
def address_space_limit():
    """Caps the process's address space at 1 GiB above its present size for
    the test, so that an oversized buffer fails instead of filling memory.
    Sanitizers reserve far more address space than that: no cap under them."""
    if any(s in os.environ.get("LD_PRELOAD", "") for s in ("libasan", "libtsan")):
        pytest.skip("the sanitizers' shadow memory needs more address space than the cap")
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_buffers_never_exceed_what_the_path_selects(regs, address_space_limit):
    v = regs.value("arr")
    assert v.set_value_as_uint16(7, 2**32 - 1) == 4
    assert v.set_value_as_uint32(9, 2**32 - 1) == 4
    assert v.get_value_as_uint64(4) == (4, [9, 9, 9, 9])
    with pytest.raises(ValueError) as info:
        v.get_value_as_uint64(2**32 - 1)
    assert str(info.value) == ("nelms is 4294967295, but the path selects only 4 elements "
                               "(a result is padded with zeros to at most 1000 entries)")
    with pytest.raises(ValueError):
        regs.ro_value("arr").get_value_as_uint8(2**32 - 1)
    assert len(v.get_value_as_uint32(1000)[1]) == 1000
    with pytest.raises(ValueError) as info:
        v.set_value_as_uint32([1, 2, 3], 2**32 - 1)
    assert str(info.value) == "Expected sequence length is 4294967295. Actual sequence length is 3."


def test_signed_values_cross_as_twos_complement_patterns(regs):
    v = regs.value("s16")
    v.set_value_as_uint16(0xFFFF)
    assert v.get_value_as_uint16() == (1, [65535])
    assert v.get_value_as_uint32() == (1, [0xFFFFFFFF])


@pytest.mark.parametrize("v, stored", [(-1, 0xFFFF), (-2, 0xFFFE), (-2**63, 0), (2**64 - 1, 0xFFFF)])
def test_set_val_writes_a_negative_integer_as_its_twos_complement(regs, v, stored):
    assert regs.value("s16").setVal(v) == 1
    assert regs.ro_value("s16").get_value_as_uint16() == (1, [stored])
    assert regs.value("arr").setVal(v) == 4
    assert regs.ro_value("arr").get_value_as_uint32(4)[1] == [v & 0xFFFFFFFF] * 4


@pytest.mark.parametrize("v", [-2**63 - 1, 2**64])
def test_set_val_refuses_integers_beyond_64_bits(regs, v):
    s = regs.value("s16")
    s.setVal(7)
    with pytest.raises(OverflowError) as info:
        s.setVal(v)
    assert str(info.value) == "%d does not fit 64 bits (-9223372036854775808 to 18446744073709551615)" % v
    assert s.get_value_as_uint16() == (1, [7])


def test_range_argument_takes_an_index_range_or_none(regs):
    v = regs.value("arr")
    assert v.get_value_as_uint32(4, None)[0] == 4
    assert v.get_value_as_uint32(4, zelt.IndexRange(1, 2))[0] == 2
    with pytest.raises(TypeError):
        v.get_value_as_uint32(4, 0)


# ---- Writes ------------------------------------------------------------------

def test_set_val_broadcasts_integers_and_texts(regs):
    v = regs.value("arr")
    assert v.setVal(5) == 4
    assert v.get_value_as_uint32(4)[1] == [5, 5, 5, 5]
    assert v.setVal("7") == 4
    assert v.get_value_as_uint32(4)[1] == [7, 7, 7, 7]
    with pytest.raises(zelt.ConversionError, match="unable to scan string into number"):
        v.setVal("abc")
    assert v.get_value_as_uint32(4)[1] == [7, 7, 7, 7]


def test_integer_forms_write_the_value_into_each_element(regs):
    v = regs.value("arr")
    assert v.set_value_as_uint32(0x11223344, 4) == 4
    assert v.get_value_as_uint32(4)[1] == [0x11223344] * 4
    assert v.set_value_as_uint16(0xABCD, nelms=4) == 4
    assert v.get_value_as_uint32(4)[1] == [0xABCD] * 4
    with pytest.raises(zelt.InvalidArgError, match="not enough values supplied"):
        v.set_value_as_uint32(1)


def test_sequence_write_copies_items_in_order(regs):
    v = regs.value("arr")
    assert v.set_value_as_uint32((9, 8, 7, 6), 4) == 4
    assert v.get_value_as_uint32(4)[1] == [9, 8, 7, 6]


@pytest.mark.parametrize("u32, nelms, error, text", [
    (None, 3, TypeError, "Sequence expected"),
    ({1: 2}, 1, TypeError, "Sequence expected"),
    ([1, 2], 3, ValueError, "Expected sequence length is 3. Actual sequence length is 2."),
    ([1, "x", 3], 3, ValueError,
     'Sequence should contain only items with type "unsigned int". Item at position 1 has "str" type.'),
    ([1, 2, 3.5], 3, ValueError,
     'Sequence should contain only items with type "unsigned int". Item at position 2 has "float" type.'),
    ([1, -1, 3], 3, ValueError,
     'Sequence should contain only values in the range of type "unsigned int". '
     'Item at position 1 is -1, out of range.'),
    ([2**32, 2, 3], 3, ValueError,
     'Sequence should contain only values in the range of type "unsigned int". '
     'Item at position 0 is 4294967296, out of range.'),
], ids=["none", "mapping", "too_short", "str_item", "float_item", "negative_item", "too_large_item"])
def test_sequence_write_errors_leave_the_registers_unchanged(regs, u32, nelms, error, text):
    v = regs.value("arr")
    v.setVal(1)
    with pytest.raises(error) as info:
        v.set_value_as_uint32(u32, nelms)
    assert str(info.value) == text
    assert v.get_value_as_uint32(4)[1] == [1, 1, 1, 1]


def test_set_val_with_a_second_argument_names_the_range(regs):
    v = regs.value("arr")
    for value in (5, "5"):
        with pytest.raises(TypeError) as info:
            v.setVal(value, 3)
        assert str(info.value) == 'setVal(v, range): range must be an IndexRange or None, not "int"'


def test_native_array_forms_refuse_none(regs):
    v = regs.value("arr")
    with pytest.raises(TypeError):
        v.getVal(None)
    with pytest.raises(TypeError):
        v.setVal(None)
    with pytest.raises(TypeError):
        v.setVal(None, 4)


# ---- Enumerations ------------------------------------------------------------

ENUM_BOARD = """
device:
  name: m
  kind: mem
  size: 8
  children:
    - {name: state, bits: 3, enum: {idle: 0, armed: 1, running: 2, error: 7}}
    - {name: trim, bits: 4, signed: true, enum: {back: -1, off: 0, low: -8}}
"""


@pytest.fixture
def enum_values():
    top = zelt.loadDescriptionText(ENUM_BOARD)
    return top, zelt.IScalVal.create(top.findByName("state")), zelt.IScalVal.create(top.findByName("trim"))


def test_enumeration_lists_its_items_in_order_and_maps_both_ways(enum_values):
    _, state, _ = enum_values
    e = state.getEnum()
    assert isinstance(e, zelt.IEnum) and len(e) == e.getNelms() == 4
    assert list(e) == [("idle", 0), ("armed", 1), ("running", 2), ("error", 7)]
    assert dict(e) == {"idle": 0, "armed": 1, "running": 2, "error": 7}
    assert repr(e) == "IEnum({'idle': 0, 'armed': 1, 'running': 2, 'error': 7})"
    assert e.map(7) == e.map("error") == ("error", 7)
    assert e.map(5) == ("5", 5)     # a value without a name: its decimal text
    with pytest.raises(zelt.ConversionError, match="^no enumeration item named stopped$"):
        e.map("stopped")
    with pytest.raises(TypeError):
        e.map(1.5)
    # The names are those the value reads and writes.
    state.setVal("running")
    assert state.read_strings() == [e.map(state.read())[0]] == ["running"]
    # Iterators are independent and end.
    a, b = iter(e), iter(e)
    assert next(a) == ("idle", 0) and list(a) == list(e)[1:] and list(b) == list(e)
    with pytest.raises(StopIteration):
        next(a)
    # An enumeration outlives its value and hierarchy, an iterator its enumeration.
    alone = zelt.IScalVal_RO.create(zelt.loadDescriptionText(ENUM_BOARD).findByName("state")).getEnum()
    items = iter(zelt.IScalVal_RO.create(zelt.loadDescriptionText(ENUM_BOARD).findByName("state")).getEnum())
    assert dict(alone)["error"] == 7 and list(items) == list(e)


def test_signed_enumeration_values_are_the_fields_numbers(enum_values):
    top, state, trim = enum_values
    e = trim.getEnum()
    assert list(e) == [("back", -1), ("off", 0), ("low", -8)]
    assert e.map(-1) == e.map(2 ** 64 - 1) == e.map("back") == ("back", -1)
    assert e.map(-3) == ("-3", -3)
    trim.setVal("low")
    assert trim.read() == e.map("low")[1] == -8
    trim.write(-3)
    assert trim.read_strings() == ["-3"]
    # Read-only and write-only values of a field have its enumeration too.
    for kind in (zelt.IScalVal_RO, zelt.IScalVal_WO):
        assert dict(kind.create(top.findByName("state")).getEnum()) == dict(state.getEnum())


# ---- Python subclasses -------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda o: o.get_value_as_uint64(),
    lambda o: o.get_value_as_uint32(),
    lambda o: o.get_value_as_uint16(),
    lambda o: o.get_value_as_uint8(),
    lambda o: o.set_value_as_uint16(1),
    lambda o: o.set_value_as_uint32(1),
    lambda o: o.set_value_as_uint32([1]),
], ids=["get_uint64", "get_uint32", "get_uint16", "get_uint8", "set_uint16", "set_uint32", "set_uint32_sequence"])
def test_value_functions_on_python_subclasses_raise_not_implemented(call):
    class PyValue(zelt.IScalVal):
        pass

    with pytest.raises(NotImplementedError) as info:
        call(PyValue())
    assert str(info.value) == "Attempted calling Pure Virtual function that is not implemented :getVal"
