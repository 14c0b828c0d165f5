"""The built-in python grammar as the tests use it through qv-dev: the request
that parses a Python text with it (LALR, contextual lexer, the native
Indenter), and the two token lists that the standard-library check compares:
the identifiers, numbers and strings of a parse tree, and those that Python's
own tokenizer finds in the source."""
import ast
import io
import keyword
import pathlib
import tokenize

from quenvik.postlex import PythonIndenter

GRAMMAR_FILE = pathlib.Path(__file__).resolve().parents[3] / "engine" / "grammars" / "python.tolm"

INDENTER = PythonIndenter().core_indent_config()

STARTS = ["file_input", "eval_input", "single_input"]

# Token types of the grammar that carry identifiers, numbers and strings.
# MATCH and CASE are the soft keywords read as names: as keywords they are
# left out of the tree.
NAME_TYPES = {"NAME", "MATCH", "CASE"}
NUMBER_TYPES = {"DEC_NUMBER", "HEX_NUMBER", "OCT_NUMBER", "BIN_NUMBER", "FLOAT_NUMBER", "IMAG_NUMBER"}
STRING_TYPES = {"STRING", "LONG_STRING"}
VALUE_TYPES = NAME_TYPES | NUMBER_TYPES | STRING_TYPES


def parse_request(text, start="file_input", output="tree", lexer="contextual"):
    """A parse_grammar request for `text` (a line feed is added when the text
    does not end with one, as Python's tokenizer does)."""
    if not text.endswith("\n"):
        text += "\n"
    options = {"parser": "lalr", "lexer": lexer, "start": STARTS}
    return {"op": "parse_grammar", "grammar_file": str(GRAMMAR_FILE), "options": options, "indenter": INDENTER,
            "text": text, "start": start, "output": output}


def tree_values(tree):
    """The texts of the identifier, number and string tokens of a qv-dev tree
    (a node is [name, children], a token [type, text], a placeholder null),
    in source order."""
    out = []
    stack = [tree]
    while stack:
        value = stack.pop()
        if value is None:
            continue
        if isinstance(value[1], list):
            stack.extend(reversed(value[1]))
        elif value[0] in VALUE_TYPES:
            out.append(value[1])
    return out


def _char_column(line_text, byte_column):
    return len(line_text.encode("utf-8")[:byte_column].decode("utf-8"))


def _soft_keyword_starts(source, module):
    """(line, column) of every `match` keyword, and the pattern starts of
    every case block (the `case` keyword is the last `case` before one)."""
    lines = source.splitlines(keepends=True)

    def start(node):
        return node.lineno, _char_column(lines[node.lineno - 1], node.col_offset)

    matches, patterns = set(), set()
    for node in ast.walk(module):
        if isinstance(node, ast.Match):
            matches.add(start(node))
            patterns.update(start(case.pattern) for case in node.cases)
    return matches, patterns


def tokenize_values(source):
    """The texts of the NAME, NUMBER and STRING tokens that Python's tokenizer
    gives for `source` (a str), keywords left out, and the soft keywords
    `match` and `case` left out where they are keywords."""
    matches, patterns = _soft_keyword_starts(source, ast.parse(source))
    out = []
    last_case = None
    last_name_end = None
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.start in patterns and last_case is not None:
            out[last_case] = None
            last_case = None
        # The tokenize module's name pattern is narrower than Python's own
        # tokenizer: a name character outside it (a combining mark, a
        # variation selector) comes as an error token right after the name,
        # and the rest of the name as a name token of its own.
        if (tok.type in (tokenize.ERRORTOKEN, tokenize.NAME) and tok.start == last_name_end
                and ("a" + tok.string).isidentifier()):
            out[-1] += tok.string
            last_name_end = tok.end
            continue
        last_name_end = None
        if tok.type == tokenize.NAME:
            if keyword.iskeyword(tok.string) or tok.start in matches:
                continue
            if tok.string == "case":
                last_case = len(out)
            out.append(tok.string)
            last_name_end = tok.end
        elif tok.type in (tokenize.NUMBER, tokenize.STRING):
            out.append(tok.string)
    return [v for v in out if v is not None]
