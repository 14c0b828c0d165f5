// TerminalDef: a read-only snapshot of one compiled terminal definition
// (name, pattern source, inline flags, grammar text, pattern kind,
// priority), as `Tolm.get_terminal` hands it to Python. The snapshot copies
// every field and shares nothing with the engine.
#pragma once

#include <Python.h>

#include "engine/instance/lexing.h"
#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

// A new TerminalDef object; null with an exception set.
PyObject* make_py_terminal_def(const TerminalDef& terminal);

const ClassDefinition& terminal_def_class();

}  // namespace quenvik::py
