"""The standard library's .py files that compile() accepts, read as Python
reads them: stdlib_texts() for the Python benchmarks, and as a script for
bench_python_grammar, the texts with the time of one ast.parse pass over
them, printed as one JSON object: {"texts": [...], "bytes": UTF-8 bytes of
all texts, "ast_parse_seconds": seconds}."""
import ast
import json
import os
import sys
import sysconfig
import time
import tokenize
import warnings


def stdlib_texts(limit=0):
    """The standard library's .py files that compile() accepts (installed
    packages left out), decoded as Python decodes them, each ending with a
    line feed as Python's tokenizer makes it; at most `limit` of them when
    it is not 0."""
    root = sysconfig.get_paths()["stdlib"]
    texts = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            try:
                compile(data, path, "exec", dont_inherit=True)
            except (SyntaxError, ValueError):
                continue
            with open(path, "rb") as f:
                encoding, _ = tokenize.detect_encoding(f.readline)
            text = data.decode(encoding)
            texts.append(text if text.endswith("\n") else text + "\n")
            if limit and len(texts) >= limit:
                return texts
    return texts


def main():
    warnings.simplefilter("ignore")
    texts = stdlib_texts()
    start = time.perf_counter()
    for text in texts:
        ast.parse(text)
    seconds = time.perf_counter() - start
    json.dump({"texts": texts, "bytes": sum(len(t.encode("utf-8")) for t in texts), "ast_parse_seconds": seconds},
              sys.stdout)


if __name__ == "__main__":
    main()
