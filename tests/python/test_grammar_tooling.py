"""find_grammar_errors and list_grammar_imports: tools over grammar texts
that build no parser."""
import pytest
from python_process import run_python

import quenvik
from quenvik import ConfigurationError, GrammarError, PackageResource, UnexpectedCharacters, UnexpectedToken, _native

find_grammar_errors = _native.find_grammar_errors
list_grammar_imports = _native.list_grammar_imports


@pytest.mark.parametrize("name", ["find_grammar_errors", "list_grammar_imports"])
def test_the_package_exports_the_tools(name):
    assert name in quenvik.__all__ and callable(getattr(quenvik, name))


def test_the_package_finds_grammar_errors_as_its_exceptions():
    ((error, message),) = quenvik.find_grammar_errors('start: "a" )')
    assert type(error) is UnexpectedToken and error.line == 1 and message.startswith('Unexpected token ")"')


def lines_and_messages(text, **kwargs):
    return [(error.line, message) for error, message in find_grammar_errors(text, **kwargs)]


EXPECTED_AFTER_COLON = "{REGEXP, RULE, STRING, TERMINAL, _LBRA, _LPAR, _NL, _NL_OR, _OR, _TO}"


@pytest.mark.parametrize(
    "text, expected",
    [
        ('start: "a"\n', []),
        ('start: "a" )', [(1, 'Unexpected token ")". Expected one of: {_NL}')]),
        # Two errors on one line give the first; every line gives its own.
        ('a: : ) b\nb: "x"\nc: ) (\nd: ]', [
            (1, f'Unexpected token ":". Expected one of: {EXPECTED_AFTER_COLON}'),
            (3, f'Unexpected token ")". Expected one of: {EXPECTED_AFTER_COLON}'),
            (4, f'Unexpected token "]". Expected one of: {EXPECTED_AFTER_COLON}'),
        ]),
        # A run of bad characters is one error, and the search moves past it.
        ('a: $ $ $\nb: "x" $', [
            (1, "No terminal matches '$' in the current parser context, at line 1 col 4"),
            (2, "No terminal matches '$' in the current parser context, at line 2 col 8"),
        ]),
        # The line feed added at the end is part of what is parsed.
        ("x", [(1, 'Unexpected token "\\n". Expected one of: {_COLON, _DOT, _LBRACE}')]),
    ],
)
def test_errors_one_per_line(text, expected):
    assert lines_and_messages(text) == expected


def test_the_exceptions_come_from_the_error_builder():
    [(token_error, _)] = find_grammar_errors('start: "a" )')
    assert isinstance(token_error, UnexpectedToken) and token_error.token == ")"
    assert "accepts" not in token_error.payload
    [(char_error, message)] = find_grammar_errors("a: $")
    assert isinstance(char_error, UnexpectedCharacters) and message.startswith("No terminal matches ")


@pytest.mark.parametrize(
    "text",
    [
        "start: " + "(" * 100000 + '"a"' + ")" * 100000,
        'start: "a"~99999999999999999999',
        'start.99999999999: "a"',
    ],
)
def test_what_stops_a_build_reading_a_text_that_parses_is_its_error(text):
    # No syntax error, but a build's reading stops (at the nesting limit, at
    # a number out of range): that is the one error, as the build raises it.
    with pytest.raises(GrammarError) as built:
        quenvik.Tolm(text)
    [(error, message)] = find_grammar_errors(text)
    assert type(error) is GrammarError and str(error) == message == str(built.value)


IN_A_GROUP = "{REGEXP, RULE, STRING, TERMINAL, _LBRA, _LPAR, _NL_OR, _OR, _RPAR, _TO}"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("%import a (", [(1, 'Unexpected token "\\n". Expected one of: {RULE, TERMINAL}')]),
        ('%import a (\nb: "x" )', [
            (1, 'Unexpected token "\\n". Expected one of: {RULE, TERMINAL}'),
            (2, 'Unexpected token ")". Expected one of: {_NL}'),
        ]),
        ('a: ( (\nb: [ ->\nc: "x"', [
            (1, f'Unexpected token "\\n". Expected one of: {IN_A_GROUP}'),
            (2, 'Unexpected token "\\n". Expected one of: {RULE}'),
        ]),
        ('a: b {\nc: "x"', [(1, 'Unexpected token "\\n". Expected one of: {REGEXP, RULE, STRING, TERMINAL}')]),
    ],
)
def test_recovery_goes_on_to_a_stack_that_takes_the_line_break(text, expected):
    # Along the way the search meets states where the line break has an
    # action that the stack below does not take through to a shift; feeding
    # it there would fail, so the search goes past them.
    assert lines_and_messages(text) == expected


# How deep a build reads groups, optional groups and template uses nested in
# a rule (whose own expansions count as one level more).
NESTING_LIMIT = 39


def test_the_nesting_limit_of_the_reading():
    def closed(depth):
        return "x: " + "(" * depth + '"a"' + ")" * depth

    assert find_grammar_errors(closed(NESTING_LIMIT)) == []
    [(error, message)] = find_grammar_errors(closed(NESTING_LIMIT + 1))
    assert type(error) is GrammarError and message.startswith("grammar nesting is too deep")


def unclosed(kind, depth):
    if kind == "mixed":
        # Groups and optional groups in turn, template uses innermost: the
        # arguments of a template use are values, which nest only those.
        uses = depth // 3
        return "".join("(["[i % 2] for i in range(depth - uses)) + "a{" * uses
    return {"group": "(", "optional": "[", "template": "a{"}[kind] * depth


