"""What a built Tolm tells about itself: the saved-grammar export, the name
tables, the read-only attributes, the repr, the eager lexer build, and its
part in garbage collection."""
import gc
import json
import weakref

import pytest
from grammars import JSON, SUMS, TWO_STARTS

import quenvik
from quenvik._native import Tolm
from quenvik.lexer import BasicLexer
from quenvik.postlex import PostLex


def test_to_json_is_canonical():
    first, second = Tolm(JSON, start="value").to_json(), Tolm(JSON, start="value").to_json()
    assert first == second
    document = json.loads(first)
    assert {"_note", "data", "memo", "quenvik_format_version"} <= set(document)
    assert document["quenvik_format_version"] == quenvik._native.SAVE_FORMAT_VERSION


def test_to_json_of_earley_is_not_implemented_even_with_a_builder():
    with pytest.raises(NotImplementedError) as info:
        Tolm(SUMS, parser="earley").to_json()
    assert str(info.value) == "save is only implemented for the LALR(1) parser."
    assert not isinstance(info.value, quenvik.QuenvikError)


def test_name_tables():
    parser = Tolm(SUMS)
    assert parser.rule_names() == ["start", "sum"]
    assert parser.token_names() == ["NUMBER", "__IGNORE_0", "PLUS", "$END"]
    assert parser.rule_names() is not parser.rule_names()


def test_repr():
    parser = Tolm(TWO_STARTS, start=["a", "b"])
    expected = f'<quenvik.Tolm: {len(parser.rule_names())} rules, {len(parser.token_names())} terminals, start=["a", "b"]>'
    assert repr(parser) == expected


def test_attributes():
    parser = Tolm(SUMS, source_path="g/sums.tolm", tree_class=dict, translate_python_regex=True)
    assert (parser.parser, parser.starts, parser.resolved_lexer) == ("lalr", ["start"], "contextual")
    assert (parser.source_path, parser.tree_class, parser.translate_python_regex) == ("g/sums.tolm", dict, True)
    assert parser._slot_table_len == 0 and parser._route_mask() is None
    plain = Tolm(SUMS, lexer="basic")
    assert (plain.source_path, plain.tree_class, plain.translate_python_regex, plain.resolved_lexer) == (
        None,
        None,
        False,
        "basic",
    )
    assert Tolm(SUMS, parser="earley").parser == "earley"
    for name in ["parser", "starts", "resolved_lexer", "source_path", "tree_class"]:
        with pytest.raises(AttributeError):
            setattr(parser, name, None)


@pytest.mark.parametrize("options", [dict(), dict(lexer="basic"), dict(parser="earley")])
def test_build_lexers_eagerly(options):
    parser = Tolm(JSON, start="value", **options)
    assert parser.build_lexers_eagerly() is None
    if parser.parser == "lalr":
        assert parser.parse("[1, {}]").root()[1] == "array"


class Holder:
    pass


class HeldPostLex(PostLex):
    def __init__(self, holder):
        self.holder = holder


def held_lexer_class(holder):
    class Lexer:
        def __init__(self, conf):
            self.holder = holder
            self.lexer = BasicLexer(conf)

        def lex(self, state, parser_state):
            return self.lexer.lex(state)

    return Lexer


# Each option closes a cycle through one of the references a Tolm holds.
@pytest.mark.parametrize(
    "options",
    [
        lambda holder: dict(tree_class=holder),
        lambda holder: dict(lexer_callbacks={"NUMBER": lambda token, holder=holder: token}),
        lambda holder: dict(postlex=HeldPostLex(holder)),
        lambda holder: dict(lexer=held_lexer_class(holder)),
    ],
    ids=["tree_class", "lexer_callbacks", "postlex", "lexer"],
)
def test_a_tolm_in_a_reference_cycle_is_collected(options):
    holder = Holder()
    holder.parser = Tolm(SUMS, **options(holder))
    holder.parser.parse("1 + 2")
    alive = weakref.ref(holder)
    del holder
    gc.collect()
    assert alive() is None
