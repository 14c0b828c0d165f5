"""Trees from quenvik.Tolm.parse: read lazily from the engine, they walk as
the trees built whole do, untouched or read; every tree a walk hands out is
the root's own and lives as long as it; changes made to a tree are
followed; nothing waits for the cyclic collector; walks, pickling and copies
work at any depth."""
import copy
import gc
import pickle
import sys
import threading
import time
import weakref

import pytest
from grammars import ITEMS

from quenvik import Token, Tolm, Transformer, Tree, Visitor_Recursive, _build, _native
from quenvik.tree import to_tree

TEXT = "a (b 1 (c [d] []) 2) [(e)] f 3"
PARSER = Tolm(ITEMS)


def fresh():
    """A tree straight from a parse: nothing below its root is made yet."""
    return PARSER.parse(TEXT)


def touched():
    """The same tree once its root's children were read."""
    tree = PARSER.parse(TEXT)
    assert tree.children
    return tree


def eager():
    """The same tree built whole, holding nothing of the engine."""
    return PARSER.parse_eager(TEXT)


def a_subtree(make):
    """A subtree that a walk handed out (still untouched for `fresh`)."""
    return next(make().find_data("group"))


def count(kind):
    gc.collect()
    return sum(type(value) is kind for value in gc.get_objects())


class Recorder(Visitor_Recursive):
    """Records the nodes with a method: group and maybe."""

    def __init__(self):
        self.seen = []

    def group(self, tree):
        self.seen.append(tree)

    def maybe(self, tree):
        self.seen.append(tree)


class RecordAll(Recorder):
    def __default__(self, tree):
        self.seen.append(tree)


def visited(visitor_class, method):
    """A walk: the nodes a visitor's method saw."""

    def run(tree):
        visitor = visitor_class()
        getattr(visitor, method)(tree)
        return visitor.seen

    return run


WALKS = {
    "iter_subtrees": lambda t: list(t.iter_subtrees()),
    "iter_subtrees_topdown": lambda t: list(t.iter_subtrees_topdown()),
    "find_data": lambda t: list(t.find_data("group")),
    "find_data_root": lambda t: list(t.find_data("start")),
    "find_pred": lambda t: list(t.find_pred(lambda s: len(s.children) == 3)),
    "scan_values": lambda t: list(t.scan_values(lambda v: v is None or v.type == "NAME")),
    "find_token": lambda t: list(t.find_token("NUMBER")),
    "visit": visited(Recorder, "visit"),
    "visit_every_node": visited(RecordAll, "visit"),
    "visit_topdown": visited(Recorder, "visit_topdown"),
    "visit_topdown_every_node": visited(RecordAll, "visit_topdown"),
    "pretty": lambda t: t.pretty(),
}


def plain(values):
    """Walk results as comparable values (tokens as type and text)."""
    if isinstance(values, str):
        return values
    return [v if isinstance(v, Tree) or v is None else (v.type, str(v)) for v in values]


@pytest.mark.parametrize("walk", WALKS.values(), ids=WALKS.keys())
@pytest.mark.parametrize("start", [lambda make: make(), a_subtree], ids=["root", "subtree"])
def test_every_walk_gives_the_same_untouched_read_and_built_whole(walk, start):
    expected = plain(walk(start(eager)))
    assert expected or start is a_subtree, "the fixture must give something to compare"
    assert plain(walk(start(fresh))) == expected
    assert plain(walk(start(touched))) == expected


def test_walk_orders_on_a_small_tree():
    tree = PARSER.parse("a (b) c")
    assert [t.data for t in tree.iter_subtrees()] == ["name", "name", "group", "name", "start"]
    assert [t.data for t in tree.iter_subtrees_topdown()] == ["start", "name", "group", "name", "name"]
    assert [str(v) for v in tree.scan_values(lambda v: True)] == ["a", "b", "c"]


def test_a_parse_that_is_never_walked_makes_only_its_root():
    before = count(Tree)
    tree = fresh()
    assert count(Tree) == before + 1 and tree.data == "start"


def test_values_that_scan_values_gives_are_the_trees_own_children():
    tree = fresh()
    found = list(tree.find_token("NAME"))
    children = [value for node in tree.iter_subtrees() for value in node.children]
    assert [str(v) for v in found] == list("abcdef")
    assert all(any(value is child for child in children) for value in found)


def test_parse_eager_holds_nothing_of_the_engine_and_parse_holds_the_result():
    before = count(_native.ParseTree)
    kept = eager()
    assert count(_native.ParseTree) == before
    lazy = fresh()
    assert count(_native.ParseTree) == before + 1
    assert lazy == kept == to_tree(_native.Tolm(ITEMS).parse(TEXT))
    del lazy
    assert count(_native.ParseTree) == before


def test_a_custom_lexers_tokens_are_walked_as_the_tree_holds_them():
    yielded = [Token("NAME", "x"), Token("NUMBER", "1"), Token("NAME", "y")]

    class Lexer:
        def __init__(self, conf):
            pass

        def lex(self, state, parser_state):
            return iter(yielded)

    tree = Tolm(ITEMS, lexer=Lexer).parse("anything")
    assert [t.data for t in tree.iter_subtrees_topdown()] == ["start", "name", "item", "name"]
    found = list(tree.scan_values(lambda v: True))
    assert all(a is b for a, b in zip(found, yielded, strict=True))
    assert list(tree.find_token("NUMBER"))[0] is yielded[1]


