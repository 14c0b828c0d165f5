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

# Indented blocks for the native Indenter of qv-dev's parse ops ("indenter").
BLOCKS = (
    'start: _NL? stmt+\n'
    'stmt: NAME _NL | NAME ":" _NL _INDENT stmt+ _DEDENT\n'
    'NAME: /[a-z]+/\n'
    '_NL: /(\\r?\\n[\\t ]*)+/\n'
    '%declare _INDENT _DEDENT\n'
    '%ignore " "\n'
)
INDENTER = {"nl_type": "_NL", "open_paren_types": [], "close_paren_types": [], "indent_type": "_INDENT",
            "dedent_type": "_DEDENT", "tab_len": 8}
