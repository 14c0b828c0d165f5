// Questions asked of a parse in progress and the operations of error
// recovery: the raw actions of the top state (for display), feeding a token
// while reporting the raw expected set, the RecoveryParser handed to an
// on_error callback, and pushing a grammar symbol by name. Used by the
// interactive parser, on_error recovery, grammar diagnostics and the Python
// accepts()/choices() methods. Recovery always builds values natively.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lalr/state.h"

namespace quenvik {

struct StateChoice {
  bool is_reduce = false;
  std::uint32_t target = 0;  // shift or goto: a state; reduce: a rule index
  friend bool operator==(const StateChoice&, const StateChoice&) = default;
};

// Symbol name -> choice, ordered bytewise by name.
using StateChoices = std::map<std::string, StateChoice>;

// lalr_feed_token with is_end computed from the token; an unexpected-token
// error lists every terminal with an action in the top state (no simulation),
// and `$END` where the stack holds just the accepted start, instead of the
// accepted ones.
FeedResult lalr_feed_token_with_expected(ParserState& state, LexedToken token, const ReduceHooks& hooks);

// The actions of the top state: terminals first, then non-terminal gotos; a
// non-terminal with a terminal's name replaces it.
StateChoices state_choices(const ParserState& state);

// Pushes the named terminal (as an empty token without positions) or the
// named non-terminal (its goto and a None value).
std::expected<void, ParseError> feed_symbol_by_name(ParserState& state, std::string_view name);

// The parse in progress as an on_error callback sees it.
class RecoveryParser {
 public:
  explicit RecoveryParser(ParserState& state) : state_(&state) {}
  // Native hooks whatever the interrupted run used; an accepted root is dropped.
  std::expected<void, ParseError> feed_token(LexedToken token);
  std::vector<std::string> accepts() const;
  StateChoices choices() const;

 private:
  ParserState* state_;
};

}  // namespace quenvik