# --- a subclass whose `children` shows less than the node holds ---


class Shown(Tree):
    """Leaves the None placeholders and the notes out of `children`."""

    @property
    def children(self):
        own = Tree.children.__get__(self)
        return [c for c in own if c is not None and not (isinstance(c, Tree) and c.data == "note")]


OWN_ITEMS = r"""
start: "<" [NAME] ">" item*
item: "(" [NAME] item* ")" -> group
    | "!" NAME -> note
NAME: /[a-z]+/
%ignore " "
"""
OWN_TEXT = "<> (a (b) !n () (!o)) !m (c)"


def own_shape(value):
    """`value` as plain data, read through Tree's own `children`."""
    if isinstance(value, Tree):
        return (value.data, [own_shape(child) for child in Tree.children.__get__(value)])
    return str(value) if isinstance(value, (Token, _native.FastToken)) else value


class Nested(Transformer):
    def __default__(self, data, children, meta):
        return (data, children)

    def __default_token__(self, token):
        return str(token)


def names(trees):
    return [tree.data for tree in trees]


OWN_WALKS = {
    "transform": lambda t: Nested().transform(t),
    "transform, tokens kept": lambda t: Transformer().transform(t),
    "iter_subtrees": lambda t: names(t.iter_subtrees()),
    "iter_subtrees_topdown": lambda t: names(t.iter_subtrees_topdown()),
    "find_data": lambda t: len(list(t.find_data("note"))),
    "scan_values": lambda t: [own_shape(v) for v in t.scan_values(lambda v: True)],
    "visit": lambda t: names(visited(RecordAll, "visit")(t)),
    "visit_topdown": lambda t: names(visited(RecordAll, "visit_topdown")(t)),
    "pretty": lambda t: t.pretty(),
    "repr": repr,
    "hash": hash,
    "copy": lambda t: own_shape(copy.copy(t)),
    "deepcopy": lambda t: own_shape(copy.deepcopy(t)),
    "pickle": lambda t: own_shape(pickle.loads(pickle.dumps(t))),
}
OWN_ROADS = {
    "fresh": lambda tree_class: Tolm(OWN_ITEMS, tree_class=tree_class).parse(OWN_TEXT),
    "touched": lambda tree_class: [tree := Tolm(OWN_ITEMS, tree_class=tree_class).parse(OWN_TEXT), tree.children][0],
    "parse_eager": lambda tree_class: Tolm(OWN_ITEMS, tree_class=tree_class).parse_eager(OWN_TEXT),
    "built by hand": lambda tree_class: Tolm(OWN_ITEMS, tree_class=lambda d, c, m: tree_class(d, c, m)).parse_eager(OWN_TEXT),
}


def shown_and_plain(road, place):
    """The same tree made of Shown and of Tree, at the root or below one."""
    shown, plain = road(Shown), road(Tree)
    assert type(shown) is Shown
    if place == "below":
        return Tree("top", [shown]), Tree("top", [plain])
    return shown, plain


@pytest.mark.parametrize("walk", OWN_WALKS.values(), ids=OWN_WALKS.keys())
@pytest.mark.parametrize("road", OWN_ROADS.values(), ids=OWN_ROADS.keys())
@pytest.mark.parametrize("place", ["root", "below"])
def test_every_walk_reads_each_nodes_own_children_at_the_root_as_below(walk, road, place):
    """A walk gives over a tree of Shown what it gives over the same tree of
    Tree: it reads the lists that Tree's `children` gives, not Shown's."""
    shown, plain = shown_and_plain(road, place)
    assert walk(shown) == walk(plain)


@pytest.mark.parametrize("road", OWN_ROADS.values(), ids=OWN_ROADS.keys())
@pytest.mark.parametrize("place", ["root", "below"])
def test_trees_compare_by_each_nodes_own_children(road, place):
    shown, plain = shown_and_plain(road, place)
    assert shown == plain and plain == shown
    seen = road(Shown)
    assert len(seen.children) < len(Tree.children.__get__(seen)) and seen != Tree(seen.data, seen.children)


# --- changes made to a tree are what later walks see ---


def test_renamed_nodes_are_found_by_their_new_names():
    tree = fresh()
    for group in tree.find_data("group"):
        group.data = "name"
    assert len(list(tree.find_data("name"))) == 9 and list(tree.find_data("group")) == []
    root = fresh()
    root.data = "top"
    assert list(root.find_data("top")) == [root] and list(root.find_data("start")) == []


def test_children_set_on_an_untouched_node_are_walked():
    walks = []
    for make in (fresh, touched, eager):
        tree = make()
        next(tree.find_data("maybe")).children = [Tree("name", ["z"])]
        walks.append(([t.data for t in tree.iter_subtrees()], [str(v) for v in tree.scan_values(lambda v: True)]))
    assert walks[0] == walks[1] == walks[2] and "z" in walks[0][1]


@pytest.mark.parametrize("make", [fresh, touched, eager])
def test_a_top_down_walk_follows_children_changed_on_the_way(make):
    tree = make()
    seen = []
    for node in tree.iter_subtrees_topdown():
        seen.append(node.data)
        if node.data == "group":
            node.children = [Tree("name", ["x"])] if len(node.children) > 1 else []
    assert seen == ["start", "name", "group", "name", "maybe", "group", "name", "item"]


