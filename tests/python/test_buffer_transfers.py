"""Transfers between scalar values and buffer-protocol objects (bytearray,
memoryview, array.array, NumPy arrays) with the native read or write of the
item width, and read_numpy; checked on the stored bytes."""
import array
import subprocess
import sys
import textwrap

import numpy
import pytest

import zelt_api_py as zelt

# 32-bit elements whose low bytes, halves and sign differ.
WORDS = [0x11223344, 0x80000001, 0xFFFFFFFE, 0x7F]


def masked(width):
    return [w & (2**(8 * width) - 1) for w in WORDS]


def buffers(width, n):
    """Writable buffers of n items of the width: (id, object, items of it)."""
    codes = {1: ("B", "b"), 2: ("H", "h"), 4: ("I", "i"), 8: ("Q", "q")}[width]
    unsigned = "uint%d" % (8 * width)
    yield "array", array.array(codes[0], [0] * n), list
    yield "memoryview", memoryview(bytearray(width * n)).cast(codes[0]), lambda m: m.tolist()
    yield "numpy", numpy.zeros(n, unsigned), lambda a: a.tolist()
    yield "numpy_2d", numpy.zeros((n // 2, 2), unsigned), lambda a: a.ravel().tolist()
    if width == 1:
        yield "bytearray", bytearray(n), list


ALL_BUFFERS = [pytest.param(width, kind, id="%s_%d" % (kind, width))
               for width in (1, 2, 4, 8) for kind, _, _ in buffers(width, 4)]


def make(width, kind, n=4):
    return next((obj, items) for k, obj, items in buffers(width, n) if k == kind)


@pytest.mark.parametrize("width, kind", ALL_BUFFERS)
def test_readinto_fills_each_item_with_the_read_of_its_width(regs, width, kind):
    regs.value("arr").set_value_as_uint32(WORDS, 4)
    buffer, items = make(width, kind)
    assert regs.ro_value("arr").readinto(buffer) == 4
    assert items(buffer) == masked(min(width, 4))


@pytest.mark.parametrize("width, kind", ALL_BUFFERS)
def test_writefrom_writes_each_item_with_the_write_of_its_width(regs, width, kind):
    v = regs.value("arr")
    buffer, items = make(width, kind)
    flat = buffer.reshape(-1) if isinstance(buffer, numpy.ndarray) else buffer
    for i, w in enumerate(masked(width)):
        flat[i] = w
    assert v.writefrom(buffer) == 4
    assert v.get_value_as_uint32(4)[1] == masked(min(width, 4))


def test_buffers_of_a_signed_field_take_the_native_conversions(regs):
    s = regs.value("s16")
    s.write(-2)
    for dtype, expected in [("int8", -2), ("uint16", 0xFFFE), ("int32", -2), ("uint64", 2**64 - 2)]:
        out = numpy.zeros(1, dtype)
        assert s.readinto(out) == 1 and out[0] == expected
    assert s.writefrom(numpy.array([-300], numpy.int32)) == 1
    assert s.read() == -300
    assert s.writefrom(bytes([0x80])) == 1, "an 8-bit value is sign-extended into the wider field"
    assert s.read() == -128


def test_writefrom_takes_read_only_buffers(regs):
    v = regs.value("arr")
    assert v.writefrom(bytes([1, 2, 3, 4])) == 4
    assert v.writefrom(memoryview(b"\x05\x00\x06\x00\x07\x00\x08\x00").cast("H").toreadonly()) == 4
    assert v.read() == [5, 6, 7, 8]


def test_buffer_transfers_take_a_range(regs):
    v = regs.value("arr")
    v.set_value_as_uint32([1, 2, 3, 4], 4)
    out = numpy.zeros(2, numpy.uint32)
    assert v.readinto(out, zelt.IndexRange(2, 3)) == 2 and out.tolist() == [3, 4]
    assert v.writefrom(array.array("I", [9]), range=zelt.IndexRange(0)) == 1
    assert v.read() == [9, 2, 3, 4]


def read_only(a):
    a.flags.writeable = False
    return a


READINTO_ERRORS = [
    ("short", lambda: bytearray(3), ValueError,
     "readinto: the buffer holds 3 items of 1 byte; the transfer covers 4 elements"),
    ("long", lambda: numpy.zeros(5, numpy.uint32), ValueError,
     "readinto: the buffer holds 5 items of 4 bytes; the transfer covers 4 elements"),
    ("odd_size", lambda: numpy.zeros(4, "S3"), ValueError, "readinto: the buffer's items have 3 bytes, not 1, 2, 4 or 8"),
    ("wide_items", lambda: numpy.zeros(4, numpy.complex128), ValueError,
     "readinto: the buffer's items have 16 bytes, not 1, 2, 4 or 8"),
    ("strided", lambda: numpy.zeros(8, numpy.uint32)[::2], ValueError, "readinto: the buffer is not contiguous"),
    ("float", lambda: numpy.zeros(4, numpy.float32), TypeError,
     'readinto: the buffer must hold integers in the host\'s byte order, not items of format "f"'),
    ("big_endian", lambda: numpy.zeros(4, ">u4"), TypeError,
     'readinto: the buffer must hold integers in the host\'s byte order, not items of format ">I"'),
    ("bytes", lambda: bytes(4), TypeError, "readinto: the buffer is read-only"),
    ("read_only_numpy", lambda: read_only(numpy.zeros(4, numpy.uint32)), TypeError, "readinto: the buffer is read-only"),
    ("list", lambda: [0, 0, 0, 0], TypeError,
     'readinto: buffer must support the buffer protocol (bytearray, memoryview, array.array, NumPy array), '
     'not "list"'),
]


@pytest.mark.parametrize("make_buffer, error, text", [e[1:] for e in READINTO_ERRORS],
                         ids=[e[0] for e in READINTO_ERRORS])
def test_readinto_refuses_a_buffer_of_the_wrong_size_or_layout_before_reading(regs, make_buffer, error, text):
    buffer = make_buffer()
    before = bytes(memoryview(buffer).cast("B")) if isinstance(buffer, bytearray) else None
    with pytest.raises(error) as info:
        regs.ro_value("arr").readinto(buffer)
    assert str(info.value) == text
    if before is not None:
        assert bytes(buffer) == before


@pytest.mark.parametrize("buffer, error, text", [
    (bytearray(5), ValueError, "writefrom: the buffer holds 5 items of 1 byte; the transfer covers 4 elements"),
    (numpy.zeros(4, numpy.float64), TypeError,
     'writefrom: the buffer must hold integers in the host\'s byte order, not items of format "d"'),
    (numpy.zeros(8, numpy.uint16)[::2], ValueError, "writefrom: the buffer is not contiguous"),
    (7, TypeError, 'writefrom: buffer must support the buffer protocol (bytearray, memoryview, array.array, '
                   'NumPy array), not "int"'),
], ids=["long", "float", "strided", "int"])
def test_writefrom_refuses_a_buffer_of_the_wrong_size_or_layout_before_writing(regs, buffer, error, text):
    v = regs.value("arr")
    v.setVal(1)
    with pytest.raises(error) as info:
        v.writefrom(buffer)
    assert str(info.value) == text
    assert v.read() == [1, 1, 1, 1]


@pytest.mark.parametrize("bits, signed, dtype", [
    (1, False, "uint8"), (8, True, "int8"), (12, True, "int16"), (16, False, "uint16"), (17, True, "int32"),
    (32, False, "uint32"), (33, False, "uint64"), (64, True, "int64"),
])
def test_read_numpy_gives_an_array_of_the_natural_type(bits, signed, dtype):
    mmio = zelt.IMMIODev.create("mmio", 0x100, zelt.LE)
    mmio.addAtAddress(zelt.IIntField.create("f", bits, signed), 0, 3, 8)
    mem = zelt.IMemDev.create("mem", 0x100)
    mem.addAtAddress(mmio)
    v = zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/f"))
    lo, hi = (-2**(bits - 1), 2**(bits - 1) - 1) if signed else (0, 2**bits - 1)
    v.write([lo, hi, 0])
    got = v.read_numpy()
    assert got.dtype == numpy.dtype(dtype) and got.tolist() == [lo, hi, 0]
    assert v.read_numpy(zelt.IndexRange(1)).tolist() == [hi]


def test_module_works_without_numpy(tmp_path):
    """The module imports and moves buffers without NumPy; only read_numpy
    needs it and says so."""
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # import numpy now fails
        import zelt_api_py as zelt
        mmio = zelt.IMMIODev.create("mmio", 16, zelt.LE)
        mmio.addAtAddress(zelt.IIntField.create("r", 8), 0, 4)
        mem = zelt.IMemDev.create("mem", 16)
        mem.addAtAddress(mmio)
        v = zelt.IScalVal.create(zelt.IPath.create(mem).findByName("mmio/r"))
        v.writefrom(bytes([1, 2, 3, 4]))
        out = bytearray(4)
        assert v.readinto(out) == 4 and list(out) == [1, 2, 3, 4]
        try:
            v.read_numpy()
        except ImportError as e:
            print(e)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "read_numpy needs NumPy (Debian package python3-numpy); readinto fills other buffers\n"
