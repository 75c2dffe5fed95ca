"""Description files from Python: loading, errors, overrides and writing back."""
import pathlib

import pytest

import zelt_api_py as zelt
from sim_process import SIM_TIMEOUT_US, STALL_PROOF_RETRIES

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

BOARD = """
device:
  name: %s
  kind: mem
  size: 0x100
  children:
    - name: regs
      kind: mmio
      size: 0x100
      byte-order: BE
      children:
        - {name: ctrl, bits: 16, offset: 0x4}
        - {name: gain, bits: 12, ls-bit: 4, signed: true, offset: 0x10, count: 2}
        - {name: id, mode: RO, offset: 0x20}
        - name: reset
          kind: command
          offset: 0x30
          sequence: [{path: ctrl, value: 0xbeef}, {path: "gain[1]", value: -5}]
"""


def test_loaded_hierarchy_reads_and_writes_like_one_built_in_code(unique_name):
    name = unique_name("board")
    top = zelt.loadDescriptionText(BOARD % name)
    assert isinstance(top, zelt.IDev)
    assert zelt.IDev.getRootDev().getChild(name) is None  # placed nowhere
    zelt.IDev.getRootDev().addAtAddress(top)
    ctrl = zelt.IScalVal.create(zelt.IPath.create("/%s/regs/ctrl" % name))
    ctrl.setVal(0x1234)
    assert ctrl.get_value_as_uint16() == (1, [0x1234])
    gain = zelt.IScalVal.create(zelt.IPath.create("/%s/regs/gain" % name))
    assert gain.getNelms() == 2 and gain.isSigned() and gain.getSizeBits() == 12
    with pytest.raises(zelt.InterfaceNotImplementedError):
        zelt.IScalVal.create(zelt.IPath.create("/%s/regs/id" % name))
    zelt.ICommand.create(zelt.IPath.create("/%s/regs/reset" % name)).execute()
    assert ctrl.get_value_as_uint16() == (1, [0xbeef])
    assert gain.read() == [0, -5]


@pytest.mark.parametrize("text, message", [
    ("device:\n  name: b\n  kind: mem\n  size: 4\n  colour: red\n",
     "t.yaml:5:3: unknown key 'colour' for a memory device in the top level "
     "(known keys: name, kind, description, cache, use, size, children)"),
    ("device:\n  name: b\n  kind: mmio\n  size: 4\n  children:\n    - {name: x, offset: 2}\n",
     "t.yaml:6:7: building /b/x: AddrOutOfRangeError: x: from offset 0x2, 4 bytes end at 0x6, "
     "past the end of b (size 0x4)"),
    # Written cut, 9 would read back as 1 on a 3-bit field.
    ("device:\n  name: b\n  children:\n    - {name: x, bits: 3, enum: {idle: 0, armed: 1, done: 9}}\n",
     "t.yaml:4:58: 'done' is 9, out of range 0..7 (3 bits, unsigned)"),
    ("device:\n  name: b\n  kind: network\n  children:\n"
     "    - {name: s, kind: field, stream: {port: 9, timeout-us: 1, frame-window: 11, fragment-window: 20}}\n",
     "t.yaml:5:98: 'frame-window' 11 and 'fragment-window' 20 give 2147483648 fragment places, more than 4194304: "
     "their sum must be at most 22"),
])
def test_errors_are_description_errors_with_the_place(text, message):
    with pytest.raises(zelt.DescriptionError) as e:
        zelt.loadDescriptionText(text, "t.yaml")
    assert str(e.value) == message
    assert isinstance(e.value, zelt.ZELTError)


SELF_PLACING = ("blocks: {a: {kind: dev, children: [{use: a, name: x}]}}\n"
                "device: {name: top, children: [{use: a, name: y}]}\n")
NESTED = ("blocks:\n" + "".join("  b%d: {kind: dev, children: [{use: b%d, name: c}]}\n" % (i, i + 1)
                                for i in range(10000)) + "  b10000: {kind: dev}\ndevice: {use: b0, name: top}\n")
DOUBLING = ("blocks:\n  b0: {kind: field}\n" +
            "".join("  b%d: {kind: dev, children: [{use: b%d, name: x}, {use: b%d, name: y}]}\n" % (i + 1, i, i)
                    for i in range(24)) + "device: {use: b24, name: top}\n")