@pytest.mark.parametrize("make", [fresh, touched, eager])
def test_a_top_down_visitor_follows_the_changes_of_its_methods(make):
    class Prune(Visitor_Recursive):
        def __init__(self):
            self.seen = []

        def group(self, tree):
            self.seen.append(len(tree.children))
            tree.children = tree.children[:1]

        def maybe(self, tree):
            self.seen.append(-1)

    visitor = Prune()
    tree = make()
    assert visitor.visit_topdown(tree) is tree
    assert visitor.seen == [4, -1, 1]



class RenameBelow(Visitor_Recursive):
    """visit_topdown: each group renames the names below it (through a walk
    of its own, without reading children) to maybe, which has a method."""

    def __init__(self):
        self.seen = []

    def group(self, tree):
        self.seen.append(("group", len(tree.children) if self.seen else 0))
        for name in tree.find_data("name"):
            name.data = "maybe"

    def maybe(self, tree):
        self.seen.append(("maybe", str(tree.children[0]) if tree.children else None))


class RenameLater(Visitor_Recursive):
    """visit: the first group renames every name of the whole tree to
    maybe; the names after it in the walk are then visited as maybes."""

    def __init__(self, root):
        self.root, self.seen = root, []

    def group(self, tree):
        self.seen.append("group")
        if self.seen.count("group") == 1:
            for name in self.root.find_data("name"):
                name.data = "maybe"

    def maybe(self, tree):
        self.seen.append("maybe")


class RenameFromInside(Visitor_Recursive):
    """visit_topdown: each group reads its children (its subtree is then
    walked in Python); the first maybe, inside one, renames every name of
    the whole tree to maybe, those still to come outside it included."""

    def __init__(self, root):
        self.root, self.seen = root, []

    def group(self, tree):
        self.seen.append(("group", len(tree.children)))

    def maybe(self, tree):
        self.seen.append(("maybe", len(tree.children)))
        if len(self.seen) == 3:
            for name in self.root.find_data("name"):
                name.data = "maybe"


def rename_while_finding(tree):
    """find_data: at the first group, every name is renamed group."""
    found = []
    for group in tree.find_data("group"):
        found.append(group.data)
        if len(found) == 1:
            for name in tree.find_data("name"):
                name.data = "group"
    return found


@pytest.mark.parametrize(
    "walk",
    [
        lambda t: (lambda v: (v.visit_topdown(t), v.seen)[1])(RenameBelow()),
        lambda t: (lambda v: (v.visit_topdown(t), v.seen)[1])(RenameFromInside(t)),
        lambda t: (lambda v: (v.visit(t), v.seen)[1])(RenameLater(t)),
        rename_while_finding,
    ],
    ids=["visit_topdown", "visit_topdown_from_a_part_walked_in_python", "visit", "find_data"],
)
def test_names_changed_during_a_walk_by_another_walk_are_followed(walk):
    """A walk that lets the engine pass over nodes by name judges the nodes
    renamed meanwhile (by a walk of the caller's, without reading children)
    by their new names, as a walk in Python does."""
    expected = walk(eager())
    assert walk(touched()) == expected
    assert walk(fresh()) == expected

# --- every derivation of an ambiguous text: nodes with two parents ---

AMBIGUOUS = r"""
start: e
e: e "+" e | NUM
NUM: /[0-9]+/
"""


class Sum(Transformer):
    def e(self, children):
        return children[0] if len(children) == 1 else f"({children[0]}+{children[1]})"

    def _ambig(self, children):
        return sorted(children)


class RecordSums(Visitor_Recursive):
    def __init__(self):
        self.seen = []

    def e(self, tree):
        self.seen.append(tree)

    def _ambig(self, tree):
        self.seen.append(tree)


AMBIGUOUS_WALKS = {
    "iter_subtrees": lambda t: list(t.iter_subtrees()),
    "iter_subtrees_topdown": lambda t: list(t.iter_subtrees_topdown()),
    "find_data": lambda t: list(t.find_data("e")),
    "find_data_ambig": lambda t: list(t.find_data("_ambig")),
    "find_pred": lambda t: list(t.find_pred(lambda s: len(s.children) == 3)),
    "scan_values": lambda t: list(t.scan_values(lambda v: True)),
    "find_token": lambda t: list(t.find_token("NUM")),
    "visit": visited(RecordSums, "visit"),
    "visit_every_node": visited(RecordAll, "visit"),
    "visit_topdown": visited(RecordSums, "visit_topdown"),
    "pretty": lambda t: t.pretty(),
    "transform": lambda t: Sum().transform(t),
}


@pytest.mark.parametrize("walk", AMBIGUOUS_WALKS.values(), ids=AMBIGUOUS_WALKS.keys())
@pytest.mark.parametrize("touch", [False, True], ids=["untouched", "touched"])
def test_every_walk_over_every_derivation_gives_what_it_gives_over_the_copy(walk, touch):
    """An ambiguous Earley parse kept whole shares nodes between its
    derivations; every walk gives over it what it gives over the copy that
    parse_eager makes."""
    parser = Tolm(AMBIGUOUS, parser="earley", ambiguity="explicit")
    text = "1+2+3+4"
    comparable = lambda value: value if isinstance(value, (str, Tree)) else plain(value)  # noqa: E731
    expected = comparable(walk(parser.parse_eager(text)))
    assert expected, "the fixture must give something to compare"
    tree = parser.parse(text)
    if touch:
        assert tree.children
    assert comparable(walk(tree)) == expected


