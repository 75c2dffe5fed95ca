"""Building hierarchies, looking them up by path and visiting them from
Python."""
import io

import pytest

import zelt_api_py as zelt


@pytest.fixture
def tree():
    """top (plain device) holds: arr[4] field, scal field, sub device with leaf."""
    top = zelt.IDev.create("top")
    sub = zelt.IDev.create("sub")
    sub.addAtAddress(zelt.IField.create("leaf", 2))
    top.addAtAddress(zelt.IField.create("scal", 4))
    top.addAtAddress(zelt.IField.create("arr", 4), 4)
    top.addAtAddress(sub, 2)
    return top


class Recorder(zelt.IVisitor):
    def __init__(self):
        super().__init__()
        self.seen = []

    def visit(self, x):
        self.seen.append((type(x).__name__, x.getName()))


# ---- Entries, children and lookup --------------------------------------------

def test_is_hub_tells_devices_from_fields(tree):
    assert zelt.IField.create("f").isHub() is None
    hub = tree.isHub()
    assert isinstance(hub, zelt.IHub)
    assert hub.getName() == "top"
    assert hub.getChild("scal").getName() == "scal"


def test_get_child_of_a_missing_name_is_none():
    assert zelt.IDev.create("d").getChild("nothing") is None


def test_add_at_address_places_one_element_by_default(tree):
    child = tree.getChild("scal")
    assert isinstance(child, zelt.IChild)
    assert child.getNelms() == 1
    assert tree.getChild("arr").getNelms() == 4
    assert child.getOwner().getName() == "top"
    assert child.getSize() == 4


def test_get_children_is_a_list_in_name_order(tree):
    children = tree.getChildren()
    assert isinstance(children, list)
    assert [c.getName() for c in children] == ["arr", "scal", "sub"]
    assert [c.getName() for c in tree.isHub().getChildren()] == ["arr", "scal", "sub"]


def test_placed_field_keeps_description_and_takes_the_device_cache_attribute(tree):
    f = zelt.IField.create("described")
    f.setDescription("a register")
    tree.addAtAddress(f)
    assert tree.getChild("described").getDescription() == "a register"
    assert f.getCacheable() == zelt.IField.WT_CACHEABLE
    with pytest.raises(zelt.ConfigurationError):
        f.setCacheable(zelt.IField.NOT_CACHEABLE)


def test_devices_of_every_kind_pass_as_fields_and_hubs(tree):
    mmio = zelt.IMMIODev.create("mmio", 0x100)
    mem = zelt.IMemDev.create("mem", 0x100)
    tree.addAtAddress(mmio)
    tree.addAtAddress(mem)
    tree.addAtAddress(zelt.IIntField.create("int"))
    tree.addAtAddress(zelt.ICommandField.create("cmd"))
    assert zelt.IPath.create(mmio).origin().getName() == "mmio"
    assert zelt.IPath.create(tree.isHub()).origin().getName() == "top"
    assert zelt.IPath.create(tree).findByName("mem").tail().getOwner().getName() == "top"


# ---- Visitors ----------------------------------------------------------------

def test_visitor_sees_device_first_then_fields_with_depth_after(tree):
    v = Recorder()
    tree.accept(v, zelt.IVisitable.RECURSE_DEPTH_AFTER)
    assert v.seen == [("IDev", "top"), ("IField", "arr"), ("IField", "scal"),
                      ("IDev", "sub"), ("IField", "leaf")]


def test_visitor_sees_children_before_their_device_with_depth_first(tree):
    v = Recorder()
    tree.accept(v, zelt.IVisitable.RECURSE_DEPTH_FIRST)
    assert v.seen == [("IField", "arr"), ("IField", "scal"), ("IField", "leaf"),
                      ("IDev", "sub"), ("IDev", "top")]


@pytest.mark.parametrize("depth, names", [
    (zelt.IVisitable.DEPTH_NONE, ["top"]),
    (1, ["top", "arr", "scal", "sub"]),
    (zelt.IVisitable.DEPTH_INDEFINITE, ["top", "arr", "scal", "sub", "leaf"]),
])
def test_recursion_depth_limits_the_walk(tree, depth, names):
    v = Recorder()
    tree.accept(v, zelt.IVisitable.RECURSE_DEPTH_AFTER, recursionDepth=depth)
    assert [n for _, n in v.seen] == names


def test_visitor_defined_with_field_visit_only_sees_devices_as_fields(tree):
    """Without its own visit, a device is visited through the field form."""
    class Counter(zelt.IVisitor):
        count = 0

        def visit(self, x):
            Counter.count += 1

    tree.accept(Counter(), zelt.IVisitable.RECURSE_DEPTH_AFTER)
    assert Counter.count == 5


