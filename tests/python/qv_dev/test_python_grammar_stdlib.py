"""The built-in python grammar over this machine's CPython standard library:
every .py file that Python 3.11's compile() accepts parses, and the
identifiers, numbers and strings of its tree are, in order, those that
Python 3.11's tokenizer finds (keywords, and the soft keywords where they are
keywords, aside). The grammar reads Python up to 3.11, so a 3.11 interpreter
is the judge of which files it must read and of their tokens: under a newer
Python the running interpreter's library (newer files, some in newer syntax)
is judged by a Python 3.11 of this machine, in a process of its own. The
files are shared out over worker processes, each with its own qv-dev."""
import concurrent.futures
import functools
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tokenize
import warnings

import pytest
from python_grammar import parse_request, tokenize_values, tree_values
from qv_dev_client import QV_DEV, qv_dev_session

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")

WORKERS = 2
BATCH = 24


def stdlib_files(root):
    """The .py files of the standard library in `root` (installed packages
    left out), in a fixed order."""
    files = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        files.extend(os.path.join(folder, n) for n in sorted(names) if n.endswith(".py"))
    return files


def read_source(path):
    """The file's text as Python decodes it, or None when compile() refuses
    the file."""
    with open(path, "rb") as f:
        data = f.read()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            compile(data, path, "exec", dont_inherit=True)
        except (SyntaxError, ValueError):
            return None
    with open(path, "rb") as f:
        encoding, _ = tokenize.detect_encoding(f.readline)
    return data.decode(encoding)


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want, strict=False)):
        if a != b:
            return f"token {i}: tree has {a!r}, tokenize has {b!r}"
    return f"the tree has {len(got)} values, tokenize {len(want)}"


# The worker's qv-dev session, opened on its first chunk and kept (with its
# context manager, which closes the tool when collected) for the worker's life.
_session = None
_ask = None


def _check(text, want, lexer):
    """None when `text` parses with the values `want`, else the cause."""
    answer = _ask(parse_request(text, lexer=lexer))
    if "tree" not in answer:
        return f"{answer.get('kind')}: {answer.get('error')}"
    got = tree_values(answer["tree"])
    return None if got == want else first_difference(got, want)


def _check_files(lexer, paths):
    """Checks files in a worker; gives (checked, refused by compile(),
    [(path, cause)]). Building a grammar instance costs more than parsing a
    file, so the texts go to the parser joined in batches (a file's last line
    always ends, so the joined text is a sequence of their statements); only
    a batch that fails is checked again file by file, for the causes."""
    global _session, _ask
    if _ask is None:
        _session = qv_dev_session()
        _ask = _session.__enter__()
    files = []
    for path in paths:
        source = read_source(path)
        if source is not None:
            text = source if source.endswith("\n") else source + "\n"
            files.append((path, text, tokenize_values(source)))
    failures = []
    for i in range(0, len(files), BATCH):
        batch = files[i:i + BATCH]
        if _check("".join(text for _, text, _ in batch), [v for _, _, want in batch for v in want], lexer) is None:
            continue
        for path, text, want in batch:
            cause = _check(text, want, lexer)
            if cause is not None:
                failures.append((path, cause))
    return len(files), len(paths) - len(files), failures


def check_library(root, lexer):
    """Checks every file of the library in `root` with `lexer`; gives
    (checked, refused by compile(), [(path, cause)])."""
    files = stdlib_files(root)
    chunks = [files[i::WORKERS * 4] for i in range(WORKERS * 4)]
    checked, refused, failures = 0, 0, []
    with concurrent.futures.ProcessPoolExecutor(WORKERS) as pool:
        for c, r, f in pool.map(functools.partial(_check_files, lexer), chunks):
            checked += c
            refused += r
            failures.extend(f)
    return checked, refused, failures


def python_3_11():
    """A Python 3.11 of this machine that can run this file (pytest and the
    package importable), or None."""
    if sys.version_info[:2] == (3, 11):
        return sys.executable
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    for python in [shutil.which("python3.11"), *sorted(glob.glob(os.path.join(pyenv, "versions", "3.11*", "bin", "python3.11")))]:
        if python is None:
            continue
        probe = subprocess.run([python, "-c", "import sys, pytest, quenvik; assert sys.version_info[:2] == (3, 11)"],
                               capture_output=True)
        if probe.returncode == 0:
            return python
    return None


@pytest.mark.parametrize("lexer", ["contextual", "basic"])
def test_every_compilable_stdlib_file_parses_with_its_tokens(lexer):
    root = sysconfig.get_paths()["stdlib"]
    if sys.version_info[:2] == (3, 11):
        checked, refused, failures = check_library(root, lexer)
    else:
        python = python_3_11()
        if python is None:
            pytest.skip("no Python 3.11 on this machine to judge the files")
        judged = subprocess.run([python, __file__, root, lexer], capture_output=True, text=True, timeout=1200)
        assert judged.returncode == 0, judged.stderr
        checked, refused, failures = json.loads(judged.stdout)
    print(f"\nstandard library, {lexer} lexer: {checked} files checked, {refused} refused by compile(), {len(failures)} failures")
    assert checked > 1000
    assert not failures, "\n".join(f"{p}: {cause}" for p, cause in sorted(failures))


if __name__ == "__main__":
    print(json.dumps(check_library(sys.argv[1], sys.argv[2])))
