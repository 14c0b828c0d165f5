"""FromPackageLoader: grammar files served from a package's resources, by
library path or relative to a grammar it served."""
import pickle
import sys
import typing

import pytest

from quenvik import FromPackageLoader, PackageResource


@pytest.fixture
def grammar_package(tmp_path, monkeypatch):
    package = tmp_path / "qv_grammar_pkg"
    (package / "grammars" / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "top.tolm").write_text("top\n")
    (package / "grammars" / "x.tolm").write_text("x\n")
    (package / "grammars" / "sub" / "y.tolm").write_text("y\n")
    (package / "grammars" / "bad.tolm").write_bytes(b"\xff\xfe")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield "qv_grammar_pkg"
    sys.modules.pop("qv_grammar_pkg", None)


def test_package_resource_is_a_pair_of_strings():
    resource = PackageResource("pkg", "g/x.tolm")
    assert resource == ("pkg", "g/x.tolm") and (resource.pkg_name, resource.path) == ("pkg", "g/x.tolm")
    assert repr(resource) == "PackageResource(pkg_name='pkg', path='g/x.tolm')"
    assert PackageResource._fields == ("pkg_name", "path") and PackageResource.__module__ == "quenvik.loaders"
    assert typing.get_type_hints(PackageResource) == {"pkg_name": str, "path": str}
    assert pickle.loads(pickle.dumps(resource)) == resource


@pytest.mark.parametrize(
    "search_paths, base, path, answer",
    [
        (("",), None, "top.tolm", (PackageResource("qv_grammar_pkg", "top.tolm"), "top\n")),
        (("nowhere", "grammars"), None, "x.tolm", (PackageResource("qv_grammar_pkg", "grammars/x.tolm"), "x\n")),
        (("grammars",), None, "sub/y.tolm", (PackageResource("qv_grammar_pkg", "grammars/sub/y.tolm"), "y\n")),
        (("",), "\0qv_grammar_pkg/grammars", "sub/y.tolm", (PackageResource("qv_grammar_pkg", "grammars/sub/y.tolm"), "y\n")),
        (("",), "\0qv_grammar_pkg", "top.tolm", (PackageResource("qv_grammar_pkg", "top.tolm"), "top\n")),
        (("",), None, "missing.tolm", None),
        (("grammars",), None, "bad.tolm", None),
        (("",), "\0other_pkg/grammars", "x.tolm", None),
        (("",), "\0qv_grammar_pkg_more", "top.tolm", None),
        (("",), "/some/dir", "top.tolm", None),
    ],
)
def test_loader_answers(grammar_package, search_paths, base, path, answer):
    loader = FromPackageLoader(grammar_package, search_paths)
    assert loader.pkg_name == grammar_package
    assert loader(base, path) == answer
