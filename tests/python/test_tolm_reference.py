"""The tolm language reference (docs/tolm.md) says what each of its examples
gives: this builds every example of it, runs every input and compares the
tree, the tokens or the error with what the document shows, so that the
reference cannot drift from the compiler.

The document marks its examples with the info strings of fenced blocks:

- ```tolm example [option=value ...]``` opens an example: the grammar, built
  with quenvik.Tolm(grammar, **options); each value is a Python expression,
  read with the names that the document's python blocks define;
- ```tolm file=PATH``` (before the example) is a grammar file the example
  imports: it is written under a temporary folder, from which the example's
  relative source_path and import_paths are taken (a source_path is where
  the grammar itself is written);
- ```python``` is code that the document's later examples use (an indenter,
  a loader, a lexer class): the blocks run in order, in one namespace that
  starts with quenvik imported, and what they assert must hold;
- ```input``` is a text to parse (its last line break is not part of it);
- ```tree``` is what parse(input).pretty() prints;
- ```value``` is repr(parse(input)), for a parse that gives no tree;
- ```tokens``` is what lex(input) gives, a token per line as TYPE 'text';
- ```error``` is the exception, as "Type: message" and a line break: the
  build's when it follows the grammar, else that of parsing the input before
  it; the text must be the exception's whole text, white space included.

Every block with one of these info strings must belong to an example, and
every example must be checked: a grammar block with nothing after it fails.

The table of patterns says, for each pattern in it, whether the package
takes it as written, only with translate_python_regex, or never, and which
tokens it cuts from a text: test_the_pattern_table checks every row against
the package and against Python's re. The indenter's table gives the
defaults of quenvik.postlex.Indenter."""
import functools
import pathlib
import re
import warnings
from ast import literal_eval
from dataclasses import dataclass, field

import pytest

import quenvik
from quenvik.postlex import Indenter

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "tolm.md"
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.S | re.M)
OPTION = re.compile(r"(\w+)=(\S+)")
# The info strings of the document's blocks: a block of any other kind (a
# misspelt one) would be checked by nothing.
KINDS = ("tolm", "python", "input", "tree", "value", "tokens", "error")


@dataclass
class Example:
    line: int
    grammar: str
    options: dict
    files: dict
    # (line of the expected block, input or None for the build, kind of
    # block, expected text)
    checks: list = field(default_factory=list)


def blocks():
    text = DOC.read_text()
    for match in FENCE.finditer(text):
        info = match.group(1).strip()
        line = text.count("\n", 0, match.start()) + 1
        assert info.split(" ", 1)[0] in KINDS, f"line {line}: a block of unknown kind {info!r}"
        yield line, info, match.group(2)


def read_examples():
    examples, files, current, pending_input = [], {}, None, None
    for line, info, body in blocks():
        head, _, rest = info.partition(" ")
        if head == "python":
            continue
        if head == "tolm":
            assert pending_input is None, f"line {line}: an input block with nothing to compare it to"
            if rest.startswith("file="):
                files[rest[len("file="):]] = body
                continue
            assert rest.split(" ", 1)[0] == "example", f"line {line}: a tolm block that is neither an example nor a file"
            options = dict(OPTION.findall(rest))
            current = Example(line, body, options, files)
            examples.append(current)
            files = {}
            continue
        assert current is not None, f"line {line}: a {head} block before any example"
        if head == "input":
            assert pending_input is None, f"line {line}: two inputs in a row"
            pending_input = body[:-1] if body.endswith("\n") else body
            continue
        assert head == "error" or pending_input is not None, f"line {line}: a {head} block without an input"
        assert pending_input is not None or not current.checks, f"line {line}: a build error after other checks"
        current.checks.append((line, pending_input, head, body))
        pending_input = None
    assert pending_input is None, "the document ends with an input block that nothing checks"
    assert not files, "the document ends with grammar files that no example uses"
    return examples


EXAMPLES = read_examples()


@functools.cache
def namespace():
    """The names that the document's python blocks define, all run in
    order."""
    names = {"quenvik": quenvik}
    for line, info, body in blocks():
        if info == "python":
            exec(compile(body, f"{DOC}:{line + 1}", "exec"), names)
    return names


def build(example, tmp_path):
    options = {key: eval(value, namespace()) for key, value in example.options.items()}
    for name, text in example.files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if "import_paths" in options:
        # A folder is taken below the example's temporary folder; a loader
        # callable as it is.
        options["import_paths"] = [
            str(tmp_path / path) if isinstance(path, str) else path for path in options["import_paths"]
        ]
    if "source_path" in options:
        source = tmp_path / options["source_path"]
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_text(example.grammar)
        options["source_path"] = str(source)
    return quenvik.Tolm(example.grammar, **options)


def check_error(error, expected, where):
    assert f"{type(error).__name__}: {error}\n" == expected, f"{where}: raised {type(error).__name__}: {error!r}"


def render_tokens(tokens):
    return "".join(f"{token.type} {str(token)!r}\n" for token in tokens)


def test_the_document_has_examples_and_the_readme_links_it():
    assert len(EXAMPLES) > 50
    assert "(docs/tolm.md)" in "\n".join(README.read_text().splitlines()[:12])


