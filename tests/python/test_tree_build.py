"""Whole trees from a parse result: parse_eager, to_tree, the parts of a
lazy tree that a walk makes at once, and the trees a transform leaves, all
equal to the tree that the result's eager structure (build_eager) describes,
classes, positions and tokens included."""
import copy
import pickle

import pytest
from grammars import JSON

from quenvik import Token, Tolm, Transformer, Tree, Visitor_Recursive, _build, _native
from quenvik.lexer import _default_token_factory
from quenvik.tree import _META_FIELDS as META_FIELDS
from quenvik.tree import Meta, to_tree

TEXT = '{"a": [1, true, null, {"b": []}, "x\\"y"], "c": {}}'


class Labelled(Tree):
    __slots__ = ("label",)


# Tree classes that put a slot or a property of their own where Tree keeps a
# node's children or meta: their trees are made by calling them, so that
# Tree's code reads what was set.
class OwnChildrenSlot(Tree):
    __slots__ = ("_children",)


class OwnMetaSlot(Tree):
    __slots__ = ("_meta", "label")


class OwnChildrenProperty(Tree):
    __slots__ = ("kept",)

    @property
    def _children(self):
        return self.kept

    @_children.setter
    def _children(self, children):
        self.kept = children


class OwnMetaProperty(Tree):
    @property
    def _meta(self):
        return self.__dict__["kept"]

    @_meta.setter
    def _meta(self, meta):
        self.__dict__["kept"] = meta


OWN_FIELDS = [OwnChildrenSlot, OwnMetaSlot, OwnChildrenProperty, OwnMetaProperty]


class Made:
    """A tree class that is not a Tree: called for each node."""

    def __init__(self, data, children, meta):
        self.data, self.children, self.meta = data, children, meta


def reference(result, make):
    """The tree that build_eager's structure describes, each node made with
    make(data, children, meta)."""

    def meta(positions):
        if positions is None:
            return None
        made = Meta()
        for name, value in zip(META_FIELDS, positions, strict=True):
            if value is not None:
                setattr(made, name, value)
        made.empty = False
        return made

    def leaf(value):
        if type(value) is tuple and value and value[0] is _native._TOKEN_TAG:
            return _default_token_factory(value)
        return value

    def build(node):
        if not (type(node) is tuple and node and node[0] is _native._ETREE_TAG):
            return leaf(node)
        _, data, positions, children = node
        return make(data, [build(child) for child in children], meta(positions))

    return build(result.build_eager())


def described(value):
    """Everything a tree holds, as plain values: class, data, positions,
    children; tokens with their type, text and positions."""
    if isinstance(value, (Tree, Made)):
        meta = value.meta
        positions = None if meta is None else {name: getattr(meta, name, None) for name in ("empty", *META_FIELDS)}
        return (type(value).__name__, value.data, positions, [described(child) for child in value.children])
    if value is None:
        return None
    return ("token", value.type, str(value), value.start_pos, value.end_pos, value.line, value.column,
            value.end_line, value.end_column)


OPTIONS = {
    "default": {},
    "positions": {"propagate_positions": True},
    "all tokens": {"keep_all_tokens": True, "propagate_positions": True},
    "no placeholders": {"maybe_placeholders": False},
    "str tokens": {"fast_tokens": False, "propagate_positions": True},
    "tree class": {"tree_class": Labelled, "propagate_positions": True},
    "own children slot": {"tree_class": OwnChildrenSlot, "propagate_positions": True},
    "own meta slot": {"tree_class": OwnMetaSlot, "propagate_positions": True},
    "own children property": {"tree_class": OwnChildrenProperty, "propagate_positions": True},
    "own meta property": {"tree_class": OwnMetaProperty, "propagate_positions": True},
    "earley": {"parser": "earley", "propagate_positions": True},
    "every derivation": {"parser": "earley", "ambiguity": "explicit", "keep_all_tokens": True},
}


def every_tree_read(tree):
    """A lazy tree with every part made by walks that read it all."""
    list(tree.scan_values(lambda value: True))
    return tree


class Rebuild(Transformer):
    """Every rule through __default__: the transform's own trees."""

    __visit_tokens__ = False


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize(
    "road",
    [
        lambda parser, text: parser.parse_eager(text),
        lambda parser, text: every_tree_read(parser.parse(text)),
        lambda parser, text: every_tree_read(Tree("top", [parser.parse(text)])).children[0],
    ],
    ids=["parse_eager", "lazy tree read whole", "lazy subtree read whole"],
)
def test_whole_trees_hold_what_the_result_describes(options, road):
    parser = Tolm(JSON, start="value", **options)
    make = options.get("tree_class", Tree)
    expected = described(reference(parser._tolm.parse(TEXT), make))
    assert described(road(parser, TEXT)) == expected


