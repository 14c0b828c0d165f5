"""Parses a JSON file with the JSON grammar of examples/json.tolm and prints
the tree.

    python3 examples/parse_json.py [file.json]

Without an argument it parses examples/sample.json.
"""
import pathlib
import sys

from quenvik import Tolm

HERE = pathlib.Path(__file__).parent


def main() -> None:
    source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "sample.json"
    parser = Tolm((HERE / "json.tolm").read_text(), start="value")
    tree = parser.parse(source.read_text())
    print(tree.pretty(), end="")


if __name__ == "__main__":
    main()
