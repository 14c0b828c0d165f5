"""An exception that is not an Exception (KeyboardInterrupt, SystemExit)
raised by the error builder or by any Python code that a native call runs
propagates from that call at once, also where an ordinary failure of the
same lookup only means "absent". The cases raise a BaseException of their
own (pytest itself stops on a KeyboardInterrupt) and SystemExit."""
import pytest
from grammars import SUMS
from lexing import WORDS, leaves

from quenvik import FastToken, _native
from quenvik._native import Tolm
from quenvik.exceptions import build_error


class Stop(BaseException):
    pass


def raising(stop):
    """A property that raises `stop` when first read (and an ordinary error
    later, so that a failing test can still be reported)."""
    reads = []

    def get(self):
        reads.append(1)
        if len(reads) == 1:
            raise stop
        raise LookupError("read again")

    return property(get)


def token_like(**raising_attributes):
    """An object with a str `type` and `value` whose named attributes raise."""
    names = {"type": "NAME", "value": "ab", **raising_attributes}
    return type("TokenLike", (), names)()


def parse_with_callback(result):
    Tolm(WORDS, lexer_callbacks={"NAME": lambda token: result}).parse("ab 12")


def parse_with_postlex(item):
    class Yield:
        always_accept = ()

        def process(self, stream):
            for _ in stream:
                yield item

    Tolm(WORDS, postlex=Yield()).parse("ab")


def parse_with_custom_lexer(tokens):
    class Lexer:
        def __init__(self, conf):
            pass

        def lex(self, state, parser_state):
            return tokens()

    Tolm(WORDS, lexer=Lexer).parse("ab")


def custom_lexer_raising(stop):
    class Unprintable(Exception):
        def __str__(self):
            raise stop

    def tokens():
        raise Unprintable()
        yield

    parse_with_custom_lexer(tokens)


def feed_interactive(method, **raising_attributes):
    ip = Tolm(SUMS).parse_interactive("1 + 2")
    getattr(ip, method)(token_like(**{"type": "NUMBER", "value": "1", **raising_attributes}))


def unmarkable(stop):
    class Unmarkable:
        type, value = "NUMBER", "1"

        def __setattr__(self, name, value):
            raise stop

    return Unmarkable()


class PathMeta(type):
    """A class whose attribute lookups on the class raise: a path-like test
    of its instances is interrupted."""

    stop = None

    def __getattr__(cls, name):
        raise PathMeta.stop


def interrupted_path_lookup(stop):
    PathMeta.stop = stop
    return PathMeta("Odd", (), {})()


def transformed_with_meta(stop):
    class Meta:
        line, column, start_pos, end_line, end_column, end_pos = 1, 1, 0, 1, 2, 1
        container_line = raising(stop)

    class Spanned:
        __tolm_meta__ = Meta()

    class Reply:
        def _quenvik_resolve(self, display_names, terminal_names):
            def rule(name):
                if name == "item":
                    return ("list", lambda children: Spanned(), None)
                return ("default", lambda data, children, meta: children, None)

            return [rule(n) for n in display_names], [None for _ in terminal_names], None

    Tolm(WORDS, propagate_positions=True, transformer=Reply()).parse("ab cd")


CASES = {
    # Lexer callbacks: the result's type, value and positions are read as
    # attributes, and repr() names a result that is not a token.
    "callback type": lambda stop: parse_with_callback(token_like(type=raising(stop))),
    "callback value": lambda stop: parse_with_callback(token_like(value=raising(stop))),
    "callback position": lambda stop: parse_with_callback(token_like(line=raising(stop))),
    "callback repr": lambda stop: parse_with_callback(type("NoToken", (), {"__repr__": raising(stop).fget})()),
    # A post-lexer's yielded items, a custom lexer's tokens and the text of
    # a custom lexer's exception.
    "post-lexer value": lambda stop: parse_with_postlex(token_like(value=raising(stop))),
    "post-lexer position": lambda stop: parse_with_postlex(token_like(end_pos=raising(stop))),
    "custom lexer position": lambda stop: parse_with_custom_lexer(lambda: iter([token_like(column=raising(stop))])),
    "custom lexer error text": custom_lexer_raising,
    # The transformer's position protocol.
    "transformer meta": transformed_with_meta,
    # The commit gate of an interactive parse.
    "feed_next positions": lambda stop: feed_interactive("feed_next", start_pos=raising(stop)),
    "feed_next proposal mark": lambda stop: feed_interactive("feed_next", _quenvik_proposal=raising(stop)),
    "iter_commit type": lambda stop: feed_interactive("iter_commit", type=raising(stop)),
    "register_proposal": lambda stop: Tolm(SUMS).parse_interactive("1").register_proposal(unmarkable(stop)),
    # Options and arguments whose conversion tests a protocol.
    "batch_size": lambda stop: Tolm(SUMS, batch_size=type("Count", (), {"__index__": raising(stop)})()),
    "import_paths entry": lambda stop: Tolm(SUMS, import_paths=[interrupted_path_lookup(stop)]),
    "from_json_file path": lambda stop: Tolm.from_json_file(interrupted_path_lookup(stop)),
    "token repetition": lambda stop: FastToken("A", "ab") * type("Count", (), {"__index__": raising(stop)})(),
}


@pytest.mark.parametrize("stop_class", [Stop, SystemExit])
@pytest.mark.parametrize("case", list(CASES))
def test_an_interruption_in_python_code_that_a_native_call_runs_propagates(case, stop_class):
    stop = stop_class(case)
    with pytest.raises(stop_class) as info:
        CASES[case](stop)
    assert info.value is stop


@pytest.fixture
def builder():
    yield _native.register_error_builder
    _native.register_error_builder(build_error)


# Three lines with an error each: three entries.
THREE_ERRORS = "a: )\nb: )\nc: )\n"


def test_find_grammar_errors_stores_no_interruption_and_stops_at_once(builder):
    calls = []

    def interrupted(kind, payload):
        calls.append(kind)
        raise Stop("builder")

    builder(interrupted)
    with pytest.raises(Stop):
        _native.find_grammar_errors(THREE_ERRORS)
    assert calls == ["unexpected_token"]
    # An interruption that the builder gives instead of raising is no entry
    # either; ordinary exceptions are.
    builder(lambda kind, payload: SystemExit(kind))
    with pytest.raises(SystemExit):
        _native.find_grammar_errors(THREE_ERRORS)
    builder(lambda kind, payload: LookupError(kind))
    assert [type(error) for error, _ in _native.find_grammar_errors(THREE_ERRORS)] == [LookupError] * 3


def test_ordinary_failures_of_the_same_lookups_still_mean_absent():
    # A callback result whose `value` and `line` fail: its str() is the text
    # and the position is the token's own.
    class Plain:
        type = "NAME"
        value = raising(LookupError("value"))
        line = raising(LookupError("line"))

        def __str__(self):
            return "zz"

    [leaf, _] = leaves(Tolm(WORDS, lexer_callbacks={"NAME": lambda token: Plain()}).parse("ab 12"))
    assert (leaf.type, str(leaf), leaf.line) == ("NAME", "zz", 1)
