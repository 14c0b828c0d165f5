"""The README's "From Python" section: its examples run, in order, as one
script (from a directory of their own, as the section tells readers to);
what its "What it does not do (yet)" says is refused or ignored is so."""
import ast
import errno
import functools
import json
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest
from grammars import BLOCKS, EXAMPLES, JSON
from python_process import run_python

from quenvik import (
    ConfigurationError,
    FastToken,
    GrammarError,
    LexerError,
    QuenvikError,
    Tolm,
    Transformer,
    UnexpectedCharacters,
    UnexpectedToken,
    UnsupportedError,
    find_grammar_errors,
    list_grammar_imports,
)
from quenvik.lexer import Token
from quenvik.postlex import Indenter, PostLex, PythonIndenter

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section_code():
    text = README.read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return "\n".join(re.findall(r"```python\n(.*?)```", section, re.S))


def test_the_from_python_examples_run(tmp_path):
    code = section_code()
    assert code.count("\n") > 100
    script = tmp_path / "from_python.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("start\n  assign\n")


def limits_section():
    text = README.read_text()
    return " ".join(text.split("\n## What it does not do (yet)\n", 1)[1].split("\n## ", 1)[0].split())


NAMES = 'start: NAME+\nNAME: /[a-z]+/\n%ignore " "\n'
DANGLING_ELSE = r"""
start: stmt
stmt: "if" NAME stmt ["else" stmt] -> if
    | NAME
NAME: /[a-z]+/
%ignore " "
"""


def refused(error, build):
    try:
        build()
    except error:
        return True
    return False


