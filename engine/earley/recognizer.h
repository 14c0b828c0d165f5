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

#include "engine/earley/chains.h"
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

// The recognizer's working storage, which a run begins from whatever an
// earlier run left in it (only the storage is kept: every value is set again)
// and which does not go into the recognition, the forest's storage aside:
// a caller that keeps it across runs hands a finished forest back to
// `forest_` (ForestBuilder::reuse) once it is done with it. The recognizer
// works in these fields as in its own members.
struct RecognizerScratch {
  ForestBuilder forest_;
  WaitingChains chains_;
  std::vector<EarleyItem> column_;  // the live column
  ItemKeySet column_set_;
  std::vector<EarleyItem> to_scan_;
  ItemKeySet scan_set_;
  // By rule: the position + 1 at which its dot-0 item was last predicted.
  std::vector<std::uint32_t> predicted_rule_stamp_;
  std::vector<std::uint32_t> worklist_;  // column indexes
  std::vector<std::uint8_t> predicted_;  // by non-terminal
  std::vector<std::uint32_t> predicted_touched_;
  std::vector<std::uint32_t> held_;  // by non-terminal: an empty completion's node
  std::vector<std::uint32_t> held_touched_;
  std::vector<std::uint32_t> expected_;
  std::vector<std::uint32_t> carried_expected_;
  // By terminal id: the stamp of the last position that listed it.
  std::vector<std::uint64_t> expected_stamp_;
  std::vector<std::uint64_t> carried_stamp_;
  // By terminal id: the first scan item waiting for it, chained in scan-list
  // order through scan_next_.
  std::vector<std::uint32_t> scan_head_;
  std::vector<std::uint32_t> scan_next_;
  std::vector<std::uint32_t> scan_touched_;
  std::vector<ScanMatch> matches_;
  std::vector<std::uint64_t> ignore_ends_;
  // By position: the delayed list's slot in delayed_lists_, or kNoSlot.
  std::vector<std::uint32_t> delayed_slot_;
  std::vector<std::vector<DelayedScan>> delayed_lists_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<DelayedScan> taking_;

  // The bytes of storage held.
  std::size_t held_bytes() const noexcept;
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
// failing), passed on unchanged. With `scratch`, the run works in its storage
// and leaves it there, whatever the outcome.
std::expected<Recognition, ParseError> recognize(const EarleyGrammar& grammar, EarleyInput& input,
                                                 std::string_view start, TokenRecords records = TokenRecords::Copied,
                                                 RecognizerScratch* scratch = nullptr);

}  // namespace quenvik
