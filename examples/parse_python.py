"""Parses a Python file with the built-in python grammar (imported by
examples/python.tolm) and the engine's indenter, and prints the tree.

    python3 examples/parse_python.py [file.py]

Without an argument it parses examples/sample.py.
"""
import pathlib
import sys

from quenvik import Tolm
from quenvik.postlex import PythonIndenter

HERE = pathlib.Path(__file__).parent


def main() -> None:
    source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "sample.py"
    parser = Tolm((HERE / "python.tolm").read_text(), start="file_input", postlex=PythonIndenter())
    print(parser.parse(source.read_text()).pretty(), end="")


if __name__ == "__main__":
    main()
