#!/usr/bin/env python3
"""Checks the rule that keeps the process alive when the interpreter ends a
thread at its exit (python/runtime/objects/interpreter_exit.h): that forced
unwind may stop only in a frame that parks the thread, and no frame that may
not unwind may meet it. It fails closed: what it cannot read, it names.

Usage: exit_rule_check.py [--frames] FILE ...

Over every FILE:
- the unwind is named only in a handler head that it reads:
  `catch (abi::__forced_unwind&)` or `catch (const abi::__forced_unwind&)`,
  with or without a name. Any other text with `__forced_unwind` in it (an
  alias, a typedef, a macro, a using-declaration, another qualification) is
  named, and so is a handler in the same file whose type is an alias or a
  macro so declared, or whose head holds any macro that the file defines;
- every `try` is read with its handlers, function-try-blocks too
  (`X::~X() try {...} catch (...) {...}`, for functions, and for
  constructors with their member initialisers); a `try` without a block
  and handlers after it, or a `catch` that follows no try's block, is named;
- a handler of the unwind passes when one of its own statements is
  `park_for_exit();` or `throw;`, and a `catch (...)` passes when an earlier
  handler of the same try is one of the unwind, or one of its own statements
  is `throw;`. Its own statements are those at the top of its body: an
  `if`, a loop, a `switch`, a nested block, a lambda or an expression with
  `&&`, `||` or `?:` is one statement, whatever it holds. One counts only
  when no statement before it holds `return`, `goto`, `break`, `continue`,
  `co_return` or the throw of another exception, which may leave the
  handler first.
With --frames (for the binding's files, where Python code runs), also:
- a destructor or a noexcept function (a `noexcept` or `noexcept(...)`
  other than `noexcept(false)`; a lambda too) passes when its own code
  (its body, a constructor's member initialisers, a function-try-block's
  handlers) calls none of TOUCHES but through the rule's doors inside it:
  the argument list of `park_on_thread_end(...)`, or a `try` block whose
  first handler that catches the unwind is one of it that parks. A touch
  belongs to the innermost such frame around it, which the unwind meets
  first (a noexcept lambda inside a door is not behind it). A handler that
  may catch the unwind and rethrows it is read as a touch: it sends the
  unwind on, out of that frame unless a door inside it stops it. Calls of
  other functions pass: the doors (`drop_reference`, `HeldObject::reset`,
  `take_gil`, `ensure_gil`, `release_ensured_gil`, ...) are functions like
  any other.

Each place that fails is printed as FILE:LINE: what, and the exit status is 1.

What it cannot see: a frame that reaches Python through a function it calls
(the check reads each body alone, not what it calls), through a function
pointer or a type's slot (tp_alloc, tp_dealloc), or through a C++ destructor
that runs at a scope's end; C API calls that are not in TOUCHES; a call in a
handler, before its park, that throws another exception; a function that is
noexcept without saying so (a deallocation function); a handler of an alias
that another file declares (named there, when that file is checked) or of a
macro that another file defines; macros and templates that expand elsewhere
to a touch, a handler or the unwind's name, or build the name by token
pasting; code that the preprocessor leaves out. Some sound code it names, as
a check that fails closed must: a park does not count after a `break` in a
loop of the handler's own, or after a lambda with a `return` in it. It reads
the text, not the C++ grammar: a function is found by its `noexcept` or by
its `~Name()` before the body's brace (or its `try`).
"""
import bisect
import pathlib
import re
import sys

