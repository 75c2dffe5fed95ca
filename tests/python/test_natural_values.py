"""Natural reads and writes (Python integers with the field's sign, checked
against its range), element texts and index ranges; checked on the stored
bytes."""
import pytest

import zelt_api_py as zelt

WIDTHS = [1, 12, 16, 32, 64]


class OneField:
    """A field of the given bits at byte 0 of a little-endian block in a
    memory device, and the block's 8 stored bytes beside it."""

    def __init__(self, bits, signed, lsBit=0):
        self.bits, self.signed = bits, signed
        self.mem = zelt.IMemDev.create("mem", 0x100)
        mmio = zelt.IMMIODev.create("mmio", 0x100, zelt.LE)
        self.mem.addAtAddress(mmio)
        mmio.addAtAddress(zelt.IIntField.create("f", bits, signed, lsBit), 0)
        mmio.addAtAddress(zelt.IIntField.create("whole", 64), 0)
        mmio.addAtAddress(zelt.IIntField.create("raw", 8, mode=zelt.IIntField.RO), 0, 8)
        self.value = zelt.IScalVal.create(self.path("f"))

    def path(self, name):
        return zelt.IPath.create(self.mem).findByName("mmio/" + name)

    def stored(self):
        """The eight bytes from byte 0 as one little-endian number."""
        raw = zelt.IScalVal_RO.create(self.path("raw")).get_value_as_uint8(8)[1]
        return int.from_bytes(bytes(raw), "little")

    def limits(self):
        if self.signed:
            return -2**(self.bits - 1), 2**(self.bits - 1) - 1
        return 0, 2**self.bits - 1


def extremes():
    for bits in WIDTHS:
        yield pytest.param(bits, True, -2**(bits - 1), id="s%d_min" % bits)
        yield pytest.param(bits, True, 2**(bits - 1) - 1, id="s%d_max" % bits)
        yield pytest.param(bits, False, 2**bits - 1, id="u%d_max" % bits)
    yield pytest.param(16, True, -1, id="s16_minus_one")
    yield pytest.param(64, False, 0, id="u64_zero")


@pytest.mark.parametrize("bits, signed, v", extremes())
def test_natural_values_round_trip_at_the_field_extremes(bits, signed, v):
    f = OneField(bits, signed)
    assert f.value.write(v) == 1
    assert f.stored() == v % 2**bits, "two's complement of the field's width, nothing above it"
    assert f.value.read() == v
    assert f.value.read_strings() == [str(v)]


def beyond_extremes():
    for bits in WIDTHS:
        for signed in (True, False):
            lo, hi = OneField(bits, signed).limits()
            kind = "s" if signed else "u"
            yield pytest.param(bits, signed, lo - 1, id="%s%d_below" % (kind, bits))
            yield pytest.param(bits, signed, hi + 1, id="%s%d_above" % (kind, bits))


@pytest.mark.parametrize("bits, signed, v", beyond_extremes())
def test_natural_write_refuses_a_number_outside_the_field_before_writing(bits, signed, v):
    f = OneField(bits, signed)
    f.value.write(0)
    lo, hi = f.limits()
    with pytest.raises(OverflowError) as info:
        f.value.write(v)
    assert str(info.value) == "write: %d does not fit f (%d-bit %s field: %d to %d)" % (
        v, bits, "signed" if signed else "unsigned", lo, hi)
    with pytest.raises(OverflowError, match="^write: %d at position 0 does not fit f " % v):
        f.value.write([v])
    assert f.stored() == 0


def test_signed_fields_read_negative_where_the_bit_patterns_read_large(regs):
    s = regs.value("s16")
    s.write(-3)
    assert s.read() == -3
    assert s.get_value_as_uint16() == (1, [0xFFFD]), "the get_value_as_* forms still give the bit pattern"
    assert s.get_value_as_uint64() == (1, [2**64 - 3])
    assert regs.ro_value("s16").read() == -3


