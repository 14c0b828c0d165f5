"""Post-lexers: a Python post-lexer between the native lexer and the parser,
and indenters that the engine runs natively."""
import gc
import threading
import weakref

import pytest
from lexing import WORDS, leaves, shape, token_key

from quenvik import PostLexError, UnexpectedCharacters, UnexpectedInput
from quenvik._native import Tolm
from quenvik.lexer import Token
from quenvik.postlex import Indenter, PostLex, PythonIndenter

TEXT = "ab 12\ncd # note\n34"


class Through(PostLex):
    def __init__(self):
        self.received = []

    def process(self, stream):
        for token in stream:
            self.received.append(token)
            yield token


def parse(postlex, text=TEXT, **options):
    return Tolm(WORDS, postlex=postlex, **options).parse(text)


@pytest.mark.parametrize("options", [dict(lexer="basic"), dict(lexer="contextual"), dict(parser="earley")])
def test_a_pass_through_post_lexer_gives_the_tree_of_none(options):
    assert shape(parse(Through(), **options)) == shape(Tolm(WORDS, **options).parse(TEXT))


@pytest.mark.parametrize("fast_tokens", [True, False])
def test_the_stream_gives_tokens_of_the_python_half(fast_tokens):
    postlex = Through()
    parse(postlex, fast_tokens=fast_tokens)
    assert all(type(token) is Token for token in postlex.received)
    assert [token_key(t) for t in postlex.received[:2]] == [
        ("NAME", "ab", 0, 2, 1, 1, 1, 3),
        ("NUMBER", "12", 3, 5, 1, 1, 4, 6),
    ]


def test_process_may_consume_the_whole_stream_at_once():
    class Reverse(PostLex):
        def process(self, stream):
            return list(stream)[::-1]

    assert [str(t) for t in leaves(parse(Reverse()))] == ["34", "cd", "12", "ab"]


class Item:
    """A yielded object that is not a token."""

    def __init__(self, type, **fields):
        self.type = type
        self.__dict__.update(fields)

    def __str__(self):
        return "item"


@pytest.mark.parametrize(
    "item, key",
    [
        (Item("NAME"), ("NAME", "item", None, None, None, None, None, None)),
        (Item("NAME", value="x", start_pos=-1, line=None, column=7), ("NAME", "x", None, None, None, None, 7, None)),
        (Item("NUMBER", value=5, end_pos=9), ("NUMBER", "5", None, 9, None, None, None, None)),
    ],
)
def test_yielded_objects_are_read_by_attribute(item, key):
    class One(PostLex):
        def process(self, stream):
            yield item

    (token,) = leaves(parse(One(), text=""))
    assert token_key(token) == key


def test_a_type_that_is_no_terminal():
    class Rename(PostLex):
        def process(self, stream):
            for token in stream:
                yield Token("NOPE", token)

    with pytest.raises(PostLexError) as info:
        parse(Rename())
    assert str(info.value) == "postlex yielded a token of type NOPE, which is not a terminal in the grammar"
    assert (info.value.line, info.value.column) == (None, None)


@pytest.mark.parametrize("bad_type", [5, "\ud800"])
def test_a_type_that_is_not_a_storable_str_is_raised(bad_type):
    class Bad(PostLex):
        def process(self, stream):
            yield Item(bad_type)

    with pytest.raises((TypeError, ValueError)):
        parse(Bad())


def test_the_post_lexers_own_exception_is_raised_as_itself():
    raised = ValueError("from process")

    class Fail(PostLex):
        def process(self, stream):
            yield next(stream)
            raise raised

    with pytest.raises(ValueError) as info:
        parse(Fail())
    assert info.value is raised


def test_a_lexing_error_reaches_process_and_then_the_caller():
    caught = []

    class Watch(PostLex):
        def process(self, stream):
            try:
                yield from stream
            except UnexpectedCharacters as error:
                caught.append(error)
                raise

    with pytest.raises(UnexpectedCharacters) as info:
        parse(Watch(), text="ab $")
    assert caught == [info.value]
    assert str(info.value) == "No terminal matches '$' at line 1 column 4; allowed: NAME, NUMBER"