def test_python_error_in_a_visitor_reaches_the_caller_unchanged(tree):
    marker = ValueError("stop here")

    class Failing(zelt.IVisitor):
        def visit(self, x):
            if x.getName() == "scal":
                raise marker

    with pytest.raises(ValueError) as info:
        tree.accept(Failing(), zelt.IVisitable.RECURSE_DEPTH_AFTER)
    assert info.value is marker


def test_visitor_without_visit_method_fails_with_python_error(tree):
    with pytest.raises(RuntimeError, match="Pure virtual function called"):
        tree.accept(zelt.IVisitor(), zelt.IVisitable.RECURSE_DEPTH_AFTER)


def test_visited_objects_stay_usable_after_the_walk(tree):
    kept = []

    class Keeper(zelt.IVisitor):
        def visit(self, x):
            kept.append(x)

    tree.accept(Keeper(), zelt.IVisitable.RECURSE_DEPTH_AFTER)
    del tree
    assert [x.getName() for x in kept] == ["top", "arr", "scal", "sub", "leaf"]
    assert kept[3].getChild("leaf").getSize() == 2


# ---- Paths -------------------------------------------------------------------

def test_path_text_form_and_element_counts(tree):
    p = zelt.IPath.create(tree)
    assert p.empty() and p.getNelms() == 1 and p.toString() == ""
    assert p.findByName("arr").toString() == "/arr[0-3]"
    assert p.findByName("arr[2]").getNelms() == 1
    assert p.findByName("sub[0-1]/leaf").getNelms() == 2
    assert p.findByName("//scal").toString() == "/scal"
    assert p.empty(), "lookups return new paths"


def test_path_from_text_starts_at_the_root(unique_name):
    name = unique_name("pyroot")
    dev = zelt.IDev.create(name)
    dev.addAtAddress(zelt.IField.create("reg"))
    zelt.IDev.getRootDev().addAtAddress(dev)
    p = zelt.IPath.create("/%s/reg" % name)
    assert p.toString() == "/%s/reg" % name
    assert p.origin().getName() == "ROOT"
    assert zelt.IPath.create().findByName(name).tail().getName() == name


def test_path_lookup_errors(tree):
    p = zelt.IPath.create(tree)
    with pytest.raises(zelt.NotFoundError, match="^nosuch: not found in top$"):
        p.findByName("nosuch")
    with pytest.raises(zelt.NotFoundError, match="^laef: not found in /sub\\[0-1\\]; nearest: leaf$"):
        p.findByName("sub/laef")
    with pytest.raises(zelt.NotDevError, match="^scal: not a device, nothing lies below /scal$"):
        p.findByName("scal/x")
    with pytest.raises(zelt.InvalidPathError, match=r"^arr\[4\]: out of range; arr has indices 0-3$"):
        p.findByName("arr[4]")
    with pytest.raises(RuntimeError):
        zelt.IPath.create().findByName("nowhere_at_all")


def test_path_navigation(tree):
    p = zelt.IPath.create(tree).findByName("sub/leaf")
    assert p.tail().getName() == "leaf"
    assert p.parent().getName() == "sub"
    assert p.origin().getName() == "top"
    copy = p.clone()
    assert p.up().getName() == "leaf"
    assert p.toString() == "/sub[0-1]" and copy.toString() == "/sub[0-1]/leaf"
    assert p.parent() is None
    p.up()
    assert p.up() is None and p.tail() is None


def test_path_joining(tree):
    head = zelt.IPath.create(tree).findByName("sub[1]")
    tail = zelt.IPath.create(tree.getChild("sub").isHub()).findByName("leaf")
    assert head.verifyAtTail(tail)
    joined = head.concat(tail)
    assert joined.toString() == "/sub[1]/leaf" and head.toString() == "/sub[1]"
    head.append(tail)
    assert head.toString() == "/sub[1]/leaf"
    with pytest.raises(zelt.InvalidPathError):
        zelt.IPath.create(tree).findByName("arr").append(tail)


def test_path_clear_resets_levels_and_origin(tree):
    p = zelt.IPath.create(tree).findByName("scal")
    p.clear()
    assert p.empty() and p.origin().getName() == "ROOT"
    p.clear(tree.getChild("sub").isHub())
    assert p.origin().getName() == "sub"
    p.clear(tree)
    assert p.origin().getName() == "top"


# ---- Dumps -------------------------------------------------------------------

def test_dump_writes_the_native_text_to_any_writer(tree):
    out = io.StringIO()
    tree.getChild("arr").dump(out)
    zelt.IPath.create(tree).findByName("arr[1-2]").dump(out)
    assert out.getvalue() == "@top:arr[4]/arr[1-2]"


def test_dump_without_stream_prints_on_standard_output(tree, capfd):
    tree.getChild("arr").dump()
    assert capfd.readouterr().out == "@top:arr[4]"


def test_dump_to_an_object_without_write_raises_type_error(tree):
    with pytest.raises(TypeError):
        tree.getChild("arr").dump(42)