# The C API calls and macros that may run Python code, each row a reason and
# the names that it covers (whole names as regular expressions). A name
# counts where it is called, written directly. Giving the lock up
# (PyEval_SaveThread), making objects that the collector does not track
# (numbers, text, bytes), reading a tuple or a list, and freeing memory
# (PyObject_GC_Del) run no Python code of their own: not here.
TOUCHES_TABLE = (
    ("releases a reference (a finalizer or a weak reference's callback may run)",
     r"Py_DECREF Py_XDECREF Py_CLEAR Py_SETREF Py_XSETREF Py_DecRef Py_XDecRef"
     r" PyList_SetItem PyList_SetSlice PyTuple_SetItem PyStructSequence_SetItem PyCell_Set"
     r" PyObject_ClearWeakRefs PyContextVar_Set PyContextVar_Reset PyContext_Enter PyContext_Exit"),
    ("calls Python code",
     r"PyObject_Call\w* PyObject_Vectorcall\w* PyVectorcall_\w+ PyEval_Call\w* PyCFunction_Call\w*"
     r" PyEval_EvalCode\w* PyEval_EvalFrame\w* PyRun_\w+ PyType_From\w+ PyModule_ExecDef"
     r" PyModule_FromDefAndSpec\w* PySys_Audit\w*"),
    ("reads, writes or lists attributes (descriptors, __getattr__, __setattr__, __dir__)",
     r"PyObject_\w*Attr\w* PyObject_GenericSetDict PyObject_Dir PyModule_Set\w*"),
    ("makes text of an object (__str__, __repr__, __format__, __bytes__, codecs)",
     r"PyObject_Str PyObject_Repr PyObject_ASCII PyObject_Bytes PyObject_Format PyObject_Print"
     r" PyUnicode_Format PyUnicode_FromFormat\w* PyUnicode_Join PyUnicode_Translate"
     r" PyUnicode_Decode PyUnicode_AsEncodedString PyUnicode_FromEncodedObject PyUnicode_EncodeFSDefault"
     r" PyUnicode_DecodeFSDefault\w* PyUnicode_EncodeLocale PyUnicode_DecodeLocale\w* PyCodec_\w+ PyOS_FSPath"),
    ("compares, hashes or tests an object (__eq__ and kin, __hash__, __bool__, __instancecheck__)",
     r"PyObject_RichCompare\w* PyObject_Hash PyObject_IsTrue PyObject_Not PyObject_IsInstance"
     r" PyObject_IsSubclass"),
    ("goes through a slot that a class may define (items, iteration, length, numbers, buffers)",
     r"PyObject_GetItem PyObject_SetItem PyObject_DelItem\w* PyObject_GetIter PyObject_GetAIter"
     r" PyIter_Next PyIter_Send PyObject_Length PyObject_Size PySequence_(?!Check\b)\w+"
     r" PyMapping_(?!Check\b)\w+ PyNumber_(?!Check\b)\w+ PyFloat_AsDouble"
     r" PyLong_As(?:Long|LongAndOverflow|LongLong|LongLongAndOverflow|UnsignedLongMask"
     r"|UnsignedLongLongMask|Int) PyObject_GetBuffer PyBuffer_Release PyMemoryView_FromObject"
     r" PyArg_Parse\w* PyArg_VaParse\w* PySlice_Unpack PySlice_GetIndices\w* PyBytes_FromObject"
     r" PyByteArray_FromObject PyFile_\w+"),
    ("hashes and compares keys, or releases a replaced value, of a dict or a set",
     r"PyDict_GetItem\w* PyDict_SetItem\w* PyDict_DelItem\w* PyDict_Contains\w* PyDict_SetDefault\w*"
     r" PyDict_Pop\w* PyDict_Clear PyDict_Merge\w* PyDict_Update PySet_Add PySet_Discard"
     r" PySet_Contains PySet_Clear PySet_New PyFrozenSet_New PyList_Sort PySys_SetObject PyModule_Add\w*"),
    ("sets, replaces or clears the exception in flight (making an exception runs its class; the"
     " one replaced is released)",
     r"PyErr_Clear PyErr_Restore PyErr_SetRaisedException PyErr_SetObject PyErr_SetString"
     r" PyErr_SetNone PyErr_Format\w* PyErr_NoMemory PyErr_SetFromErrno\w* PyErr_SetExcInfo"
     r" PyErr_SetHandledException PyErr_NormalizeException PyException_Set\w*"),
    ("reports an exception or a warning through Python (sys.excepthook, sys.unraisablehook,"
     " warnings, sys.stdout)",
     r"PyErr_WriteUnraisable PyErr_Print\w* PyErr_Display PyErr_Warn\w* PyErr_ResourceWarning"
     r" PySys_Write\w* PySys_Format\w*"),
    ("imports a module (its code runs)", r"PyImport_\w+ PyCapsule_Import"),
    ("runs finalizers, pending calls or signal handlers",
     r"PyObject_CallFinalizer\w* PyGC_Collect PyErr_CheckSignals Py_MakePendingCalls"),
    ("allocates an object that the collector tracks (on 3.11 that may set off a collection: any finalizer)",
     r"PyTuple_New PyTuple_Pack PyTuple_GetSlice PyList_New PyList_GetSlice PyList_AsTuple PyDict_New"
     r" PyDict_Copy PyDict_Keys PyDict_Values PyDict_Items PyDictProxy_New Py_BuildValue\w* Py_VaBuildValue\w*"
     r" PyObject_GC_New\w* PyType_GenericAlloc PyType_GenericNew PyCFunction_New\w* PyCMethod_New"
     r" PyErr_NewException\w* PyModule_New\w* PyModule_Create\w* PyStructSequence_New PySeqIter_New"
     r" PyCallIter_New PyWeakref_New\w* PyDescr_New\w* PyObject_GenericGetDict PyType_Ready"),
    ("takes the interpreter lock, or gives back one that PyGILState_Ensure took (clearing a thread"
     " state may run finalizers)",
     r"PyGILState_Ensure PyGILState_Release PyEval_RestoreThread PyEval_AcquireThread PyEval_AcquireLock"
     r" PyThreadState_Clear"),
)
TOUCHES = re.compile(r"\b(" + "|".join(n for _, names in TOUCHES_TABLE for n in names.split()) + r")\s*\(")
TOUCH_REASONS = [(re.compile("(?:" + "|".join(names.split()) + r")\Z"), why) for why, names in TOUCHES_TABLE]

