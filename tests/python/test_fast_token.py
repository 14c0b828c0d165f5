"""FastToken as an object: construction and its conversion errors, the type
and value overrides, positions, copies and pickling, collector tracking."""
import copy
import gc
import pickle
import weakref

import pytest
from python_process import run_on_small_stack

from quenvik._native import FastToken

POSITIONS = ("start_pos", "line", "column", "end_line", "end_column", "end_pos")


def positioned(type="NAME", value="abc"):
    return FastToken(type, value, 10, 2, 3, 4, 5, 20)


def test_plain_token():
    tok = FastToken("NAME", "abc")
    assert tok.type == "NAME" and tok.value == "abc" and str(tok) == "abc"
    assert all(getattr(tok, name) is None for name in POSITIONS)
    assert not isinstance(tok, str)


def test_positions_bind_in_signature_order():
    tok = FastToken("A", "x", start_pos=1, line=2, column=3, end_line=4, end_column=5, end_pos=6)
    assert tuple(getattr(tok, name) for name in POSITIONS) == (1, 2, 3, 4, 5, 6)
    assert tuple(getattr(positioned(), name) for name in POSITIONS) == (10, 2, 3, 4, 5, 20)


def test_exact_str_value_is_not_kept_other_values_are():
    text = "".join(["a", "b"])
    assert FastToken("A", text).value is not text
    assert FastToken("A", text).value == text

    class Sub(str):
        pass

    sub = Sub("xy")
    tok = FastToken("A", sub)
    assert tok.value is sub and str(tok) == "xy"
    number = FastToken("A", 12)
    assert number.value == 12 and str(number) == "12"


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((3, "x"), {}, TypeError, "Token.type must be a str, got int"),
        ((FastToken("A", "a"), "x"), {}, TypeError, "Token.type must be a str, got FastToken"),
        (
            ("A", "\ud800"),
            {},
            ValueError,
            "Token value contains an unpaired surrogate, which quenvik cannot store as token text "
            "(tolm, whose Token is itself a str, accepts it)",
        ),
        (
            ("\ud800", "x"),
            {},
            ValueError,
            "Token.type contains an unpaired surrogate, which quenvik cannot store as a terminal name",
        ),
        # The value is coerced before the type, the positions before both.
        ((3, "\ud800"), {}, ValueError, "Token value contains an unpaired surrogate"),
        ((3, "\ud800"), {"start_pos": -1}, OverflowError, "out of range integral type conversion attempted"),
        (("A", "x"), {"start_pos": -1}, OverflowError, "out of range integral type conversion attempted"),
        (("A", "x"), {"end_pos": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        (("A", "x"), {"line": 2**70}, OverflowError, "too large"),
        (("A", "x"), {"line": "3"}, TypeError, "argument 'line': 'str' object cannot be interpreted as an integer"),
        (("A", "x"), {"line": 1.5}, TypeError, "argument 'line': 'float' object cannot be interpreted"),
        (("A",), {}, TypeError, "missing required argument 'value'"),
        (("A", "x"), {"colour": 1}, TypeError, "'colour' is an invalid keyword argument"),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        FastToken(*args, **kwargs)
    assert message in str(info.value)


def test_str_value_with_surrogate_from_str_is_refused():
    class Weird:
        def __str__(self):
            return "\udc80"

    with pytest.raises(ValueError, match=r"^str\(\) of the token value contains an unpaired surrogate"):
        FastToken("A", Weird())


def test_largest_position_is_an_ordinary_value():
    assert FastToken("A", "x", start_pos=4294967295).start_pos == 4294967295


def test_value_override_keeps_the_own_text():
    tok = FastToken("A", "ab")
    tok.value = 5
    assert tok.value == 5
    assert (str(tok), len(tok), hash(tok)) == ("ab", 2, hash("ab"))
    assert tok.upper() == "AB"
    assert repr(tok) == "Token('A', 5)"


def test_type_override():
    tok = FastToken("A", "x")
    tok.type = "".join(["B"])
    assert tok.type == "B" and tok.type is tok.type
    assert tok.type is sys_intern("B")
    assert tok != FastToken("A", "x")
    assert tok == FastToken("B", "x")
    with pytest.raises(TypeError, match="Token.type must be a str, got int"):
        tok.type = 1
    assert tok.type == "B"


def sys_intern(text):
    import sys

    return sys.intern(text)


@pytest.mark.parametrize("name", ["type", "value"])
def test_overrides_cannot_be_deleted(name):
    tok = FastToken("A", "x")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(tok, name)


@pytest.mark.parametrize("name", [*POSITIONS, "anything"])
def test_other_attributes_cannot_be_set(name):
    with pytest.raises(AttributeError):
        setattr(FastToken("A", "x"), name, 1)


def test_no_weak_references():
    with pytest.raises(TypeError):
        weakref.ref(FastToken("A", "x"))


def test_update():
    tok = positioned()
    same = tok.update()
    assert same == tok and same is not tok
    assert tuple(getattr(same, n) for n in POSITIONS) == tuple(getattr(tok, n) for n in POSITIONS)
    retyped = tok.update(type="B")
    assert retyped.type == "B" and retyped.value == "abc" and retyped.end_pos == 20
    assert tok.update(value=None).value == "abc"
    assert tok.update("C", "d").type == "C" and tok.update("C", "d").value == "d"


def test_update_after_a_value_write_keeps_the_object():
    tok = FastToken("A", "x")
    tok.value = 5
    copy_of = tok.update()
    assert str(copy_of) == "5" and copy_of.value == 5


def test_update_takes_the_effective_type():
    tok = FastToken("A", "x")
    tok.type = "B"
    assert tok.update().type == "B"


def test_new_borrow_pos_copies_the_positions():
    source = positioned()
    source.type = "Z"
    tok = FastToken.new_borrow_pos("B", "y", source)
    assert (tok.type, tok.value) == ("B", "y")
    assert tuple(getattr(tok, n) for n in POSITIONS) == (10, 2, 3, 4, 5, 20)
    with pytest.raises(TypeError) as info:
        FastToken.new_borrow_pos("B", "y", "abc")
    assert str(info.value) == "argument 'borrow_t': 'str' object cannot be converted to 'FastToken'"


@pytest.mark.parametrize("roundtrip", [lambda t: pickle.loads(pickle.dumps(t)), copy.copy, copy.deepcopy])
def test_copies_keep_type_value_and_all_positions(roundtrip):
    tok = positioned()
    again = roundtrip(tok)
    assert type(again) is FastToken and again == tok
    assert (again.type, again.value) == ("NAME", "abc")
    assert tuple(getattr(again, n) for n in POSITIONS) == (10, 2, 3, 4, 5, 20)


def test_reduce_carries_the_effective_type_and_value():
    tok = positioned()
    tok.type = "B"
    tok.value = [1]
    assert tok.__reduce__() == (FastToken, ("B", [1], 10, 2, 3, 4, 5, 20))
    again = pickle.loads(pickle.dumps(tok))
    assert str(again) == "[1]" and again.value == [1]


def test_deepcopy_shares_a_non_str_value():
    tok = FastToken("A", "x")
    tok.value = [1, 2]
    assert copy.deepcopy(tok).value is tok.value


def test_match_class_pattern():
    match FastToken("NAME", "abc"):
        case FastToken("NAME", v):
            assert v == "abc"
        case _:
            pytest.fail("no match")


def test_value_override_cycle_is_collected():
    class Holder:
        pass

    tok = FastToken("A", "x")
    holder = Holder()
    holder.token = tok
    tok.value = holder
    ref = weakref.ref(holder)
    del tok, holder
    gc.collect()
    assert ref() is None


def test_a_long_chain_of_tokens_as_values_is_freed_without_deep_native_recursion():
    # Each token's value is the next token; dropping the head frees the whole
    # chain, which on a thread with a small stack must not take one native
    # frame per link.
    child = run_on_small_stack(
        """
        from quenvik._native import FastToken

        def build_and_drop():
            token = FastToken("A", "x")
            for _ in range(50000):
                token = FastToken("A", token)
            del token
            print("freed")
        """
    )
    assert (child.returncode, child.stdout, child.stderr) == (0, "freed\n", "")


def test_not_subclassable():
    with pytest.raises(TypeError):

        class Sub(FastToken):
            pass