# --- what a walk keeps, and what goes ---


class Weak(Tree):
    """A tree that a weak reference can follow."""

    __slots__ = ("__weakref__",)


def live_results():
    """The parse results alive, without a collection first."""
    return sum(type(value) is _native.ParseTree for value in gc.get_objects())


class WeakRecorder(Visitor_Recursive):
    """Records a weak reference to every node, and holds none."""

    def __init__(self):
        self.seen = []

    def __default__(self, tree):
        self.seen.append(weakref.ref(tree))


def weakly(walk):
    return lambda tree: [weakref.ref(node) for node in walk(tree)]


def weakly_visited(method):
    return lambda tree: (lambda visitor: (getattr(visitor, method)(tree), visitor.seen)[1])(WeakRecorder())


# Each gives weak references to the trees it handed out, in order, and
# holds none of them.
HANDING_WALKS = {
    "iter_subtrees": weakly(lambda t: t.iter_subtrees()),
    "iter_subtrees_topdown": weakly(lambda t: t.iter_subtrees_topdown()),
    "find_data": weakly(lambda t: t.find_data("name")),
    "find_pred": weakly(lambda t: t.find_pred(lambda s: s.data != "item")),
    "visit": weakly_visited("visit"),
    "visit_topdown": weakly_visited("visit_topdown"),
    "children": weakly(lambda t: [child for child in t.children if isinstance(child, Tree)]),
}


@pytest.mark.parametrize("walk", HANDING_WALKS.values(), ids=HANDING_WALKS.keys())
@pytest.mark.parametrize("touch", [False, True], ids=["untouched", "touched"])
def test_every_tree_a_walk_hands_out_lives_as_long_as_the_root(walk, touch):
    """As in a tree built whole: the trees a walk handed out are the root's
    own, each node one object, followed by weak references for as long as
    the root lives and freed with it, without the collector."""
    parser = Tolm(ITEMS, tree_class=Weak)
    text = " ".join([TEXT] * 300)
    nodes = sum(1 for _ in parser.parse_eager(text).iter_subtrees())
    gc.disable()
    try:
        results = live_results()
        tree = parser.parse(text)
        if touch:
            assert tree.children
        refs = walk(tree)
        assert len(refs) > 300
        assert all(ref() is not None for ref in refs)
        assert len({id(node) for node in tree.iter_subtrees()}) == nodes
        # A second walk hands out the same objects.
        again = walk(tree)
        assert len(again) == len(refs) and all(a() is ref() for a, ref in zip(again, refs, strict=True))
        del tree
        assert [ref() for ref in refs] == [None] * len(refs)
        assert live_results() == results
    finally:
        gc.enable()


def test_trees_a_walk_handed_out_outlive_the_dropped_root():
    gc.disable()
    try:
        parser = Tolm(ITEMS, tree_class=Weak)
        text = " ".join([TEXT] * 50)
        tree = parser.parse(text)
        held = list(tree.find_data("group"))[:2]
        everything = [weakref.ref(node) for node in tree.iter_subtrees()]
        below = {id(node) for kept in held for node in kept.iter_subtrees()}
        del tree
        alive = {id(ref()) for ref in everything if ref() is not None}
        assert alive == below and len(alive) > 2
        assert held == list(parser.parse_eager(text).find_data("group"))[:2]
    finally:
        gc.enable()


RESULT_USES = {
    "walks": lambda parser, text: (list(parser.parse(text).iter_subtrees()), parser.parse(text).pretty()),
    "find_data, next": lambda parser, text: next(parser.parse(text).find_data("group")).children,
    "transform": lambda parser, text: Transformer().transform(parser.parse(text)),
    "transform with methods": lambda parser, text: Renamer().transform(parser.parse(text)),
    "transform of a read tree": lambda parser, text: Renamer().transform(children_read(parser.parse(text))),
    "visit": lambda parser, text: RecordAll().visit(parser.parse(text)),
}


class Renamer(Transformer):
    def group(self, children):
        return Tree("g", children)

    def NAME(self, token):  # noqa: N802 - named after the terminal
        return str(token)


def children_read(tree):
    assert tree.children
    return tree


@pytest.mark.parametrize("use", RESULT_USES.values(), ids=RESULT_USES.keys())
def test_nothing_of_a_dropped_result_waits_for_the_collector(use):
    """No reference cycle in what a parse, a walk or a transform leaves:
    with the collector off, the result and every tree go with the last
    reference."""
    parser = Tolm(ITEMS)
    text = " ".join([TEXT] * 50)
    gc.collect()
    gc.disable()
    try:
        results, trees = live_results(), sum(isinstance(value, Tree) for value in gc.get_objects())
        value = use(parser, text)
        assert value
        del value
        assert live_results() == results
        assert sum(isinstance(value, Tree) for value in gc.get_objects()) == trees
    finally:
        gc.enable()


