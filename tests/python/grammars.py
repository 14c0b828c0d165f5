"""Grammar texts shared by the Tolm tests, and a transformer of JSON trees."""
import json
import pathlib

from quenvik import Transformer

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

# Nested items, some optional: trees of several shapes and depths.
ITEMS = r"""
start: item*
item: NAME -> name
    | "(" item* ")" -> group
    | "[" [item] "]" -> maybe
    | NUMBER
NAME: /[a-z]+/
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


def keyword_chain(rules):
    """A chain of `rules` rules that each offer six keywords of their own
    before the next rule, or the next rule alone; start at r0. Its LALR(1)
    build grows faster than its text: each state made by a keyword carries
    the items of every rule after it, and each lookahead set thousands of
    terminals (500 rules take seconds, 2,000 more memory than a machine
    has)."""
    lines = [f'r{rules}: "end"']
    for i in range(rules):
        lines.append(f"r{i}: " + " | ".join([f'"k{i}_{j}" r{i + 1}' for j in range(6)] + [f"r{i + 1}"]))
    return "\n".join(lines) + "\n"


class JsonValues(Transformer):
    """json.loads's values, made from the example grammar's trees."""

    array = list
    object = dict
    pair = tuple

    def string(self, children):
        return json.loads(str(children[0]))

    def number(self, children):
        return json.loads(str(children[0]))

    def true(self, children):
        return True

    def false(self, children):
        return False

    def null(self, children):
        return None
