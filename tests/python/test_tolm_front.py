"""quenvik.Tolm, the class users build: the native class underneath with its
messages, the options documented where help() looks, trees (or the
transformer's value) from parse, the package's token classes, and the
methods that pass through."""
import inspect
import json
import pathlib
import pickle
import threading

import pytest
from grammars import JSON, SUMS, TWO_STARTS

import quenvik
from quenvik import ConfigurationError, FastToken, Token, Tolm, Transformer, Tree, _native
from quenvik.tree import Meta, to_tree

# The keyword options of the constructors, as the engine knows them.
OPTIONS = (
    "parser lexer ambiguity priority propagate_positions maybe_placeholders keep_all_tokens start g_regex_flags "
    "translate_python_regex ordered_sets use_bytes fast_tokens import_paths source_path postlex transformer "
    "tree_class batch_size collect_used_files lexer_callbacks edit_terminals debug strict cache cache_grammar "
    "regex _plugins"
).split()

WORDS = r"""
start: item+
item: NAME | NUMBER | "(" start ")" -> group
NAME: /[a-z]+/
NUMBER: /[0-9]+/
%ignore " "
"""


def test_the_docstring_documents_every_option():
    # cleandoc: Python 3.13 strips a docstring's indentation when it compiles
    # it, older ones keep it.
    documented = inspect.cleandoc(quenvik.Tolm.__doc__)
    lines = documented.splitlines()
    # An option's heading stands at the margin with its text indented below.
    headings = {line for line, below in zip(lines, lines[1:], strict=False)
                if line and not line[0].isspace() and below.startswith("    ")}
    named = {name.strip() for heading in headings for name in heading.split(",")}
    assert len(OPTIONS) == 28 and set(OPTIONS) <= named
    assert "Default" in documented or "default" in documented


@pytest.mark.parametrize(
    "build",
    [
        lambda **o: Tolm(SUMS, **o),
        lambda **o: Tolm.from_json_str(Tolm(SUMS).to_json(), **o),
    ],
    ids=["grammar", "json"],
)
def test_an_unknown_option_names_the_accepted_ones_after_the_engines_message(build):
    with pytest.raises(ConfigurationError) as native:
        _native.Tolm(SUMS, foo=1, bar=2)
    assert str(native.value) == 'Unknown options: ["foo", "bar"]'
    with pytest.raises(ConfigurationError) as front:
        build(foo=1, bar=2, parser=None)
    message = str(front.value)
    assert message.startswith('Unknown options: ["foo", "bar"]; ') and front.value.message == message
    assert all(name in message.split(str(native.value), 1)[1] for name in OPTIONS)


class Sums(Transformer):
    pass


# Every constructor refuses what is no transformer with one TypeError that
# names the mistake; a duck-typed object with _quenvik_resolve is accepted
# (tests/python/test_transformer.py).
@pytest.mark.parametrize(
    "given, shown",
    [
        (object(), "a quenvik.Transformer, not 'object'"),
        (5, "a quenvik.Transformer, not 'int'"),
        (Tree("start", []), "a quenvik.Transformer, not 'Tree'"),
        (Sums, "a quenvik.Transformer instance, not the class 'Sums'"),
    ],
)
@pytest.mark.parametrize(
    "build",
    [
        lambda path, **o: Tolm(SUMS, **o),
        lambda path, **o: _native.Tolm(SUMS, **o),
        lambda path, **o: Tolm.from_json_str(Tolm(SUMS).to_json(), **o),
        lambda path, **o: Tolm.from_json_file(path, **o),
        lambda path, **o: _native.Tolm.from_json_file(str(path), **o),
    ],
    ids=["Tolm", "native", "json_str", "json_file", "native_json_file"],
)
def test_what_is_no_transformer_is_refused_with_a_type_error(tmp_path, build, given, shown):
    path = tmp_path / "sums.json"
    path.write_text(Tolm(SUMS).to_json())
    with pytest.raises(TypeError) as info:
        build(path, transformer=given)
    assert str(info.value) == "transformer must be " + shown


def test_other_refusals_are_the_engines_own():
    with pytest.raises(TypeError, match="grammar"):
        Tolm(5, foo=1)
    with pytest.raises(ConfigurationError) as error:
        Tolm(SUMS, parser="LALR")
    assert str(error.value) == "Got 'LALR', expected one of ('earley', 'lalr')"


