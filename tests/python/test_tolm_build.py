"""Building a Tolm: from grammar text and from saved JSON (text or file),
the order in which build steps report their errors, and the options whose
bridges are not in this release."""
import codecs
import errno
import json
import os
import pathlib
import random
import threading
import time

import pytest
from grammars import JSON, SUMS
from python_process import run_python
from timing import holds_in_one_attempt

import quenvik
from quenvik import ConfigurationError, GrammarError, LoadError
from quenvik._native import Tolm

SAVED_SUMS = Tolm(SUMS).to_json()


def tree_of(parser, text):
    return parser.parse(text).build_eager()


def test_a_saved_grammar_parses_like_its_source(tmp_path):
    source = Tolm(JSON, start="value")
    saved = source.to_json()
    path = tmp_path / "json.saved"
    path.write_text(saved)
    text = '{"a": [1, true, null], "b": {}}'
    for loaded in (Tolm.from_json_str(saved), Tolm.from_json_file(str(path)), Tolm.from_json_file(path)):
        assert tree_of(loaded, text) == tree_of(source, text)
        assert loaded.rule_names() == source.rule_names() and loaded.token_names() == source.token_names()
        assert loaded.to_json() == saved
        assert loaded.used_files() is None


def test_saved_options_are_kept_and_the_callers_fill_in():
    saved = Tolm(SUMS, keep_all_tokens=True, maybe_placeholders=False).to_json()
    assert tree_of(Tolm.from_json_str(saved), "1+2") == tree_of(Tolm(SUMS, keep_all_tokens=True), "1+2")
    assert Tolm.from_json_str(saved, start="start").starts == ["start"]


@pytest.mark.parametrize(
    "text, message",
    [
        ("{", "invalid JSON at line 1, column 2: expected a key in double quotes, found the end of the document"),
        ('{"memo": 1e400}', "invalid JSON at line 1, column 10: number out of range"),
        ("[1, 2]", None),
        ('{"quenvik_format_version": 99}', None),
        ("[" * 200 + "]" * 200, "nesting deeper than 128 levels"),
        ("é", "invalid JSON at line 1, column 1: expected a value, found character U+00E9"),
        ('{"a": \ufeff}', "invalid JSON at line 1, column 7: expected a value, found character U+FEFF"),
        ('{\n  "a": [1,\n    x]}', "invalid JSON at line 3, column 5: expected a value, found character 'x'"),
    ],
)
def test_saved_json_that_does_not_load_is_a_load_error(text, message):
    with pytest.raises(LoadError) as info:
        Tolm.from_json_str(text)
    if message is not None:
        assert str(info.value) == "parse grammar JSON: " + message


# Whatever follows a saved document, a NUL byte and what comes after it
# included, is refused where it starts (lines counted from the line after
# the document's last line end).
@pytest.mark.parametrize(
    "after, lines_after, column, found",
    [
        ("\0", 0, 1, "character U+0000"),
        ("\0garbage", 0, 1, "character U+0000"),
        ("  \0{}", 0, 3, "character U+0000"),
        ("\n\n{}", 2, 1, "character '{'"),
        ("x", 0, 1, "character 'x'"),
    ],
)
@pytest.mark.parametrize("road", ["str", "file", "front"])
def test_text_after_a_saved_document_is_a_load_error(tmp_path, after, lines_after, column, found, road):
    saved = Tolm(SUMS).to_json()
    assert saved.endswith("}\n")
    line = saved.count("\n") + 1 + lines_after
    path = tmp_path / "saved.json"
    path.write_text(saved + after)
    load = {
        "str": lambda: Tolm.from_json_str(saved + after),
        "file": lambda: Tolm.from_json_file(path),
        "front": lambda: quenvik.Tolm.from_json_str(saved + after),
    }[road]
    with pytest.raises(LoadError) as info:
        load()
    assert str(info.value) == (
        f"parse grammar JSON: invalid JSON at line {line}, column {column}: "
        f"expected nothing but white space after the document's value, found {found}"
    )