# The handler heads that the check reads as handlers of the unwind, and the
# name of the unwind anywhere else.
UNWIND_HANDLER = re.compile(r"\bcatch\s*(\(\s*(?:const\s+)?abi::__forced_unwind\s*&\s*\w*\s*\))")
UNWIND_NAME = re.compile(r"__forced_unwind")
CATCH_ALL_HEAD = re.compile(r"\(\s*\.\.\.\s*\)")
# A handler's own statements that stop the unwind there or send it on.
PARKS = re.compile(r"(?:\w*::)*park_for_exit\s*\(\s*\)\s*;")
RETHROWS = re.compile(r"throw\s*;")
# What may leave a handler before a later statement of it runs.
LEAVES = re.compile(r"\b(?:return|goto|break|continue|co_return)\b|\bthrow\b(?!\s*;)")
NOEXCEPT = re.compile(r"\bnoexcept\b")
# A destructor's name, after `Class::`, or where a member may begin (what
# is before it is read backwards, from its end).
DESTRUCTOR = re.compile(r"~\s*\w+\s*\(\s*\)")
BEFORE_DESTRUCTOR = re.compile(r"(?:\A|::|[;{}:]|\]\])\s*(?:(?:virtual|inline|constexpr)\s+)*\Z")
PARK_ON_THREAD_END = re.compile(r"\bpark_on_thread_end\s*\(")
TRY = re.compile(r"\btry\b")
CATCH = re.compile(r"\bcatch\b")
HANDLER = re.compile(r"\s*(catch)\s*\(")
BLOCK = re.compile(r"\s*\{")
BLOCK_OR_INITIALISERS = re.compile(r"\s*([{:])")
INITIALISERS_STOP = re.compile(r"[({\[;]")
QUALIFIER = re.compile(r"\s*(?:override\b|final\b|const\b|mutable\b|->[^{;=]*|(noexcept)\b\s*(\()?)")
FUNCTION_TRY = re.compile(r"\s*try\b")
STATEMENT_END = re.compile(r"[(){}\[\];]")
DIRECTIVE = re.compile(r"^[ \t]*#(?:\\\n|[^\n])*", re.M)
MACRO = re.compile(r"^[ \t]*#\s*define\s+(\w+)", re.M)
# A declaration that names the unwind under another name: a macro, an alias
# or a typedef.
ALIAS = re.compile(r"#\s*define\s+(\w+)|\busing\s+(\w+)\s*=|\btypedef\b[^;]*?(\w+)\s*(?:\[[^\]]*\]\s*)?\Z", re.S)


