"""FastToken as a str: the forwarded str methods (checked against str
itself), the slots and the operators."""
import math

import pytest

from quenvik._native import FastToken

FORWARDED = [
    ("capitalize", "hello world", (), {}),
    ("casefold", "Straße", (), {}),
    ("center", "ab", (6, "*"), {}),
    ("count", "banana", ("an",), {}),
    ("encode", "héllo", ("utf-8",), {"errors": "strict"}),
    ("endswith", "file.py", (".py",), {}),
    ("expandtabs", "a\tb", (4,), {}),
    ("find", "banana", ("na", 3), {}),
    ("format", "{}-{x}", (1,), {"x": 2}),
    ("format_map", "{a}", ({"a": 5},), {}),
    ("index", "banana", ("zz",), {}),
    ("isalnum", "ab1", (), {}),
    ("isalpha", "ab1", (), {}),
    ("isascii", "é", (), {}),
    ("isdecimal", "12", (), {}),
    ("isdigit", "²", (), {}),
    ("isidentifier", "_a1", (), {}),
    ("islower", "abc", (), {}),
    ("isnumeric", "½", (), {}),
    ("isprintable", "a\n", (), {}),
    ("isspace", " \t", (), {}),
    ("istitle", "Hello World", (), {}),
    ("isupper", "ABC", (), {}),
    ("join", "-", (["a", "b"],), {}),
    ("ljust", "ab", (5, "."), {}),
    ("lower", "ABC", (), {}),
    ("lstrip", "  ab ", (), {}),
    ("partition", "a=b=c", ("=",), {}),
    ("removeprefix", "prefix_x", ("prefix_",), {}),
    ("removesuffix", "x_suffix", ("_suffix",), {}),
    ("replace", "aaa", ("a", "b", 2), {}),
    ("rfind", "banana", ("na",), {}),
    ("rindex", "banana", ("zz",), {}),
    ("rjust", "ab", (5,), {}),
    ("rpartition", "a=b=c", ("=",), {}),
    ("rsplit", "a,b,c", (",",), {"maxsplit": 1}),
    ("rstrip", " ab  ", (), {}),
    ("split", "a b  c", (), {}),
    ("splitlines", "a\nb\r\n", (), {"keepends": True}),
    ("startswith", "abc", (("x", "a"),), {}),
    ("strip", "  ab  ", (), {}),
    ("swapcase", "aBc", (), {}),
    ("title", "hello world", (), {}),
    ("translate", "abc", ({97: "x"},), {}),
    ("upper", "abc", (), {}),
    ("zfill", "-42", (6,), {}),
]


def outcome(call):
    try:
        return ("value", call())
    except Exception as e:  # the exception must be the same as str's
        return ("raised", type(e), str(e))


def test_every_public_str_method_is_forwarded():
    public = {name for name in dir(str) if not name.startswith("_")} - {"maketrans"}
    assert {row[0] for row in FORWARDED} == public
    assert FastToken.maketrans is str.maketrans


@pytest.mark.parametrize("method, text, args, kwargs", FORWARDED, ids=[row[0] for row in FORWARDED])
def test_forwarded_method_matches_str(method, text, args, kwargs):
    tok = FastToken("T", text)
    got = outcome(lambda: getattr(tok, method)(*args, **kwargs))
    assert got == outcome(lambda: getattr(text, method)(*args, **kwargs))
    if got[0] == "value":
        assert not isinstance(got[1], FastToken)


def test_forwarded_errors_pass_unchanged():
    with pytest.raises(TypeError) as info:
        FastToken("T", "ab").center("x")
    with pytest.raises(TypeError) as expected:
        "ab".center("x")
    assert str(info.value) == str(expected.value)


def test_forwarders_refuse_other_selves():
    with pytest.raises(TypeError):
        FastToken.upper("abc")


def test_join_refuses_tokens_among_its_items():
    assert FastToken("SEP", "-").join(["a", "b"]) == "a-b"
    with pytest.raises(TypeError):
        "-".join([FastToken("A", "a")])