@pytest.mark.parametrize("options", [{}, {"parser": "earley"}, {"lexer": "basic"}, {"propagate_positions": True}])
def test_parse_gives_a_tree_equal_to_the_eager_ones(options):
    text = "ab 12 (cd (3 e)) f"
    parser = Tolm(WORDS, **options)
    tree = parser.parse(text)
    assert type(tree) is Tree and tree.data == "start"
    native = to_tree(_native.Tolm(WORDS, **options).parse(text))
    assert tree == parser.parse_eager(text) == native
    group = tree.children[2]
    if options.get("propagate_positions"):
        assert vars(group.meta) == vars(native.children[2].meta) and group.meta.start_pos == 6
    else:
        assert group.meta.empty


def test_parse_gives_the_value_of_an_embedded_transformer():
    class Sum(Transformer):
        def start(self, children):
            return children[0]

        def sum(self, children):
            return children[0] + children[1]

        def NUMBER(self, token):
            return int(token)

    parser = Tolm(SUMS, transformer=Sum())
    assert parser.parse("1 + 2 + 39") == 42 and parser.parse_eager("1 + 2") == 3


@pytest.mark.parametrize("fast, kind", [(True, FastToken), (False, Token)])
def test_tokens_come_as_the_parsers_token_class(fast, kind):
    parser = Tolm(WORDS, fast_tokens=fast)
    tokens = parser.lex("ab 12")
    assert [type(t) for t in tokens] == [kind, kind] and [(t.type, str(t)) for t in tokens] == [("NAME", "ab"), ("NUMBER", "12")]
    assert type(parser.parse("ab").children[0].children[0]) is kind
    assert type(Tolm("?start: NAME\nNAME: /[a-z]+/", fast_tokens=fast).parse("x")) is kind


class Node(Tree):
    """A tree class that keeps Tree's construction: made lazily."""


class Built(Tree):
    """A tree class with a construction of its own: built node by node."""

    def __init__(self, data, children, meta=None):
        super().__init__(data.upper(), children, meta)


@pytest.mark.parametrize(
    "tree_class, check",
    [
        (Node, lambda t: type(t) is Node and type(t.children[2]) is Node and t.data == "start"),
        (Built, lambda t: type(t) is Built and t.data == "START" and t.children[2].data == "GROUP"),
        (lambda data, children, meta: (data, children), lambda t: t[0] == "start" and t[1][2][0] == "group"),
    ],
    ids=["subclass", "own-init", "callable"],
)
def test_tree_class_is_the_class_of_every_node(tree_class, check):
    parser = Tolm(WORDS, tree_class=tree_class)
    assert parser.tree_class is tree_class
    assert check(parser.parse("ab 1 (cd)")) and check(parser.parse_eager("ab 1 (cd)"))


SAVED = r"""
start: a b?
other: NAME
a: NAME
b: "x" [NUMBER]
NAME: /[a-z]+/
NUMBER: /[0-9]+/
%ignore " "
"""
# Two terminals that match "ab", the one of priority 2 (A) unless
# priorities are inverted.
PRIORITIES = 'start: A | B\nA.2: /a+b/\nB: /ab/\n'
DOLLAR = "start: W\nW: /a$/\n"


def last_children(tolm):
    return tolm.parse("ab x").children[-1].children


class Upper(Transformer):
    def a(self, children):
        return "A"