def test_the_collector_is_left_as_the_caller_set_it_meanwhile():
    """Builds on one thread while another switches the collector off: the
    package never switches it back."""
    parser = Tolm(ITEMS)
    text = " ".join([TEXT] * 3000)
    started, stop = threading.Event(), threading.Event()

    def build():
        while not stop.is_set():
            started.set()
            parser.parse_eager(text)
            parser.parse(text).pretty()

    thread = threading.Thread(target=build)
    try:
        thread.start()
        started.wait()
        time.sleep(0.05)
        gc.disable()
        stop.set()
        thread.join()
        assert not gc.isenabled()
    finally:
        stop.set()
        gc.enable()


def test_a_dropped_tree_goes_at_once_whatever_a_walk_kept():
    gc.disable()
    try:
        tree = Tolm(ITEMS, tree_class=Weak).parse(TEXT)
        kept = list(tree.find_data("group"))
        renamed = next(tree.find_data("name"))
        renamed.data = "renamed"
        watched = [weakref.ref(node) for node in [tree, renamed, *kept]]
        results = live_results()
        del tree, kept, renamed
        assert [ref() for ref in watched] == [None] * len(watched)
        assert live_results() == results - 1
    finally:
        gc.enable()


def test_what_a_walk_handed_out_stays_part_of_the_tree():
    tree = fresh()
    inner, _, outer = tree.find_data("group")
    for node in tree.find_data("name"):
        node.data = "label"
    node = None
    # Kept trees are their parents' children, also once the root is gone,
    # and the changes made to dropped ones below them stay.
    del tree
    assert [child.data for child in outer.children] == ["label", "item", "group", "item"]
    assert outer.children[2] is inner and inner.children[0].data == "label"
    # Changed and dropped: the change stays.
    tree = fresh()
    for node in tree.find_data("name"):
        node.data = "label"
    for node in tree.find_data("group"):
        node.meta.line = 7
    assert [t.data for t in tree.children] == ["label", "group", "maybe", "label", "item"]
    assert tree.children[1].meta.line == 7 and not hasattr(tree.children[2].meta, "line")
    assert list(tree.find_data("name")) == []


def test_changes_stay_with_the_subtree_kept_when_the_root_goes():
    """Whatever holds a part of a dropped tree sees the changes and the
    objects that walks made in it."""
    root = PARSER.parse("(a b) c")
    kept = next(root.find_data("name"))
    for node in root.find_data("name"):
        node.data = "label"
    node = None
    sub = root.children[0]
    del root
    assert [child.data for child in sub.children] == ["label", "label"]
    assert any(child is kept for child in sub.children)
    root = PARSER.parse("(a b) c")
    sub = next(root.find_data("group"))
    del root
    for node in sub.find_data("name"):
        node.data = "label"
        node.meta.line = 99
    node = None
    assert [(child.data, child.meta.line) for child in sub.children] == [("label", 99)] * 2


def test_changes_stay_with_a_part_that_was_moved_out_before_the_root_went():
    tree = fresh()
    inner, _, outer = tree.find_data("group")
    for node in tree.find_data("name"):
        node.data = "label"
    node = None
    outer.children = []
    del tree
    assert [child.data for child in inner.children] == ["label", "maybe", "maybe"]


def test_a_visitor_follows_children_that_its_method_renamed_with_a_walk():
    class Rename(Visitor_Recursive):
        def __init__(self):
            self.seen = []

        def group(self, tree):
            self.seen.append("group")
            for node in tree.find_data("name"):
                node.data = "maybe"

        def maybe(self, tree):
            self.seen.append("maybe")

    for make in (PARSER.parse, PARSER.parse_eager):
        visitor = Rename()
        visitor.visit_topdown(make("(a b) c"))
        assert visitor.seen == ["group", "maybe", "maybe"], make


def test_the_untransformed_parts_of_every_derivation_keep_their_own_nodes():
    parser = Tolm(AMBIGUOUS, parser="earley", ambiguity="explicit")

    class OnlyStart(Transformer):
        def start(self, children):
            return children[0]

    for make in (parser.parse, parser.parse_eager):
        part = OnlyStart().transform(make("1+2+3+4"))
        nodes = list(part.iter_subtrees_topdown())
        assert len(nodes) == len({id(node) for node in nodes}) == len(list(part.iter_subtrees())) == 34


# --- depth ---

DEEP = 100_000
CHAIN = r"""
start: x
x: "(" x ")" | A
A: "a"
"""


@pytest.fixture(scope="module")
def deep_parser():
    return Tolm(CHAIN)


def deep_text():
    return "(" * DEEP + "a" + ")" * DEEP


def deep_eager():
    """The deep tree built whole: equality walks both trees to the bottom."""
    return Tolm(CHAIN).parse_eager(deep_text())


