"""The keyword options of the Tolm constructors: every key, its accepted
values and defaults, and the exact refusals, in the order they are checked."""
import pathlib

import pytest
from grammars import SUMS

from quenvik import ConfigurationError, LexerError
from quenvik._native import Tolm


def refusal(**options):
    with pytest.raises(Exception) as info:
        Tolm(SUMS, **options)
    return info.type, str(info.value)


@pytest.mark.parametrize(
    "options, error, message",
    [
        # Unknown keys come first, all of them, whatever else is wrong.
        (dict(foo=1, bar=2, parser=None), ConfigurationError, 'Unknown options: ["foo", "bar"]'),
        ({"we\tird": 1}, ConfigurationError, 'Unknown options: ["we\\tird"]'),
        (dict(parser=None), ConfigurationError, "Got 'None', expected one of ('earley', 'lalr')"),
        (dict(parser="LALR"), ConfigurationError, "Got 'LALR', expected one of ('earley', 'lalr')"),
        (dict(parser=1), TypeError, "argument 'parser': 'int' object cannot be converted to 'str'"),
        (
            dict(lexer="custom"),
            ConfigurationError,
            "Got 'custom', expected one of ('basic', 'contextual', 'dynamic', 'dynamic_complete')",
        ),
        (
            dict(ambiguity="forest"),
            ConfigurationError,
            "ambiguity=\"forest\" is not supported (use 'resolve' or 'explicit')",
        ),
        (dict(ambiguity=1), TypeError, "argument 'ambiguity': 'int' object cannot be converted to 'str'"),
        (dict(priority="x"), ConfigurationError, 'priority="x" is not a valid option'),
        (dict(keep_all_tokens=1), TypeError, "argument 'keep_all_tokens': 'int' object cannot be converted to 'bool'"),
        (dict(maybe_placeholders="yes"), TypeError, "argument 'maybe_placeholders': 'str' object cannot be converted to 'bool'"),
        (dict(start=(s for s in ["start"])), TypeError, "argument 'start': 'generator' object cannot be converted to 'Sequence'"),
        (dict(start=["start", 3]), TypeError, "argument 'start': 'int' object cannot be converted to 'str'"),
        (dict(g_regex_flags=-1), OverflowError, "out of range integral type conversion attempted"),
        (dict(g_regex_flags=2**32), OverflowError, "out of range integral type conversion attempted"),
        (dict(g_regex_flags=1.0), TypeError, "argument 'g_regex_flags': 'float' object cannot be interpreted as an integer"),
        (
            dict(import_paths="grammars"),
            TypeError,
            "import_paths must be a list of directory path strings and/or loader callables, not a single string",
        ),
        (
            dict(import_paths=["a", 3]),
            TypeError,
            "import_paths entries must be directory path strings or callables (e.g. FromPackageLoader)",
        ),
        (dict(import_paths=3), TypeError, "'int' object is not iterable"),
        (dict(lexer_callbacks=[]), TypeError, "lexer_callbacks must be a dict of {terminal_name: callable}"),
        (
            dict(edit_terminals=lambda t: t),
            ConfigurationError,
            "edit_terminals= is not supported in this quenvik release (not yet bridged in the native binding)",
        ),
        (dict(batch_size=0), ConfigurationError, "batch_size must be an integer >= 1 (got 0)"),
        (dict(batch_size=-5), ConfigurationError, "batch_size must be an integer >= 1 (got -5)"),
        (dict(batch_size="8"), ConfigurationError, "batch_size must be an integer >= 1 (got 8)"),
        (dict(batch_size=2**70), ConfigurationError, f"batch_size must be an integer >= 1 (got {2**70})"),
        # Values are read in a fixed order: parser before lexer before start.
        (dict(start=3, lexer="x", parser="y"), ConfigurationError, "Got 'y', expected one of ('earley', 'lalr')"),
        (dict(start=3, lexer="x"), ConfigurationError, "Got 'x', expected one of ('basic', 'contextual', 'dynamic', 'dynamic_complete')"),
    ],
)
def test_refusals(options, error, message):
    assert refusal(**options) == (error, message)