def test_white_space_after_a_saved_document_loads():
    source = Tolm(SUMS)
    loaded = Tolm.from_json_str(source.to_json() + " \t\r\n\n  ")
    assert tree_of(loaded, "1+2+3") == tree_of(source, "1+2+3")


def test_a_newer_format_version_is_refused():
    document = json.loads(Tolm(SUMS).to_json())
    document["quenvik_format_version"] = 2
    with pytest.raises(LoadError, match="version"):
        Tolm.from_json_str(json.dumps(document))


# Statements with an inlined list of them; saved, its rule records are
# damaged below as a hand edit or a broken copy would.
STATEMENTS = r"""
start: _stmts
_stmts: stmt*
stmt: NAME "=" expr ";"
?expr: expr "+" NAME | NAME
NAME: /[a-z]+/
%ignore " "
"""


def saved_rule(document, origin):
    for ref in document["data"]["parser"]["parser_conf"]["rules"]:
        rule = document["memo"][str(ref["@"])]
        if rule["origin"]["name"] == origin:
            return rule
    raise KeyError(origin)


def swap_symbols(document):
    expansion = saved_rule(document, "stmt")["expansion"]
    expansion[0], expansion[1] = expansion[1], expansion[0]


def swap_names(document):
    start, stmt = saved_rule(document, "start")["expansion"], saved_rule(document, "stmt")["expansion"]
    start[0]["name"], stmt[2]["name"] = stmt[2]["name"], start[0]["name"]


@pytest.mark.parametrize("damage, rule", [(swap_symbols, "stmt"), (swap_names, "start")])
def test_a_damaged_saved_grammar_is_a_load_error_naming_the_rule(damage, rule):
    document = json.loads(Tolm(STATEMENTS).to_json())
    damage(document)
    with pytest.raises(LoadError, match=rf"reduce by rules\[\d+\] \(`{rule}`\) pops state"):
        Tolm.from_json_str(json.dumps(document)).parse("a = b + c; d = e;").build_eager()


# The README's first grammar: assignments of sums of names, numbers and
# parenthesized sums. Saved, its start state 0 reduces the empty `start` on
# $END and goes to on `start` to state 4, where the parse accepts.
ASSIGNMENTS = r"""
start: (assign ";")*
assign: NAME "=" expr
?expr: expr "+" term -> add
     | term
?term: NUMBER -> number
     | NAME -> var
     | "(" expr ")"
NAME: /[a-z_]+/
NUMBER: /[0-9]+/
%ignore /\s+/
"""


def shift_to_4_sent_to_0(states):
    [(state, key)] = [(s, k) for s, row in states.items() for k, action in row.items() if action == ["shift", 4]]
    states[state][key] = ["shift", 0]


def semicolon_shifted_to_4(states):
    states["0"]["SEMICOLON"] = ["shift", 4]


@pytest.mark.parametrize(
    "damage, message",
    [
        # The reductions on $END would go round for ever in state 0.
        (
            shift_to_4_sent_to_0,
            'state 0, key "$END": reduce by rules[1] (`start`) starts a run of reductions that comes back to '
            "state 0 without a shift",
        ),
        # A parse of ";" would accept with the semicolon, which no rule keeps,
        # for its tree.
        (
            semicolon_shifted_to_4,
            "start `start` begins in state 0 and accepts in state 4, but state 0 also enters it by a shift of "
            "`SEMICOLON`",
        ),
    ],
)
@pytest.mark.parametrize("constructor", [Tolm.from_json_str, quenvik.Tolm.from_json_str])
def test_a_saved_table_that_would_fail_its_parses_is_a_load_error(damage, message, constructor):
    document = json.loads(Tolm(ASSIGNMENTS).to_json())
    damage(document["data"]["parser"]["parser"]["states"])
    with pytest.raises(LoadError) as info:
        constructor(json.dumps(document))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "name, error_type",
    [
        ("missing.json", FileNotFoundError),
        ("saved.json/inner.json", NotADirectoryError),
        (".", IsADirectoryError),
    ],
)
@pytest.mark.parametrize("constructor", [Tolm.from_json_file, quenvik.Tolm.from_json_file])
def test_from_json_file_refusals_of_the_system_are_those_of_open(tmp_path, name, error_type, constructor):
    (tmp_path / "saved.json").write_text(Tolm(SUMS).to_json())
    path = tmp_path / name
    for given in (str(path), path):
        with pytest.raises(OSError) as expected:
            open(given)
        # The file is read before the options: the bad option is never reported.
        with pytest.raises(error_type) as info:
            constructor(given, foo=1)
        got, want = info.value, expected.value
        assert (type(got), got.errno, got.strerror, got.filename) == (type(want), want.errno, want.strerror, want.filename)
        assert str(got) == str(want)