@pytest.mark.parametrize("depth", [1, 8, 9, NESTING_LIMIT, NESTING_LIMIT + 1, 50, 10000])
@pytest.mark.parametrize("kind", ["group", "optional", "template", "mixed"])
def test_recovery_gets_out_of_any_depth_of_unclosed_groups(kind, depth):
    # The way out of n unclosed groups is at least n symbols long, and the
    # stacks within n symbols are exponentially many: a search through them
    # gave up past eight groups, and at 50 it could never finish. The error is
    # reported, and so are those of the lines after it.
    found = lines_and_messages("x: " + unclosed(kind, depth) + '\ny: "z" )\nw: ]')
    assert [line for line, _ in found] == [1, 2, 3]
    assert found[0][1].startswith('Unexpected token "\\n". Expected one of: {')
    assert found[1:] == [
        (2, 'Unexpected token ")". Expected one of: {_NL}'),
        (3, f'Unexpected token "]". Expected one of: {EXPECTED_AFTER_COLON}'),
    ]


def test_recovery_in_a_deep_nesting_keeps_its_memory_bounded():
    # The search holds one state stack and a few values per entry of it, so
    # an unclosed nesting 100,000 groups deep fits in a limited address space,
    # and the error after it is still found.
    child = run_python(
        """
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from quenvik import _native
        found = _native.find_grammar_errors("start: " + "(" * 100000 + "x\\nb: )")
        print([(type(error).__name__, error.line) for error, _ in found])
        """
    )
    assert (child.returncode, child.stdout.strip(), child.stderr) == (
        0,
        "[('UnexpectedToken', 1), ('UnexpectedToken', 2)]",
        "",
    )


def test_find_grammar_errors_arguments():
    # Refused as a parse refuses a start rule that its grammar lacks.
    with pytest.raises(ConfigurationError) as info:
        find_grammar_errors("a: b", start="nope")
    assert str(info.value) == 'unknown start symbol "nope": grammar declares ["start"]'
    assert isinstance(info.value, ValueError)
    with pytest.raises(TypeError, match="argument 'text'"):
        find_grammar_errors(5)
    with pytest.raises(TypeError, match="argument 'start'"):
        find_grammar_errors(text="a: b", start=1)


@pytest.fixture
def grammar_dir(tmp_path):
    (tmp_path / "mine.tolm").write_text('X: "x"\n')
    return tmp_path


def test_imports_listed(grammar_dir):
    assert list_grammar_imports('start: "a"') == []
    assert list_grammar_imports("%import common.NUMBER\nstart: NUMBER") == [("grammars/common.tolm", True)]
    assert list_grammar_imports("%import mine.X\nstart: X", [str(grammar_dir)]) == [
        (str(grammar_dir / "mine.tolm"), False)
    ]
    assert list_grammar_imports("%import mine.X\nstart: X", import_paths=[grammar_dir]) == [
        (str(grammar_dir / "mine.tolm"), False)
    ]


def test_a_relative_import_of_the_text_is_asked_without_a_base(grammar_dir):
    asked = []

    def loader(base, path):
        asked.append((base, path))
        return None

    listed = list_grammar_imports("%import .mine.X\nstart: X", [loader, str(grammar_dir)])
    assert asked == [(None, "mine.tolm")] and listed == [(str(grammar_dir / "mine.tolm"), False)]


def test_list_grammar_imports_failures(grammar_dir):
    with pytest.raises(TypeError, match="not a single string"):
        list_grammar_imports('start: "a"', str(grammar_dir))
    with pytest.raises(TypeError, match="entries must be directory path strings or callables"):
        list_grammar_imports('start: "a"', [5])
    with pytest.raises(GrammarError, match=r"Cannot import grammar nothere \(nothere.tolm\)"):
        list_grammar_imports("%import nothere.X\nstart: X")

    raised = ValueError("loader")

    def failing(base, path):
        raise raised

    with pytest.raises(ValueError) as info:
        list_grammar_imports("%import mine.X\nstart: X", [failing, str(grammar_dir)])
    assert info.value is raised


@pytest.fixture
def importing_dir(grammar_dir):
    (grammar_dir / "uses_common.tolm").write_text("%import common.NUMBER\nY: NUMBER\n")
    return grammar_dir


COMMON = PackageResource("quenvik", "grammars/common.tolm")


@pytest.mark.parametrize(
    "grammar, listed",
    [
        ('start: "a"', []),
        ("%import common.NUMBER\nstart: NUMBER", [COMMON]),
        ("%import mine.X\n%import common.NUMBER\nstart: X NUMBER", ["mine.tolm", COMMON]),
        # A built-in grammar imported by an imported file, after that file.
        ("%import uses_common.Y\nstart: Y", ["uses_common.tolm", COMMON]),
    ],
)
def test_the_package_lists_built_in_grammars_as_its_resources(importing_dir, grammar, listed):
    expected = [str(importing_dir / entry) if isinstance(entry, str) else entry for entry in listed]
    got = quenvik.list_grammar_imports(grammar, [importing_dir])
    assert got == expected
    assert [type(entry) for entry in got] == [type(entry) for entry in expected]
    assert quenvik.list_grammar_imports(grammar, import_paths=[str(importing_dir)]) == expected


def test_the_package_listing_raises_as_the_native_one(grammar_dir):
    with pytest.raises(TypeError, match="not a single string"):
        quenvik.list_grammar_imports('start: "a"', str(grammar_dir))
    with pytest.raises(GrammarError, match=r"Cannot import grammar nothere \(nothere.tolm\)"):
        quenvik.list_grammar_imports("%import nothere.X\nstart: X")
