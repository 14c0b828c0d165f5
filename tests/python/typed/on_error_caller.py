"""A program that gives the parsers a typed on_error callback, written as a
user would write it. test_typing checks it under mypy --strict and runs it:
each callback is handed an UnexpectedInput, as its type says."""

from quenvik import Tolm, UnexpectedCharacters, UnexpectedInput, UnexpectedToken, _native

SUMS = r"""
start: sum
?sum: sum "+" NUMBER | NUMBER
NUMBER: /[0-9]+/
%ignore " "
"""

seen: list[str] = []


def on_error(error: UnexpectedInput) -> bool:
    seen.append(f"{type(error).__name__} at column {error.column}")
    return True


# A callback for any exception fits too.
def on_any_error(error: Exception) -> bool:
    assert isinstance(error, UnexpectedInput)
    seen.append(type(error).__name__)
    return True


parser = Tolm(SUMS)
parser.parse("1 + ?2", on_error=on_error)
parser.parse_eager("1 2 + 3", None, on_error)
parser.parse("1 + !2", on_error=on_any_error)
# A lambda's argument is an UnexpectedInput, whose attributes it reads.
parser.parse("1 + ?2", on_error=lambda error: error.line == 1 and error.column == 5)
parser.parse_eager("1 + 2 3", on_error=lambda error: isinstance(error, UnexpectedToken) and error.token == "3")
_native.Tolm(SUMS).parse("1 + ?2", on_error=on_error)

assert seen == [
    "UnexpectedCharacters at column 5",
    "UnexpectedToken at column 3",
    UnexpectedCharacters.__name__,
    "UnexpectedCharacters at column 5",
], seen