def listed_terminals(grammar):
    """The terminals in the first column of the document's table for a
    built-in grammar (the table that follows the line "`grammar`:")."""
    table = DOC.read_text().split(f"\n`{grammar}`:\n\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^\| `(\w+)` \|", table, re.M)


@pytest.mark.parametrize("grammar", ["common", "unicode"])
def test_the_built_in_grammars_define_the_terminals_listed(grammar):
    # The built-in text as an import reads it; its helper terminals (those
    # of a leading underscore) are told in prose, not listed.
    parser = quenvik.Tolm(f"start: WS\n%import {grammar}.WS\n", collect_used_files=True)
    ((path, built_in, text),) = parser.used_files()
    assert built_in and path == f"grammars/{grammar}.tolm"
    defined = re.findall(r"^([A-Z]\w*)\s*:", text, re.M)
    assert listed_terminals(grammar) == defined


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line {e.line}" for e in EXAMPLES])
def test_example(example, tmp_path):
    assert example.checks, f"line {example.line}: an example with nothing to check"
    builds_fail = example.checks[0][1] is None and example.checks[0][2] == "error"
    if builds_fail:
        assert len(example.checks) == 1, f"line {example.line}: a grammar that fails to build has nothing more to show"
        line, _, _, expected = example.checks[0]
        # The package's own errors, and what an option's code raises.
        with pytest.raises(Exception) as raised:
            build(example, tmp_path)
        check_error(raised.value, expected, f"line {line}")
        return
    parser = build(example, tmp_path)
    for line, text, kind, expected in example.checks:
        where = f"line {line}"
        if kind == "error":
            with pytest.raises(Exception) as raised:
                parser.parse(text)
            check_error(raised.value, expected, where)
        elif kind == "tree":
            assert parser.parse(text).pretty() == expected, where
        elif kind == "value":
            assert f"{parser.parse(text)!r}\n" == expected, where
        else:
            assert render_tokens(parser.lex(text)) == expected, where


def code(cell):
    assert cell.startswith("`") and cell.endswith("`"), cell
    return cell[1:-1]


def table_rows(header):
    """The cells of each row of the document's table that `header` heads."""
    table = DOC.read_text().split(f"\n{header}\n", 1)[1].split("\n\n", 1)[0]
    return [[cell.strip() for cell in row.strip().strip("|").split("|")] for row in table.splitlines()[1:]]


# What the last column of the pattern table may say.
AS_WRITTEN, TRANSLATED, NEVER, NOT_BY_RE = "as written", "with `translate_python_regex`", "never", "as written; `re` refuses it"


def pattern_rows():
    """The rows of the table of patterns: (pattern, text, tokens, taken)."""
    rows = []
    for cells in table_rows("| construct | pattern | text | tokens | taken |"):
        assert len(cells) == 5, cells
        _, pattern, text, tokens, taken = cells
        pattern = code(pattern)
        assert pattern.startswith("/") and pattern.endswith("/"), cells
        if taken == NEVER:
            assert not text and not tokens, cells
            rows.append((pattern[1:-1], None, None, taken))
        else:
            rows.append((pattern[1:-1], literal_eval(code(text)), literal_eval(f"[{code(tokens)}]"), taken))
    return rows


def cut(pattern, text, **options):
    """The tokens that a terminal of `pattern` cuts from `text`, which a
    terminal of any one character fills between them."""
    parser = quenvik.Tolm(f"start: (A | OTHER)+\nA: /{pattern}/\nOTHER.-1: /(?s:.)/\n", **options)
    return [str(token) for token in parser.lex(text) if token.type == "A"]


@pytest.mark.parametrize("pattern, text, tokens, taken", pattern_rows())
def test_the_pattern_table(pattern, text, tokens, taken):
    assert taken in (AS_WRITTEN, TRANSLATED, NEVER, NOT_BY_RE)
    if taken == NOT_BY_RE:
        with pytest.raises(re.error):
            re.compile(pattern)
    else:
        # Python's own reading, which the package keeps (a pattern that the
        # package never takes is one that Python takes).
        with warnings.catch_warnings():
            # Python warns that `[[` may read otherwise one day.
            warnings.simplefilter("ignore", FutureWarning)
            compiled = re.compile(pattern)
        if text is not None:
            assert [match.group() for match in compiled.finditer(text)] == tokens
    if taken in (AS_WRITTEN, NOT_BY_RE):
        assert cut(pattern, text) == tokens
        assert cut(pattern, text, translate_python_regex=True) == tokens
        return
    with pytest.raises(quenvik.LexerError) as refused:
        cut(pattern, "")
    if taken == TRANSLATED:
        assert str(refused.value).endswith("; set translate_python_regex to rewrite it")
        assert cut(pattern, text, translate_python_regex=True) == tokens
    else:
        with pytest.raises(quenvik.LexerError):
            cut(pattern, "", translate_python_regex=True)


def test_the_indenter_table_gives_the_defaults():
    rows = table_rows("| attribute | names | default |")
    names = ["nl_type", "indent_type", "dedent_type", "open_paren_types", "close_paren_types", "tab_len"]
    assert [code(name) for name, _, _ in rows] == names
    for name, _, default in rows:
        if default == "none: set it":
            assert not hasattr(Indenter, code(name))
        else:
            assert getattr(Indenter, code(name)) == literal_eval(code(default))