def test_to_tree_and_a_tree_class_that_is_not_a_tree():
    native = _native.Tolm(JSON, start="value", propagate_positions=True)
    assert described(to_tree(native.parse(TEXT))) == described(reference(native.parse(TEXT), Tree))
    parser = Tolm(JSON, start="value", tree_class=Made, propagate_positions=True)
    expected = described(reference(parser._tolm.parse(TEXT), Made))
    assert described(parser.parse(TEXT)) == described(parser.parse_eager(TEXT)) == expected
    # A root that is not a tree is that value.
    assert str(to_tree(_native.Tolm('start: A\nA: "a"').parse("a")).children[0]) == "a"


@pytest.mark.parametrize("options", [{}, {"propagate_positions": True}, {"keep_all_tokens": True}], ids=str)
def test_a_transform_leaves_the_trees_a_parse_would(options):
    parser = Tolm(JSON, start="value", **options)
    expected = described(parser.parse_eager(TEXT))
    assert described(Rebuild().transform(parser.parse(TEXT))) == expected
    assert described(Rebuild().transform(parser.parse_eager(TEXT))) == expected


def test_a_build_that_fails_halfway_raises_and_the_parser_goes_on():
    parser = Tolm(JSON, start="value")
    calls = []

    def failing(data, children, meta):
        calls.append(data)
        if len(calls) == 5:
            raise MemoryError
        return Tree(data, children, meta)

    with pytest.raises(MemoryError):
        Tolm(JSON, start="value", tree_class=failing).parse_eager(TEXT)
    tree = parser.parse(TEXT)
    assert tree == parser.parse_eager(TEXT)


class Names(Visitor_Recursive):
    def __init__(self):
        self.seen = []

    def __default__(self, tree):
        self.seen.append(tree.data)


def visited(method):
    def walk(tree):
        visitor = Names()
        getattr(visitor, method)(tree)
        return visitor.seen

    return walk


def iterate_then_feed_eof(interactive):
    for _ in interactive.iter_parse():
        pass
    return interactive.feed_eof()


# What each walk gives, as plain values.
WALKS = {
    "iter_subtrees": lambda t: [(s.data, s.meta.start_pos) for s in t.iter_subtrees()],
    "iter_subtrees_topdown": lambda t: [(s.data, s.meta.end_pos) for s in t.iter_subtrees_topdown()],
    "find_data": lambda t: [len(s.children) for s in t.find_data("pair")],
    "find_pred": lambda t: [s.data for s in t.find_pred(lambda s: len(s.children) == 2)],
    "scan_values": lambda t: [str(v) for v in t.scan_values(lambda v: v is not None)],
    "find_token": lambda t: [str(v) for v in t.find_token("SIGNED_NUMBER")],
    "visit": visited("visit"),
    "visit_topdown": visited("visit_topdown"),
    "transform": lambda t: described(Rebuild().transform(t)),
    "pretty": lambda t: t.pretty(),
    "repr": repr,
}


@pytest.mark.parametrize("tree_class", OWN_FIELDS, ids=lambda c: c.__name__)
def test_a_tree_class_with_children_or_meta_of_its_own_is_called_for_every_node(tree_class):
    assert not _build.builds_lazily(tree_class)
    parser = Tolm(JSON, start="value", tree_class=tree_class, propagate_positions=True)
    expected = described(reference(parser._tolm.parse(TEXT), tree_class))
    plain = Tolm(JSON, start="value", propagate_positions=True).parse_eager(TEXT)
    roads = {
        "parse": parser.parse(TEXT),
        "parse_eager": parser.parse_eager(TEXT),
        "resume_parse": parser.parse_interactive(TEXT).resume_parse(),
        "iter_parse, feed_eof": iterate_then_feed_eof(parser.parse_interactive(TEXT)),
    }
    for road, tree in roads.items():
        assert described(tree) == expected, road
        for name, walk in WALKS.items():
            assert walk(tree) == walk(plain), (road, name)
    # A node without positions gets its empty meta once.
    bare = Tolm(JSON, start="value", tree_class=tree_class).parse("[1]")
    assert bare.meta is bare.meta and bare.meta.empty


