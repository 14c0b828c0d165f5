#!/usr/bin/env python3
"""Finds each `catch (...)` in the C++ sources that could swallow the
interpreter's end of a thread (a forced unwind, python/runtime/objects/
interpreter_exit.h) and go on: one passes when an earlier handler of the same
try catches `abi::__forced_unwind&` (to park or rethrow), or when its own
body rethrows (`throw;`). Prints each one that does neither and exits 1."""
import pathlib
import re
import sys

CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")
FORCED_UNWIND = re.compile(r"catch\s*\(\s*abi::__forced_unwind\s*&\s*\w*\s*\)\s*$")
HANDLER_HEAD = re.compile(r"catch\s*\([^()]*\)\s*$")


def code_only(text):
    """The text with comments and string and character literals blanked
    (kept the same length, so that offsets and lines stay)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def block_end(code, open_brace):
    """The offset just past the brace that closes the one at `open_brace`."""
    depth = 0
    for i in range(open_brace, len(code)):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(code)


def block_start(code, close_brace):
    """The offset of the brace that opens the one at `close_brace`."""
    depth = 0
    for i in range(close_brace, -1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            depth -= 1
            if depth == 0:
                return i
    return 0


def parks_or_rethrows(code, match):
    body = code[match.end() - 1:block_end(code, match.end() - 1)]
    if re.search(r"\bthrow\s*;", body):
        return True
    # Walk back over the earlier handlers of the same try.
    at = match.start()
    while True:
        before = code[:at].rstrip()
        if not before.endswith("}"):
            return False
        opening = block_start(code, len(before) - 1)
        head = code[:opening].rstrip()
        if FORCED_UNWIND.search(head):
            return True
        handler = HANDLER_HEAD.search(head)
        if handler is None:
            return False  # the try block itself: no earlier handler
        at = handler.start()


def main(paths):
    found = []
    for path in paths:
        code = code_only(pathlib.Path(path).read_text())
        for match in CATCH_ALL.finditer(code):
            if not parks_or_rethrows(code, match):
                found.append(f"{path}:{code.count(chr(10), 0, match.start()) + 1}")
    for place in found:
        print(place, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