def test_a_lexing_error_that_process_swallows_ends_the_stream():
    class Swallow(PostLex):
        def process(self, stream):
            try:
                yield from stream
            except UnexpectedCharacters:
                assert next(stream, "end") == "end"

    assert [str(t) for t in leaves(parse(Swallow(), text="ab 12 $ cd"))] == ["ab", "12"]


def test_a_lexer_callbacks_exception_comes_out_of_the_stream():
    raised = KeyError("from the callback")
    caught = []

    def fail(token):
        raise raised

    class Watch(PostLex):
        def process(self, stream):
            try:
                yield from stream
            except KeyError as error:
                caught.append(error)
                raise

    with pytest.raises(KeyError) as info:
        Tolm(WORDS, postlex=Watch(), lexer_callbacks={"NUMBER": fail}).parse(TEXT)
    assert info.value is raised and caught == [raised]


def test_the_stream_works_only_inside_its_own_pull():
    kept = []
    from_thread = []

    class Keep(PostLex):
        def process(self, stream):
            kept.append(stream)
            worker = threading.Thread(target=lambda: from_thread.append(pull(stream)))
            worker.start()
            worker.join()
            yield from stream

    def pull(stream):
        try:
            return next(stream)
        except Exception as error:  # noqa: BLE001 - the test records it
            return error

    parse(Keep())
    assert isinstance(from_thread[0], RuntimeError)
    assert str(from_thread[0]) == "postlex stream used outside its parse"
    assert next(kept[0], "ended") == "ended"


def test_a_stream_re_entered_during_its_own_pull_is_refused():
    streams = []
    errors = []

    def reenter(token):
        try:
            next(streams[0])
        except RuntimeError as error:
            errors.append(str(error))
        return token

    class Keep(PostLex):
        def process(self, stream):
            streams.append(stream)
            yield from stream

    Tolm(WORDS, postlex=Keep(), lexer_callbacks={"NAME": reenter}).parse(TEXT)
    assert errors and set(errors) == {"postlex stream re-entered while in use"}


def test_a_post_lexer_that_keeps_its_stream_is_collected():
    # The post-lexer holds its stream and the stream's state holds the
    # post-lexer's shared record: a cycle that only the collector can free.
    class Keep:
        always_accept = ()

        def process(self, stream):
            self.stream = stream
            yield from stream

    postlex = Keep()
    parser = Tolm('start: A*\nA: "a"', postlex=postlex)
    assert [str(t) for t in leaves(parser.parse("aa"))] == ["a", "a"]
    alive = weakref.ref(postlex)
    del postlex, parser
    gc.collect()
    assert alive() is None


BLOCKS = r"""
start: _NL? stmt+
stmt: NAME _NL | NAME ":" _NL _INDENT stmt+ _DEDENT
_NL: /(\r?\n[\t ]*)+/
NAME: /[a-z]+/
%ignore " "
%declare _INDENT _DEDENT
"""

BLOCK_TEXT = "a\nb:\n    c\n    d:\n\te\nf\n"


class BlockIndenter(Indenter):
    nl_type = "_NL"
    indent_type = "_INDENT"
    dedent_type = "_DEDENT"

    def process(self, stream):
        raise AssertionError("the native indenter never calls process")


def block_names(tree):
    def walk(node):
        names = [str(child) for child in node[3] if not isinstance(child, tuple)]
        return names + [walk(child) for child in node[3] if isinstance(child, tuple)]

    return walk(tree.build_eager())


def test_an_indenter_runs_natively():
    tree = Tolm(BLOCKS, postlex=BlockIndenter()).parse(BLOCK_TEXT)
    assert block_names(tree) == [["a"], ["b", ["c"], ["d", ["e"]]], ["f"]]


