"""The import loaders of a Tolm build: directories, loader callables (with
their answers, caches and exceptions), package loaders, and the importing
grammar's own directory."""
import os
import sys

import pytest

from quenvik import FromPackageLoader, GrammarError
from quenvik._native import Tolm

USES_NUMBER = "start: NUMBER\n%import lib.NUMBER\n"
LIB = "NUMBER: /[0-9]+/\n"
BAD_ANSWER = "package loader must return (joined_path, text) or (PackageResource, text), or None"


class Recorder:
    """A loader callable that records its calls and answers from a table
    (a value that is an exception instance is raised)."""

    def __init__(self, answers=None, pkg_name=None):
        self.answers = answers or {}
        self.calls = []
        if pkg_name is not None:
            self.pkg_name = pkg_name

    def __call__(self, base, path):
        self.calls.append((base, path))
        answer = self.answers.get(path)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def parses_number(parser):
    return parser.parse("42").root()[1] == "start"


def test_a_joined_path_without_slash_has_the_empty_base(tmp_path, monkeypatch):
    # The imported file's own relative imports resolve against "", that is
    # against the current directory.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "digits.tolm").write_text("DIGITS: /[0-9]+/\n")
    loader = Recorder({"lib.tolm": ("lib.tolm", "NUMBER: DIGITS\n%import .digits.DIGITS\n")})
    assert parses_number(Tolm(USES_NUMBER, import_paths=[loader]))
    assert loader.calls == [(None, "lib.tolm"), ("", "digits.tolm")]


def test_package_answers_name_package_paths():
    served = Recorder(
        {
            "lib.tolm": (("mypkg", "grammars/lib.tolm"), "NUMBER: DIGITS\n%import .sub.DIGITS\n"),
            "sub.tolm": (("mypkg", "grammars/sub.tolm"), "DIGITS: /[0-9]+/\n"),
        }
    )
    # Asked with a base from a package it never served: its Exceptions are
    # dropped.
    stranger = Recorder({"sub.tolm": ValueError("not mine")})
    assert parses_number(Tolm(USES_NUMBER, import_paths=[stranger, served]))
    assert served.calls == [(None, "lib.tolm"), ("\0mypkg/grammars", "sub.tolm")]
    assert ("\0mypkg/grammars", "sub.tolm") in stranger.calls


@pytest.mark.parametrize(
    "answer",
    [["lib.tolm", LIB], ("lib.tolm",), ("lib.tolm", 3), ("a", "b", "c"), "lib.tolm", (("pkg",), LIB), (("p", 1), LIB)],
)
def test_malformed_answers_raise_after_the_compile(answer):
    with pytest.raises(TypeError) as info:
        Tolm(USES_NUMBER, import_paths=[Recorder({"lib.tolm": answer})])
    assert str(info.value) == BAD_ANSWER


def test_an_os_error_is_not_found():
    loader = Recorder({"lib.tolm": FileNotFoundError("gone")})
    with pytest.raises(GrammarError, match=r"Cannot import grammar lib \(lib.tolm\)"):
        Tolm(USES_NUMBER, import_paths=[loader])


def test_an_ordinary_exception_wins_even_when_a_later_loader_served():
    error = ValueError("broken loader")
    with pytest.raises(ValueError) as info:
        Tolm(USES_NUMBER, import_paths=[Recorder({"lib.tolm": error}), Recorder({"lib.tolm": ("lib.tolm", LIB)})])
    assert info.value is error


def test_the_first_ordinary_exception_is_kept():
    first, second = ValueError("first"), KeyError("second")
    grammar = "start: A B\n%import a.A\n%import b.B\n"
    with pytest.raises(ValueError) as info:
        Tolm(grammar, import_paths=[Recorder({"a.tolm": first, "b.tolm": second})])
    assert info.value is first


def test_a_keyboard_interrupt_stops_python_loaders_and_wins():
    grammar = "start: A B C\n%import a.A\n%import b.B\n%import c.C\n"
    failing = Recorder({"a.tolm": ValueError("ordinary"), "b.tolm": KeyboardInterrupt()})
    serving = Recorder({name: (name, f'{name[0].upper()}: "{name[0]}"\n') for name in ["a.tolm", "b.tolm", "c.tolm"]})
    with pytest.raises(KeyboardInterrupt):
        Tolm(grammar, import_paths=[failing, serving])
    assert [path for _, path in failing.calls] == ["a.tolm", "b.tolm"]
    assert [path for _, path in serving.calls] == ["a.tolm"]


def shared_import_loader(calls, *modules):
    """Serves `{dir}/{name}.tolm` modules that each import `.shared.B` from
    their own directory."""

    def loader(base, path):
        calls.append((base, path))
        if path == "shared.tolm":
            return (f"{base}/shared.tolm", 'B: "b"\n')
        for module in modules:
            if path == module + ".tolm":
                return (path, f"{module.split('/')[1].upper()}: B\n%import .shared.B\n")
        return None

    return loader


def test_each_import_is_asked_once_per_build():
    # Two compiles (the build's own pass and the instance's) and two
    # importers in one directory: one call per (base, path).
    calls = []
    loader = shared_import_loader(calls, "x/p", "x/q")
    Tolm("start: P Q\n%import x.p.P\n%import x.q.Q\n", import_paths=[loader])
    assert calls == [(None, "x/p.tolm"), ("x", "shared.tolm"), (None, "x/q.tolm")]


def test_one_module_from_two_directories_is_asked_twice():
    calls = []
    loader = shared_import_loader(calls, "x/p", "y/q")
    Tolm("start: P Q\n%import x.p.P\n%import y.q.Q\n", import_paths=[loader])
    assert [call for call in calls if call[1] == "shared.tolm"] == [("x", "shared.tolm"), ("y", "shared.tolm")]


