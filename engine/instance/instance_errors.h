// The failures that reach the Python binding (one of the instance layer's
// face headers, through which python/ reaches the engine): a BuildError of a
// build, a ParseError of a parse, lex or interactive step, and the
// conversion of a lexer's error into a ParseError. The binding maps each
// kind to a Python exception.
#pragma once

#include "engine/instance/build_error.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"
