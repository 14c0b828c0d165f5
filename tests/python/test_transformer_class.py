"""quenvik.Transformer: methods named after rules, aliases and terminals, the
ways a method asks for its arguments, and the default Tree results."""
import json

import pytest
from grammars import JSON

from quenvik import Transformer, _native, inline_children, with_meta
from quenvik._native import Tolm
from quenvik.lexer import Token
from quenvik.tree import Tree

CALC = r"""
?sum: sum "+" product -> add
    | product
?product: NUMBER -> number
    | "(" sum ")"
    | NAME "(" [_args] ")" -> call
_args: sum ("," sum)*
NUMBER: /[0-9]+/
NAME: /[a-z]+/
%ignore /[ \n]/
"""


class Calc(Transformer):
    def number(self, children):
        return int(children[0])

    @inline_children
    def add(self, left, right):
        return left + right

    @with_meta
    @inline_children
    def call(self, meta, name, *args):
        return (str(name), list(args), meta.line, meta.column, meta.end_pos)


def test_rule_methods_take_children_inline_arguments_or_the_meta():
    parser = Tolm(CALC, start="sum", transformer=Calc())
    assert parser.parse("1 + (2 + 3)").root() == 6

    # The meta spans the children that have positions: here the name token
    # (the arguments are ints).
    assert parser.parse("\n max(2, 3 + 4)").root() == ("max", [2, 7], 2, 2, 5)


def test_rules_without_a_method_become_trees_with_positions_when_asked():
    parser = Tolm(CALC, start="sum", transformer=Transformer(), propagate_positions=True)
    tree = parser.parse("f(1) + 2").root()
    assert tree == Tree("add", [Tree("call", ["f", Tree("number", ["1"])]), Tree("number", ["2"])])
    assert (tree.meta.start_pos, tree.meta.end_pos) == (0, 8)
    assert (tree.children[1].meta.line, tree.children[1].meta.column) == (1, 8)


def test_an_empty_meta_when_no_child_has_a_position():
    class Empty(Calc):
        @with_meta
        def add(self, meta, children):
            return meta.empty

    assert Tolm(CALC, start="sum", transformer=Empty()).parse("1 + 2").root() is True


class Tokens(Transformer):
    def NUMBER(self, token):
        return int(token) * 10


def test_terminal_methods_replace_their_tokens():
    parser = Tolm(CALC, start="sum", transformer=Tokens())
    assert parser.parse("1 + 2").root() == Tree("add", [Tree("number", [10]), Tree("number", [20])])


def test_default_token_method_and_visit_tokens_off():
    class Every(Transformer):
        def __default_token__(self, token):
            return (token.type, str(token))

    class Off(Tokens):
        __visit_tokens__ = False

    assert Tolm(CALC, start="sum", transformer=Every()).parse("f(2)").root() == Tree(
        "call", [("NAME", "f"), Tree("number", [("NUMBER", "2")])]
    )
    kept = Tolm(CALC, start="sum", transformer=Off()).parse("2").root().children[0]
    assert type(kept) is _native.FastToken and kept == "2"


def test_tokens_are_str_tokens_with_fast_tokens_off():
    class Types(Transformer):
        def number(self, children):
            return type(children[0])

    assert Tolm(CALC, start="sum", transformer=Types(), fast_tokens=False).parse("3").root() is Token


def test_names_of_the_base_class_and_non_callables_are_not_rules():
    grammar = 'start: transform value\ntransform: "t"\nvalue: "v"\n'

    class Odd(Transformer):
        value = 5  # not callable: the default applies

    result = Tolm(grammar, transformer=Odd()).parse("tv").root()
    assert result == Tree("start", [Tree("transform", []), Tree("value", [])])


def test_methods_on_inlined_rules_are_not_called():
    class Inlined(Transformer):
        def _args(self, children):
            raise AssertionError("called")

    result = Tolm(CALC, start="sum", transformer=Inlined()).parse("g(1, 2)").root()
    assert result == Tree("call", ["g", Tree("number", ["1"]), Tree("number", ["2"])])


class JsonValues(Transformer):
    def string(self, children):
        return json.loads(str(children[0]))

    def number(self, children):
        return json.loads(str(children[0]))

    def true(self, _):
        return True

    def false(self, _):
        return False

    def null(self, _):
        return None

    def array(self, children):
        return children

    @inline_children
    def pair(self, key, value):
        return key, value

    def object(self, children):
        return dict(children)


@pytest.mark.parametrize("batch_size", [1, 2, 128])
def test_json_to_python_values_matches_json_loads(batch_size):
    data = {"a": [1, -2.5e3, "x\\y\u00e9", True, False, None, {}], "b": {"c": []}}
    text = json.dumps([data] * 60)
    parser = Tolm(JSON, start="value", transformer=JsonValues(), batch_size=batch_size, maybe_placeholders=False)
    assert parser.parse(text).root() == json.loads(text)
