// LexerConf: the read-only Python view of a compiled lexer configuration
// (terminals, %ignore names, global regex flags) that a custom lexer class is
// instantiated with. It carries what a raw lexer built from it needs: the
// grammar's terminal names by id and the error slot in which the instance's
// lexer callbacks park their exceptions, so a RawBasicLexer built from it
// runs those callbacks and raises their exceptions. Copies share the
// callbacks, the names and the slot.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/instance/lexing.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

struct PyLexerConf {
  LexerConf conf;
  std::shared_ptr<const std::vector<std::string>> terminal_names;  // by terminal id
  std::shared_ptr<ThreadErrorSlot> error_slot;                     // null without lexer callbacks
};

// A new LexerConf object; null with an exception set.
PyObject* new_py_lexer_conf(PyLexerConf data);

bool is_lexer_conf(PyObject* object);
// The payload (the caller has checked is_lexer_conf).
const PyLexerConf& lexer_conf_data(PyObject* conf);

const ClassDefinition& lexer_conf_class();

}  // namespace quenvik::py
