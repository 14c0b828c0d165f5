"""LexerConf: the compiled lexer configuration a custom lexer class
receives, and the TerminalDef views it gives."""
import copy
import re

import pytest
from lexing import lexer_conf

from quenvik import _native

GRAMMAR = r"""
start: IF NUMBER WORD
IF: "if"
NUMBER: /\d+/
WORD.3: /ab/i
%ignore " "
"""


@pytest.fixture(scope="module")
def conf():
    return lexer_conf(GRAMMAR, g_regex_flags=re.M)


def test_the_configuration_is_readable(conf):
    assert isinstance(conf, _native.LexerConf)
    names = [t.name for t in conf.terminals]
    assert names[:3] == ["IF", "NUMBER", "WORD"] and len(names) == 4
    assert repr(conf) == "<quenvik.LexerConf: 4 terminals>"
    assert conf.ignore == [names[3]]
    assert conf.g_regex_flags == re.M


def test_terminal_views(conf):
    by_name = conf.terminals_by_name
    assert (by_name["IF"].pattern_type, by_name["IF"].pattern, by_name["IF"].raw) == ("str", "if", '"if"')
    assert (by_name["WORD"].pattern_type, by_name["WORD"].flags, by_name["WORD"].priority) == ("re", "i", 3)
    assert by_name["NUMBER"].flags == ""
    assert repr(by_name["NUMBER"]) == r'TerminalDef(name="NUMBER", pattern="\\d+")'


def test_every_read_makes_new_objects(conf):
    assert conf.terminals[0] is not conf.terminals[0]
    assert list(conf.terminals_by_name) == [t.name for t in conf.terminals]
    assert all(conf.terminals_by_name[t.name].pattern == t.pattern for t in conf.terminals)


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy])
def test_copies_read_the_same(conf, make_copy):
    again = make_copy(conf)
    assert type(again) is _native.LexerConf and again is not conf
    for getter in ("ignore", "g_regex_flags", "terminals_by_name"):
        got, expected = getattr(again, getter), getattr(conf, getter)
        if getter == "terminals_by_name":
            got = {k: (v.pattern, v.priority) for k, v in got.items()}
            expected = {k: (v.pattern, v.priority) for k, v in expected.items()}
        assert got == expected
    with pytest.raises(TypeError):
        conf.__deepcopy__()