# (A property that keeps the children in a field of its own once had them
# copied twice, into the original's own list for a deep copy or a pickle.)
@pytest.mark.parametrize("tree_class", OWN_FIELDS, ids=lambda c: c.__name__)
@pytest.mark.parametrize(
    "copied",
    [copy.copy, copy.deepcopy, lambda tree: pickle.loads(pickle.dumps(tree))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copies_of_such_trees_are_equal_to_them(tree_class, copied):
    parser = Tolm(JSON, start="value", tree_class=tree_class, propagate_positions=True)
    tree = parser.parse(TEXT)
    expected = described(parser.parse(TEXT))
    made = copied(tree)
    assert described(made) == expected
    assert described(tree) == expected
    if copied is not copy.copy:
        assert made.children is not tree.children


# A field that holds the children is not copied as state as well (which
# would copy a deep tree by recursion).
@pytest.mark.parametrize("tree_class", OWN_FIELDS, ids=lambda c: c.__name__)
def test_deep_trees_of_such_classes_copy_and_pickle(tree_class):
    tree = Tolm(JSON, start="value", tree_class=tree_class).parse("[" * 3000 + "]" * 3000)
    assert copy.deepcopy(tree) == tree
    assert pickle.loads(pickle.dumps(tree)) == tree


# --- the fields of a subclass in copies ---


class Slotted(Tree):
    __slots__ = ("label", "unset")


class Loose(Tree):
    pass


class KidsAlias(Tree):
    __slots__ = ("kids_alias",)


# Stand-ins, in the table, for the node's own children and meta: a copy's
# field that held the original's holds the copy's own.
CHILDREN, META = object(), object()


def positioned():
    meta = Meta()
    meta.line, meta.column, meta.empty = 3, 4, False
    return meta


def with_fields(tree, **fields):
    for name, value in fields.items():
        setattr(tree, name, tree.children if value is CHILDREN else tree.meta if value is META else value)
    return tree


def parsed(tree_class):
    return Tolm(JSON, start="value", tree_class=tree_class, propagate_positions=True).parse(TEXT)


def kids():
    return [Token("A", "x"), Tree("t", [Token("A", "y")])]


# Each makes a tree whose fields are those given (by name), and names them.
COPY_SHAPES = {
    "slots": lambda: (with_fields(Slotted("n", kids()), label=[1, 2]), {"label": [1, 2]}),
    "__dict__": lambda: (with_fields(Loose("n", kids()), note={"a": 1}), {"note": {"a": 1}}),
    "alias of children": lambda: (with_fields(KidsAlias("n", kids()), kids_alias=CHILDREN), {"kids_alias": CHILDREN}),
    "alias of children in __dict__": lambda: (
        with_fields(Loose("n", kids()), kids=CHILDREN, other=["x"]),
        {"kids": CHILDREN, "other": ["x"]},
    ),
    "alias of children, parsed": lambda: (with_fields(parsed(KidsAlias), kids_alias=CHILDREN), {"kids_alias": CHILDREN}),
    "alias of meta": lambda: (with_fields(Slotted("n", kids(), positioned()), label=META), {"label": META}),
    "alias of meta, own meta slot": lambda: (
        with_fields(OwnMetaSlot("n", kids(), positioned()), label=META),
        {"label": META},
    ),
    "children behind a property": lambda: (OwnChildrenProperty("n", kids()), {"kept": CHILDREN}),
    "children behind a property, parsed": lambda: (parsed(OwnChildrenProperty), {"kept": CHILDREN}),
    "meta behind a property": lambda: (OwnMetaProperty("n", kids(), positioned()), {"kept": META}),
}


def pickled(tree):
    return pickle.loads(pickle.dumps(tree))


# A copier, and whether the tree is copied as a node of another (twice: the
# copy keeps it shared).
COPY_ROADS = {
    "copy": (copy.copy, False),
    "deepcopy": (copy.deepcopy, False),
    "deepcopy, nested": (copy.deepcopy, True),
    "pickle": (pickled, False),
    "pickle, nested": (pickled, True),
}


@pytest.mark.parametrize("shape", COPY_SHAPES.values(), ids=COPY_SHAPES.keys())
@pytest.mark.parametrize("copier, nested", COPY_ROADS.values(), ids=COPY_ROADS.keys())
def test_copies_keep_every_field_of_a_subclass(shape, copier, nested):
    """Every field a subclass adds is copied; one that held the node's own
    list of children or meta holds the copy's own, as the copy module's
    memo gives; the original is left as it was."""
    tree, fields = shape()
    before = described(tree)
    if nested:
        top = copier(Tree("top", [tree, tree]))
        made = top.children[0]
        assert top.children[1] is made
    else:
        made = copier(tree)
    assert type(made) is type(tree) and described(made) == before and described(tree) == before
    shallow = copier is copy.copy
    assert (made.children is tree.children) is shallow and (made.meta is tree.meta) is shallow
    for name, value in fields.items():
        got = getattr(made, name)
        if value is CHILDREN:
            assert got is made.children, name
        elif value is META:
            assert got is made.meta, name
        else:
            assert got == value and (got is getattr(tree, name)) is shallow, name
    if isinstance(tree, Slotted):
        assert not hasattr(made, "unset")


class ChildrenWithoutSetter(Tree):
    @property
    def _children(self):
        return []


class MetaWithoutSetter(Tree):
    @property
    def _meta(self):
        return None


# A property that cannot be set fails the build with the error that names
# it (the parser itself is made).
@pytest.mark.parametrize(
    "tree_class, name", [(ChildrenWithoutSetter, "_children"), (MetaWithoutSetter, "_meta")], ids=["children", "meta"]
)
@pytest.mark.parametrize("build", ["parse", "parse_eager"])
def test_a_property_without_a_setter_is_named_when_a_tree_is_built(tree_class, name, build):
    parser = Tolm(JSON, start="value", tree_class=tree_class)
    with pytest.raises(AttributeError, match=f"'{name}'") as info:
        getattr(parser, build)(TEXT)
    assert tree_class.__name__ in str(info.value)
