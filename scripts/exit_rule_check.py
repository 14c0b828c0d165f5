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
- a destructor, a noexcept function (a `noexcept` or `noexcept(...)` other
  than `noexcept(false)`; a lambda too) or a call operator (a deleter's or
  a scope guard's, which a frame that may not unwind runs) passes when its
  own code (its body, a constructor's member initialisers, a
  function-try-block's handlers) calls none of TOUCHES but through the
  rule's doors inside it: the argument list of `park_on_thread_end(...)`,
  or a `try` block whose first handler that catches the unwind is one of
  it that parks. A touch belongs to the innermost such frame around it,
  which the unwind meets first (a noexcept lambda inside a door is not
  behind it). A handler that may catch the unwind and rethrows it is read
  as a touch: it sends the unwind on, out of that frame unless a door
  inside it stops it. So is a call of the frame's own parameter (`f()`,
  `std::forward<F>(f)()`, `std::invoke(f)`): the check cannot read the
  callable that it is handed. Calls of other functions pass: the doors
  (`drop_reference`, `HeldObject::reset`, `take_gil`, `ensure_gil`,
  `release_ensured_gil`, ...) are functions like any other;
- a lambda whose own code (outside a door and a frame inside it) touches
  is followed to where it runs. Called where it is written, or handed to a
  function (`guarded(...)`, `std::call_once`: like any call, the function
  is taken to run it), it runs in the code around it, which is read with
  it. Stored under a name (`name = [...] {...}`, a std::function's too),
  it is followed by that name through all the files: a destructor, a
  noexcept function or a call operator that names it outside a door there
  is named. Kept anywhere else, it is named, for the check cannot follow
  it to the frame that runs it (unique_ptr's destructor, which may not
  unwind): in a brace or a declaration's initialiser (`Guard guard{...}`,
  `std::unique_ptr<...> held(p, ...)`), a member initialiser, a
  constructor (a name that begins with a capital, or a type that the files
  declare), a member function (`push_back`, a smart pointer's `reset`), a
  function of the standard's other than those that run it at once
  (`std::shared_ptr<T>(p, ...)`, `std::thread`), `decltype` (a deleter's
  type), a return, any other expression;
- a TOUCHES name taken, not called (`&Py_DecRef` as a deleter), is named.

Each place that fails is printed as FILE:LINE: what, and the exit status is 1.

What it cannot see: a frame that reaches Python through a function it calls
(the check reads each body alone, not what it calls), through a function
pointer that is not one of TOUCHES or a type's slot (tp_alloc, tp_dealloc),
or through a C++ destructor that runs at a scope's end; a lambda handed to a
function that keeps it (a setter, a function that makes a scope guard),
or to a constructor that the check takes for a function (a type in lower
case that the files do not declare); C API calls that are not in TOUCHES; a
call in a handler, before its park, that throws another exception; a
function that is noexcept without saying so (a deallocation function); a
handler of an alias that another file declares (named there, when that file
is checked) or of a macro that another file defines; macros and templates
that expand elsewhere to a touch, a handler or the unwind's name, or build
the name by token pasting; code that the preprocessor leaves out. Some sound
code it names, as a check that fails closed must: a park does not count
after a `break` in a loop of the handler's own, or after a lambda with a
`return` in it; a stored lambda's name is followed through all the files,
not by scope, into frames where the same name is another thing; a lambda
kept by a constructor that runs it at once. It reads the text, not the C++
grammar: a function is found by its `noexcept`, by its `~Name()` or its
`operator()(...)` before the body's brace (or its `try`), and a lambda by
its `[` after an operator, a bracket or `return`.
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
TOUCH_NAMES = "|".join(n for _, names in TOUCHES_TABLE for n in names.split())
TOUCHES = re.compile(r"\b(" + TOUCH_NAMES + r")\s*\(")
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
# A TOUCHES name that is not called where it is written: its address
# taken, for a deleter or a callback.
TAKEN = re.compile(r"\b(" + TOUCH_NAMES + r")\b(?!\s*\()")
# The frames that the check reads besides destructors: where a noexcept
# function's parameter list ends, and a call operator (a deleter's or a
# scope guard's, which a frame that may not unwind runs).
BEFORE_NOEXCEPT = re.compile(r"\)(?:\s*(?:(?:const|volatile|mutable|constexpr|consteval|static)\b|&{1,2}))*\s*\Z")
CALL_OPERATOR = re.compile(r"\boperator\s*\(\s*\)\s*\(")
# A parameter's name (after its type; a qualified type alone names none),
# and a call of a parameter: the callable that the frame is handed, which
# the check cannot read.
PARAMETER_NAME = re.compile(r"\S\s*\b(?<!::)([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)?\Z")
BUILTIN_TYPES = {"int", "long", "short", "char", "bool", "float", "double", "unsigned", "signed", "void", "auto",
                 "const", "volatile"}
PARAMETER_CALL = (r"(?<![\w.:>])({0})\s*\(|\(\s*({0})\s*\)\s*\("
                  r"|\binvoke\s*\(\s*(?:std::(?:forward\s*<[^<>]*>|move)\s*\(\s*)?({0})\b")
# A lambda: what may come before its `[`, and what between its captures
# and its body.
LAMBDA_BEFORE = re.compile(r"(?:[=(,{};:?!&|]|\b(?:return|co_return|co_yield|throw))\s*\Z")
LAMBDA_TAIL = re.compile(r"\s*(?:<[^<>;{}]*>\s*)?(\()?")
LAMBDA_SPECIFIER = re.compile(r"\s*(?:(?:mutable|constexpr|consteval|static)\b|noexcept\b\s*(\()?|->[^{;]*|(\[)\[)")
# Where the value of an expression goes: what follows it and what comes
# before it (an assignment, a return, an argument's call or declaration).
FOLLOWER = re.compile(r"\s*(\S)")
PRECEDER = re.compile(r"(\S)\s*\Z")
ASSIGNED = re.compile(r"(?<![=!<>+\-*/%&|^])=\s*\Z")
ASSIGNED_NAME = re.compile(r"\b([A-Za-z_]\w*)\s*=\s*\Z")
ASSIGNING = re.compile(r"\s*=(?!=)")
RETURNED = re.compile(r"\b(?:return|co_return|co_yield|throw)\s*\Z")
CALLEE = re.compile(r"(?:(\.|->)\s*)?((?:[A-Za-z_]\w*\s*(?:<[^;{}]*?>)?\s*::\s*)*[A-Za-z_]\w*)\s*(?:<[^;{}]*>)?\s*\Z")
# The standard's functions that run a callable that they are handed before
# they return; the standard's others may keep it (std::function, the smart
# pointers, std::thread, std::bind).
RUNS_AT_ONCE = {"call_once", "invoke", "invoke_r", "apply", "visit"}
NOT_TYPES = ("return|co_return|co_yield|co_await|throw|else|do|case|new|delete|goto|typename|template|and|or|not"
             "|sizeof|decltype|const_cast|static_cast|reinterpret_cast|dynamic_cast")
# A type, or a name's declaration, before a name: `Type name(...)`.
DECLARED_BEFORE = re.compile(rf"(?:\b(?!(?:{NOT_TYPES})\b)[A-Za-z_]\w*|[\w)>*&]>|[\w>][*&]+)\s+\Z")
DECLARATOR_END = re.compile(r"\s*[;,){(=\[]")
INITIALISER_BEFORE = re.compile(r"(?:(?<!:):|,)\s*\Z")
MEMBER_ACCESS = re.compile(r"(?:\b[A-Za-z_]\w*\s*(?:\.|->|::)\s*)+\Z")
TYPE_NAME = re.compile(r"\b(?:struct|class|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)"
                       r"|\busing\s+([A-Za-z_]\w*)\s*=|\btypename\s+([A-Za-z_]\w*)\s*[,>=]")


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
        self.opening = {end: start for start, end in self.closing.items()}
        self.openings = sorted(self.closing)

    def enclosing(self, at):
        """The offset of the innermost bracket that holds `at` (None at the
        top)."""
        for opening in reversed(self.openings[:bisect.bisect_left(self.openings, at)]):
            if self.closing[opening] > at:
                return opening
        return None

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
    """The frames of the file that may not unwind: the span of each body,
    what it is, and the span of its parameter list (None for a
    destructor)."""
    code, found = src.code, []
    for match in DESTRUCTOR.finditer(code):
        if BEFORE_DESTRUCTOR.search(code, max(0, match.start() - 200), match.start()) is None:
            continue
        if (span := body_after(src, tries, match.end())) is not None:
            found.append((span, "a destructor", None))
    for match in NOEXCEPT.finditer(code):
        # The declarator's parameter list is just before: a function type
        # (`void (*)() noexcept`) or the noexcept operator has no body after
        # it, and is skipped there.
        if (span := body_after(src, tries, match.start())) is not None:
            close = BEFORE_NOEXCEPT.search(code, max(0, match.start() - 200), match.start())
            opening = None if close is None else src.opening.get(close.start() + 1)
            found.append((span, "a noexcept function", None if opening is None else (opening + 1, close.start())))
    bodies = {span[0] for span, _, _ in found}
    for match in CALL_OPERATOR.finditer(code):
        close = src.group_end(match.end() - 1)
        if (span := body_after(src, tries, close)) is not None and span[0] not in bodies:
            found.append((span, "a call operator", (match.end(), close - 1)))
    return found


def parameter_names(code, span):
    """The names of the parameters in a parameter list's span (an unnamed
    one has none)."""
    parts, depth, start = [], 0, span[0]
    for at in range(span[0], span[1]):
        char = code[at]
        depth += 1 if char in "([{<" else -1 if char in ")]}>" else 0
        if char == "," and depth == 0:
            parts.append(code[start:at])
            start = at + 1
    parts.append(code[start:span[1]])
    names = []
    for part in parts:
        declarator = part.split("=")[0]
        if (name := PARAMETER_NAME.search(declarator)) is not None and name.group(1) not in BUILTIN_TYPES:
            names.append(name.group(1))
    return names


class Frames:
    """What --frames reads in a file: its frames that may not unwind, the
    rule's doors, its lambdas, and the places where the unwind may come out
    of code or go on (a touch, a handler that may catch the unwind and
    rethrows it, a frame's call of a callable it is handed), each with what
    it is and why it counts."""

    def __init__(self, path, src, tries):
        self.path, self.src = path, src
        code = src.code
        self.doors = [(m.end() - 1, src.group_end(m.end() - 1)) for m in PARK_ON_THREAD_END.finditer(code)]
        self.doors += [a_try.block for a_try in tries.values() if a_try.parks()]
        self.frames = frames(src, tries)
        self.places = {}
        for m in TOUCHES.finditer(code):
            why = next(why for pattern, why in TOUCH_REASONS if pattern.match(m.group(1)))
            self.places[m.start()] = (m.group(1), f"it {why}")
        for a_try in tries.values():
            unwind_before = False
            for kind, at, body in a_try.handlers:
                if (kind == "unwind" or kind == "all" and not unwind_before) and how_it_ends(body) == "throw":
                    self.places[at] = ("a handler that rethrows the unwind", "the unwind goes on out of that frame")
                unwind_before = unwind_before or kind == "unwind"
        for (start, end), _, parameters in self.frames:
            if parameters is None or not (names := parameter_names(code, parameters)):
                continue
            for m in re.compile(PARAMETER_CALL.format("|".join(names))).finditer(code, start, end):
                around = src.enclosing(m.start())
                if INITIALISER_BEFORE.search(code, max(0, m.start() - 200), m.start()) and (
                        around is None or around < start):
                    continue  # a member initialiser of that name
                name = next(name for name in m.groups() if name)
                self.places.setdefault(m.start(), (
                    f"a call of {name} (a callable that it is handed)", "the check cannot read what that runs"))
        self.lambdas = lambdas(src)

    def behind_door(self, at, since):
        """Whether a door that begins at `since` or after holds `at`."""
        return any(a <= at < b and a >= since for a, b in self.doors)

    def frame_at(self, at):
        """The innermost frame around `at`, as (span, what), unless a door
        inside it holds `at`: the frame that the unwind meets first (a door
        outside it comes too late)."""
        around = [(span, what) for span, what, _ in self.frames if span[0] <= at < span[1]]
        if not around:
            return None
        span, what = max(around, key=lambda frame: frame[0][0])
        return None if self.behind_door(at, span[0]) else (span, what)

    def lambda_places(self, body):
        """The places of a lambda's own code: in its body, but not behind a
        door or in a frame that begins inside it (a noexcept lambda is a
        frame itself)."""
        start, end = body
        return [at for at in sorted(self.places) if start <= at < end and not self.behind_door(at, start)
                and not any(start <= span[0] <= at < span[1] for span, _, _ in self.frames)]

    def fate(self, start, end, types):
        """Where the value of the expression at start..end (a lambda, or a
        name that holds one) goes: None where it runs at once or is handed
        to a function that runs it (as the check reads any call), ("bound",
        NAME) where it is stored under a name that the check follows, and
        ("kept", how) where it goes where the check cannot follow it."""
        code, src = self.src.code, self.src
        after = FOLLOWER.match(code, end)
        follower = after.group(1) if after else ""
        if follower == "(":
            return None  # called there: the code around it is read as its own
        if follower not in ",;)}":
            return ("kept", "in an expression that the check cannot follow")
        if ASSIGNED.search(code, max(0, start - 200), start) is not None:
            name = ASSIGNED_NAME.search(code, max(0, start - 200), start)
            return ("bound", name.group(1)) if name else ("kept", "stored where the check cannot follow it")
        if RETURNED.search(code, max(0, start - 20), start) is not None:
            return ("kept", "returned")
        before = PRECEDER.search(code, max(0, start - 200), start)
        preceder = before.group(1) if before else " "
        if preceder in ";{}" and follower == ";":
            return None  # a statement of its own, which nothing runs
        opening = src.enclosing(start)
        if preceder in "(," and opening is not None and code[opening] == "(":
            return self.callee_fate(opening, types)
        if preceder in "{," and opening is not None and code[opening] == "{":
            return ("kept", "kept by a brace initialisation")
        return ("kept", "in an expression that the check cannot follow")

    def callee_fate(self, opening, types):
        """The fate of an argument of the call or initialisation whose
        parenthesis opens at `opening`."""
        code = self.src.code
        callee = CALLEE.search(code, max(0, opening - 300), opening)
        if callee is None:
            return ("kept", "handed to a call that the check cannot read")
        name = re.sub(r"\s+", "", callee.group(2))
        base = name.rsplit("::", 1)[-1]
        if base in ("decltype", "sizeof", "alignof", "typeid", "noexcept"):
            return ("kept", f"whose type {base} takes (a smart pointer's deleter, a member's type)")
        if base in ("if", "while", "for", "switch"):
            return None
        if base in ("return", "co_return", "co_yield", "throw"):
            return ("kept", "returned")
        if callee.group(1):
            return ("kept", f"handed to the member function {base}, which may keep it (a container, "
                    "a smart pointer's reset, a std::function)")
        if re.match(r"(?:::)?std::", name):
            return None if base in RUNS_AT_ONCE else (
                "kept", f"handed to {name}, which may keep it (a std::function, a smart pointer's deleter)")
        if base[:1].isupper() or base in types:
            return ("kept", f"handed to a constructor of {base}, which may keep it")
        if DECLARED_BEFORE.search(code, max(0, callee.start() - 200), callee.start()) is not None:
            return ("kept", f"kept in {base}")
        if INITIALISER_BEFORE.search(code, max(0, callee.start() - 200), callee.start()) is not None and (
                (around := self.src.enclosing(callee.start())) is None or code[around] == "{"):
            return ("kept", f"kept in the member {base}")
        return None


def lambdas(src):
    """The lambdas of a file: the offset of each one's `[`, with the span of
    its body."""
    code, found = src.code, []
    for match in re.finditer(r"\[", code):
        at = match.start()
        if code.startswith("[", at + 1) or code[at - 1:at] == "[":
            continue  # an attribute
        if LAMBDA_BEFORE.search(code, max(0, at - 20), at) is None:
            continue  # a subscript, an array's size
        tail = LAMBDA_TAIL.match(code, src.group_end(at))
        end = src.group_end(tail.end() - 1) if tail.group(1) else tail.end()
        while (specifier := LAMBDA_SPECIFIER.match(code, end)) is not None:
            end = specifier.end()
            if specifier.group(1):
                end = src.group_end(end - 1)
            elif specifier.group(2):
                end = src.group_end(specifier.start(2))
        if (body := BLOCK.match(code, end)) is not None:
            found.append((at, (body.end() - 1, src.group_end(body.end() - 1))))
    return found


def check_frames(read):
    found = []
    for at, (what_there, why) in sorted(read.places.items()):
        if (frame := read.frame_at(at)) is None:
            continue
        (start, _), what = frame
        found.append((read.src.line(at), (
            f"{what_there} in {what} (from line {read.src.line(start)}) with no door of the rule inside that frame "
            f"(park_on_thread_end, or a try that parks on abi::__forced_unwind&): {why}, and the exit's unwind "
            "there ends the process")))
    for m in TAKEN.finditer(read.src.code):
        found.append((read.src.line(m.start()), (
            f"{m.group(1)} taken, not called (a smart pointer's deleter, a callback): the check cannot follow it to "
            "the frame that runs it, which may be one that may not unwind")))
    return found


def follow_lambdas(read):
    """The places, as (path, line, what), where a lambda whose own code may
    run Python code goes where a frame that may not unwind may run it, or
    where the check cannot follow it: stored, kept by a constructor or a
    member function, handed to a smart pointer as its deleter. A lambda
    stored under a name (`NAME = [...] {...}`) is followed by that name
    through all the files: each frame that names it outside a door there
    is named, and each place that keeps it where the check cannot follow."""
    types = {name for file in read for m in TYPE_NAME.finditer(file.src.code) for name in m.groups() if name}
    found, followed, names = {}, {}, []

    def goes(file, at, start, end, subject, why):
        """Follows the expression at start..end; `subject` says what it
        holds, as seen from a file."""
        fate = file.fate(start, end, types)
        if fate is None:
            return
        if fate[0] == "bound":
            if fate[1] not in followed:
                followed[fate[1]] = (subject, why)
                names.append(fate[1])
            return
        found.setdefault((file.path, file.src.line(at)), (
            f"{subject(file.path)} {fate[1]}: the check cannot follow it to the frame that runs it, which may be "
            f"one that may not unwind (a destructor, a smart pointer's deleter): {why}, and the exit's unwind there "
            "ends the process; put a door of the rule inside the lambda"))

    def a_lambda(origin, what_there, line):
        def subject(here):
            where = f"line {line}" if here == origin else f"{origin}:{line}"
            return f"a lambda that may run Python code ({what_there} at {where})"
        return subject

    def holding(name, held):
        return lambda here: f"{name}, which holds {held(here)}"

    for file in read:
        for at, body in file.lambdas:
            own = file.lambda_places(body)
            if not own or file.frame_at(at) is not None:
                continue  # runs nothing that may call Python, or its touches are named in its frame
            what_there, why = file.places[own[0]]
            goes(file, at, at, body[1], a_lambda(file.path, what_there, file.src.line(own[0])), why)
    while names:
        name = names.pop(0)
        held, why = followed[name]
        holder = holding(name, held)
        for file in read:
            code = file.src.code
            for m in re.finditer(rf"\b{name}\b", code):
                if ASSIGNING.match(code, m.end()) or (DECLARED_BEFORE.search(code, max(0, m.start() - 200), m.start())
                                                      and DECLARATOR_END.match(code, m.end())):
                    continue  # given a value, or declared
                if (frame := file.frame_at(m.start())) is not None:
                    (start, _), what = frame
                    found.setdefault((file.path, file.src.line(m.start())), (
                        f"{holder(file.path)} in {what} (from line {file.src.line(start)}) with no door of the rule "
                        f"inside that frame (park_on_thread_end, or a try that parks on abi::__forced_unwind&): "
                        f"{why}, and the exit's unwind there ends the process"))
                    continue
                start = MEMBER_ACCESS.search(code, max(0, m.start() - 200), m.start())
                goes(file, m.start(), start.start() if start else m.start(), m.end(), holder, why)
    return [(path, line, what) for (path, line), what in found.items()]


def main(argv):
    check_bodies = argv[:1] == ["--frames"]
    paths = argv[1:] if check_bodies else argv
    places, read = {}, []
    for path in paths:
        src = Source(pathlib.Path(path).read_text())
        named, aliases = unwind_names(src)
        tries, unread = read_tries(src, aliases)
        places[path] = named + unread + check_handlers(src, tries)
        if check_bodies:
            read.append(Frames(path, src, tries))
            places[path] += check_frames(read[-1])
    for path, line, what in follow_lambdas(read):
        places[path].append((line, what))
    found = [f"{path}:{line}: {what}" for path in paths
             for line, what in sorted(places[path], key=lambda place: place[0])]
    for place in found:
        print(place, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
