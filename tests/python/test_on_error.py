"""Tolm.parse with on_error: resuming after a stray character or token,
stopping with a new exception of the same kind, exceptions of the callback
and of its result's truth test, the exception being handled inside the
callback, error builders that make something other than an Exception, the
end of the input met twice, the roads by which a syntax error reaches
the callback (failures of other kinds never do), a stray token after a
complete text, skipped on every road, and the cost of many errors in a long
text."""
import sys
import time

import pytest
from grammars import JSON, SUMS
from timing import holds_in_one_attempt

import quenvik
from quenvik import UnexpectedCharacters, UnexpectedToken, _native
from quenvik._native import Tolm
from quenvik.exceptions import build_error
from quenvik.lexer import Token
from quenvik.postlex import PostLex
from quenvik.tree import to_tree

PARSER = Tolm(SUMS)


def recorder(answer):
    seen = []

    def on_error(error):
        seen.append(error)
        return answer

    return seen, on_error


def test_a_stray_character_is_skipped():
    seen, on_error = recorder(True)
    tree = PARSER.parse("1 + ?2", on_error=on_error)
    assert len(seen) == 1 and isinstance(seen[0], UnexpectedCharacters) and seen[0].char == "?"
    assert to_tree(tree) == to_tree(PARSER.parse("1 + 2"))


def test_a_stray_token_is_dropped():
    seen, on_error = recorder(True)
    tree = PARSER.parse("1 2 + 3", on_error=on_error)
    assert [type(e) for e in seen] == [UnexpectedToken] and seen[0].token == "2"
    assert "accepts" in seen[0].payload
    assert to_tree(tree) == to_tree(PARSER.parse("1 + 3"))


def test_false_raises_an_equal_new_exception():
    seen, on_error = recorder(False)
    with pytest.raises(UnexpectedToken) as info:
        PARSER.parse("1 2", on_error=on_error)
    assert info.value is not seen[0] and info.value.payload == seen[0].payload


def test_an_exception_of_the_callback_is_raised_as_itself():
    boom = KeyError("x")

    def on_error(error):
        raise boom

    with pytest.raises(KeyError) as info:
        PARSER.parse("1 2", on_error=on_error)
    assert info.value is boom


def test_a_truth_test_that_raises():
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError("undecided")

    with pytest.raises(ZeroDivisionError, match="undecided"):
        PARSER.parse("1 2", on_error=lambda e: Undecided())


def test_the_argument_is_the_exception_being_handled():
    inside = []

    def on_error(error):
        inside.append(sys.exc_info()[1] is error)
        return True

    try:
        raise LookupError("outer")
    except LookupError as outer:
        PARSER.parse("1 ? + 2", on_error=on_error)
        assert sys.exc_info()[1] is outer
    assert inside == [True]
    PARSER.parse("1 ? + 2", on_error=on_error)
    assert sys.exc_info() == (None, None, None)


def test_a_bare_raise_inside_the_callback_raises_the_argument():
    def on_error(error):
        raise

    with pytest.raises(UnexpectedCharacters):
        PARSER.parse("?", on_error=on_error)


def test_a_builder_result_that_is_not_an_exception_skips_the_callback():
    class Stop(BaseException):
        pass

    seen, on_error = recorder(True)
    _native.register_error_builder(lambda kind, payload: Stop(kind))
    try:
        with pytest.raises(Stop, match="unexpected_characters"):
            PARSER.parse("1 ?", on_error=on_error)
    finally:
        _native.register_error_builder(build_error)
    assert seen == []


def test_the_end_of_input_twice_ends_the_parse():
    seen, on_error = recorder(True)
    with pytest.raises(UnexpectedToken) as info:
        PARSER.parse("1 +", on_error=on_error)
    assert len(seen) == 1 and seen[0].token.type == "$END" and info.value.token.type == "$END"


def test_several_errors_in_one_parse():
    seen, on_error = recorder(True)
    tree = PARSER.parse("1 ? + 2 3 + ! 4", on_error=on_error)
    assert [type(e).__name__ for e in seen] == ["UnexpectedCharacters", "UnexpectedToken", "UnexpectedCharacters"]
    assert to_tree(tree) == to_tree(PARSER.parse("1 + 2 + 4"))


def test_a_custom_lexer_with_on_error():
    class Lexer:
        def __init__(self, conf):
            pass

        def lex(self, state, parser_state):
            yield Token("NUMBER", "1")
            yield Token("NUMBER", "2")
            yield Token("PLUS", "+")
            yield Token("NUMBER", "3")

    seen, on_error = recorder(True)
    tree = Tolm(SUMS, lexer=Lexer).parse(b"not a str", on_error=on_error)
    assert len(seen) == 1 and seen[0].token == "2"
    assert [str(t) for t in to_tree(tree).children[0].children] == ["1", "3"]


class PassThrough(PostLex):
    def process(self, stream):
        yield from stream


def test_the_lexers_error_through_a_post_lexer_reaches_the_callback():
    seen, on_error = recorder(True)
    Tolm(SUMS, postlex=PassThrough()).parse("1 + ?2", on_error=on_error)
    assert [type(e) for e in seen] == [UnexpectedCharacters]


class FailingPostLex(PostLex):
    def process(self, stream):
        raise ValueError("post-lexer")


class FailingLexer:
    def __init__(self, conf):
        pass

    def lex(self, state, parser_state):
        yield Token("NUMBER", "1")
        raise KeyError("custom lexer")


