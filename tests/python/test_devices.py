"""Memory-mapped and memory devices: factories, placement, byte orders and
strides, checked on the bytes that reach the memory buffer."""
import pytest

import zelt_api_py as zelt


def memory_with(mmio, size=0x1000):
    mem = zelt.IMemDev.create("mem", size)
    mem.addAtAddress(mmio)
    return mem


def path(mem, text):
    return zelt.IPath.create(mem).findByName(text)


def byte_view(mem, name, offset, n):
    """A second memory-mapped device at byte 0 of mem with an 8-bit array
    over n bytes from offset, to see what the buffer holds."""
    view = zelt.IMMIODev.create(name, 0x1000)
    view.addAtAddress(zelt.IIntField.create("b", 8, mode=zelt.IIntField.RO), offset, n)
    mem.addAtAddress(view)
    return lambda: zelt.IScalVal_RO.create(path(mem, name + "/b")).get_value_as_uint8(n)[1]


@pytest.mark.parametrize("dev_order, child_order, stored", [
    (zelt.UNKNOWN, zelt.UNKNOWN, [0x78, 0x56, 0x34, 0x12]),
    (zelt.LE, zelt.UNKNOWN, [0x78, 0x56, 0x34, 0x12]),
    (zelt.BE, zelt.UNKNOWN, [0x12, 0x34, 0x56, 0x78]),
    (zelt.BE, zelt.LE, [0x78, 0x56, 0x34, 0x12]),
    (zelt.LE, zelt.BE, [0x12, 0x34, 0x56, 0x78]),
])
def test_child_byte_order_is_its_own_else_the_devices_else_the_hosts(dev_order, child_order, stored):
    mmio = zelt.IMMIODev.create("mmio", 0x1000, dev_order)
    mmio.addAtAddress(zelt.IIntField.create("reg"), 0x10, byteOrder=child_order)
    mem = memory_with(mmio)
    stored_bytes = byte_view(mem, "view", 0x10, 4)
    value = zelt.IScalVal.create(path(mem, "mmio/reg"))
    assert value.setVal(0x12345678) == 1
    assert stored_bytes() == stored
    assert value.get_value_as_uint32() == (1, [0x12345678])


def test_default_byte_order_is_the_host_order():
    mmio = zelt.IMMIODev.create("mmio", 0x1000)
    mmio.addAtAddress(zelt.IIntField.create("reg", 16), 0)
    mem = memory_with(mmio)
    zelt.IScalVal.create(path(mem, "mmio/reg")).setVal(0xA1B2)
    expected = [0xB2, 0xA1] if zelt.hostByteOrder() == zelt.LE else [0xA1, 0xB2]
    assert byte_view(mem, "view", 0, 2)() == expected


def test_array_elements_sit_a_stride_apart():
    mmio = zelt.IMMIODev.create("mmio", 0x100)
    mmio.addAtAddress(zelt.IIntField.create("arr", 8), 0x10, 3, 4)
    mem = memory_with(mmio)
    stored = byte_view(mem, "view", 0x10, 12)
    zelt.IScalVal.create(path(mem, "mmio/arr")).set_value_as_uint32([0xA, 0xB, 0xC], 3)
    assert stored() == [0xA, 0, 0, 0, 0xB, 0, 0, 0, 0xC, 0, 0, 0]


def test_stride_auto_is_the_child_size():
    mmio = zelt.IMMIODev.create("mmio", 0x100)
    mmio.addAtAddress(zelt.IIntField.create("arr", 16), 0x10, 3, zelt.IMMIODev.STRIDE_AUTO)
    mem = memory_with(mmio)
    zelt.IScalVal.create(path(mem, "mmio/arr")).set_value_as_uint16(0x0102, 3)
    assert byte_view(mem, "view", 0x10, 6)() == [2, 1, 2, 1, 2, 1]


@pytest.mark.parametrize("size, stride, error", [
    (0x20, zelt.IMMIODev.STRIDE_AUTO, None),
    (0x1F, zelt.IMMIODev.STRIDE_AUTO,
     "arr: from offset 0x10, 4 elements of 4 bytes at stride 0x4 end at 0x20, past the end of mmio (size 0x1f)"),
    (0x2C, 8, None),
    (0x2B, 8, "arr: from offset 0x10, 4 elements of 4 bytes at stride 0x8 end at 0x2c, past the end of mmio (size 0x2b)"),
])
def test_array_must_end_inside_the_device(size, stride, error):
    mmio = zelt.IMMIODev.create("mmio", size)
    place = lambda: mmio.addAtAddress(zelt.IIntField.create("arr"), 0x10, 4, stride)
    if error is None:
        place()
        assert mmio.getChild("arr").getNelms() == 4
    else:
        with pytest.raises(zelt.AddrOutOfRangeError) as e:
            place()
        assert str(e.value) == error
        assert mmio.getChild("arr") is None


def test_keywords_and_required_arguments_of_the_device_classes():
    mmio = zelt.IMMIODev.create(name="mmio", size=0x100, byteOrder=zelt.BE)
    mmio.addAtAddress(child=zelt.IIntField.create("r"), offset=8, nelms=2, stride=4, byteOrder=zelt.LE)
    assert mmio.getChild("r").getNelms() == 2
    with pytest.raises(TypeError):
        mmio.addAtAddress(zelt.IIntField.create("s"))  # offset is required
    with pytest.raises(TypeError):
        zelt.IMMIODev.create("m")  # size is required
    mem = zelt.IMemDev.create(name="mem", size=0x10)
    mem.addAtAddress(child=zelt.IMMIODev.create("inner", 0x10), nelms=1)
    assert not hasattr(mem, "getBufp")


def test_memory_device_serves_a_memory_mapped_device_from_byte_zero():
    mem = zelt.IMemDev.create("mem", 0x10000)
    mmio = zelt.IMMIODev.create("mmio", 0x10000)
    mmio.addAtAddress(zelt.IIntField.create("r"), 0x100)
    mem.addAtAddress(mmio)
    assert mem.getChild("mmio").getNelms() == 1
    zelt.IScalVal.create(path(mem, "mmio/r")).setVal(0xCAFE)
    assert byte_view(mem, "view", 0x100, 2)() == [0xFE, 0xCA]


def test_nested_memory_mapped_devices_add_their_offsets():
    inner = zelt.IMMIODev.create("inner", 0x10)
    inner.addAtAddress(zelt.IIntField.create("r", 8), 4)
    outer = zelt.IMMIODev.create("outer", 0x1000)
    outer.addAtAddress(inner, 0x100)
    mem = memory_with(outer)
    zelt.IScalVal.create(path(mem, "outer/inner/r")).setVal(0x5A)
    assert byte_view(mem, "view", 0x104, 1)() == [0x5A]


def test_access_beyond_the_memory_buffer_fails():
    mmio = zelt.IMMIODev.create("mmio", 0x100)
    mmio.addAtAddress(zelt.IIntField.create("r"), 0x20)
    mem = memory_with(mmio, size=0x10)
    with pytest.raises(zelt.ConfigurationError, match="MemAddress: read out of range"):
        zelt.IScalVal.create(path(mem, "mmio/r")).get_value_as_uint32()


def test_unrouted_device_fails_on_access():
    mmio = zelt.IMMIODev.create("alone", 0x100)
    mmio.addAtAddress(zelt.IIntField.create("r"), 0)
    with pytest.raises(zelt.ConfigurationError, match="unable to route I/O for read"):
        zelt.IScalVal.create(zelt.IPath.create(mmio).findByName("r")).get_value_as_uint32()
