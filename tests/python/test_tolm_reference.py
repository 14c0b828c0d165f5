"""The tolm language reference (docs/tolm.md) says what each of its examples
gives: this builds every example of it, runs every input and compares the
tree, the tokens or the error with what the document shows, so that the
reference cannot drift from the compiler.

The document marks its examples with the info strings of fenced blocks:

- ```tolm example [option=value ...]``` opens an example: the grammar, built
  with quenvik.Tolm(grammar, **options); each value is a Python literal;
- ```tolm file=PATH``` (before the example) is a grammar file the example
  imports: it is written under a temporary folder, from which the example's
  relative source_path and import_paths are taken (a source_path is where
  the grammar itself is written);
- ```input``` is a text to parse (its last line break is not part of it);
- ```tree``` is what parse(input).pretty() prints;
- ```tokens``` is what lex(input) gives, a token per line as TYPE 'text';
- ```error``` is the exception, as "Type: message": the build's when it
  follows the grammar, else that of parsing the input before it; the message
  shown must be part of the exception's text (white space at the ends of
  lines aside).

Every block with one of these info strings must belong to an example, and
every example must be checked: a grammar block with nothing after it fails."""
import pathlib
import re
from ast import literal_eval
from dataclasses import dataclass, field

import pytest

import quenvik

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "tolm.md"
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.S | re.M)
OPTION = re.compile(r"(\w+)=(\S+)")
# The info strings of the document's blocks: a block of any other kind (a
# misspelt one) would be checked by nothing.
KINDS = ("tolm", "input", "tree", "tokens", "error")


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
        if head == "tolm":
            assert pending_input is None, f"line {line}: an input block with nothing to compare it to"
            if rest.startswith("file="):
                files[rest[len("file="):]] = body
                continue
            assert rest.split(" ", 1)[0] == "example", f"line {line}: a tolm block that is neither an example nor a file"
            options = {key: literal_eval(value) for key, value in OPTION.findall(rest)}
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


def build(example, tmp_path):
    options = dict(example.options)
    for name, text in example.files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if "import_paths" in options:
        options["import_paths"] = [str(tmp_path / path) for path in options["import_paths"]]
    if "source_path" in options:
        source = tmp_path / options["source_path"]
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_text(example.grammar)
        options["source_path"] = str(source)
    return quenvik.Tolm(example.grammar, **options)


def trimmed(text):
    return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))


def check_error(error, expected, where):
    kind, _, message = trimmed(expected).partition(": ")
    assert type(error).__name__ == kind, f"{where}: raised {type(error).__name__}: {error}"
    assert message in trimmed(str(error)), f"{where}: the message is\n{error}"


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
        with pytest.raises(quenvik.QuenvikError) as raised:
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
        else:
            assert render_tokens(parser.lex(text)) == expected, where
