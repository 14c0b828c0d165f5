// The module functions for tools that work on grammar texts without building
// a parser: `find_grammar_errors` and `list_grammar_imports`.
#pragma once

#include <Python.h>

namespace quenvik::py {

extern PyMethodDef find_grammar_errors_def;
extern PyMethodDef list_grammar_imports_def;

}  // namespace quenvik::py
