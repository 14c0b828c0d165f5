#!/usr/bin/env python3
"""Checks the rule that keeps the process alive when the interpreter ends a
thread at its exit (python/runtime/objects/interpreter_exit.h): that forced
unwind may stop only in a frame that parks the thread, and no frame that may
not unwind may meet it.

Usage: exit_rule_check.py [--frames] FILE ...

Over every FILE:
- a `catch (...)` passes when an earlier handler of the same try catches
  `abi::__forced_unwind&`, or when its own body rethrows (`throw;`);
- a handler of `abi::__forced_unwind&` passes when its body parks
  (`park_for_exit()`) or rethrows.
With --frames (for the binding's files, where Python code runs), also:
- a destructor or a `noexcept` function (a noexcept lambda too) passes when
  its own code releases no object and calls into Python nowhere (see
  TOUCHES) but through the rule's doors: inside the argument list of
  `park_on_thread_end(...)`, or inside a `try` block whose handler of
  `abi::__forced_unwind&` parks. Calls of other functions pass: the doors
  (`drop_reference`, `HeldObject::reset`, `take_gil`, `ensure_gil`,
  `release_ensured_gil`, ...) are functions like any other.

Each place that fails is printed as FILE:LINE: what, and the exit status is 1.

What it cannot see: a frame that reaches Python through a function it calls
(the check reads each body alone, not what it calls); C API calls other than
TOUCHES that may run Python code (an allocation that sets off a collection,
an attribute lookup, a comparison, a hash); macros and templates that expand
to a touch elsewhere; code that the preprocessor leaves out. It reads the
text, not the C++ grammar: a function is found by its `noexcept` or by its
`~Name()` before the body's brace.
"""
import pathlib
import re
import sys

