"""The module quenvik._native as a whole: its contents and their order, the
class conventions, the tag sentinels, re-import and sub-interpreters."""
import sys

import pytest
from python_process import NATIVE_ONLY, run_python

from quenvik import _native

MODULE_NAMES = [
    "SAVE_FORMAT_VERSION",
    "register_error_builder",
    "find_grammar_errors",
    "list_grammar_imports",
    "Tolm",
    "InteractiveParser",
    "ParseTree",
    "CursorSubtrees",
    "CursorTopdown",
    "CursorPostorder",
    "CursorLeaves",
    "CURSOR_ROOT",
    "FastToken",
    "TerminalDef",
    "LexerConf",
    "RawBasicLexer",
    "RawLexCursor",
    "ParserStateProxy",
    "_TREE_TAG",
    "_TOKEN_TAG",
    "_ETREE_TAG",
]
CLASSES = MODULE_NAMES[4:11] + MODULE_NAMES[12:18]
WITH_CONSTRUCTOR = ["Tolm", "FastToken", "RawBasicLexer"]
NO_CONSTRUCTOR = [name for name in CLASSES if name not in WITH_CONSTRUCTOR]


def test_all_lists_the_contents_in_order():
    assert len(CLASSES) == 13 and all(isinstance(getattr(_native, name), type) for name in CLASSES)
    assert _native.__all__ == MODULE_NAMES
    assert all(hasattr(_native, name) for name in MODULE_NAMES)
    assert not hasattr(_native, "PyUpstream")


def test_constants_and_docs():
    assert _native.SAVE_FORMAT_VERSION == 1
    assert _native.CURSOR_ROOT == 4294967295
    assert _native.__doc__ == ""
    assert _native.__name__ == "quenvik._native"
    assert _native.Tolm.__text_signature__ == "(grammar, **kwargs)"
    assert _native.Tolm.__doc__ == ""
    assert _native.RawBasicLexer.__text_signature__ == "(conf)"
    assert _native.FastToken.__text_signature__ == (
        "(type, value, start_pos=None, line=None, column=None, end_line=None, end_column=None, end_pos=None)"
    )
    assert _native.register_error_builder.__text_signature__ == "(builder)"


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_native, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "quenvik._native"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor_refuse_construction(name):
    with pytest.raises(TypeError) as info:
        getattr(_native, name)()
    assert str(info.value) == f"No constructor defined for {name}"


def test_tags_are_three_distinct_plain_objects():
    tags = [_native._TREE_TAG, _native._TOKEN_TAG, _native._ETREE_TAG]
    assert all(type(tag) is object for tag in tags)
    assert len({id(tag) for tag in tags}) == 3


def test_reimport_gives_the_same_module_and_tags():
    tags = (_native._TREE_TAG, _native._TOKEN_TAG, _native._ETREE_TAG)
    del sys.modules["quenvik._native"]
    try:
        import quenvik._native as again
    finally:
        sys.modules["quenvik._native"] = _native
    assert again is _native
    assert (again._TREE_TAG, again._TOKEN_TAG, again._ETREE_TAG) == tags


def test_import_is_clean_under_warnings_as_errors():
    result = run_python("import quenvik", "-W", "error")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_second_interpreter_is_refused():
    result = run_python(
        """
        import sys
        import _xxsubinterpreters as interpreters
        import quenvik
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.path[:] = %r; import quenvik._native" % sys.path)
        except interpreters.RunFailedError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "sub-interpreters" in result.stdout


def test_module_loads_without_the_python_half():
    result = run_python(
        NATIVE_ONLY
        + """
tok = _native.FastToken("A", "x")
assert tok == "x" and _native.__all__[0] == "SAVE_FORMAT_VERSION"
assert not [m for m in sys.modules if m.startswith("quenvik.") and m != "quenvik._native"]
"""
    )
    assert result.returncode == 0, result.stderr


def test_package_registers_its_error_builder_on_import():
    result = run_python(
        """
        import sys
        calls = []
        def profile(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", "") == "register_error_builder":
                calls.append(frame.f_globals["__name__"])
        sys.setprofile(profile)
        import quenvik
        sys.setprofile(None)
        assert calls == ["quenvik"], calls
        """
    )
    assert result.returncode == 0, result.stderr
