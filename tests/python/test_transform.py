"""Transformer.transform and Visitor_Recursive: a transformer applied to a
tree after the parse gives what it gives embedded in an LALR parse, for
every calling convention and for Earley trees; subtrees without methods are
not walked; visitors dispatch by name, special names included; any depth."""
import gc

import pytest
from grammars import JSON

from quenvik import Tolm, Transformer, Tree, Visitor_Recursive, inline_children, with_meta

CALC = r"""
?sum: sum "+" product -> add
    | product
?product: NUMBER -> number
    | "(" sum ")"
    | NAME "(" [_args] ")" -> call
    | NAME -> var
_args: sum ("," sum)*
NUMBER: /[0-9]+/
NAME: /[a-z]+/
%ignore /[ \n]/
"""
TEXTS = ["1", "f()", "1 + (2 + x)", "\n max(2, 3 + 4, g(y)) + 5"]


class Calc(Transformer):
    def number(self, children):
        return int(children[0])

    @inline_children
    def add(self, left, right):
        return ("add", left, right)

    @with_meta
    @inline_children
    def call(self, meta, name, *args):
        return ("call", str(name), list(args), meta.line, meta.column, meta.end_pos)


class Tuples(Transformer):
    def __default__(self, data, children, meta):
        return (data, *children)


class Upper(Transformer):
    def __default_token__(self, token):
        return str(token).upper()

    def NAME(self, token):
        return "name:" + str(token)


class Untouched(Calc):
    __visit_tokens__ = False

    def NUMBER(self, token):
        raise AssertionError("tokens are not visited")

    def number(self, children):
        return str(children[0])


class Listed(Transformer):
    def var(self, children):
        return [str(children[0])]

    @with_meta
    def add(self, meta, children):
        return (getattr(meta, "start_pos", None), getattr(meta, "end_pos", None), meta.empty)


TRANSFORMERS = [Calc, Tuples, Upper, Untouched, Listed, Transformer]


def plain(value):
    """A transformer's value with tokens as (type, text)."""
    if isinstance(value, Tree):
        return (value.data, [plain(child) for child in value.children])
    if isinstance(value, (list, tuple)):
        return type(value)(plain(item) for item in value)
    if hasattr(value, "type"):
        return (value.type, str(value))
    return value


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("transformer", TRANSFORMERS, ids=[t.__name__ for t in TRANSFORMERS])
def test_a_transform_after_the_parse_gives_the_embedded_result(transformer, text):
    embedded = plain(Tolm(CALC, start="sum", transformer=transformer()).parse(text))
    for options in ({}, {"parser": "earley"}, {"parser": "earley", "lexer": "basic"}):
        parser = Tolm(CALC, start="sum", **options)
        assert plain(transformer().transform(parser.parse(text))) == embedded, options
        assert plain(transformer().transform(parser.parse_eager(text))) == embedded, options


def test_positions_reach_default_trees_as_the_embedded_road_stamps_them():
    text = "1 + f(2)"
    embedded = Tolm(CALC, start="sum", transformer=Transformer(), propagate_positions=True).parse(text)
    after = Transformer().transform(Tolm(CALC, start="sum", propagate_positions=True).parse(text))
    assert after == embedded
    for ours, theirs in zip(after.iter_subtrees(), embedded.iter_subtrees(), strict=True):
        assert (ours.meta.start_pos, ours.meta.end_pos) == (theirs.meta.start_pos, theirs.meta.end_pos)


class Recorded(Transformer):
    """Records the meta each __default__ call is given."""

    def __init__(self):
        self.metas = []

    def __default__(self, data, children, meta):
        self.metas.append(meta)
        return super().__default__(data, children, meta)


class OwnTrees(Transformer):
    """Rule methods that give trees of their own making, or a child's tree."""

    def number(self, children):
        return Tree("n", children)

    @inline_children
    def add(self, left, right):
        return left if isinstance(left, Tree) and left.data == "n" else Tree("plus", [left, right])

    @with_meta
    def call(self, meta, children):
        return Tree("called", children)


def positions(value):
    """Every tree in a transformer's value with its positions, outermost
    first."""
    found, stack = [], [value]
    while stack:
        item = stack.pop()
        if isinstance(item, Tree):
            found.append((item.data, vars(item.meta)))
            stack.extend(reversed(item.children))
        elif isinstance(item, (list, tuple)):
            stack.extend(reversed(item))
    return found