DEEP_WALKS = {
    "iter_subtrees": (lambda t: sum(1 for _ in t.iter_subtrees()), DEEP + 2),
    "iter_subtrees_topdown": (lambda t: sum(1 for _ in t.iter_subtrees_topdown()), DEEP + 2),
    "find_data": (lambda t: sum(1 for _ in t.find_data("x")), DEEP + 1),
    "find_pred": (lambda t: sum(1 for _ in t.find_pred(lambda s: s.data == "start")), 1),
    "scan_values": (lambda t: sum(1 for _ in t.scan_values(lambda v: True)), 1),
    "find_token": (lambda t: [str(v) for v in t.find_token("A")], ["a"]),
    "visit": (lambda t: len(visited(RecordAll, "visit")(t)), DEEP + 2),
    "visit_topdown": (lambda t: len(visited(RecordAll, "visit_topdown")(t)), DEEP + 2),
    "equality": (lambda t: t == Tree("start", [t.children[0]]), True),
    "equal_to_parse_eager": (lambda t: (t == deep_eager(), hash(t) == hash(deep_eager())), (True, True)),
    "transform": (lambda t: Transformer().transform(t) == t, True),
    "pickle": (lambda t: pickle.loads(pickle.dumps(t)) == t, True),
    "deepcopy": (lambda t: copy.deepcopy(t) == t, True),
}


@pytest.mark.parametrize("walk, expected", DEEP_WALKS.values(), ids=DEEP_WALKS.keys())
@pytest.mark.parametrize("touch", [False, True], ids=["untouched", "touched"])
def test_a_tree_a_hundred_thousand_levels_deep(deep_parser, walk, expected, touch):
    tree = deep_parser.parse(deep_text(), start="start")
    if touch:
        assert tree.children
    assert walk(tree) == expected


def test_pretty_takes_any_depth(deep_parser):
    # The text grows with the square of the depth: a few thousand levels.
    depth = 5000
    tree = deep_parser.parse("(" * depth + "a" + ")" * depth)
    lines = tree.pretty().splitlines()
    assert len(lines) == depth + 2 and lines[-1] == "  " * (depth + 1) + "x\ta"


def test_a_deep_hand_built_tree_pickles_and_copies():
    tree = Tree("leaf", ["v"])
    for level in range(DEEP):
        tree = Tree("n", [tree, level])
    again = pickle.loads(pickle.dumps(tree))
    assert again == tree and copy.deepcopy(tree) == tree


# --- pickles and copies ---


class Labelled(Tree):
    __slots__ = ("label",)


class Annotated(Tree):
    pass


def test_pickles_and_deep_copies_keep_positions_and_classes():
    parser = Tolm(ITEMS, propagate_positions=True)
    tree = parser.parse(TEXT)
    labelled = Labelled("l", [tree])
    labelled.label = "mine"
    annotated = Annotated("a", [labelled])
    annotated.note = [1, 2]
    for copied in (pickle.loads(pickle.dumps(annotated)), copy.deepcopy(annotated)):
        assert copied == annotated and type(copied) is Annotated and copied.note == [1, 2]
        inner = copied.children[0]
        assert type(inner) is Labelled and inner.label == "mine"
        group = inner.children[0].children[1]
        assert (group.meta.line, group.meta.column, group.meta.start_pos, group.meta.end_pos) == (1, 3, 2, 20)


@pytest.mark.parametrize("copier", [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy], ids=["pickle", "deepcopy"])
def test_shared_subtrees_stay_shared_and_loops_stay_loops(copier):
    shared = Tree("s", ["x"])
    tree = Tree("r", [shared, shared, None])
    tree.children.append(tree)
    again = copier(tree)
    assert again.children[0] is again.children[1] is not shared
    assert again.children[3] is again and again.children[0] == shared


def test_a_copy_is_a_plain_tree_apart_from_the_parse():
    tree = fresh()
    shallow = copy.copy(tree)
    assert shallow == tree and shallow.children is tree.children
    deep = copy.deepcopy(tree)
    deep.children[0].data = "changed"
    assert tree.children[0].data == "name"


# --- one result, first read by several threads at once ---


def children_of_every_node(tree):
    """Reads the children of every node in Python; gives the lists."""
    lists, nodes = [], [tree]
    while nodes:
        children = nodes.pop().children
        lists.append(children)
        nodes.extend(child for child in children if isinstance(child, Tree))
    return lists


# Each gives the objects the tree handed it.
FIRST_READS = {
    "children": lambda tree: [tree.children],
    "meta": lambda tree: [tree.meta],
    "children_of_every_node": children_of_every_node,
    "iter_subtrees": lambda tree: list(tree.iter_subtrees()),
    "find_data": lambda tree: list(tree.find_data("group")),
    "topdown": lambda tree: list(tree.iter_subtrees_topdown()),
    "scan_values": lambda tree: list(tree.scan_values(lambda v: v is not None)),
}


def in_threads(works, tree):
    """Runs each work on `tree` in a thread of its own, all starting at once,
    with thread switches as often as the interpreter allows; gives their
    results in order."""
    results = [None] * len(works)
    barrier = threading.Barrier(len(works))

    def run(index):
        barrier.wait()
        results[index] = works[index](tree)

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(works))]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    return results


def objects_held(tree):
    """The ids of every node of `tree`, its meta, its list of children and
    each child."""
    held, nodes = set(), [tree]
    while nodes:
        node = nodes.pop()
        held.update((id(node), id(node.meta), id(node.children)))
        held.update(id(child) for child in node.children)
        nodes.extend(child for child in node.children if isinstance(child, Tree))
    return held


