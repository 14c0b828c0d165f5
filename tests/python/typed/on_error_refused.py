"""Callbacks that do not fit on_error: test_typing checks that mypy --strict
refuses every line marked "refused", and no other."""

from quenvik import Tolm, UnexpectedInput, UnexpectedToken, _native


def takes_an_int(error: int) -> bool:
    return error > 0


# Too narrow: on_error is also handed unexpected characters.
def takes_a_token(error: UnexpectedToken) -> bool:
    return error.token_type == "NUMBER"


def answers_nothing(error: UnexpectedInput) -> None:
    pass


parser = Tolm('start: "a"')
parser.parse("a", on_error=takes_an_int)  # refused
parser.parse_eager("a", on_error=takes_an_int)  # refused
parser.parse("a", on_error=takes_a_token)  # refused
parser.parse_eager("a", None, takes_a_token)  # refused
parser.parse("a", on_error=answers_nothing)  # refused
parser.parse("a", on_error=lambda error: error.char == "a")  # refused
_native.Tolm('start: "a"').parse("a", on_error=takes_an_int)  # refused