def test_length_truth_and_iteration():
    assert len(FastToken("A", "é")) == 1
    assert not FastToken("A", "")
    assert list(FastToken("A", "aé")) == ["a", "é"]
    assert FastToken("A", "abcdef")[1:4:2] == "bd"
    with pytest.raises(IndexError):
        FastToken("A", "ab")[5]


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (FastToken("A", "ab"), "ab", True),
        ("ab", FastToken("A", "ab"), True),
        (FastToken("A", "x"), FastToken("B", "x"), False),
        (FastToken("A", "x"), FastToken("A", "x"), True),
        (FastToken("A", "x"), FastToken("A", "y"), False),
        (FastToken("A", "x"), 5, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


class TypedStr(str):
    def __new__(cls, text, type):
        self = super().__new__(cls, text)
        self.type = type
        return self


class RaisingTypeStr(str):
    @property
    def type(self):
        raise LookupError("no type")


class InterruptingTypeStr(str):
    @property
    def type(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "other, equal",
    [
        (TypedStr("x", "A"), True),
        (TypedStr("x", "B"), False),
        (TypedStr("x", 1), False),
        (TypedStr("x", "\ud800"), False),
        (RaisingTypeStr("x"), True),
        (type("Untyped", (str,), {})("x"), True),
    ],
)
def test_equality_against_str_subclasses_reads_their_type(other, equal):
    assert (FastToken("A", "x") == other) is equal
    assert (other == FastToken("A", "x")) is equal


def test_an_interrupt_while_reading_the_type_propagates():
    with pytest.raises(KeyboardInterrupt):
        _ = FastToken("A", "x") == InterruptingTypeStr("x")


def test_surrogate_str_compares_in_its_lossy_form():
    assert FastToken("A", "\ufffd\ufffd\ufffd") == "\ud800"


def test_hash_is_the_texts():
    a, b = FastToken("A", "x"), FastToken("B", "x")
    assert a != b and hash(a) == hash(b) == hash("x")


def test_ordering_is_by_text_only():
    assert FastToken("Z", "ab") < FastToken("A", "b")
    assert FastToken("A", "ab") < "b" and "b" > FastToken("A", "ab")
    assert FastToken("A", "a") <= FastToken("B", "a")
    assert sorted([FastToken("A", "é"), FastToken("A", "z")]) == ["z", "é"]
    with pytest.raises(TypeError):
        _ = FastToken("A", "a") < 5


@pytest.mark.parametrize(
    "text, expected",
    [("42", 42), ("-7", -7), ("+3", 3), (" 42 ", 42), ("1_000", 1000), ("12345678901234567890", 12345678901234567890), ("٣", 3)],
)
def test_int(text, expected):
    assert int(FastToken("N", text)) == expected


@pytest.mark.parametrize(
    "text, expected",
    [("1.5", 1.5), ("-2e3", -2000.0), (".5", 0.5), ("1e400", math.inf), ("1e-400", 0.0), (" 2.5 ", 2.5), ("inf", math.inf), ("0.1", 0.1)],
)
def test_float(text, expected):
    assert float(FastToken("N", text)) == expected


@pytest.mark.parametrize(
    "convert, text, message",
    [
        (int, "x1", "invalid literal for int() with base 10: Token('N', 'x1')"),
        (int, "", "invalid literal for int() with base 10: Token('N', '')"),
        (int, "-", "invalid literal for int() with base 10: Token('N', '-')"),
        (float, "1e", "could not convert string to float: Token('N', '1e')"),
        (float, "--1", "could not convert string to float: Token('N', '--1')"),
    ],
)
def test_numeric_conversion_errors_show_the_token(convert, text, message):
    with pytest.raises(ValueError) as info:
        convert(FastToken("N", text))
    assert str(info.value) == message


def test_contains():
    tok = FastToken("A", "xaby")
    assert "ab" in tok and "" in tok and "ba" not in tok
    with pytest.raises(TypeError) as info:
        _ = 5 in tok
    assert str(info.value) == "argument 'item': 'int' object cannot be converted to 'str'"


def test_format():
    assert f"{FastToken('A', 'ab'):>4}" == "  ab"
    assert format(FastToken("A", "ab")) == "ab"
    with pytest.raises(TypeError, match="^argument 'spec'"):
        FastToken("A", "ab").__format__(5)


def test_repr():
    assert repr(FastToken("NAME", "a'b")) == "Token('NAME', \"a'b\")"


def test_concatenation():
    tok = FastToken("A", "ab")
    assert tok + "c" == "abc" and type(tok + "c") is str
    assert "c" + tok == "cab"
    assert tok + FastToken("B", "d") == "abd"
    with pytest.raises(TypeError) as info:
        tok + 1
    assert str(info.value) == 'can only concatenate str (not "int") to str'
    with pytest.raises(TypeError) as info:
        1 + tok
    assert str(info.value) == "'int' object cannot be converted to 'str'"


def test_repetition():
    tok = FastToken("A", "ab")
    assert tok * 3 == 3 * tok == "ababab"
    assert tok * -2 == ""
    with pytest.raises(TypeError):
        tok * 2.0
    with pytest.raises(OverflowError, match="repeated string is too long"):
        tok * (2**62)


def test_printf_formatting():
    assert FastToken("A", "%s-%d") % ("x", 3) == "x-3"
    assert "<{}>".format(FastToken("A", "ab")) == "<ab>"
