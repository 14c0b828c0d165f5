"""The module quenvik._native as a whole: its contents and their order, the
class conventions and the life of their objects, the tag sentinels,
re-import, sub-interpreters and an interpreter initialized again."""
import gc
import os
import shutil
import subprocess
import sys
import sysconfig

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


@pytest.mark.skipif(shutil.which("nm") is None or sys.platform != "linux", reason="needs nm and an ELF module")
def test_the_module_shows_its_init_function_alone():
    listed = subprocess.run(
        ["nm", "-D", "--defined-only", _native.__file__], capture_output=True, text=True, check=True
    ).stdout.split()
    # Each line is "address type name".
    assert listed[2::3] == ["PyInit__native"]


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


# The classes whose objects hold Python objects, and so are tracked by the
# cyclic collector; the post-lexer's stream is not a module attribute.
COLLECTED = {"Tolm", "InteractiveParser", "ParseTree", "FastToken", "PyUpstream"}


def objects_of_every_class():
    """One object of every native class, each made the way Python code meets it."""
    made = {}

    class Lexer:
        def __init__(self, conf):
            made["LexerConf"] = conf

        def lex(self, state, parser_state):
            made["ParserStateProxy"] = parser_state
            return iter(())

    # The stream is not kept: it shares the post-lexer object with its Tolm
    # without visiting it, so a cycle through the stream would outlive it.
    class NoteStream:
        always_accept = ()

        def process(self, stream):
            streams.append((type(stream), gc.is_tracked(stream)))
            yield from stream

    streams = []

    grammar = 'start: A*\nA: "a"'
    tolm = made["Tolm"] = _native.Tolm(grammar)
    tree = made["ParseTree"] = tolm.parse("aa")
    made["InteractiveParser"] = tolm.parse_interactive("aa")
    for name in ["CursorSubtrees", "CursorTopdown", "CursorPostorder", "CursorLeaves"]:
        method = "cursor_" + name[len("Cursor") :].lower()
        made[name] = getattr(tree, method)(_native.CURSOR_ROOT)
    made["FastToken"] = _native.FastToken("A", "a")
    made["TerminalDef"] = tolm.get_terminal("A")
    _native.Tolm(grammar, lexer=Lexer).parse("")
    lexer = made["RawBasicLexer"] = _native.RawBasicLexer(made["LexerConf"])
    made["RawLexCursor"] = lexer.cursor("aa")
    _native.Tolm(grammar, postlex=NoteStream()).parse("aa")
    return made, streams