def test_g_regex_flags_beyond_64_bits_is_the_interpreters_overflow():
    kind, message = refusal(g_regex_flags=2**70)
    assert kind is OverflowError and message != "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "options",
    [
        dict(parser="lalr", lexer="standard"),
        dict(lexer=None, ambiguity=None, priority=None, start=None, g_regex_flags=None, import_paths=None),
        dict(ambiguity="auto", priority="invert"),
        dict(g_regex_flags=2),
        dict(keep_all_tokens=None, maybe_placeholders=None, propagate_positions=False),
        dict(start="start"),
        dict(start=["start"]),
        dict(lexer_callbacks={}),
        dict(edit_terminals=None),
        dict(edit_terminals=False),
        dict(batch_size=True),
        dict(debug=object(), strict=[], cache="x", cache_grammar=1, regex=None, _plugins={}),
        dict(source_path=pathlib.Path("g.tolm")),
        dict(import_paths=iter([])),
    ],
)
def test_accepted_values(options):
    assert Tolm(SUMS, **options).parse("1 + 2").root()[1] == "start"


def test_g_regex_flags_take_the_whole_u32_range():
    # Read as an option; the lexer build then judges the bits.
    with pytest.raises(LexerError, match="g_regex_flags"):
        Tolm(SUMS, g_regex_flags=4294967295)


def test_start_names_select_the_start_symbol():
    grammar = 'a: "x" | b\nb: "y"'
    assert Tolm(grammar, start="b").starts == ["b"]
    assert Tolm(grammar, start=["a", "b"]).starts == ["a", "b"]
    assert Tolm(grammar, start=("b",)).parse("y").root()[1] == "b"


def test_a_truth_test_that_raises_propagates():
    class Falsy:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth"):
        Tolm(SUMS, edit_terminals=Falsy())


def test_an_iteration_error_of_import_paths_propagates():
    def entries():
        yield "."
        raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        Tolm(SUMS, import_paths=entries())


def test_import_path_entries_of_each_kind(tmp_path):
    (tmp_path / "dir1").mkdir()
    (tmp_path / "dir1" / "num.tolm").write_text('NUMBER: /[0-9]+/\n')
    calls = []

    def loader(base, path):
        calls.append(path)
        return None

    grammar = 'start: NUMBER\n%import num.NUMBER\n'
    parser = Tolm(grammar, import_paths=[str(tmp_path / "nowhere"), loader, tmp_path / "dir1"])
    assert parser.parse("42").root()[1] == "start"
    assert calls == ["num.tolm"]


def test_numpy_bool_is_read_through_its_bool():
    np = pytest.importorskip("numpy")
    assert Tolm(SUMS, keep_all_tokens=np.bool_(True)).parse("1+2").build_eager()


def test_source_path_is_kept_and_path_like_objects_are_read():
    assert Tolm(SUMS, source_path=pathlib.Path("/g/sums.tolm")).source_path == "/g/sums.tolm"
    assert Tolm(SUMS, source_path="rel.tolm").source_path == "rel.tolm"
    assert Tolm(SUMS).source_path is None


def test_source_path_of_undecodable_bytes_reads_as_replacement_characters():
    import os

    path = os.fsdecode(b"/g/\xff.tolm")
    assert Tolm(SUMS, source_path=pathlib.PurePosixPath(path)).source_path == "/g/\ufffd.tolm"


def test_a_source_path_of_another_type_is_the_fspath_error():
    with pytest.raises(TypeError, match="os.PathLike"):
        Tolm(SUMS, source_path=3)


def test_arguments_are_converted_before_options_are_read():
    with pytest.raises(TypeError, match="argument 'grammar'"):
        Tolm(5, foo=1)
    with pytest.raises(TypeError, match="missing required argument 'grammar'"):
        Tolm()
    with pytest.raises(TypeError, match="given by name"):
        Tolm(SUMS, grammar=SUMS)
    assert Tolm(grammar=SUMS).parse("1").root()[1] == "start"