def test_the_python_indenter_names_the_python_grammars_terminals():
    assert PythonIndenter().core_indent_config() == {
        "nl_type": "_NEWLINE",
        "open_paren_types": ["LPAR", "LSQB", "LBRACE"],
        "close_paren_types": ["RPAR", "RSQB", "RBRACE"],
        "indent_type": "_INDENT",
        "dedent_type": "_DEDENT",
        "tab_len": 8,
        "end_last_line": True,
        "unterminated_long_string_type": "UNTERMINATED_LONG_STRING",
    }
    assert list(PythonIndenter().always_accept) == ["_NEWLINE"]
    # The plain Indenter gives the six keys and no more.
    assert set(BlockIndenter().core_indent_config()) == {
        "nl_type", "open_paren_types", "close_paren_types", "indent_type", "dedent_type", "tab_len"}


@pytest.mark.parametrize(
    "names, missing",
    [
        ({}, "nl_type, indent_type, dedent_type"),
        ({"nl_type": "_NL", "indent_type": "_INDENT"}, "dedent_type"),
    ],
)
def test_an_indenter_without_its_terminal_names_says_it_is_a_base_to_subclass(names, missing):
    # Indenter used as it is, and a subclass that forgot a name: the build
    # says which names a subclass sets, not which attribute was read first.
    indenter = type("Partial", (Indenter,), names)() if names else Indenter()
    with pytest.raises(TypeError) as info:
        Tolm(BLOCKS, postlex=indenter)
    name = type(indenter).__name__
    assert str(info.value).startswith(f"{name} does not set {missing}: Indenter is a base class; a subclass sets ")
    with pytest.raises(TypeError):
        tuple(indenter.always_accept)


# Texts whose last line has no line end: the plain Indenter reads them as it
# always has (the grammar wants a line end after every statement, and a last
# line of blanks indents), Python's rule ends the last line.
UNENDED_BLOCKS = [
    "a",
    "a\nb:\n    c",
    "a\n    ",
]


class EndingBlockIndenter(BlockIndenter):
    def core_indent_config(self):
        return {**super().core_indent_config(), "end_last_line": True}


@pytest.mark.parametrize("lexer", ["basic", "contextual"])
@pytest.mark.parametrize("text", UNENDED_BLOCKS)
def test_only_the_python_rule_ends_a_last_line(lexer, text):
    with pytest.raises(UnexpectedInput):
        Tolm(BLOCKS, lexer=lexer, postlex=BlockIndenter()).parse(text)
    ended = Tolm(BLOCKS, lexer=lexer, postlex=EndingBlockIndenter())
    assert shape(ended.parse(text)) == shape(ended.parse(text + "\n"))


# A dedent to a level never opened, in texts of several lines: the error
# gives the line whose indentation is wrong and the column where its first
# token begins (a tab is one character there, however wide it indents).
BAD_DEDENTS = [
    # text, dedent column, expected level, line, column
    ("a\nb:\n    c\n  d\n", 2, 0, 4, 3),
    ("a\nb:\n    c\n\n  \n   d\ne\n", 3, 0, 6, 4),
    ("b:\n    c:\n\t\td\n      e\n", 6, 4, 4, 7),
    ("b:\n\t\tc\n\t d\n", 9, 0, 3, 3),
]

# Every way a text reaches the native indenter.
INDENTER_RUNS = {
    "basic": lambda postlex: Tolm(BLOCKS, lexer="basic", postlex=postlex).parse,
    "contextual": lambda postlex: Tolm(BLOCKS, lexer="contextual", postlex=postlex).parse,
    "earley": lambda postlex: Tolm(BLOCKS, parser="earley", postlex=postlex).parse,
    "lex": lambda postlex: Tolm(BLOCKS, postlex=postlex).lex,
    "interactive": lambda postlex: lambda text: Tolm(BLOCKS, postlex=postlex).parse_interactive(text).resume_parse(),
}


