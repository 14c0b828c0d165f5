"""Grammar texts shared by the Tolm tests."""
import pathlib

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# JSON in the tolm language, the grammar of the example and the benchmark.
JSON = (EXAMPLES / "json.tolm").read_text()

# Sums of numbers: "1 + 2 + 3".
SUMS = r"""
start: sum
?sum: sum "+" NUMBER | NUMBER
NUMBER: /[0-9]+/
%ignore " "
"""

# Two start symbols.
TWO_STARTS = r"""
a: "x" b
b: "y"
"""
