"""The README's "From Python" section: its examples run, in order, as one
script (from a directory of their own, as the section tells readers to)."""
import pathlib
import re
import subprocess
import sys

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