def test_from_json_file_of_an_unreadable_file_is_a_permission_error(tmp_path):
    # Root reads every file, so a child run as root gives it up first.
    path = tmp_path / "saved.json"
    path.write_text(Tolm(SUMS).to_json())
    path.chmod(0)
    child = run_python(
        f"""
        import errno, os
        from quenvik import _native
        if os.geteuid() == 0:
            try:
                os.setgid(65534)
                os.setuid(65534)
            except PermissionError:
                raise SystemExit("cannot give up root")
        try:
            _native.Tolm.from_json_file({str(path)!r})
        except OSError as error:
            print(type(error).__name__, error.errno == errno.EACCES, error.filename)
        """,
        timeout=60,
    )
    if child.stderr.strip() == "cannot give up root":
        pytest.skip("running as root without the right to change user")
    assert (child.stderr, child.stdout) == ("", f"PermissionError True {path}\n")


# A name with a NUL, which the reader refuses before the system sees it:
# what open() raises for it, a str or a path object, before the options are
# read.
@pytest.mark.parametrize("constructor", [Tolm.from_json_file, quenvik.Tolm.from_json_file])
def test_from_json_file_of_a_name_with_a_nul_raises_what_open_does(tmp_path, constructor):
    for name in ("bad\0name", tmp_path / "bad\0name"):
        with pytest.raises(ValueError) as opened:
            open(name)
        with pytest.raises(ValueError) as info:
            constructor(name, foo=1)
        assert type(info.value) is type(opened.value) and info.value.args == opened.value.args


# A file that is not UTF-8 is refused before the options are read, with an
# OSError that names it as open()'s errors do (filename is the path as a
# str).
@pytest.mark.parametrize(
    "content",
    [
        pytest.param(bytes(range(256)), id="binary"),
        pytest.param(codecs.BOM_UTF16_LE + SAVED_SUMS.encode("utf-16-le"), id="utf-16 with a byte-order mark"),
        pytest.param(b'{"caf\xe9": 1}', id="latin-1"),
        pytest.param(b'{"x": "caf\xc3\xa9 \xff ok"}', id="utf-8 with a bad byte in a string"),
    ],
)
@pytest.mark.parametrize("constructor", [Tolm.from_json_file, quenvik.Tolm.from_json_file])
def test_from_json_file_of_a_file_that_is_not_utf8_names_it(tmp_path, content, constructor):
    path = tmp_path / "saved grammar.json"
    path.write_bytes(content)
    for given in (str(path), path):
        with pytest.raises(OSError) as info:
            constructor(given, foo=1)
        error = info.value
        assert type(error) is OSError and error.filename == str(path)
        assert (error.errno, error.strerror) == (errno.EILSEQ, "stream did not contain valid UTF-8")
        assert str(error) == f"[Errno {errno.EILSEQ}] stream did not contain valid UTF-8: {str(path)!r}"


@pytest.mark.parametrize("mark", [b"", codecs.BOM_UTF8])
def test_a_utf8_file_loads_with_or_without_a_byte_order_mark(tmp_path, mark):
    path = tmp_path / "saved.json"
    path.write_bytes(mark + SAVED_SUMS.encode())
    assert tree_of(Tolm.from_json_file(path), "1 + 2") == tree_of(Tolm(SUMS), "1 + 2")


