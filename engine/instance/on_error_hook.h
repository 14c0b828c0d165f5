// The on_error callback of a whole-text parse as the instance sees it. The
// Python binding implements it around the user's callable; the recovery loop
// of the LALR dispatch calls it with the error that stopped the parse and a
// view of the parser, and resumes the parse when it answers true.
#pragma once

#include "engine/lalr/queries.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

class OnErrorHook {
 public:
  virtual ~OnErrorHook() = default;
  // True resumes the parse, false stops it with `error`. The implementation
  // keeps any exception of its callable for re-raising and answers false.
  virtual bool call(const ParseError& error, RecoveryParser& parser) = 0;
};

}  // namespace quenvik