def test_objects_of_every_class_give_back_what_they_hold():
    made, ((stream_type, stream_tracked),) = objects_of_every_class()
    assert set(made) == set(CLASSES)
    assert {name for name, obj in made.items() if gc.is_tracked(obj)} == COLLECTED - {"PyUpstream"}
    assert stream_tracked
    # Each object holds a reference to its heap type until it is freed.
    types = {name: type(obj) for name, obj in made.items()} | {"PyUpstream": stream_type}

    def type_references():
        return {name: sys.getrefcount(cls) for name, cls in types.items()}

    gc.collect()
    before = type_references()
    for _ in range(3):
        more, _ = objects_of_every_class()
        held = type_references()
        assert all(held[name] == before[name] + 1 for name in more)
        del more, _
        gc.collect()
    assert type_references() == before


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
    # A sub-interpreter that shares the main one's lock, so that the module's
    # own refusal is what answers (Python 3.12's isolated sub-interpreters
    # refuse every module of the stable API before it runs). The private
    # module that makes one changed its name and its answer in 3.13.
    result = run_python(
        """
        import sys
        import quenvik
        code = "import sys; sys.path[:] = %r; import quenvik._native" % sys.path
        if sys.version_info >= (3, 13):
            import _interpreters
            print(_interpreters.run_string(_interpreters.create("legacy"), code).formatted)
        else:
            import _xxsubinterpreters as interpreters
            shared = {"isolated": False} if sys.version_info >= (3, 12) else {}
            try:
                interpreters.run_string(interpreters.create(**shared), code)
            except interpreters.RunFailedError as e:
                print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "quenvik._native runs in the main interpreter only" in result.stdout


# A sub-interpreter that imports the package before the main interpreter does
# (an application server that runs each application in a sub-interpreter):
# refused, and the main interpreter imports and parses after it.
SUBINTERPRETER_FIRST = '''
import sys
import _testcapi

code = """
import sys
sys.path[:] = %r
try:
    from quenvik import Tolm
    Tolm('start: "a"').parse("a")
    print("sub-interpreter: parsed")
except ImportError as error:
    print("sub-interpreter:", error)
sys.stdout.flush()
""" % sys.path
_testcapi.run_in_subinterp(code)
from quenvik import Tolm
print("main:", Tolm('start: "a"').parse("a"))
'''


def test_a_sub_interpreter_that_imports_first_is_refused_and_the_main_one_imports_after():
    pytest.importorskip("_testcapi")
    result = run_python(SUBINTERPRETER_FIRST, timeout=60)
    assert result.returncode == 0, result.stderr
    sub, main = result.stdout.splitlines()
    assert sub == (
        "sub-interpreter: quenvik._native runs in the main interpreter only: it cannot be imported in a "
        "sub-interpreter; run the application in the main interpreter"
    )
    assert main == "main: Tree('start', [])"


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


# A program that embeds Python: it imports the package and parses, finalizes
# the interpreter, initializes a new one and imports again. Given "full", it
# first fills CPython's table of Py_AtExit functions (32 places) with no-ops,
# as an embedding program with exit functions of its own may have, so that
# the module can register nothing there.
INITIALIZED_AGAIN = r"""
#include <Python.h>
#include <string.h>

static void nothing(void) {}

int main(int argc, char** argv) {
  Py_Initialize();
  if (argc > 1 && strcmp(argv[1], "full") == 0) {
    int places = 0;
    while (Py_AtExit(nothing) == 0)
      if (++places > 1000) return 7;
  }
  if (PyRun_SimpleString("import quenvik; print(quenvik.Tolm('start: \"a\"').parse('a'))") != 0) return 3;
  if (Py_FinalizeEx() < 0) return 4;
  Py_Initialize();
  if (PyRun_SimpleString("try:\n"
                         "    import quenvik\n"
                         "except ImportError as error:\n"
                         "    print('ImportError:', error)\n") != 0)
    return 5;
  return Py_FinalizeEx() < 0 ? 6 : 0;
}
"""


@pytest.fixture(scope="module")
def initialized_again_program(tmp_path_factory):
    version = sysconfig.get_config_var("VERSION")
    config = shutil.which(f"python{version}-config", path=sysconfig.get_config_var("BINDIR"))
    compiler = shutil.which("cc") or shutil.which("gcc")
    if config is None or compiler is None:
        pytest.skip(f"no python{version}-config or C compiler to build an embedding program with")
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], capture_output=True, text=True)
    if flags.returncode != 0:
        pytest.skip(f"python{version}-config gives no embedding flags")
    folder = tmp_path_factory.mktemp("embed")
    source = folder / "embed.c"
    source.write_text(INITIALIZED_AGAIN)
    program = folder / "embed"
    built = subprocess.run([compiler, str(source), "-o", str(program), *flags.stdout.split()], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return program


@pytest.mark.parametrize("mode", [[], ["full"]], ids=["plain", "atexit_table_full"])
def test_an_interpreter_initialized_again_is_refused_with_import_error(initialized_again_program, mode):
    package_root = os.path.dirname(os.path.dirname(_native.__file__))
    env = dict(os.environ, PYTHONPATH=package_root, PYTHONHOME=sys.base_prefix)
    result = subprocess.run([str(initialized_again_program), *mode], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Tree('start', [])",
        "ImportError: quenvik._native cannot be loaded again in the same process after Py_FinalizeEx: the "
        "interpreter that loaded it first was finalized; start a new process instead",
    ]