def failing_callback(token):
    raise LookupError("lexer callback")


# The callback is handed syntax errors only: what failed in Python code is
# raised as itself, without consulting it.
@pytest.mark.parametrize(
    "options, raised",
    [
        (dict(postlex=FailingPostLex()), ValueError),
        (dict(lexer=FailingLexer), KeyError),
        (dict(lexer_callbacks={"NUMBER": failing_callback}), LookupError),
    ],
)
def test_failures_of_other_kinds_skip_the_callback(options, raised):
    seen, on_error = recorder(True)
    with pytest.raises(raised):
        Tolm(SUMS, **options).parse("1 + 2", on_error=on_error)
    assert seen == []


class JsonValues(quenvik.Transformer):
    def number(self, children):
        return int(children[0])

    def string(self, children):
        return str(children[0])[1:-1]

    def array(self, children):
        return list(children)

    def pair(self, children):
        return tuple(children)

    def object(self, children):
        return dict(children)


PARENS = 'start: "(" start ")" | "x"\n%ignore " "\n'


def skipped_by_on_error(parser, text):
    seen, on_error = recorder(True)
    result = parser.parse(text, on_error=on_error)
    return [type(e) for e in seen], result


def skipped_then_feed_eof(parser, text):
    interactive = parser.parse_interactive(text)
    with pytest.raises(UnexpectedToken) as info:
        interactive.exhaust_lexer()
    assert "$END" in interactive.accepts()
    return [type(info.value)], interactive.feed_eof()


def skipped_then_resume_parse(parser, text):
    interactive = parser.parse_interactive(text)
    with pytest.raises(UnexpectedToken) as info:
        while interactive.feed_next() is not None:
            pass
    return [type(info.value)], interactive.resume_parse()


# A stray token after a complete text: under it the parser reduces down to
# the start and then refuses it; once it is skipped, the end of the input is
# accepted there, and the result is that of the complete part, on every road.
@pytest.mark.parametrize("road", [skipped_by_on_error, skipped_then_feed_eof, skipped_then_resume_parse])
@pytest.mark.parametrize("lexer", ["basic", "contextual"])
@pytest.mark.parametrize("transformed", [False, True], ids=["tree", "transformer"])
@pytest.mark.parametrize(
    "grammar, text, complete",
    [
        (JSON, "[1]]", "[1]"),
        (JSON, '{"a": 1}}', '{"a": 1}'),
        (JSON, '[{"a": [1, 2]}]]', '[{"a": [1, 2]}]'),
        (PARENS, "x )", "x"),
        (PARENS, "((x)) )", "((x))"),
    ],
)
def test_a_stray_token_after_a_complete_text_is_skipped(road, lexer, transformed, grammar, text, complete):
    options = {"start": "value"} if grammar is JSON else {}
    if transformed:
        options["transformer"] = JsonValues()
    parser = quenvik.Tolm(grammar, lexer=lexer, **options)
    assert road(parser, text) == ([UnexpectedToken], parser.parse(complete))


# The refusal of such a token names the end of the input as what the parser
# expected, as it does for a stray token that comes before the reductions.
@pytest.mark.parametrize("text", ["[1]]", '{"a": 1}}', "[1] 2"])
def test_a_stray_token_after_a_complete_text_expects_the_end(text):
    parser = quenvik.Tolm(JSON, start="value")
    with pytest.raises(UnexpectedToken) as info:
        parser.parse(text)
    assert info.value.expected == ["$END"]
    assert str(info.value).endswith("expected one of: $END")


def blanks_after(errors, size):
    return errors + " " * size


def nested_inside(errors, size):
    return "[" * size + errors + "]" * size


# A recovery costs what the work around its error costs: with the errors
# fixed and the text padded eight times longer, the parse takes well under
# eight times as long. It took four to nine times as long when each error
# carried a fresh copy of the whole text (also when it came through a
# post-lexer), and when the terminals each refused token expected were found
# on a copy of the whole parser stack per terminal.
@pytest.mark.parametrize(
    "options, padded, size",
    [
        ({}, blanks_after, 1 << 20),
        ({}, nested_inside, 10_000),
        ({"postlex": PassThrough()}, blanks_after, 1 << 20),
    ],
    ids=["blanks after", "nested inside", "through a post-lexer"],
)
def test_many_errors_cost_the_same_in_a_longer_text(options, padded, size):
    parser = quenvik.Tolm(JSON, start="value", **options)
    errors = "[" + ", ".join(["$ 1", ": 1"] * 2000) + "]"
    short = padded(errors, size)
    long = padded(errors, 8 * size)

    def best_of_three(text):
        # The callback keeps no error: with a copy of the text in each, they
        # would fill the memory.
        kinds = []

        def on_error(error):
            kinds.append(type(error))
            return not isinstance(error, UnexpectedCharacters) or len(error.text) == len(text)

        best = float("inf")
        for _ in range(3):
            kinds.clear()
            started = time.perf_counter()
            parser.parse(text, on_error=on_error)
            best = min(best, time.perf_counter() - started)
            assert kinds == [UnexpectedCharacters, UnexpectedToken] * 2000
        return best

    def measure(attempt):
        short_time, long_time = best_of_three(short), best_of_three(long)
        return long_time < 3 * short_time, (short_time, long_time)

    held, figures = holds_in_one_attempt(measure)
    assert held, figures