def test_read_gives_an_int_for_one_element_and_a_list_for_an_array(regs):
    regs.value("arr").set_value_as_uint32([1, 2, 3, 4], 4)
    assert regs.value("reg").read() == 0
    assert regs.value("arr").read() == [1, 2, 3, 4]
    assert regs.value("arr").read(zelt.IndexRange(2)) == [3], "the path decides the shape, not the range"
    assert regs.value("arr[2]").read() == 3
    assert regs.ro_value("ro").read() == 0


def test_write_broadcasts_an_integer_or_takes_one_item_per_element(regs):
    import numpy
    v = regs.value("arr")
    assert v.write(7) == 4
    assert v.get_value_as_uint32(4)[1] == [7] * 4
    assert v.write((1, 2, 3, 4)) == 4
    assert v.write([numpy.uint32(9), True, 0, 2**32 - 1]) == 4
    assert v.get_value_as_uint32(4)[1] == [9, 1, 0, 2**32 - 1]
    assert v.write(numpy.int64(5)) == 4
    assert v.write(numpy.arange(4)) == 4
    assert v.get_value_as_uint32(4)[1] == [0, 1, 2, 3]


@pytest.mark.parametrize("value, error, text", [
    ([1, 2, 3], ValueError, "Expected sequence length is 4. Actual sequence length is 3."),
    ([1, 2, 3, 4, 5], ValueError, "Expected sequence length is 4. Actual sequence length is 5."),
    ([1, "2", 3, 4], TypeError, 'write: item at position 1 is "str", not an integer'),
    ([1, 2, 3, 4.0], TypeError, 'write: item at position 3 is "float", not an integer'),
    ([1, 2, -1, 4], OverflowError, "write: -1 at position 2 does not fit arr (32-bit unsigned field: 0 to 4294967295)"),
    (2.5, TypeError, 'write: value must be an integer or a sequence of integers, not "float"'),
    (None, TypeError, 'write: value must be an integer or a sequence of integers, not "NoneType"'),
    ("5", TypeError, 'write: value must be an integer or a sequence of integers, not "str" (setVal writes texts)'),
], ids=["short", "long", "str_item", "float_item", "negative_item", "float", "none", "text"])
def test_natural_write_errors_leave_the_registers_unchanged(regs, value, error, text):
    v = regs.value("arr")
    v.setVal(1)
    with pytest.raises(error) as info:
        v.write(value)
    assert str(info.value) == text
    assert v.get_value_as_uint32(4)[1] == [1, 1, 1, 1]


def test_a_negative_number_fills_only_the_bits_of_its_field():
    f = OneField(12, True, lsBit=4)  # bits 4..15 of the first two bytes
    zelt.IScalVal.create(f.path("whole")).write(2**64 - 1)
    f.value.write(-2048)
    assert f.stored() == 0xFFFFFFFFFFFF800F
    assert f.value.read() == -2048
    f.value.write(5)
    assert f.stored() == 0xFFFFFFFFFFFF005F


@pytest.mark.parametrize("bits", [65, 128])
def test_natural_forms_refuse_fields_wider_than_64_bits(bits):
    f = OneField(bits, False)
    for call in (f.value.read, lambda: f.value.write(1)):
        with pytest.raises(ValueError) as info:
            call()
        assert "f is a %d-bit field; natural values hold at most 64 bits" % bits in str(info.value)


def test_read_strings_gives_the_decimal_texts(regs):
    regs.value("arr").set_value_as_uint32([10, 20, 30, 2**32 - 1], 4)
    assert regs.ro_value("arr").read_strings() == ["10", "20", "30", "4294967295"]
    assert regs.value("arr").read_strings(zelt.IndexRange(1, 2)) == ["20", "30"]
    regs.value("s16").write(-32768)
    assert regs.value("s16").read_strings() == ["-32768"]


