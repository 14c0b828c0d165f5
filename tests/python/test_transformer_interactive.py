"""An interactive parse of an instance with an embedded transformer: the
finished tree holds the transformer's value, a finished parse gives its tree
again and refuses to go on as one without a transformer does, a callback's
exception ends the parse for good, re-entry from a callback and copies are
refused."""
import pytest

from quenvik import CallbackError, Transformer, UnsupportedError
from quenvik._native import Tolm
from quenvik.lexer import Token

SUMS = r"""
start: sum
sum: NUMBER ("+" NUMBER)*
NUMBER: /[0-9]+/
%ignore " "
"""


class Total(Transformer):
    def sum(self, children):
        return sum(int(child) for child in children)

    def start(self, children):
        return ("total", children[0])


FINISHED = "this interactive parse is finished (its tree was returned); start a new parse_interactive"
FAILED = "this interactive parse already failed (the embedded transformer raised); start a new parse_interactive"


@pytest.mark.parametrize("finish", ["feed_eof", "resume_parse"])
def test_the_finished_tree_holds_the_transformers_value(finish):
    parser = Tolm(SUMS, transformer=Total())
    interactive = parser.parse_interactive("1 + 2 + 39")
    assert str(interactive.feed_next()) == "1"
    if finish == "feed_eof":
        interactive.exhaust_lexer()
    tree = getattr(interactive, finish)()
    assert tree.root() == ("total", 42) and tree.fast_path_eligible() is False
    with pytest.raises(CallbackError) as info:
        interactive.feed_next()
    assert str(info.value) == FINISHED
    # The instance's batches are clean: a whole parse runs next.
    assert parser.parse("5").root() == ("total", 5) and parser._slot_table_len == 0


# A finished parse gives its tree again to the finishing steps (a caller
# that lost the result asks again) and refuses every step that would go on,
# in the same words whether a transformer made its result or not.
@pytest.mark.parametrize("options", [{}, {"transformer": Total()}], ids=["tree", "transformer"])
@pytest.mark.parametrize("finish", ["feed_eof", "resume_parse"])
def test_a_finished_parse_refuses_later_steps_with_or_without_a_transformer(options, finish):
    interactive = Tolm(SUMS, **options).parse_interactive("1 + 2")
    if finish == "feed_eof":
        interactive.exhaust_lexer()
    tree = getattr(interactive, finish)()
    assert interactive.feed_eof() is tree and interactive.resume_parse() is tree
    steps = ["feed_next", "exhaust_lexer", "peek_next"]
    for step in steps:
        with pytest.raises(CallbackError) as info:
            getattr(interactive, step)()
        assert str(info.value) == FINISHED, step
    with pytest.raises(CallbackError) as info:
        interactive.feed_token(Token("NUMBER", "3"))
    assert str(info.value) == FINISHED


def test_a_callback_error_ends_the_parse_for_good():
    problem = ZeroDivisionError("sum")

    class Failing(Total):
        def sum(self, children):
            raise problem

    interactive = Tolm(SUMS, transformer=Failing()).parse_interactive("1 + 2")
    interactive.exhaust_lexer()
    with pytest.raises(ZeroDivisionError) as info:
        interactive.feed_eof()
    assert info.value is problem
    with pytest.raises(CallbackError) as info:
        interactive.feed_next()
    assert str(info.value) == FAILED


def test_a_callback_error_inside_a_step_is_raised_by_that_step():
    problem = KeyError("token")

    class Tokens(Total):
        def NUMBER(self, token):
            if token == "2":
                raise problem
            return token

    interactive = Tolm(SUMS, transformer=Tokens(), batch_size=1).parse_interactive("1 + 2 + 3")
    interactive.feed_next()
    interactive.feed_next()
    with pytest.raises(KeyError) as info:
        interactive.feed_next()  # shifts 2: with batch_size 1 its callback runs at once
    assert info.value is problem
    with pytest.raises(CallbackError, match="already failed"):
        interactive.feed_next()


