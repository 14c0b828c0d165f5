import quenvik
from quenvik import _native


def test_module_imports_with_save_format_version():
    assert _native.SAVE_FORMAT_VERSION == 1
    assert quenvik._native is _native