# from_json_file also takes an os.PathLike whose path is a str.
@pytest.mark.parametrize(
    "constructor, value", [(Tolm.from_json_str, pathlib.Path("saved.json")), (Tolm.from_json_file, b"saved.json")]
)
def test_json_constructors_take_a_str_only(constructor, value):
    with pytest.raises(TypeError, match="cannot be converted to 'str'"):
        constructor(value)
    with pytest.raises(TypeError, match="missing required argument"):
        constructor()


def test_from_json_file_refuses_what_is_not_a_regular_file_at_once(tmp_path):
    # A FIFO without a writer would block the reader (with the interpreter
    # lock held, every thread) and a device may never end: both are refused
    # before anything is read, with an OSError that names the path as the
    # other file errors do. In a child, so that a read that does block fails
    # the test instead of stopping the run.
    fifo = str(tmp_path / "saved.json")
    os.mkfifo(fifo)
    child = run_python(
        f"""
        import json, pathlib
        import quenvik
        from quenvik import _native
        for path in ({fifo!r}, pathlib.Path({fifo!r}), "/dev/zero", "/dev/null"):
            for constructor in (_native.Tolm.from_json_file, quenvik.Tolm.from_json_file):
                try:
                    constructor(path, foo=1)
                except OSError as error:
                    print(json.dumps([type(error).__name__, error.errno, error.strerror, error.filename, str(error)]))
        """,
        timeout=60,
    )
    assert child.stderr == ""
    expected = [
        ["OSError", errno.EINVAL, "not a regular file", path, f"[Errno {errno.EINVAL}] not a regular file: {path!r}"]
        for path in (fifo, fifo, "/dev/zero", "/dev/null")
        for _ in range(2)
    ]
    assert [json.loads(line) for line in child.stdout.splitlines()] == expected


def test_other_threads_run_while_a_file_is_read(tmp_path):
    # 64 MB of text with a bad byte at its end: the read and the UTF-8 check
    # take most of the call. A thread that keeps running notes every pause
    # it had; with the interpreter lock held by the read, one pause would
    # span the whole read. A loaded machine pauses it too, for tens of
    # milliseconds: a pause across the middle counts when it is a quarter of
    # the call or longer.
    path = tmp_path / "large.json"
    path.write_bytes(b" " * (64 << 20) + b"\xff")

    def measure(attempt):
        pauses = []
        stop = threading.Event()

        def keep_running():
            last = time.monotonic()
            while not stop.is_set():
                now = time.monotonic()
                if now - last > 0.02:
                    pauses.append((last, now))
                last = now

        runner = threading.Thread(target=keep_running)
        runner.start()
        time.sleep(0.05)
        start = time.monotonic()
        with pytest.raises(OSError, match="stream did not contain valid UTF-8"):
            Tolm.from_json_file(str(path))
        end = time.monotonic()
        stop.set()
        runner.join()
        middle = (start + end) / 2
        long = [pause for pause in pauses if pause[1] - pause[0] >= (end - start) / 4]
        spanning = [pause for pause in long if pause[0] <= middle <= pause[1]]
        return spanning == [], (start, end, spanning)

    held, figures = holds_in_one_attempt(measure)
    assert held, figures


def test_json_constructors_take_the_keyword_options():
    saved = Tolm(SUMS).to_json()
    with pytest.raises(ConfigurationError, match="Unknown options"):
        Tolm.from_json_str(saved, foo=1)
    assert Tolm.from_json_str(json=saved).parser == "lalr"


def test_earley_with_a_transformer_is_refused_before_any_loader_runs():
    calls = []

    def loader(base, path):
        calls.append(path)

    with pytest.raises(ConfigurationError, match="Cannot specify an embedded transformer when using the Earley"):
        Tolm("start: A\n%import lib.A\n", parser="earley", transformer=object(), import_paths=[loader])
    assert calls == []


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(use_bytes=True), "use_bytes is not supported in this release"),
        (dict(ambiguity="explicit"), "'lalr' doesn't support disambiguation"),
        (dict(lexer="dynamic"), "Parser 'lalr' does not support lexer 'dynamic'"),
    ],
)
def test_option_combinations_the_instance_refuses(options, message):
    with pytest.raises(ConfigurationError, match=message):
        Tolm(SUMS, **options)