@pytest.mark.parametrize("indenter", [BlockIndenter, EndingBlockIndenter])
@pytest.mark.parametrize("run", INDENTER_RUNS)
@pytest.mark.parametrize("text, dedent, level, line, column", BAD_DEDENTS)
def test_a_bad_dedent_says_where_the_badly_indented_line_is(indenter, run, text, dedent, level, line, column):
    with pytest.raises(PostLexError) as info:
        INDENTER_RUNS[run](indenter())(text)
    error = info.value
    words = f"Unexpected dedent to column {dedent}. Expected dedent to {level}"
    assert str(error) == f"{words} at line {line} column {column}"
    assert (error.message, error.line, error.column) == (words, line, column)
    bad_line = text.splitlines()[line - 1]
    assert bad_line[: column - 1].strip(" \t") == "" and bad_line[column - 1] != " "


def config(**changes):
    base = {"nl_type": "_NL", "open_paren_types": [], "close_paren_types": [], "indent_type": "_INDENT",
            "dedent_type": "_DEDENT", "tab_len": 8}
    base.update(changes)
    return {key: value for key, value in base.items() if value is not ...}


class Configured:
    def __init__(self, result):
        self.result = result

    def core_indent_config(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize(
    "result, error",
    [
        (config(tab_len=...), KeyError),
        (ValueError("no config"), ValueError),
        (config(nl_type=5), TypeError),
        (config(open_paren_types="LPAR"), TypeError),
        (config(tab_len=-1), OverflowError),
        (config(tab_len="8"), TypeError),
    ],
)
def test_a_bad_indenter_configuration_fails_the_build(result, error):
    with pytest.raises(error):
        Tolm(BLOCKS, postlex=Configured(result))


class Unbooled:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize(
    "extra, error",
    [
        ({"end_last_line": Unbooled()}, ZeroDivisionError),
        ({"unterminated_long_string_type": 5}, TypeError),
        ({"unterminated_long_string_type": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_pythons_keys_are_read_when_present(extra, error):
    with pytest.raises(error):
        Tolm(BLOCKS, postlex=Configured({**config(), **extra}))


@pytest.mark.parametrize(
    "postlex",
    [
        type("NoneConfig", (Through,), {"core_indent_config": lambda self: None}),
        type("NotCallable", (Through,), {"core_indent_config": 5}),
        type("Raising", (Through,), {"core_indent_config": property(lambda self: 1 / 0)}),
        Through,
    ],
)
def test_without_an_indenter_configuration_the_python_bridge_runs(postlex):
    instance = postlex()
    parse(instance)
    assert [str(t) for t in instance.received] == ["ab", "12", "cd", "34"]


def test_an_interrupt_while_looking_for_the_configuration_propagates():
    class Interrupting(Through):
        def __getattribute__(self, name):
            if name == "core_indent_config":
                raise KeyboardInterrupt
            return super().__getattribute__(name)

    with pytest.raises(KeyboardInterrupt):
        Tolm(WORDS, postlex=Interrupting())


def test_the_process_and_always_accept_protocol_is_checked():
    class NoProcess:
        always_accept = ()

    class NoAlwaysAccept:
        def process(self, stream):
            return stream

    with pytest.raises(TypeError) as info:
        Tolm(WORDS, postlex=NoProcess())
    assert str(info.value) == (
        "postlex= object exposes no `process(stream)` method (expected a tolm PostLex \u2014 a class with process() "
        "and always_accept)"
    )
    with pytest.raises(AttributeError):
        Tolm(WORDS, postlex=NoAlwaysAccept())
    with pytest.raises(TypeError):
        Tolm(WORDS, postlex=type("BadNames", (Through,), {"always_accept": [5]})())


def test_always_accepted_terminals_are_lexed_in_every_state():
    class DropMarks(PostLex):
        always_accept = ("MARK",)

        def process(self, stream):
            return (token for token in stream if token.type != "MARK")

    grammar = "start: NAME+\nNAME: /[a-z]+/\nMARK: \"!\"\n%ignore \" \""
    with pytest.raises(UnexpectedCharacters):
        Tolm(grammar).parse("a ! b")
    assert [str(t) for t in leaves(Tolm(grammar, postlex=DropMarks()).parse("a ! b"))] == ["a", "b"]