@functools.cache
def python_parser(lexer):
    return Tolm((EXAMPLES / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter(), lexer=lexer)


def from_a_pipe():
    read, write = os.pipe()
    os.write(write, Tolm(NAMES).to_json().encode())
    os.close(write)
    path = f"/dev/fd/{read}"
    try:
        Tolm.from_json_file(path)
    except OSError as error:
        return (type(error), error.errno, error.strerror, error.filename) == (
            OSError, errno.EINVAL, "not a regular file", path)
    finally:
        os.close(read)
    return False


def shifted_without_a_word():
    # strict=True too: the collision is neither refused nor reported.
    tree = Tolm(DANGLING_ELSE, strict=True).parse("if a if b c else d")
    inner = tree.children[0].children[1]
    return tree.children[0].children[2] is None and inner.data == "if" and inner.children[2] is not None


IGNORED = ("debug", "strict", "cache", "cache_grammar", "regex", "_plugins")

# Python that Python's compiler refuses; the last is a TabError: the tab and
# the eight spaces are the same column only when a tab counts as 8.
NOT_PYTHON = [
    "f() = 1\n",
    "def f(a=1, b):\n    pass\n",
    "  x = 1\n",
    "x = 1\n\\\n",
    'f"{1 +}"\n',
    "return 1\n",
    "break\n",
    "if x:\n\tif y:\n\t    a\n        b\n",
]


def read_though_python_refuses():
    def refused_by_python(text):
        return refused(SyntaxError, lambda: compile(text, "<text>", "exec", dont_inherit=True))

    assert all(refused_by_python(text) for text in NOT_PYTHON)
    assert refused(TabError, lambda: compile(NOT_PYTHON[-1], "<text>", "exec", dont_inherit=True))
    for lexer in ("basic", "contextual"):
        for text in NOT_PYTHON:
            python_parser(lexer).parse(text)
    return True


def not_read_after_3_11():
    return all(refused(UnexpectedToken, lambda text=text, lexer=lexer: python_parser(lexer).parse(text))
               for text in ('y = f"{x["a"]}"\n', "type X = int\n", "def f[T](x): pass\n")
               for lexer in ("basic", "contextual"))


WITH_TUPLES = ["with (a, b) as c:", "with (a, b) as c, d as e:", "with (a, b), c:", "with (a,) as c:",
               "with (a, b).f():", "with (a, *b):"]
WITH_READ = ["with (*a, b) as c:", "with (x := 1, b) as c:", "with (a) as b, c:", "with (yield x) as y:"]


def with_tuples_not_read():
    for header in WITH_TUPLES + WITH_READ + ["with (a, b):"]:
        ast.parse(header + " pass\n")
    for lexer in ("basic", "contextual"):
        parser = python_parser(lexer)
        assert all(refused(UnexpectedToken, lambda text=header + " pass\n", parse=parser.parse: parse(text))
                   for header in WITH_TUPLES)
        for header in WITH_READ:
            parser.parse(header + " pass\n")
        items = next(parser.parse("with (a, b): pass\n").find_data("python__with_items"))
        assert [item.data for item in items.children] == ["python__with_item"] * 2
    return True


def blocks_end_after_their_trailing_lines():
    text = "def f():\n    return 1\n\n# done\n\nclass C:\n    x = 1\n    # trailing\n\n\ny = 2\n"
    parser = Tolm((EXAMPLES / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter(),
                  propagate_positions=True)
    spans = {node.data: text[node.meta.start_pos:node.meta.end_pos]
             for node in parser.parse(text).iter_subtrees() if node.data in ("python__funcdef", "python__classdef")}
    return spans == {"python__funcdef": "def f():\n    return 1\n\n# done\n\n",
                     "python__classdef": "class C:\n    x = 1\n    # trailing\n\n\n"}


def unterminated_only_by_name():
    grammar = (EXAMPLES / "python.tolm").read_text()
    unnamed = grammar.replace(", UNTERMINATED_LONG_STRING)", ")")
    assert unnamed != grammar
    text = 'x = """abc\ny = 1\n'
    for lexer in ("basic", "contextual"):
        with pytest.raises(UnexpectedCharacters, match="Unterminated triple-quoted string at line 1 column 5"):
            Tolm(grammar, start="file_input", postlex=PythonIndenter(), lexer=lexer).parse(text)
        with pytest.raises(UnexpectedToken) as error:
            Tolm(unnamed, start="file_input", postlex=PythonIndenter(), lexer=lexer).parse(text)
        assert (error.value.token_value, error.value.column) == ("abc", 8)
    return True


class BlockIndenter(Indenter):
    nl_type = "_NL"
    open_paren_types = ()
    close_paren_types = ()
    indent_type = "_INDENT"
    dedent_type = "_DEDENT"
    tab_len = 8


class TokenTypes(Transformer):
    def __init__(self):
        self.seen = []

    def __default_token__(self, token):
        self.seen.append(token.type)
        return token


class IndentCalls(Transformer):
    def __init__(self):
        self.seen = []

    def _INDENT(self, token):
        self.seen.append(token.type)
        return token

    def _DEDENT(self, token):
        self.seen.append(token.type)
        return token


def declared_terminals_skip_the_embedded_transformer():
    text = "a:\n  b\n  c\nd\n"
    for transformer in (TokenTypes, IndentCalls):
        embedded, after = transformer(), transformer()
        Tolm(BLOCKS, postlex=BlockIndenter(), keep_all_tokens=True, transformer=embedded).parse(text)
        after.transform(Tolm(BLOCKS, postlex=BlockIndenter(), keep_all_tokens=True).parse(text))
        assert "_INDENT" not in embedded.seen and "_DEDENT" not in embedded.seen
        assert after.seen.count("_INDENT") == 1 and after.seen.count("_DEDENT") == 1
    return True


# Grammars whose text reads well but that do not compile, with the error
# that building a parser raises.
NOT_COMPILING = [
    ("start: a\n", GrammarError),
    ("start: NAME\nstart: NAME\nNAME: /a/\n", GrammarError),
    ("start: NAME\nNAME: /(/\n", LexerError),
]


def found_when_built():
    assert find_grammar_errors('start: "(\n') != []
    for grammar, error in NOT_COMPILING:
        assert find_grammar_errors(grammar) == []
        assert refused(error, lambda grammar=grammar: Tolm(grammar))
    return True


def python_exceptions():
    failures = [
        (NotImplementedError, lambda: Tolm(NAMES, parser="earley").to_json()),
        (OSError, lambda: Tolm.from_json_file("/nonexistent/grammar.json")),
        (TypeError, lambda: Tolm(123)),
        (TypeError, lambda: Tolm(NAMES).parse(None)),
    ]
    for error, fail in failures:
        with pytest.raises(error) as raised:
            fail()
        assert not isinstance(raised.value, QuenvikError)
    return True


# A child process parses a large text, keeps one small subtree, drops the
# tree and reads how much of its resident size the parse still holds.
KEPT_SUBTREE = f"""
import copy, ctypes, json, sys
from quenvik import Tolm

def resident():
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

text = json.dumps([{{"name": "x%d" % i, "n": i, "vals": [1.5, True, None, "s", [i]]}} for i in range(60000)])
parser = Tolm({JSON!r}, start="value")
parser.parse("[1]")
before = resident()
tree = parser.parse(text)
held = resident() - before
part = tree.children[7]
copied = copy.deepcopy(part)
del tree
kept = resident() - before
del part
print(held, kept, resident() - before, copied.children[0].data)
"""


def a_kept_subtree_keeps_the_parse():
    child = run_python(KEPT_SUBTREE)
    assert child.returncode == 0, child.stderr
    held, kept, copied, data = child.stdout.split()
    held, kept, copied = int(held), int(kept), int(copied)
    assert held > 4 << 20, "the fixture must take memory to give back"
    return data == "pair" and kept > held * 0.5 and copied < held * 0.1


class CountNames(Transformer):
    def start(self, children):
        return len(children)


class HeldAtStart(CountNames):
    """Holds the first parse that reaches `start` until `go` is set."""

    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()

    def start(self, children):
        if not self.entered.is_set():
            self.entered.set()
            self.go.wait(60)
        return len(children)


def small_parses_wait_for_a_shared_parser():
    held = HeldAtStart()
    shared = Tolm(NAMES, transformer=held)
    own = Tolm.from_json_str(shared.to_json(), transformer=CountNames())
    stepped = shared.parse_interactive("d")
    results = {}

    def run(name, work):
        results[name] = work()

    def step():
        stepped.exhaust_lexer()
        return stepped.feed_eof()

    threads = {name: threading.Thread(target=run, args=(name, work)) for name, work in [
        ("shared", lambda: shared.parse("d")),
        ("stepped", step),
        ("own", lambda: own.parse("d")),
    ]}
    big = threading.Thread(target=run, args=("big", lambda: shared.parse("a b c")))
    big.start()
    try:
        assert held.entered.wait(60)
        for thread in threads.values():
            thread.start()
        threads["own"].join(60)
        threads["shared"].join(0.2)
        waited = set(results) == {"own"}
    finally:
        held.go.set()
    for thread in [big, *threads.values()]:
        thread.join(60)
    return waited and results == {"big": 3, "shared": 1, "stepped": 1, "own": 1}


def ambiguous_at_every_operator():
    grammar = '?e: e "+" e | e "*" e | NUMBER\n%import common.NUMBER\n'
    text = "1+2*3+4"
    resolved = Tolm(grammar, parser="earley", start="e").parse(text)
    explicit = Tolm(grammar, parser="earley", start="e", ambiguity="explicit").parse(text)
    return (not list(resolved.find_data("_ambig")) and explicit.data == "_ambig"
            and len(explicit.children) > 2)


class Handing(PostLex):
    always_accept = ()

    def __init__(self, item):
        self.item = item

    def process(self, stream):
        for _ in stream:
            yield self.item


def handing_lexer(item):
    class Handing:
        def __init__(self, conf):
            pass

        def lex(self, text, *rest):
            yield item

    return Handing


SURROGATE = "a\ud800"


def lone_surrogates_refused():
    parser = Tolm(NAMES)

    def fed(token):
        interactive = parser.parse_interactive("")
        return lambda: interactive.feed_token(token)

    def retyped():
        interactive = parser.parse_interactive("x y")
        for token in interactive.iter_parse():
            token.value = SURROGATE

    calls = [
        lambda: parser.parse(SURROGATE), lambda: parser.parse_eager(SURROGATE), lambda: parser.lex(SURROGATE),
        lambda: parser.parse_interactive(SURROGATE), lambda: Tolm(f'start: "{SURROGATE}"\n'),
        lambda: find_grammar_errors(f'start: "{SURROGATE}"\n'), lambda: list_grammar_imports(f"// {SURROGATE}\n"),
        lambda: Tolm(NAMES, start=SURROGATE), lambda: Tolm.from_json_str(parser.to_json()[:-1] + f', "{SURROGATE}": 1}}'),
        fed(Token("NAME", SURROGATE)), fed(Token(SURROGATE, "a")), retyped,
        lambda: Tolm(NAMES, lexer_callbacks={"NAME": lambda token: Token("NAME", SURROGATE)}).parse("a"),
        lambda: Tolm(NAMES, postlex=Handing(Token("NAME", SURROGATE))).parse("a"),
        lambda: Tolm(NAMES, lexer=handing_lexer(Token("NAME", SURROGATE))).parse("a"),
    ]
    return (all(refused(UnicodeEncodeError, call) for call in calls)
            and refused(ValueError, lambda: FastToken("NAME", SURROGATE))
            and refused(ValueError, lambda: FastToken(SURROGATE, "a")))


class NoType:
    value = "a"


class IntType:
    type = 5
    value = "a"


def value_errors():
    parser = Tolm(NAMES)
    value_errors = [
        lambda: parser.parse_interactive("a").feed_token(NoType()),
        lambda: parser.parse_interactive("a").feed_token("a"),
        lambda: parser.parse_interactive("a").feed_token(None),
        lambda: parser.parse_interactive("a").feed_token(IntType()),
        lambda: FastToken("NAME", SURROGATE),
        lambda: Tolm(NAMES, unknown=1),
        lambda: Tolm(NAMES, parser="lr"),
        lambda: Tolm(NAMES, lexer="plain"),
        lambda: Tolm(NAMES, parser="earley", ambiguity="all"),
        lambda: Tolm(NAMES, priority="high"),
        lambda: Tolm(NAMES, batch_size=0),
        lambda: Tolm(NAMES, batch_size="8"),
        lambda: Tolm(NAMES, lexer_callbacks={"NAME": 5}),
        lambda: parser.parse("a", start="other"),
        lambda: parser.parse(SURROGATE),
    ]
    for fail in value_errors:
        with pytest.raises(ValueError) as raised:
            fail()
        assert not isinstance(raised.value, TypeError)
    others = [
        (TypeError, lambda: FastToken(5, "a")),
        (OverflowError, lambda: Tolm(NAMES, g_regex_flags=-1)),
        (OverflowError, lambda: FastToken("NAME", "a", line=-1)),
        (AttributeError, lambda: Tolm(NAMES, postlex=Handing(NoType())).parse("a")),
        (AttributeError, lambda: Tolm(NAMES, lexer=handing_lexer(NoType())).parse("a")),
        (LexerError, lambda: Tolm(NAMES, lexer_callbacks={"NAME": lambda token: NoType()}).parse("a")),
    ]
    return isinstance(ConfigurationError("x"), ValueError) and all(
        refused(error, fail) for error, fail in others)


# Each row: words of the section (whitespace as one space), and a check that
# the system does what they say.
@pytest.mark.parametrize(
    "words, check",
    [
        ("has no `parse_interactive` (refused with `UnsupportedError`)",
         lambda: refused(UnsupportedError, lambda: Tolm(NAMES, parser="earley").parse_interactive("a"))),
        ("`InteractiveParser.copy()` is refused (`UnsupportedError`) when the parser has an embedded transformer",
         lambda: refused(UnsupportedError, lambda: Tolm(NAMES, transformer=Transformer()).parse_interactive("a").copy())),
        ("refused with `ConfigurationError`: `use_bytes=True`",
         lambda: refused(ConfigurationError, lambda: Tolm(NAMES, use_bytes=True))),
        ("any true `edit_terminals`", lambda: refused(ConfigurationError, lambda: Tolm(NAMES, edit_terminals=True))),
        ("`debug`, `strict`, `cache`, `cache_grammar`, `regex` and `_plugins`",
         lambda: all(Tolm(NAMES, **{name: True}).to_json() == Tolm(NAMES).to_json() for name in IGNORED)),
        ("`ordered_sets` is kept and saved but changes no parse",
         lambda: Tolm(NAMES, ordered_sets=False).parse("a b") == Tolm(NAMES).parse("a b")),
        ("shift/reduce collision is resolved as a shift, without a warning or an error", shifted_without_a_word),
        ("only a reduce/reduce collision is a `GrammarError`",
         lambda: refused(GrammarError, lambda: Tolm("start: a | b\na: NAME\nb: NAME\nNAME: /[a-z]+/\n"))),
        ("`from_json_file` reads regular files only: a pipe", from_a_pipe),
        ('refused with `OSError` ("not a regular file", with `errno` `EINVAL` and the path as `filename`)',
         from_a_pipe),
        ("`a isb` reads as `a is b`",
         lambda: python_parser("contextual").parse("a isb\n") == python_parser("contextual").parse("a is b\n")),
        ("`x = a andb` as `x = a and b`. The basic lexer refuses them",
         lambda: python_parser("contextual").parse("x = a andb\n") == python_parser("contextual").parse("x = a and b\n")
         and refused(UnexpectedToken, lambda: python_parser("basic").parse("x = a andb\n"))
         and refused(UnexpectedToken, lambda: python_parser("basic").parse("a isb\n"))),
        ("reads `a[i,]` as `a[i]`",
         lambda: all(python_parser(lexer).parse("a[i,]\n") == python_parser(lexer).parse("a[i]\n")
                     for lexer in ("basic", "contextual"))),
        ("the `type` statement and type parameter lists, f-strings that reuse their quotes inside a field", not_read_after_3_11),
        ("does not read a `with` statement whose first context manager begins with a tuple in parentheses whose first "
         "element is neither starred nor an assignment expression: `with (a, b) as c:`, `with (a, b) as c, d as e:`, "
         "`with (a, b), c:`, `with (a,) as c:`, `with (a, b).f():`, `with (a, *b):`. Python reads the parentheses as a "
         "list of context managers only when the colon follows them (`with (a, b):` holds two, here too)",
         with_tuples_not_read),
        ("Tuples that begin with a starred element or an assignment expression (`with (*a, b) as c:`, "
         "`with (x := 1, b) as c:`) are read, as are the other parenthesized expressions (`with (a) as b, c:`, "
         "`with (yield x) as y:`)", with_tuples_not_read),
        ("it accepts much that Python refuses, such as `f() = 1`, `def f(a=1, b):`, an indented first line, a last line "
         "that holds only `\\`, indentation that mixes tabs and spaces in a way that Python refuses with `TabError`, "
         "and anything inside an f-string (`f\"{1 +}\"`), and it makes none of the compiler's checks (`return` outside "
         "a function, `break` outside a loop)",
         read_though_python_refuses),
        ("`funcdef` and `classdef` nodes end where their last line end ends: after the blank and comment lines that "
         "follow the block", blocks_end_after_their_trailing_lines),
        ("only when its `%import` names `UNTERMINATED_LONG_STRING`, as `examples/python.tolm` does; otherwise the parse "
         "fails with an `UnexpectedToken` at the first token after the quotes", unterminated_only_by_name),
        ("reach no token method and no `__default_token__` of an embedded transformer (`transformer=`); "
         "`Transformer.transform` after the parse passes those that the tree keeps",
         declared_terminals_skip_the_embedded_transformer),
        ("(a rule used but not defined, a rule defined twice, a pattern that does not compile) gives `[]`, and its error "
         "is raised when a `Tolm` is built (`GrammarError`, or `LexerError` for a pattern)", found_when_built),
        ("`to_json` of an Earley parser raises `NotImplementedError`, a file that cannot be read (`from_json_file` of a "
         "missing file) `OSError`, and an argument of the wrong type (`Tolm(123)`, `parse(None)`) `TypeError`",
         python_exceptions),
        ("keeps the engine's result of the whole parse alive, however small the subtree and whether it was read or not; "
         "`copy.deepcopy(subtree)` keeps that part alone", a_kept_subtree_keeps_the_parse),
        ("A parser with an embedded transformer (`transformer=`) runs one parse at a time, its own or an "
         "`InteractiveParser`'s step", small_parses_wait_for_a_shared_parser),
        ("a parser per thread, made from the shared one's `to_json()` with the transformer given again",
         small_parses_wait_for_a_shared_parser),
        ('on one that is ambiguous at every operator, such as `?e: e "+" e | e "*" e | NUMBER`',
         ambiguous_at_every_operator),
        ("is refused with `UnicodeEncodeError` wherever it reaches the engine: the text of `parse`, `parse_eager`, "
         "`lex` or `parse_interactive`, a grammar text (`Tolm`, `find_grammar_errors`, `list_grammar_imports`), a "
         "start rule's name, a saved grammar (`from_json_str`), and the type or value of a token fed with "
         "`feed_token` or `iter_parse`, or handed over by a lexer callback, a post-lexer or a custom lexer. "
         "`FastToken(type, value)` refuses one in either with `ValueError`", lone_surrogates_refused),
        ("Some argument errors are `ValueError`s, not `TypeError`s: `feed_token` of an object without a `type` (a "
         "`str`, `None`) or whose `type` is not a `str`; `FastToken(type, value)` with a lone surrogate in either",
         value_errors),
        ("and every `ConfigurationError` (a `QuenvikError` and a `ValueError`), such as an unknown option, a `parser`, "
         "`lexer`, `ambiguity` or `priority` outside its values, a `batch_size` that is not an integer of 1 or more "
         "(`batch_size=\"8\"` too), a `lexer_callbacks` value that is not callable, or a `start` given to `parse` "
         "that the grammar does not have. `UnicodeEncodeError` is a `ValueError` too. A number out of range "
         "(`g_regex_flags=-1`, a negative `line` given to `FastToken`) raises `OverflowError`; a post-lexer or a "
         "custom lexer that hands over an object without a `type` raises `AttributeError`, and a lexer callback that "
         "returns no token `LexerError`", value_errors),
    ],
)
def test_what_the_limits_say_holds(words, check):
    assert words in limits_section()
    assert check()


def readme_words():
    return " ".join(README.read_text().split())


ONE_WORD = 'start: WORD\nWORD: /\\S+/\n'


def token_of(text, **options):
    return Tolm(ONE_WORD, **options).parse(text).children[0]


# What a token does as its text does: rows of (the README's words, a text,
# a use of it), whose results must match, types included (their reprs).
AS_ITS_TEXT = [
    ('compares and hashes as its text (`token == "x"`, a `dict` key)', "x",
     lambda t: (t == "x", t != "y", t < "y", "y" > t, hash(t) == hash("x"), {"x": 1}[t])),
    ("has its length, indexing, slicing, iteration", "abc", lambda t: (len(t), t[1], t[:2], t[::-1], list(t))),
    ('`in` (`"x" in token`), `+` and `*`', "xy", lambda t: ("x" in t, t + "!", "!" + t, t * 2)),
    ('the `str` methods called on it (`token.upper()`, `token.split(",")`, which return `str`)', "a,b",
     lambda t: (t.upper(), t.split(","), t.startswith("a"), t.replace(",", ";"))),
    ('`str(token)`, `f"{token}"`, `int(token)` and `float(token)` read its text', "12",
     lambda t: (str(t), f"{t}", int(t), float(t))),
]


@pytest.mark.parametrize("words, text, use", AS_ITS_TEXT, ids=[row[1] for row in AS_ITS_TEXT])
def test_a_fast_token_does_what_the_readme_says_its_text_does(words, text, use):
    assert words in readme_words()
    token = token_of(text)
    assert isinstance(token, FastToken) and not isinstance(token, str)
    assert repr(use(token)) == repr(use(text))


# Where a real `str` is needed: rows of (the README's words, a use of a
# token of the text "12").
NEEDS_A_STR = [
    ("`str.upper(token)`", lambda t: str.upper(t)),
    ('`"-".join(tokens)`', lambda t: "-".join([t, t])),
    ("`text.startswith(token)`", lambda t: "123".startswith(t)),
    ("`token in text`", lambda t: t in "123"),
    ("`re.match(pattern, token)`", lambda t: re.match("1", t)),
    ("`json.loads(token)`", lambda t: json.loads(t)),
]


@pytest.mark.parametrize("words, use", NEEDS_A_STR, ids=[row[0] for row in NEEDS_A_STR])
def test_where_a_str_is_needed_a_fast_token_is_refused_and_its_str_or_a_token_is_not(words, use):
    assert words in readme_words()
    assert "Write `str(token)` there, or build the parser with `fast_tokens=False` to get `quenvik.Token`, a `str` subclass" in readme_words()
    with pytest.raises(TypeError):
        use(token_of("12"))
    token = token_of("12", fast_tokens=False)
    assert type(token) is Token and isinstance(token, str)
    assert repr(use(str(token_of("12")))) == repr(use(token)) == repr(use("12"))


RETYPED = 'start: "(" NAME ")"\nNAME: /[a-z]+/\n%ignore " "\n'


@pytest.mark.parametrize("lexer, handed_over", [("contextual", False), ("basic", True)])
def test_iter_parse_hands_over_a_token_the_state_cannot_take_with_the_basic_lexer_only(lexer, handed_over):
    assert ("With the contextual lexer (the default), a token that the parse's state cannot take raises "
            "`UnexpectedToken` before it is handed over, so it cannot be retyped (to `$END`, say); the basic "
            'lexer (`lexer="basic"`) hands it over.') in readme_words()
    interactive = Tolm(RETYPED, lexer=lexer).parse_interactive("(a) )")
    seen = []

    def retype_the_fourth():
        for token in interactive.iter_parse():
            seen.append(str(token))
            if len(seen) == 4:
                token.type = "$END"
        return interactive.feed_eof()

    if handed_over:
        assert retype_the_fourth() == Tolm(RETYPED).parse("(a)")
        assert seen == ["(", "a", ")", ")"]
    else:
        with pytest.raises(UnexpectedToken) as raised:
            retype_the_fourth()
        assert seen == ["(", "a", ")"] and raised.value.token == ")"
