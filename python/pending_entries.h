// The module functions whose behaviour is not built yet: they exist with
// their final names and signatures so that the module's contents are
// complete, and refuse to run.
#pragma once

#include <Python.h>

namespace quenvik::py {

extern PyMethodDef find_grammar_errors_def;
extern PyMethodDef list_grammar_imports_def;

}  // namespace quenvik::py
