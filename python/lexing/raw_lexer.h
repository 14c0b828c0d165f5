// RawBasicLexer and RawLexCursor (see raw_lexer.cpp): the engine's basic
// lexer driven from Python, the engine behind the Python half's
// quenvik.lexer.BasicLexer.
#pragma once

#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

const ClassDefinition& raw_basic_lexer_class();
const ClassDefinition& raw_lex_cursor_class();

}  // namespace quenvik::py