@pytest.mark.parametrize("transformer", [Transformer, Recorded, OwnTrees, Calc], ids=lambda t: t.__name__)
def test_a_transform_gives_trees_the_positions_the_embedded_road_gives(transformer):
    """With positions propagated, every tree a rule's method gives (its own,
    a child's handed up, or __default__'s) carries the node's positions on
    both roads, and __default__ is given no meta on either."""
    text = "\n max(2, (3 + 4), g(y)) + (5)"
    during = transformer()
    embedded = Tolm(CALC, start="sum", transformer=during, propagate_positions=True).parse(text)
    parser = Tolm(CALC, start="sum", propagate_positions=True)
    for tree in (parser.parse(text), parser.parse_eager(text)):
        after = transformer()
        value = after.transform(tree)
        assert plain(value) == plain(embedded) and positions(value) == positions(embedded)
        assert getattr(after, "metas", None) == getattr(during, "metas", None)
        assert not isinstance(value, Tree) or value.meta is not tree.meta
    assert transformer is not Recorded or (during.metas and set(during.metas) == {None})


def count_trees():
    gc.collect()
    return sum(type(value) is Tree for value in gc.get_objects())


class Numbers(Transformer):
    def number(self, children):
        return float(children[0])


JSON_TEXT = '{"a": [1, 2], "b": {"c": ["x", "y", true, null], "d": [[["z"]]]}, "e": [3]}'


def test_subtrees_without_methods_are_not_walked():
    parser = Tolm(JSON, start="value")
    expected = Numbers().transform(parser.parse_eager(JSON_TEXT))
    before = count_trees()
    result = Numbers().transform(parser.parse(JSON_TEXT))
    made = count_trees() - before
    assert result == expected
    before = count_trees()
    walked = Numbers().transform(parser.parse_eager(JSON_TEXT))
    assert walked == expected and made < (count_trees() - before) / 2
    # The untouched parts are read when looked at, and are the result's own.
    cold = result.children[1].children[1]
    assert cold == expected.children[1].children[1] and cold.children[0].children[0].children[0] == '"c"'


def test_renamed_nodes_are_transformed_by_their_new_names():
    parser = Tolm(JSON, start="value")
    results = []
    for tree in (parser.parse(JSON_TEXT), parser.parse_eager(JSON_TEXT)):
        for number in tree.find_data("number"):
            if str(number.children[0]) == "2":
                number.data = "kept"
        results.append(Numbers().transform(tree))
    assert results[0] == results[1]
    assert results[0].children[0].children[1].children == [1.0, Tree("kept", ["2"])]


def test_a_hand_built_tree_and_a_leaf():
    tree = Tree("add", [Tree("number", ["1"]), Tree("number", ["2"])])
    assert Calc().transform(tree) == ("add", 1, 2)
    assert Upper().transform(Tolm(CALC, start="sum").parse("x").children[0]) == "name:x"


def test_a_transform_a_hundred_thousand_levels_deep():
    class Depth(Transformer):
        def x(self, children):
            return children[0] + 1 if isinstance(children[0], int) else 0

        def start(self, children):
            return children[0]

    grammar = 'start: x\nx: "(" x ")" | A\nA: "a"\n'
    depth = 100_000
    text = "(" * depth + "a" + ")" * depth
    parser = Tolm(grammar)
    touched = parser.parse(text)
    assert touched.children
    assert Depth().transform(parser.parse(text)) == Depth().transform(touched) == depth
    assert Tolm(grammar, transformer=Depth()).parse(text) == depth


# --- visitors ---

AMBIGUOUS = r"""
start: e
e: e "+" e | NUMBER
NUMBER: /[0-9]+/
"""


class Counts(Visitor_Recursive):
    def __init__(self):
        self.calls = []

    def _ambig(self, tree):
        self.calls.append(("_ambig", len(tree.children)))

    def e(self, tree):
        self.calls.append(("e", len(tree.children)))


@pytest.mark.parametrize("method", ["visit", "visit_topdown"])
def test_visitors_dispatch_by_name_special_names_included(method):
    parser = Tolm(AMBIGUOUS, parser="earley", ambiguity="explicit")
    calls = []
    for touch in (False, True):
        tree = parser.parse("1+2+3")
        if touch:
            assert tree.children
        visitor = Counts()
        assert getattr(visitor, method)(tree) is tree
        calls.append(visitor.calls)
    assert calls[0] == calls[1] and ("_ambig", 2) in calls[0]


def test_visitor_orders():
    class Order(Visitor_Recursive):
        def __init__(self):
            self.seen = []

        def __default__(self, tree):
            self.seen.append(tree.data)

    tree = Tree("a", [Tree("b", [Tree("c", [])]), "x", Tree("d", [])])
    assert Order().visit(tree) is tree
    up, down = Order(), Order()
    up.visit(tree)
    down.visit_topdown(tree)
    assert up.seen == ["c", "b", "d", "a"] and down.seen == ["a", "b", "c", "d"]