@pytest.mark.parametrize("text, options, message", [
    (SELF_PLACING, {}, "t.yaml:1:36: block 'a' is placed inside itself: /top/y/x repeats /top/y"),
    (NESTED, {}, "t.yaml:101:31: nested more than 100 levels deep: /top/c/c/.../c/c"),
    (DOUBLING, {"maxEntries": 1000},
     "t.yaml:5:50: more than 1000 entries, the limit of a load (maxEntries): /top/x/x/.../y/y"),
], ids=["self-placing", "nested", "doubling"])
def test_loads_without_end_are_refused_with_the_place(text, options, message):
    with pytest.raises(zelt.DescriptionError) as e:
        zelt.loadDescriptionText(text, "t.yaml", **options)
    assert str(e.value) == message


def test_limits_of_a_load_are_keywords(tmp_path):
    text = "device: {name: top, children: [{name: a}, {name: b}]}\n"
    assert len(zelt.loadDescriptionText(text, maxEntries=3).getChildren()) == 2
    with pytest.raises(zelt.DescriptionError, match="more than 2 entries"):
        zelt.loadDescriptionText(text, maxEntries=2)
    with pytest.raises(ValueError, match="maxEntries must be at least 1"):
        zelt.loadDescriptionText(text, maxEntries=0)
    f = tmp_path / "t.yaml"
    f.write_text(text)
    with pytest.raises(zelt.DescriptionError, match="larger than 10 bytes"):
        zelt.loadDescription(str(f), maxFileBytes=10)
    assert zelt.loadDescription(str(f), maxEntries=3, maxFileBytes=len(text)).getName() == "top"


def test_file_errors_name_the_file(tmp_path):
    with pytest.raises(zelt.DescriptionError, match=r"^.*missing\.yaml:1:1: cannot open the file"):
        zelt.loadDescription(str(tmp_path / "missing.yaml"))


def test_an_error_quoting_bytes_that_are_not_utf8_keeps_its_message(tmp_path):
    f = tmp_path / "b.yaml"
    f.write_bytes(b"device:\n  name: b\n  kind: mem\n  size: 4\n  col\xffour: red\n")
    with pytest.raises(zelt.DescriptionError, match="b.yaml:5:3: unknown key 'col\ufffdour'"):
        zelt.loadDescription(str(f))


def test_a_description_holding_bytes_that_are_not_utf8_is_written_with_replacements(tmp_path):
    f = tmp_path / "latin1.yaml"
    f.write_bytes(b"device: {name: b, kind: mem, size: 4, description: caf\xe9}\n")
    top = zelt.loadDescription(str(f))
    assert "description: caf\ufffd\n" in zelt.writeDescription(top)


def test_addresses_and_ports_are_overridden_at_load(zelt_sim, tmp_path):
    sim = zelt_sim("--v2", 0)
    # The example's time-out and retries suit a board, not a simulator under test.
    example = (EXAMPLES / "board.yaml").read_text()
    assert "timeout-us: 2000\n" in example and "retries: 5\n" in example
    board = tmp_path / "board.yaml"
    board.write_text(example.replace("timeout-us: 2000\n", "timeout-us: %d\n" % SIM_TIMEOUT_US)
                     .replace("retries: 5\n", "retries: %d\n" % STALL_PROOF_RETRIES))
    top = zelt.loadDescription(str(board), addresses={"*": "127.0.0.1"}, ports={8192: sim.port})
    ctrl = zelt.IScalVal.create(zelt.IPath.create(top).findByName("regs/control"))
    ctrl.setVal(77)
    assert ctrl.get_value_as_uint32() == (1, [77])
    assert "port: %d" % sim.port in zelt.writeDescription(top)
    with pytest.raises(ValueError):
        zelt.loadDescription(str(EXAMPLES / "board.yaml"), ports={8192: 70000})


def test_command_line_overrides_become_the_load_arguments():
    assert zelt.parseDescriptionOverrides(["10.0.0.1", "adc=10.0.0.3", "10.0.0.2"],
                                          ["0x2000=9", "+8200=0XFFFF", "0=0", "8192=40123"]) == (
        {"*": "10.0.0.2", "adc": "10.0.0.3"}, {0x2000: 9, 8200: 65535, 0: 0, 8192: 40123})
    assert zelt.parseDescriptionOverrides() == ({}, {})