def test_loaders_are_tried_in_order_then_the_importing_directory(tmp_path):
    first, second, main = tmp_path / "first", tmp_path / "second", tmp_path / "main"
    for directory in (first, second, main):
        directory.mkdir()
    (second / "lib.tolm").write_text('NUMBER: "2"\n')
    (main / "lib.tolm").write_text('NUMBER: "3"\n')
    loader = Recorder()
    parser = Tolm(
        "start: NUMBER\n%import .lib.NUMBER\n",
        import_paths=[str(first), loader, second],
        source_path=str(main / "g.tolm"),
        collect_used_files=True,
    )
    assert [path for path, _, _ in parser.used_files()] == [str(second / "lib.tolm")]
    assert loader.calls == [(str(main), "lib.tolm")]
    # Without the directories, the importing grammar's own directory serves.
    parser = Tolm("start: NUMBER\n%import .lib.NUMBER\n", source_path=str(main / "g.tolm"), collect_used_files=True)
    assert [path for path, _, _ in parser.used_files()] == [str(main / "lib.tolm")]


def test_built_in_grammars_come_after_every_loader():
    loader = Recorder({"common.tolm": ("mine/common.tolm", 'WS: " "\n')})
    parser = Tolm('start: "a"\n%import common.WS\n%ignore WS\n', import_paths=[loader], collect_used_files=True)
    assert parser.used_files() == [("mine/common.tolm", False, 'WS: " "\n')]
    parser = Tolm('start: "a"\n%import common.WS\n%ignore WS\n', collect_used_files=True)
    assert [(path, stdlib) for path, stdlib, _ in parser.used_files()] == [("grammars/common.tolm", True)]


def test_a_top_level_grammar_without_source_path_has_no_relative_base(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lib.tolm").write_text(LIB)
    with pytest.raises(GrammarError, match="Cannot import grammar"):
        Tolm("start: NUMBER\n%import .lib.NUMBER\n")


def test_an_empty_directory_entry_reads_from_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lib.tolm").write_text(LIB)
    assert parses_number(Tolm(USES_NUMBER, import_paths=[""]))


def test_files_that_are_not_utf8_are_not_found(tmp_path):
    (tmp_path / "lib.tolm").write_bytes(b"NUMBER: /[0-9]+/ // \xff\n")
    with pytest.raises(GrammarError, match="Cannot import grammar"):
        Tolm(USES_NUMBER, import_paths=[str(tmp_path)])


def test_answers_with_unpaired_surrogates_are_not_found():
    loader = Recorder({"lib.tolm": ("lib.tolm", "NUMBER: /" + chr(0xD800) + "/\n")})
    with pytest.raises(GrammarError, match="Cannot import grammar"):
        Tolm(USES_NUMBER, import_paths=[loader])


@pytest.fixture
def grammar_package(tmp_path, monkeypatch):
    package = tmp_path / "qv_tolm_pkg"
    (package / "grammars").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "grammars" / "lib.tolm").write_text("NUMBER: DIGITS\n%import .digits.DIGITS\n")
    (package / "grammars" / "digits.tolm").write_text("DIGITS: /[0-9]+/\n")
    (package / "grammars" / "main.tolm").write_text("start: NUMBER\n%import .lib.NUMBER\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "qv_tolm_pkg"
    sys.modules.pop("qv_tolm_pkg", None)


def test_from_package_loader_serves_library_and_relative_imports(grammar_package):
    loader = FromPackageLoader(grammar_package, ["grammars"])
    parser = Tolm(USES_NUMBER, import_paths=[loader], collect_used_files=True)
    assert parses_number(parser)
    paths = [path for path, _, _ in parser.used_files()]
    assert paths == [f"\0{grammar_package}/grammars/lib.tolm", f"\0{grammar_package}/grammars/digits.tolm"]


def test_a_package_source_path_resolves_relative_imports_in_the_package(grammar_package):
    import importlib.resources

    main = importlib.resources.files(grammar_package).joinpath("grammars/main.tolm").read_text()
    source = f"\0{grammar_package}/grammars/main.tolm"
    parser = Tolm(main, source_path=source, import_paths=[FromPackageLoader(grammar_package)])
    assert parses_number(parser)
    # A loader of another package is never given that base as its own.
    other = Recorder({"lib.tolm": ValueError("foreign")}, pkg_name="other_pkg")
    with pytest.raises(GrammarError):
        Tolm(main, source_path=source, import_paths=[other])


def test_a_pkg_name_lookup_that_is_not_an_exception_propagates():
    class Interrupting:
        def __call__(self, base, path):
            return None

        @property
        def pkg_name(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Tolm('start: "a"', source_path="\0pkg/g.tolm", import_paths=[Interrupting()])


def test_loaders_run_in_both_passes_and_a_raise_in_either_wins():
    # The first pass compiles without LALR states; the loader's exception is
    # raised although the compile itself failed for another reason.
    loader = Recorder({"lib.tolm": RuntimeError("from the loader")})
    with pytest.raises(RuntimeError, match="from the loader"):
        Tolm("start: NUMBER UNDEFINED\n%import lib.NUMBER\n", import_paths=[loader])


def test_os_fspath_entries_are_directories(tmp_path):
    (tmp_path / "lib.tolm").write_text(LIB)

    class Place:
        def __fspath__(self):
            return str(tmp_path)

    assert parses_number(Tolm(USES_NUMBER, import_paths=[Place()]))
    assert os.fspath(Place()) == str(tmp_path)