@pytest.mark.parametrize(
    "reads",
    [
        ["children"] * 4,
        ["meta"] * 4,
        ["children_of_every_node", "iter_subtrees"] * 2,
        ["find_data", "children_of_every_node", "topdown", "scan_values"],
    ],
    ids=["children", "meta", "walks-and-reads", "mixed"],
)
def test_threads_reading_one_tree_first_all_get_the_trees_own_objects(reads):
    """What each thread is handed (a list of children, a meta, the subtrees
    and values of a walk) is what the tree holds afterwards, so a change one
    thread makes to it is kept."""
    parser = Tolm(ITEMS, propagate_positions=True)
    text = " ".join([TEXT] * 40)
    for _ in range(20):
        tree = parser.parse(text)
        results = in_threads([FIRST_READS[name] for name in reads], tree)
        held = objects_held(tree)
        for name, handed_out in zip(reads, results, strict=True):
            assert all(id(item) in held for item in handed_out), name
        assert tree == parser.parse_eager(text)


# --- fills held up, and fills re-entered on their own thread ---


def in_a_fill():
    """Whether the code that calls this runs inside a fill of a lazy tree."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code is _build._make.__code__:
            return True
        frame = frame.f_back
    return False


class CollectorHook:
    """Calls `hook()` from a collector callback that runs inside a fill on
    the thread that made it, until it answers True; the collector runs at
    nearly every allocation meanwhile."""

    def __init__(self, hook):
        self.hook = hook
        self.thread = None
        self.done = False

    def __call__(self, phase, info):
        if phase == "start" and not self.done and threading.get_ident() == self.thread and in_a_fill():
            self.done = self.hook()

    def __enter__(self):
        self.thread = threading.get_ident()
        self.threshold = gc.get_threshold()
        gc.callbacks.append(self)
        gc.set_threshold(1)
        return self

    def __exit__(self, *exc):
        gc.set_threshold(*self.threshold)
        gc.callbacks.remove(self)


@pytest.mark.parametrize("walk", ["iter_subtrees", "children_of_every_node", "pretty"])
def test_a_fill_re_entered_on_its_own_thread_keeps_what_it_handed_out(walk):
    """A read made from within a fill (here a collector callback; a
    finaliser or a subclass's code alike) is handed the tree's own objects,
    and a rename made through them is the tree's."""
    parser = Tolm(ITEMS, propagate_positions=True)
    text = " ".join([TEXT] * 40)
    tree = parser.parse(text)
    handed_out = []

    def read_the_same_tree():
        first = tree._children[1] if tree._children else None  # a group
        if first is None or first._children is not None:
            return False  # the part the walk has not made yet is wanted
        nodes = children_of_every_node(first)
        handed_out.extend(child for children in nodes for child in children)
        handed_out.append(first.meta)
        first.children[0].data = "renamed"
        return True

    walks = {**FIRST_READS, "pretty": lambda t: [t.pretty()]}
    with CollectorHook(read_the_same_tree) as hook:
        walks[walk](tree)
    assert hook.done
    held = objects_held(tree)
    assert all(id(item) in held for item in handed_out)
    renamed = tree.children[1].children[0]
    assert renamed.data == "renamed"
    assert next(tree.find_data("renamed")) is renamed
    assert renamed in handed_out


def test_a_fill_re_entered_on_the_node_it_is_making_keeps_the_first_list():
    """A read, from within a fill, of the very node whose children the fill
    is making: the list that read set stays, and the fill goes on with it."""
    parser = Tolm(ITEMS)
    tree = parser.parse(" ".join(["(a b c d e f g h)"] * 200))
    kept = []

    def read_the_unpublished_node():
        frame = sys._getframe(1)
        while frame.f_code is not _build._make.__code__:
            frame = frame.f_back
        node = frame.f_locals.get("node")
        if node is None or node._children is not None or frame.f_locals.get("made") is None:
            return False
        kept.append((node, node.children))
        node.children[0].data = "renamed"
        return True

    with CollectorHook(read_the_unpublished_node) as hook:
        list(tree.iter_subtrees())
    assert hook.done
    node, children = kept[0]
    assert node.children is children
    assert node.children[0].data == "renamed"
    assert node.children[0] in list(tree.iter_subtrees())


def test_reads_on_other_threads_do_not_wait_for_a_fill_held_up():
    """While a fill of one parse's tree is held up on a thread, another
    thread reads a hand-built tree, another parse's tree (untouched, read and
    built whole), walks them and parses: none of it waits for the fill."""
    parser = Tolm(ITEMS, propagate_positions=True)
    big = parser.parse(" ".join([TEXT] * 200))
    other, read, built = fresh(), touched(), eager()
    by_hand = Tree("x", [Tree("y", [])])
    held, release, finished = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def hold():
        held.set()
        release.wait(30)
        return True

    def fill():
        with CollectorHook(hold):
            list(big.iter_subtrees())

    def other_reads():
        seen["meta"] = by_hand.meta
        seen["children"] = by_hand.children[0].meta.empty
        seen["other"] = [other.children, other.meta, list(other.iter_subtrees())]
        seen["read"] = [read.children[1].children, list(read.find_data("group"))]
        seen["built"] = [built.meta, list(built.iter_subtrees()), built.pretty()]
        seen["parse"] = PARSER.parse(TEXT).children
        seen["transform"] = Transformer().transform(PARSER.parse(TEXT))
        finished.set()

    filling = threading.Thread(target=fill)
    filling.start()
    try:
        assert held.wait(30)
        reader = threading.Thread(target=other_reads)
        reader.start()
        assert finished.wait(30), "a read waited for another parse's fill"
        assert not release.is_set() and filling.is_alive()
    finally:
        release.set()
        filling.join()
    reader.join()
    assert seen["transform"] == other == eager()
    assert big == parser.parse_eager(" ".join([TEXT] * 200))


def test_trees_built_whole_hold_no_arena_position():
    """A tree holding nothing of a result keeps no position in it; a lazy
    tree does until it is read whole."""
    lazy = fresh()
    assert all(not hasattr(node, "_position") for node in eager().iter_subtrees())
    assert all(not hasattr(node, "_position") for node in to_tree(PARSER._tolm.parse(TEXT)).iter_subtrees())
    assert all(hasattr(node, "_position") and node._source is not None for node in lazy.iter_subtrees())


def test_a_tracer_that_reads_the_node_being_filled_is_handed_its_own_list():
    """A tracer (a debugger, a coverage tool) runs between any two lines of
    the package's code; a read it makes of a node whose children are being
    made is handed the list that the node keeps."""
    tree = PARSER.parse(" ".join([TEXT] * 5))
    handed = []

    def tracer(frame, event, arg):
        if event == "line" and frame.f_globals.get("__name__") == "quenvik._build":
            for value in list(frame.f_locals.values()):
                # (A tree still being made has no slots set yet.)
                if isinstance(value, Tree) and getattr(value, "_children", 0) is None and getattr(value, "_source", None) is not None:
                    handed.append((value, value.children))
        return tracer

    sys.settrace(tracer)
    try:
        list(tree.iter_subtrees())
        list(PARSER.parse(TEXT).children[1].children)
    finally:
        sys.settrace(None)
    assert handed
    assert all(node.children is children for node, children in handed)


class Watched(Tree):
    """A tree class that runs code of its own whenever an attribute is set.
    A fill publishes a node's children without it; it still sees each tree
    that the fill makes get its fields, and from there it reads the
    children of the tree it watches, whose own fill is under way."""

    __slots__ = ()
    watched = None
    seen: list = []
    handed: list = []

    def __setattr__(self, name, value):
        Watched.seen.append((name, value))
        watched = Watched.watched
        if watched is not None and watched._children is None:
            Watched.watched = None
            Watched.handed.append((watched, watched.children))
        object.__setattr__(self, name, value)


@pytest.mark.parametrize("walk", ["children", "iter_subtrees"])
def test_a_subclass_that_sets_attributes_its_own_way_keeps_the_first_list(walk):
    parser = Tolm(ITEMS, tree_class=Watched)
    tree = parser.parse(" ".join([TEXT] * 5))
    Watched.seen, Watched.handed, Watched.watched = [], [], tree
    FIRST_READS["children_of_every_node" if walk == "children" else walk](tree)
    # The root's read, made from inside the root's own fill, published first.
    assert [node for node, _ in Watched.handed] == [tree] and tree.children is Watched.handed[0][1]
    # What the subclass saw: the fields of the lazy trees being made, their
    # children unset; never a list being published.
    assert {name for name, _ in Watched.seen} == {"data", "_meta", "_position", "_source", "_children"}
    assert all(value is None for name, value in Watched.seen if name in ("_children", "_meta"))
    Watched.seen = []
    assert tree == parser.parse_eager(" ".join([TEXT] * 5))


class OwnDescriptor:
    """A descriptor with a getter and a setter, the setter's code run on a
    store."""

    def __get__(self, owner, owner_type=None):
        return None

    def __set__(self, owner, value):
        owner.stores.append(value)


class Holder:
    __slots__ = ("slot", "stores")
    own = OwnDescriptor()
    through_code = property(lambda self: None, lambda self, value: self.stores.append(value))


def test_publish_sets_a_slot_once():
    holder = Holder()
    holder.slot = None
    first, second = [1], [2]
    assert _native._publish(Holder.slot, holder, first) is first
    assert _native._publish(Holder.slot, holder, second) is first and holder.slot is first


# A descriptor that is not a slot could run code of its own between the test
# and the store: refused before either.
@pytest.mark.parametrize(
    "descriptor, shown",
    [
        (Holder.through_code, "property"),
        (Holder.__dict__["own"], "OwnDescriptor"),
        (type.__dict__["__name__"], "getset_descriptor"),
        (None, "NoneType"),
    ],
    ids=["property", "own descriptor", "getset descriptor", "no descriptor"],
)
def test_publish_takes_only_slot_descriptors(descriptor, shown):
    holder = Holder()
    holder.stores = []
    with pytest.raises(TypeError) as info:
        _native._publish(descriptor, holder, [1])
    assert str(info.value) == f"_publish() needs a slot (member) descriptor, got {shown}"
    assert holder.stores == []


def test_threads_under_a_tracer_are_handed_the_same_list():
    """Threads reading one untouched node while a tracer runs in each."""

    def tracer(frame, event, arg):
        [[] for _ in range(3)]
        return tracer

    threading.settrace(tracer)
    try:
        for _ in range(100):
            tree = PARSER.parse(" ".join([TEXT] * 20))
            results = in_threads([FIRST_READS["children"]] * 6, tree)
            assert all(handed[0] is tree.children for handed in results)
    finally:
        threading.settrace(None)
