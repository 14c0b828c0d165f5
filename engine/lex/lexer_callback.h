// Per-terminal lexer callbacks and the fast-lexing switch. A callback is
// applied by the lexer run to each token of its terminal; it may change any
// field of the token (its type among them) or fail with a lexing error. The
// user's Python callbacks, the keyword retyping of shadowed literals
// (retype.h) and the contextual lexer's id adaptors all implement it.
// Callbacks are shared between lexers and called on the lexing thread.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "engine/lex/lexed_token.h"

namespace quenvik {

class LexerCallback {
 public:
  virtual ~LexerCallback() = default;
  virtual std::expected<LexedToken, LexError> call(LexedToken token) = 0;
};

// One optional callback per terminal id.
using CallbackSlots = std::vector<std::shared_ptr<LexerCallback>>;

// QV_FASTLEX, read once per process: exactly "0" turns the first-byte tables
// off; anything else, or no variable, leaves them on.
bool fast_lexing_enabled();

}  // namespace quenvik