def test_grammar_errors_of_the_first_pass():
    with pytest.raises(GrammarError, match="UNDEFINED"):
        Tolm("start: UNDEFINED")
    with pytest.raises(GrammarError):
        Tolm("start: (")


def test_used_files_are_handed_out_once(tmp_path):
    (tmp_path / "lib.tolm").write_text("NUMBER: /[0-9]+/\n")
    parser = Tolm("start: NUMBER\n%import lib.NUMBER\n", import_paths=[str(tmp_path)], collect_used_files=True)
    assert parser.used_files() == [(str(tmp_path / "lib.tolm"), False, "NUMBER: /[0-9]+/\n")]
    assert parser.used_files() is None
    assert Tolm(SUMS, collect_used_files=True).used_files() == []
    assert Tolm(SUMS).used_files() is None


# Rules that derive one another, where a priority settles the collision
# between them: a parse that reaches the reductions would go round them for
# ever. Where input reaches such a run the grammar is refused at build,
# naming the loop's rules and the priority that chose it; where no input
# does (the parse accepts first), it builds, and its saved form loads and
# parses every text alike.
DERIVING = [
    ('start: "x" | a\na.3: a | start\n', None),
    ('start: start e | "x"\ne.2: e |\n', None),
    ('start: start | "x"\n', None),
    ('start: a\na: b | "x"\nb.2: a\n', ["<b : a>", "<a : b>", "<b : a> (priority 2) over <start : a>"]),
    ('start: "x" a\na: a b |\nb.2: |\n', ["<b : >", "<a : a b>"]),
    # The shift of "y" wins over b: a, so the two never take turns.
    ('start: a "y" | "y"\na: b | "x"\nb.2: a\n', None),
]
TEXTS = ["", "x", "y", "xx", "xy", "yx", "yy", "xxy", "xyx", "yxy"]


def outcome(parser, text, recover):
    """What a parse of `text` gives: its tree, or its error's class and text;
    with `recover`, error recovery goes on past every error."""
    try:
        return "tree", parser.parse(text, **({"on_error": lambda error: True} if recover else {})).build_eager()
    except quenvik.QuenvikError as error:
        return type(error).__name__, str(error)


def assert_parses_alike(built, loaded, context):
    """Every text of TEXTS parses alike, with and without recovery, in the
    built parser and the one loaded from its saved form, and no parse blames
    a callback or says "internal"."""
    for text in TEXTS:
        for recover in (False, True):
            seen = outcome(built, text, recover)
            assert seen[0] != "CallbackError" and "internal" not in str(seen[1]), (context, text, seen)
            assert outcome(loaded, text, recover) == seen, (context, text, recover)


@pytest.mark.parametrize("grammar, named", DERIVING)
def test_what_builds_from_rules_that_derive_themselves_loads_and_parses_alike(grammar, named):
    if named is not None:
        with pytest.raises(GrammarError) as info:
            Tolm(grammar, lexer="basic")
        message = str(info.value)
        assert message.startswith("Reductions in Terminal(")
        assert "go round for ever without a shift" in message
        for text in named:
            assert "\t- " + text in message
        return
    built = Tolm(grammar, lexer="basic")
    assert_parses_alike(built, Tolm.from_json_str(built.to_json()), grammar)


def random_grammar(rng):
    """Four rules over two terminals, with empty and unit alternatives and
    rule priorities: the grammars where priorities settle collisions
    between rules that derive each other."""
    names = ["start", "a", "b", "c"]
    lines = []
    for name in names:
        alternatives = set()
        for _ in range(rng.randint(1, 3)):
            kind = rng.random()
            if kind < 0.4:
                alternatives.add(rng.choice(names))
            elif kind < 0.6:
                alternatives.add(rng.choice(['"x"', '"y"']))
            else:
                alternatives.add(" ".join(rng.choice(names + ['"x"', '"y"']) for _ in range(2)))
        alternatives = sorted(alternatives)
        if rng.random() < 0.3:
            alternatives.append("")
        priority = rng.choice(["", "", ".2", ".3"])
        lines.append(f"{name}{priority}: " + " | ".join(alternatives))
    return "\n".join(lines) + "\n"


