"""The README's "From Python" section: its examples run, in order, as one
script (from a directory of their own, as the section tells readers to);
what its "What it does not do (yet)" says is refused or ignored is so."""
import functools
import os
import pathlib
import re
import subprocess
import sys

import pytest
from grammars import EXAMPLES

from quenvik import ConfigurationError, GrammarError, Tolm, Transformer, UnexpectedToken, UnsupportedError
from quenvik.postlex import PythonIndenter

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section_code():
    text = README.read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return "\n".join(re.findall(r"```python\n(.*?)```", section, re.S))


def test_the_from_python_examples_run(tmp_path):
    code = section_code()
    assert code.count("\n") > 100
    script = tmp_path / "from_python.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("start\n  assign\n")


def limits_section():
    text = README.read_text()
    return " ".join(text.split("\n## What it does not do (yet)\n", 1)[1].split("\n## ", 1)[0].split())


NAMES = 'start: NAME+\nNAME: /[a-z]+/\n%ignore " "\n'
DANGLING_ELSE = r"""
start: stmt
stmt: "if" NAME stmt ["else" stmt] -> if
    | NAME
NAME: /[a-z]+/
%ignore " "
"""


def refused(error, build):
    try:
        build()
    except error:
        return True
    return False


@functools.cache
def python_parser(lexer):
    return Tolm((EXAMPLES / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter(), lexer=lexer)


def from_a_pipe():
    read, write = os.pipe()
    os.write(write, Tolm(NAMES).to_json().encode())
    os.close(write)
    try:
        return refused(OSError, lambda: Tolm.from_json_file(f"/dev/fd/{read}"))
    finally:
        os.close(read)


def shifted_without_a_word():
    # strict=True too: the collision is neither refused nor reported.
    tree = Tolm(DANGLING_ELSE, strict=True).parse("if a if b c else d")
    inner = tree.children[0].children[1]
    return tree.children[0].children[2] is None and inner.data == "if" and inner.children[2] is not None


IGNORED = ("debug", "strict", "cache", "cache_grammar", "regex", "_plugins")


# Each row: words of the section (whitespace as one space), and a check that
# the system does what they say.
@pytest.mark.parametrize(
    "words, check",
    [
        ("has no `parse_interactive` (refused with `UnsupportedError`)",
         lambda: refused(UnsupportedError, lambda: Tolm(NAMES, parser="earley").parse_interactive("a"))),
        ("`InteractiveParser.copy()` is refused (`UnsupportedError`) when the parser has an embedded transformer",
         lambda: refused(UnsupportedError, lambda: Tolm(NAMES, transformer=Transformer()).parse_interactive("a").copy())),
        ("refused with `ConfigurationError`: `use_bytes=True`",
         lambda: refused(ConfigurationError, lambda: Tolm(NAMES, use_bytes=True))),
        ("any true `edit_terminals`", lambda: refused(ConfigurationError, lambda: Tolm(NAMES, edit_terminals=True))),
        ("`debug`, `strict`, `cache`, `cache_grammar`, `regex` and `_plugins`",
         lambda: all(Tolm(NAMES, **{name: True}).to_json() == Tolm(NAMES).to_json() for name in IGNORED)),
        ("`ordered_sets` is kept and saved but changes no parse",
         lambda: Tolm(NAMES, ordered_sets=False).parse("a b") == Tolm(NAMES).parse("a b")),
        ("shift/reduce collision is resolved as a shift, without a warning or an error", shifted_without_a_word),
        ("only a reduce/reduce collision is a `GrammarError`",
         lambda: refused(GrammarError, lambda: Tolm("start: a | b\na: NAME\nb: NAME\nNAME: /[a-z]+/\n"))),
        ("`from_json_file` reads regular files only: a pipe", from_a_pipe),
        ("`a isb` reads as `a is b`",
         lambda: python_parser("contextual").parse("a isb\n") == python_parser("contextual").parse("a is b\n")),
        ("`x = a andb` as `x = a and b`. The basic lexer refuses them",
         lambda: python_parser("contextual").parse("x = a andb\n") == python_parser("contextual").parse("x = a and b\n")
         and refused(UnexpectedToken, lambda: python_parser("basic").parse("x = a andb\n"))
         and refused(UnexpectedToken, lambda: python_parser("basic").parse("a isb\n"))),
        ("reads `a[i,]` as `a[i]`",
         lambda: all(python_parser(lexer).parse("a[i,]\n") == python_parser(lexer).parse("a[i]\n")
                     for lexer in ("basic", "contextual"))),
    ],
)
def test_what_the_limits_say_holds(words, check):
    assert words in limits_section()
    assert check()