def code_only(text):
    """The text with comments and string and character literals blanked
    (kept the same length, so that offsets and lines stay). Numbers are
    read first, for their digit separators."""
    pattern = re.compile(
        r"(\b\d[\w']*)|//[^\n]*|/\*.*?\*/|\b(?:u8|[uUL])?R\"([^()\\\s]{0,16})\(.*?\)\2\""
        r"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)
    return pattern.sub(lambda m: m.group(0) if m.group(1) else re.sub(r"[^\n]", " ", m.group(0)), text)


class Source:
    """A file's code, with its brackets paired and its lines found once."""

    def __init__(self, text):
        self.code = code_only(text)
        self.closing = {}
        stack = []
        for match in re.finditer(r"[(){}\[\]]", self.code):
            char = match.group(0)
            if char in "([{":
                stack.append((char, match.start()))
            elif stack and stack[-1][0] + char in ("()", "[]", "{}"):
                self.closing[stack.pop()[1]] = match.end()
            else:
                stack.clear()  # unbalanced text: what opened before it stays unpaired
        self.newlines = [m.start() for m in re.finditer("\n", self.code)]

    def group_end(self, opening):
        """The offset just past the bracket that closes the one at
        `opening` (the file's end when none does)."""
        return self.closing.get(opening, len(self.code))

    def line(self, offset):
        return bisect.bisect_left(self.newlines, offset) + 1


def how_it_ends(body):
    """How a handler's body (with its braces) deals with the exception on
    every path: "park" or "throw" for the first of its own statements that
    parks or rethrows, None when none does before a statement that may
    leave it early. Its own statements are those at its top: an `if`, a
    loop, a nested block or a lambda is one statement, whatever it holds."""
    depth, start = 0, 1
    for match in STATEMENT_END.finditer(body, 1, len(body) - 1):
        char = match.group(0)
        depth += 1 if char in "([{" else -1 if char in ")]}" else 0
        if depth != 0 or char not in ";}":
            continue
        statement = body[start:match.end()].strip()
        start = match.end()
        if LEAVES.search(statement):
            return None
        if PARKS.fullmatch(statement):
            return "park"
        if RETHROWS.fullmatch(statement):
            return "throw"
    return None


class Try:
    """A try statement: the span of its block (from a constructor's member
    initialisers, in a function-try-block), its handlers as (kind, offset,
    body) with kind "unwind", "all" or "other", and where it ends."""

    def __init__(self, block, handlers, end):
        self.block, self.handlers, self.end = block, handlers, end

    def parks(self):
        """Whether the unwind out of its block stops in it: its first
        handler that catches the unwind parks."""
        for kind, _, body in self.handlers:
            if kind in ("unwind", "all"):
                return kind == "unwind" and how_it_ends(body) == "park"
        return False


def initialisers_end(src, colon):
    """The offset of the body's brace after member initialisers that begin
    at `colon`, or None where a `;` comes first: the first brace that does
    not follow a name (`member{...}`, `Base<T>{...}`), with bracketed text
    passed over."""
    code, at = src.code, colon + 1
    while (bracket := INITIALISERS_STOP.search(code, at)) is not None:
        at = bracket.start()
        if code[at] == ";":
            return None
        if code[at] == "{" and not re.search(r"[\w>]\s*\Z", code[max(colon, at - 80):at]):
            return at
        at = src.group_end(at)
    return None


def unwind_names(src):
    """The places that name the unwind outside a handler head that the
    check reads, and the names that declarations there give it, with their
    lines."""
    code, found, aliases = src.code, [], []
    heads = [m.span(1) for m in UNWIND_HANDLER.finditer(code)]
    directives = [m.span() for m in DIRECTIVE.finditer(code)]
    for match in UNWIND_NAME.finditer(code):
        at = match.start()
        directive = next(((a, b) for a, b in directives if a <= at < b), None)
        if directive is not None:
            statement = code[directive[0]:directive[1]]
        elif any(a <= at < b for a, b in heads):
            continue
        else:
            start = max(code.rfind(c, 0, at) for c in ";{}") + 1
            end = code.find(";", at)
            statement = code[start:end if end >= 0 else len(code)]
        line = src.line(at)
        if (alias := ALIAS.search(statement.strip())) is not None:
            aliases.append((next(name for name in alias.groups() if name), line))
        found.append((line, "abi::__forced_unwind named outside a handler head that the check reads (an alias, a "
                      "typedef, a macro or another spelling hides the unwind's handlers from it): name it only in "
                      "catch (abi::__forced_unwind&)"))
    return found, aliases


def read_tries(src, aliases):
    """The try statements of a file by the offset of their `try`, and the
    places that it cannot read."""
    code, tries, found, paired = src.code, {}, [], set()
    alias_heads = [(re.compile(rf"\b{name}\b"), name, line) for name, line in aliases]
    # Any other macro in a handler's head hides its type too (`...` itself).
    named = {name for name, _ in aliases}
    macros = [(re.compile(rf"\b{m.group(1)}\b"), m.group(1), src.line(m.start()))
              for m in MACRO.finditer(code) if m.group(1) not in named]
    for match in TRY.finditer(code):
        opening = BLOCK_OR_INITIALISERS.match(code, match.end())
        brace = None if opening is None else opening.end() - 1
        if brace is not None and code[brace] == ":":
            brace = initialisers_end(src, brace)
        if brace is None:
            found.append((src.line(match.start()), "a try that the check cannot read (no block after it)"))
            continue
        block = (opening.end() - 1, src.group_end(brace))
        handlers, at = [], block[1]
        while (head := HANDLER.match(code, at)) is not None:
            head_end = src.group_end(head.end() - 1)
            body = BLOCK.match(code, head_end)
            if body is None:
                break
            at = src.group_end(body.end() - 1)
            catch_at = head.start(1)
            paired.add(catch_at)
            head_text = code[head.end() - 1:head_end]
            if CATCH_ALL_HEAD.fullmatch(head_text):
                kind = "all"
            elif UNWIND_HANDLER.fullmatch(code, catch_at, head_end):
                kind = "unwind"
            else:
                kind = "other"
                for pattern, name, line in alias_heads:
                    if pattern.search(head_text):
                        found.append((src.line(catch_at), (
                            f"a handler of {name}, which names abi::__forced_unwind (line {line}), that the check "
                            "cannot read as one: catch abi::__forced_unwind& by that name")))
                for pattern, name, line in macros:
                    if pattern.search(head_text):
                        found.append((src.line(catch_at), (
                            f"a handler whose head holds the macro {name} (line {line}), which the check cannot "
                            "read: write its type out")))
            handlers.append((kind, catch_at, code[body.end() - 1:at]))
        if not handlers:
            found.append((src.line(match.start()), "a try that the check cannot read (no handler after its block)"))
            continue
        tries[match.start()] = Try(block, handlers, at)
    for match in CATCH.finditer(code):
        if match.start() not in paired:
            found.append((src.line(match.start()), "a handler that the check cannot read (not after a try's block)"))
    return tries, found


def check_handlers(src, tries):
    found = []
    for a_try in tries.values():
        unwind_before = False
        for kind, at, body in a_try.handlers:
            if kind == "unwind":
                if how_it_ends(body) is None:
                    found.append((src.line(at), (
                        "a handler of abi::__forced_unwind& that neither parks (park_for_exit();) nor rethrows "
                        "(throw;) with a statement of its own that runs on every path swallows the unwind")))
                unwind_before = True
            elif kind == "all" and not unwind_before and how_it_ends(body) != "throw":
                found.append((src.line(at), (
                    "catch (...) may swallow the interpreter's end of a thread: catch abi::__forced_unwind& first, "
                    "or rethrow (throw;) with a statement of its own that runs on every path")))
    return found


def body_after(src, tries, at):
    """The span of the body that begins after the declarator ending at `at`
    (after qualifiers, a trailing return type, a constructor's member
    initialisers, through a function-try-block's handlers), or None for a
    declaration without one."""
    code = src.code
    while (qualifier := QUALIFIER.match(code, at)) is not None:
        at = qualifier.end()
        if qualifier.group(2):
            # noexcept(condition): noexcept(false) may unwind
            at = src.group_end(at - 1)
            if re.fullmatch(r"\(\s*false\s*\)", code[qualifier.end() - 1:at]):
                return None
    if (function_try := FUNCTION_TRY.match(code, at)) is not None:
        a_try = tries.get(function_try.end() - len("try"))
        return None if a_try is None else (a_try.block[0], a_try.end)
    start = BLOCK_OR_INITIALISERS.match(code, at)
    if start is None:
        return None
    brace = start.end() - 1
    if code[brace] == ":":
        # The initialisers run in the frame too.
        brace = initialisers_end(src, brace)
        if brace is None:
            return None
    return (start.end() - 1, src.group_end(brace))


def frames(src, tries):
    """The spans of the destructors and noexcept functions in the file, with
    what each is."""
    found = []
    for match in DESTRUCTOR.finditer(src.code):
        if BEFORE_DESTRUCTOR.search(src.code, max(0, match.start() - 200), match.start()) is None:
            continue
        if (span := body_after(src, tries, match.end())) is not None:
            found.append((span, "a destructor"))
    for match in NOEXCEPT.finditer(src.code):
        # The declarator's parameter list is just before: a function type
        # (`void (*)() noexcept`) or the noexcept operator has no body after
        # it, and is skipped there.
        if (span := body_after(src, tries, match.start())) is not None:
            found.append((span, "a noexcept function"))
    return found


def check_frames(src, tries):
    code, found = src.code, []
    doors = [(m.end() - 1, src.group_end(m.end() - 1)) for m in PARK_ON_THREAD_END.finditer(code)]
    doors += [a_try.block for a_try in tries.values() if a_try.parks()]
    spans = frames(src, tries)
    # The places where the unwind may come out of code or go on: a touch, or
    # a handler that may catch the unwind and rethrows it.
    places = {}
    for (start, end), _ in spans:
        for m in TOUCHES.finditer(code, start, end):
            why = next(why for pattern, why in TOUCH_REASONS if pattern.match(m.group(1)))
            places[m.start()] = (m.group(1), f"it {why}")
    for a_try in tries.values():
        unwind_before = False
        for kind, at, body in a_try.handlers:
            if (kind == "unwind" or kind == "all" and not unwind_before) and how_it_ends(body) == "throw":
                places[at] = ("a handler that rethrows the unwind", "the unwind goes on out of that frame")
            unwind_before = unwind_before or kind == "unwind"
    for at, (what_there, why) in sorted(places.items()):
        around = [(span, what) for span, what in spans if span[0] <= at < span[1]]
        if not around:
            continue
        # The innermost frame around the place is the one that the unwind
        # meets first: a door outside it (a noexcept lambda inside a try
        # that parks) comes too late.
        (start, _), what = max(around, key=lambda frame: frame[0][0])
        if any(a <= at < b and a >= start for a, b in doors):
            continue
        found.append((src.line(at), (
            f"{what_there} in {what} (from line {src.line(start)}) with no door of the rule inside that frame "
            f"(park_on_thread_end, or a try that parks on abi::__forced_unwind&): {why}, and the exit's unwind "
            "there ends the process")))
    return found


def main(argv):
    check_bodies = argv[:1] == ["--frames"]
    found = []
    for path in argv[1:] if check_bodies else argv:
        src = Source(pathlib.Path(path).read_text())
        named, aliases = unwind_names(src)
        tries, unread = read_tries(src, aliases)
        places = named + unread + check_handlers(src, tries) + (check_frames(src, tries) if check_bodies else [])
        found += [f"{path}:{line}: {what}" for line, what in sorted(places, key=lambda place: place[0])]
    for place in found:
        print(place, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
