// The Earley recognizer: runs the Earley algorithm over an EarleyInput, one
// position (column) at a time, and builds the shared packed forest as it
// goes: every advance of an item over a completed non-terminal or a token is
// a packed child of a forest node. It returns the forest with the root node,
// the tokens it accepted and, when the input ends or stalls, the terminals
// that were expected there; turning those into parse errors, scoring the
// forest and building the tree are later steps of the parse.
//
// The run is iterative throughout (a worklist per position, no recursion), so
// no input can exhaust the native stack; its memory is the forest, the
// accepted tokens and, per earlier position, only the items that still wait
// for a non-terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/earley/forest.h"
#include "engine/earley/grammar.h"
#include "engine/earley/items.h"
#include "engine/earley/scan.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

// An item waiting to reach a later position: with a token node it advances
// over that token there; without one it is carried over ignored text.
struct DelayedScan {
  EarleyItem item;
  std::uint32_t token_node = kNoNode;
};

struct Recognition {
  Forest forest;
  // The accepted matches, indexed by the token index of token nodes.
  std::vector<LexedToken> tokens;
  // When the input ended: the terminals expected at its last position.
  std::vector<std::uint32_t> end_expected;
  // After a stall: the terminals expected at the stall position (present even
  // when empty).
  std::optional<std::vector<std::uint32_t>> stall_expected;
  // The end of the input, or the stall position.
  std::uint64_t position = 0;
  // The node of a complete start item spanning the whole input.
  std::optional<std::uint32_t> root;
  // The input's position count when recognition ended.
  std::uint64_t position_count = 0;
};

// How token nodes refer to their tokens. Copied: to the recognition's own
// list of accepted matches. ByPosition: for a token list input
// (TokenListInput), to the input's token at the node's position, so that the
// list is not held twice; the recognition's list stays empty (with a root,
// every token of the input was accepted, in order).
enum class TokenRecords : std::uint8_t { Copied, ByPosition };

// Recognizes the input from the start non-terminal `start`. An unknown start
// name is no error here: nothing is predicted and the run ends without a
// root. The only errors are the input's own (a custom source or post-lexer
// failing), passed on unchanged.
std::expected<Recognition, ParseError> recognize(const EarleyGrammar& grammar, EarleyInput& input,
                                                 std::string_view start, TokenRecords records = TokenRecords::Copied);

}  // namespace quenvik