@pytest.mark.parametrize("call", [
    lambda o: o.read(), lambda o: o.read_strings(), lambda o: o.write(1),
], ids=["read", "read_strings", "write"])
def test_natural_forms_on_python_subclasses_say_what_is_abstract(call):
    class PyValue(zelt.IScalVal):
        pass

    with pytest.raises(RuntimeError, match="PyValue does not define"):
        call(PyValue())


# ---- Index ranges ------------------------------------------------------------

def test_index_range_holds_its_bounds_and_advances_by_its_width():
    r = zelt.IndexRange(2, 4)
    assert (r.getFrom(), r.getTo(), repr(r)) == (2, 4, "IndexRange(2, 4)")
    assert r.advance() is r and (r.getFrom(), r.getTo()) == (5, 7)
    one = zelt.IndexRange(3)
    assert (one.getFrom(), one.getTo()) == (3, 3)
    one.setFromTo(1, 6)
    one.setFrom(2)
    one.setTo(5)
    assert (one.getFrom(), one.getTo()) == (2, 5)
    one.setFromTo(0)
    assert (one.getFrom(), one.getTo()) == (0, 0)
    assert (zelt.IndexRange(-1, 2).getFrom(), zelt.IndexRange(2, -1).getTo()) == (-1, -1)
    with pytest.raises(zelt.InvalidArgError, match="^Invalid index range$"):
        zelt.IndexRange(5, 3)


# Every setVal/set_value_as_* form and natural write that takes a range, given (1, 2) on the array
# arr = [0, 0, 0, 0]: elements 1 and 2 only.
RANGED = {
    "setVal_int": lambda v, r: v.setVal(9, r),
    "setVal_text": lambda v, r: v.setVal("9", range=r),
    "set_value_as_uint16": lambda v, r: v.set_value_as_uint16(9, 2, r),
    "set_value_as_uint32": lambda v, r: v.set_value_as_uint32(9, 2, r),
    "set_value_as_uint32_sequence": lambda v, r: v.set_value_as_uint32([9, 9], 2, r),
    "write": lambda v, r: v.write(9, r),
    "write_sequence": lambda v, r: v.write([9, 9], r),
}


@pytest.mark.parametrize("call", RANGED.values(), ids=RANGED.keys())
def test_a_range_narrows_every_write_to_its_elements(regs, call):
    v = regs.value("arr")
    v.setVal(0)
    assert call(v, zelt.IndexRange(1, 2)) == 2
    assert v.get_value_as_uint32(4)[1] == [0, 9, 9, 0]


@pytest.mark.parametrize("width", [8, 16, 32, 64])
def test_a_range_narrows_the_get_value_as_reads(regs, width):
    regs.value("arr").set_value_as_uint32([1, 2, 3, 4], 4)
    read = getattr(regs.ro_value("arr"), "get_value_as_uint%d" % width)
    assert read(4, zelt.IndexRange(1, 2)) == (2, [2, 3, 0, 0])
    assert read(nelms=2, range=zelt.IndexRange(-1, 1)) == (2, [1, 2])


def test_a_range_beyond_the_path_fails_before_any_transfer(regs):
    v = regs.value("arr")
    v.setVal(1)
    beyond = zelt.IndexRange(3, 4)
    for call in (lambda: v.read(beyond), lambda: v.write([5, 5], beyond), lambda: v.setVal(5, beyond),
                 lambda: v.get_value_as_uint32(4, beyond), lambda: v.read_strings(beyond)):
        with pytest.raises(zelt.InvalidArgError, match="^Array indices out of range$"):
            call()
    assert v.get_value_as_uint32(4)[1] == [1, 1, 1, 1]


def test_write_refuses_a_list_that_an_item_empties_while_it_converts(regs):
    items = []

    class Emptying:
        def __index__(self):
            items.clear()
            return 1

    items.extend([Emptying(), 2, 3, 4])
    v = regs.value("arr")
    with pytest.raises(ValueError, match="^Expected sequence length is 4. Actual sequence length is 0.$"):
        v.write(items)
    assert v.read() == [0, 0, 0, 0]