def test_random_grammars_that_build_load_and_parse_alike():
    rng = random.Random(20261217)
    built = refused = 0
    for _ in range(400):
        grammar = random_grammar(rng)
        try:
            parser = Tolm(grammar, lexer="basic")
        except GrammarError as error:
            refused += "go round for ever" in str(error)
            continue
        built += 1
        assert_parses_alike(parser, Tolm.from_json_str(parser.to_json()), grammar)
    assert built > 100 and refused > 10, (built, refused)


# An expression grammar of many precedence levels beside a second start whose
# rules derive each other, where a priority settles their collision. The
# search for a run of reductions that input reaches is bounded by the size of
# the table; past the bound the build and the load accept, and a parse that
# meets the run fails in the build's words: a GrammarError naming the rules
# of the loop and their priorities, which error recovery does not see.
UNREACHED_LOOP = 'qq_start: "qqqq" | qq_a\nqq_a.3: qq_a | qq_start\n'
REACHED_LOOP = 'qq_start: qq_c "z"\nqq_c: qq_a\nqq_a: qq_b | "qqqq"\nqq_b.2: qq_a\n'
LOOP_START = ["start", "qq_start"]
LEVEL_TEXTS = ["a", "a o0 a o150 a", "a o299 a o0 a o299 a", "a o0", "o0 a"]


def precedence_levels(count, beside=""):
    lines = ["start: e0"] + [f'e{i}: e{i} "o{i}" e{i + 1} | e{i + 1}' for i in range(count)]
    return "\n".join(lines) + f'\ne{count}: "a"\n{beside}%ignore " "\n'


def assert_names_the_loop(message):
    assert message.startswith("Reductions in Terminal('Z') go round for ever without a shift, by the rules: ")
    assert "\t- <qq_a : qq_b>" in message and "\t- <qq_b : qq_a>" in message and "(priority 2)" in message


def test_many_precedence_levels_beside_a_loop_that_no_input_reaches_build_load_and_parse_alike():
    built = quenvik.Tolm(precedence_levels(300, UNREACHED_LOOP), start=LOOP_START, lexer="basic")
    loaded = quenvik.Tolm.from_json_str(built.to_json())
    for text, start in [(text, "start") for text in LEVEL_TEXTS] + [("qqqq", "qq_start"), ("qqqq qqqq", "qq_start")]:
        seen = outcome_of(built, text, start)
        assert seen[0] in ("tree", "UnexpectedToken", "UnexpectedCharacters"), (text, seen)
        assert outcome_of(loaded, text, start) == seen, text


def outcome_of(parser, text, start):
    try:
        return "tree", parser.parse(text, start=start)
    except quenvik.QuenvikError as error:
        return type(error).__name__, str(error)


@pytest.mark.parametrize("levels", [0, 300])
def test_a_loop_that_input_reaches_is_named_at_build_or_by_the_parse(levels):
    grammar = precedence_levels(levels, REACHED_LOOP)
    try:
        built = quenvik.Tolm(grammar, start=LOOP_START, lexer="basic")
    except GrammarError as error:
        assert levels == 0, "a table this large is past the search's bound"
        assert_names_the_loop(str(error))
        assert "over <qq_c : qq_a>" in str(error)
        return
    seen = []
    for parser in (built, quenvik.Tolm.from_json_str(built.to_json())):
        with pytest.raises(GrammarError) as info:
            parser.parse("qqqq z", start="qq_start", on_error=seen.append)
        assert_names_the_loop(str(info.value))
        interactive = parser.parse_interactive(start="qq_start")
        first, last = parser.lex("qqqq z")
        interactive.feed_token(first)
        with pytest.raises(GrammarError) as info:
            interactive.feed_token(last)
        assert_names_the_loop(str(info.value))
        # The simulation answers false for the run that goes round.
        waiting = parser.parse_interactive(start="qq_start")
        waiting.feed_token(first)
        assert "Z" not in waiting.accepts()
        assert outcome_of(parser, "a o0 a", "start")[0] == "tree"
    assert seen == []