# A KeyboardInterrupt out of the callbacks (Ctrl-C, most times, in a step
# with a transformer: test_interactive_stopped_steps.py sends real ones) ends
# the parse as any of their exceptions does, and the refusal names it: the
# caller never saw the transformer fail.
@pytest.mark.parametrize(
    "raised, refusal",
    [
        (KeyboardInterrupt(), "the embedded transformer was stopped by KeyboardInterrupt"),
        (KeyboardInterrupt("at 3"), "the embedded transformer was stopped by KeyboardInterrupt: at 3"),
        (ValueError("at 3"), "the embedded transformer raised"),
    ],
)
def test_the_refusal_names_a_keyboard_interrupt_that_stopped_the_transformer(raised, refusal):
    class Interrupted(Total):
        def sum(self, children):
            raise raised

    interactive = Tolm(SUMS, transformer=Interrupted()).parse_interactive("1 + 2")
    with pytest.raises(type(raised)):
        interactive.resume_parse()
    for step in (interactive.resume_parse, interactive.feed_next):
        with pytest.raises(CallbackError) as info:
            step()
        assert str(info.value) == f"this interactive parse already failed ({refusal}); start a new parse_interactive"
        assert info.value.__cause__ is (raised if isinstance(raised, KeyboardInterrupt) else None)


def test_a_cycle_through_the_interrupt_that_ended_the_parse_is_collected():
    import gc
    import weakref

    class Interrupted(Total):
        def sum(self, children):
            raise KeyboardInterrupt

    class Watched:
        pass

    def interrupted_parse():
        watched = Watched()
        interactive = Tolm(SUMS, transformer=Interrupted()).parse_interactive("1 + 2")
        try:
            interactive.resume_parse()
        except KeyboardInterrupt:
            pass
        # interactive -> the interrupt it keeps -> its traceback -> this frame
        # -> interactive, watched
        return weakref.ref(watched)

    watched = interrupted_parse()
    gc.collect()
    assert watched() is None


def test_a_step_from_inside_a_callback_of_the_same_instance_is_refused():
    seen = {}

    class Reentrant(Total):
        def sum(self, children):
            if "message" not in seen:
                with pytest.raises(UnsupportedError) as info:
                    seen["other"].feed_next()
                seen["message"] = str(info.value)
            return 0

    parser = Tolm(SUMS, transformer=Reentrant())
    seen["other"] = parser.parse_interactive("7")
    assert parser.parse("1 + 2").root() == ("total", 0)
    assert seen["message"] == (
        "recursive use of this instance's parsers from inside a transformer callback is not supported "
        "(the running parse holds the transformer hook)"
    )
    assert seen["other"].resume_parse().root() == ("total", 0)


def test_copies_are_refused_with_a_transformer():
    interactive = Tolm(SUMS, transformer=Total()).parse_interactive("1 + 2")
    interactive.feed_next()
    with pytest.raises(UnsupportedError) as info:
        interactive.copy()
    assert str(info.value) == (
        "copy() of an interactive parser is not supported with an embedded transformer= (the copies would share "
        "pending transformed values); parse without transformer= and transform the finished tree instead"
    )
    assert interactive.resume_parse().root() == ("total", 3)


def test_interactive_parses_and_whole_parses_interleave_on_one_instance():
    parser = Tolm(SUMS, transformer=Total(), batch_size=2)
    first = parser.parse_interactive("1 + 1 + 1")
    second = parser.parse_interactive("2 + 2")
    first.feed_next()
    second.feed_next()
    assert parser.parse("10 + 10").root() == ("total", 20)
    first.feed_next()
    assert second.resume_parse().root() == ("total", 4)
    assert first.resume_parse().root() == ("total", 3)
    assert parser._slot_table_len == 0


def test_values_held_for_an_interactive_parse_are_counted_and_collected():
    import gc
    import weakref

    class Holder:
        pass

    holders = []
    watched = []

    class Keeping(Total):
        def NUMBER(self, token):
            holder = Holder()
            holder.parser = holders[0]  # a cycle: parser -> its slot -> holder -> parser
            watched.append(weakref.ref(holder))
            return holder

    parser = Tolm(SUMS, transformer=Keeping(), batch_size=1)
    interactive = parser.parse_interactive("1 + 2")
    holders.append(interactive)
    interactive.feed_next()
    interactive.feed_next()
    interactive.feed_next()
    assert parser._slot_table_len >= 2  # both numbers wait in this parse's slot
    holders.clear()
    del interactive
    gc.collect()
    assert len(watched) == 2 and [ref() for ref in watched] == [None, None]
    assert parser._slot_table_len == 0


@pytest.mark.parametrize("keep_the_instance", [True, False])
def test_a_cycle_through_the_transformer_and_its_interactive_parse_is_collected(keep_the_instance):
    import gc
    import weakref

    transformer = Total()
    parser = Tolm(SUMS, transformer=transformer)
    # transformer -> interactive parse -> the transformer's callables -> transformer
    transformer.interactive = parser.parse_interactive("1 + 2")
    transformer.interactive.feed_next()
    if keep_the_instance:
        transformer.parser = parser
    watched = weakref.ref(transformer)
    del transformer, parser
    gc.collect()
    assert watched() is None