# How the options given to from_json_str meet the saved ones: each row
# saves a grammar with some options, loads it with others, and reads which
# won; the docstring says it for each option.
@pytest.mark.parametrize(
    "option, grammar, saved, given, probe, expected",
    [
        ("start", SAVED, {}, {"start": "other"}, lambda t: (t.starts, t.parse("ab").data), (["start"], "start")),
        ("keep_all_tokens", SAVED, {"keep_all_tokens": True}, {"keep_all_tokens": False}, last_children, ["x", None]),
        ("keep_all_tokens", SAVED, {}, {"keep_all_tokens": True}, last_children, [None]),
        ("ordered_sets", SAVED, {"ordered_sets": False}, {"ordered_sets": True},
         lambda t: json.loads(t.to_json())["data"]["options"]["ordered_sets"], False),
        ("priority", PRIORITIES, {"priority": "invert"}, {"priority": "normal"}, lambda t: t.parse("ab").children[0].type,
         "B"),
        ("priority", PRIORITIES, {}, {"priority": "invert"}, lambda t: t.parse("ab").children[0].type, "A"),
        ("maybe_placeholders", SAVED, {"maybe_placeholders": False}, {}, last_children, []),
        ("maybe_placeholders", SAVED, {"maybe_placeholders": False}, {"maybe_placeholders": True}, last_children, [None]),
        ("lexer", SAVED, {"lexer": "basic"}, {}, lambda t: t.resolved_lexer, "basic"),
        ("lexer", SAVED, {"lexer": "basic"}, {"lexer": "contextual"}, lambda t: t.resolved_lexer, "contextual"),
        ("lexer", SAVED, {"lexer": "basic"}, {"parser": "earley"}, lambda t: t.resolved_lexer, "dynamic"),
        ("g_regex_flags", SAVED, {"g_regex_flags": 2}, {}, lambda t: t.parse("AB").children[0].children, ["AB"]),
        ("g_regex_flags", SAVED, {}, {"g_regex_flags": 2}, lambda t: t.parse("AB").children[0].children, ["AB"]),
        ("translate_python_regex", DOLLAR, {"translate_python_regex": True}, {"translate_python_regex": False},
         lambda t: t.translate_python_regex, True),
        ("parser", SAVED, {}, {"parser": "earley"}, lambda t: t.parser, "earley"),
        ("propagate_positions", SAVED, {"propagate_positions": True}, {}, lambda t: t.parse("ab").meta.empty, True),
        ("transformer", SAVED, {"transformer": Upper()}, {}, lambda t: t.parse("ab").children, [Tree("a", ["ab"])]),
        ("transformer", SAVED, {}, {"transformer": Upper()}, lambda t: t.parse("ab"), Tree("start", ["A"])),
        ("collect_used_files", SAVED, {}, {"collect_used_files": True}, lambda t: t.used_files(), None),
    ],
)
def test_from_json_str_meets_the_saved_options_as_its_docstring_says(option, grammar, saved, given, probe, expected):
    loaded = Tolm.from_json_str(Tolm(grammar, **saved).to_json(), **given)
    assert probe(loaded) == expected
    assert f"``{option}``" in Tolm.from_json_str.__doc__


def test_saved_grammars_load_from_a_str_or_a_path(tmp_path):
    parser = Tolm(JSON, start="value")
    saved = tmp_path / "json.json"
    saved.write_text(parser.to_json())
    text = '{"a": [1, true, null]}'
    expected = parser.parse(text)
    for loaded in (Tolm.from_json_str(saved.read_text()), Tolm.from_json_file(saved), Tolm.from_json_file(str(saved))):
        assert type(loaded) is Tolm and loaded.parse(text) == expected
    with pytest.raises(OSError):
        Tolm.from_json_file(tmp_path / "missing.json")


def test_introspection_passes_through(tmp_path):
    grammar_file = tmp_path / "two.tolm"
    grammar_file.write_text(TWO_STARTS)
    parser = Tolm(TWO_STARTS, start=["a", "b"], source_path=pathlib.Path(grammar_file), collect_used_files=True)
    native = _native.Tolm(TWO_STARTS, start=["a", "b"], source_path=str(grammar_file), collect_used_files=True)
    assert repr(parser) == repr(native)
    for read in (
        lambda p: p.rule_names(),
        lambda p: p.token_names(),
        lambda p: repr(p.get_terminal("X")),
        lambda p: (p.parser, p.starts, p.resolved_lexer, p.translate_python_regex, p.source_path, p.tree_class),
        lambda p: p.used_files(),
        lambda p: p.used_files(),
        lambda p: p.build_lexers_eagerly(),
    ):
        assert read(parser) == read(native)
    with pytest.raises(KeyError):
        parser.get_terminal("NOPE")
    assert parser.parse("xy", start="a") == Tree("a", [Tree("b", [])])


def test_a_parser_is_not_pickled_but_its_json_travels():
    parser = Tolm(JSON, start="value")
    with pytest.raises(TypeError):
        pickle.dumps(parser)
    again = Tolm.from_json_str(json.loads(json.dumps(parser.to_json())))
    assert again.parse("[1]") == parser.parse("[1]")


def test_threads_share_one_parser():
    parser = Tolm(JSON, start="value")
    texts = [json.dumps({"n": list(range(i * 50))}) for i in range(8)]
    expected = [parser.parse_eager(text) for text in texts]
    results = [None] * len(texts)

    def work(index):
        for _ in range(20):
            tree = parser.parse(texts[index])
            results[index] = (tree == expected[index], len(list(tree.iter_subtrees())))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(same for same, _ in results) and results[-1][1] > results[0][1]


def test_meta_is_the_tree_modules_meta():
    tree = Tolm(WORDS, propagate_positions=True).parse("ab")
    assert type(tree.meta) is Meta and (tree.meta.line, tree.meta.end_column) == (1, 3)