PORT_FORM = "--port takes FILEPORT=PORT with ports 0..65535, not "


@pytest.mark.parametrize("args, error, message", [
    ((["fpga=10.0.0.x"],), zelt.InvalidArgError,
     "--address takes [DEVICE=]IP, not 'fpga=10.0.0.x': '10.0.0.x' is no IPv4 address"),
    ((["255.255.255.255"],), zelt.InvalidArgError,
     "--address takes [DEVICE=]IP, not '255.255.255.255', which is no IPv4 address"),
    (([], ["8192=65536"]), zelt.InvalidArgError, PORT_FORM + "'8192=65536'"),
    (([], ["-1=5"]), zelt.InvalidArgError, PORT_FORM + "'-1=5'"),
    (([], ["0x=5"]), zelt.InvalidArgError, PORT_FORM + "'0x=5'"),
    (([], ["1=2=3"]), zelt.InvalidArgError, PORT_FORM + "'1=2=3'"),
    (("10.0.0.1",), TypeError, 'addresses must be a sequence of str, not "str"'),
    (([], [8192]), TypeError, 'ports: item 0 is "int", not a str (FILEPORT=PORT)'),
], ids=["address", "broadcast", "port-range", "port-negative", "port-hex-digits", "port-pairs", "address-str",
        "port-number"])
def test_command_line_overrides_that_are_none_are_refused_with_the_tools_line(args, error, message):
    with pytest.raises(error) as e:
        zelt.parseDescriptionOverrides(*args)
    assert str(e.value) == message


def test_written_description_loads_into_the_same_hierarchy(tmp_path):
    top = zelt.loadDescriptionText(BOARD % "rt")
    text = zelt.writeDescription(top)
    again = zelt.loadDescriptionText(text)
    assert zelt.writeDescription(again) == text
    zelt.saveDescription(top, str(tmp_path / "saved.yaml"))
    assert zelt.writeDescription(zelt.loadDescription(str(tmp_path / "saved.yaml"))) == text


def test_hierarchy_built_in_python_is_described():
    mmio = zelt.IMMIODev.create("regs", 0x100, zelt.BE)
    mmio.addAtAddress(zelt.IIntField.create("status", 8, mode=zelt.IIntField.RO), 0x10, 4)
    mem = zelt.IMemDev.create("m", 0x100)
    mem.addAtAddress(mmio)
    text = zelt.writeDescription(mem)
    assert "name: status" in text and "mode: RO" in text and "count: 4" in text and "offset: 0x10" in text
    assert zelt.writeDescription(zelt.loadDescriptionText(text)) == text


MODE_BOARD = """
device:
  name: m
  kind: mem
  size: 8
  children:
    - name: regs
      kind: mmio
      size: 8
      children:
        - {name: mode, bits: 3, enum: {idle: 0, armed: 1, done: 5}, offset: 0}
        - {name: lane, bits: 8, ls-bit: 8, offset: 4}
        - {name: byte5, bits: 8, offset: 5}
        - {name: arm, kind: command, offset: 1, sequence: [{path: mode, value: armed}, {path: lane, value: 0x5a}]}
"""


def test_texts_the_field_cannot_hold_are_refused_and_names_drive_sequences():
    top = zelt.loadDescriptionText(MODE_BOARD)
    root = zelt.IPath.create(top)
    mode = zelt.IScalVal.create(root.findByName("regs/mode"))
    lane = zelt.IScalVal.create(root.findByName("regs/lane"))
    mode.setVal("done")
    zelt.ICommand.create(root.findByName("regs/arm")).execute()
    assert mode.read_strings() == ["armed"]
    # Bit 8 of the little-endian register at 4 is in byte 5.
    assert zelt.IScalVal.create(root.findByName("regs/byte5")).read() == lane.read() == 0x5a
    with pytest.raises(zelt.InvalidArgError, match=r"^value 300 is out of range 0\.\.255 \(8 bits, unsigned\)$"):
        lane.setVal("300")
    assert lane.read() == 0x5a