# What releases a reference (a finalizer may run), calls into Python, runs
# signal handlers, or takes the interpreter lock or releases a lock that
# PyGILState_Ensure took (which may delete a thread state), written directly.
# Giving the lock up (PyEval_SaveThread) runs no Python code: not one.
TOUCHES = re.compile(
    r"\b(Py_DECREF|Py_XDECREF|Py_CLEAR|Py_SETREF|Py_XSETREF|Py_DecRef|Py_XDecRef"
    r"|PyObject_Call\w*|PyObject_Vectorcall\w*|PyVectorcall_\w+|PyEval_Call\w*|PyCFunction_Call"
    r"|PyGILState_Ensure|PyGILState_Release|PyEval_RestoreThread|PyEval_AcquireThread"
    r"|PyErr_CheckSignals|PyErr_Clear|PyErr_Restore|PyErr_SetRaisedException|PyErr_SetObject)\s*\("
)
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)\s*\{")
FORCED_UNWIND = re.compile(r"catch\s*\(\s*abi::__forced_unwind\s*&\s*\w*\s*\)\s*$")
FORCED_UNWIND_HANDLER = re.compile(FORCED_UNWIND.pattern[:-1] + r"\{")
HANDLER_HEAD = re.compile(r"catch\s*\([^()]*\)\s*$")
RETHROWS = re.compile(r"\bthrow\s*;")
PARKS = re.compile(r"\bpark_for_exit\s*\(")
NOEXCEPT = re.compile(r"\bnoexcept\b(\s*\(\s*(\w+)\s*\))?")
# A destructor's name, after `Class::`, or where a member may begin.
DESTRUCTOR = re.compile(r"(?:::|(?:^|(?<=[;{}:]))\s*(?:virtual\s+|inline\s+)?)\s*~\s*\w+\s*\(\s*\)", re.M)
PARK_ON_THREAD_END = re.compile(r"\bpark_on_thread_end\s*\(")
TRY = re.compile(r"\btry\s*\{")


def code_only(text):
    """The text with comments and string and character literals blanked
    (kept the same length, so that offsets and lines stay)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def group_end(code, opening):
    """The offset just past the bracket that closes the one at `opening`."""
    close = {"{": "}", "(": ")", "[": "]"}[code[opening]]
    depth = 0
    for i in range(opening, len(code)):
        if code[i] == code[opening]:
            depth += 1
        elif code[i] == close:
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


def earlier_handler_catches_unwind(code, at):
    """Whether a handler of the try whose handler begins at `at`, before it,
    catches `abi::__forced_unwind&`."""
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


def handlers(code, try_match):
    """The span of the block of the try at `try_match`, and the (head, body)
    texts of its handlers."""
    block = (try_match.end() - 1, group_end(code, try_match.end() - 1))
    found = []
    at = block[1]
    while (head := re.compile(r"\s*catch\s*\(").match(code, at)) is not None:
        closing = group_end(code, head.end() - 1)
        brace = re.compile(r"\s*\{").match(code, closing)
        if brace is None:
            break
        at = group_end(code, brace.end() - 1)
        found.append((code[head.start():closing], code[brace.end() - 1:at]))
    return block, found


def parking_regions(code):
    """The spans of code that run inside a door: the argument lists of
    park_on_thread_end, and the try blocks whose unwind handler parks."""
    regions = []
    for match in PARK_ON_THREAD_END.finditer(code):
        regions.append((match.end() - 1, group_end(code, match.end() - 1)))
    for match in TRY.finditer(code):
        block, caught = handlers(code, match)
        if any(FORCED_UNWIND.search(head) and PARKS.search(body) for head, body in caught):
            regions.append(block)
    return regions


def body_after(code, at):
    """The span of the body that begins after the declarator ending at `at`
    (after qualifiers, a trailing return type or a constructor's member
    initialisers), or None for a declaration without one."""
    qualifiers = re.compile(r"\s*(override\b|final\b|noexcept\b|const\b|->[^{;=]*)")
    while (match := qualifiers.match(code, at)) is not None:
        at = match.end()
    start = re.compile(r"\s*([{:])").match(code, at)
    if start is None:
        return None
    at = start.end() - 1
    if code[at] == ":":
        # Member initialisers: `name(...)` or `name{...}`, comma separated.
        at += 1
        while True:
            member = re.compile(r"\s*[\w:<>, ]*?([({])").match(code, at)
            if member is None:
                return None
            at = group_end(code, member.end() - 1)
            following = re.compile(r"\s*([,{])").match(code, at)
            if following is None:
                return None
            if following.group(1) == "{":
                at = following.end() - 1
                break
            at = following.end()
        # The initialisers run in the frame too.
        return (start.end() - 1, group_end(code, at))
    return (at, group_end(code, at))


def frames(code):
    """The spans of the destructors and noexcept functions in `code`, with
    what each is."""
    found = []
    for match in DESTRUCTOR.finditer(code):
        span = body_after(code, match.end())
        if span is not None:
            found.append((span, "a destructor"))
    for match in NOEXCEPT.finditer(code):
        if match.group(2) not in (None, "true"):
            continue  # noexcept(false) or a condition
        # The declarator's parameter list is just before: a function type
        # (`void (*)() noexcept`) has no body after it, and is skipped there.
        span = body_after(code, match.end())
        if span is not None:
            found.append((span, "a noexcept function"))
    return found


def line_of(code, offset):
    return code.count("\n", 0, offset) + 1


def check_handlers(path, code):
    found = []
    for match in CATCH_ALL.finditer(code):
        body = code[match.end() - 1:group_end(code, match.end() - 1)]
        if not RETHROWS.search(body) and not earlier_handler_catches_unwind(code, match.start()):
            found.append(f"{path}:{line_of(code, match.start())}: catch (...) may swallow the interpreter's end of a "
                         "thread: catch abi::__forced_unwind& first, or rethrow")
    for match in FORCED_UNWIND_HANDLER.finditer(code):
        body = code[match.end() - 1:group_end(code, match.end() - 1)]
        if not PARKS.search(body) and not RETHROWS.search(body):
            found.append(f"{path}:{line_of(code, match.start())}: a handler of abi::__forced_unwind& that neither "
                         "parks (park_for_exit) nor rethrows swallows the unwind")
    return found


def check_frames(path, code):
    found = {}
    doors = parking_regions(code)
    for (start, end), what in frames(code):
        for touch in TOUCHES.finditer(code, start, end):
            if any(a <= touch.start() < b for a, b in doors):
                continue
            line = line_of(code, touch.start())
            found.setdefault((line, touch.group(1)), (
                f"{path}:{line}: {touch.group(1)} in {what} (from line {line_of(code, start)}) outside "
                "park_on_thread_end or a try that parks on abi::__forced_unwind&: the exit's unwind there "
                "ends the process"))
    return [found[key] for key in sorted(found)]


def main(argv):
    check_bodies = argv[:1] == ["--frames"]
    found = []
    for path in argv[1:] if check_bodies else argv:
        code = code_only(pathlib.Path(path).read_text())
        found += check_handlers(path, code)
        if check_bodies:
            found += check_frames(path, code)
    for place in found:
        print(place, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
