// Parser-state queries and recovery operations (see queries.h).
#include "engine/lalr/queries.h"

#include <algorithm>
#include <string>

#include "engine/base/quoted.h"

namespace quenvik {

// Reads the table rows of the state on top of the stack to say what a parse could do next, and
// pushes symbols during recovery. Token feeding goes through lalr_feed_token; only a non-terminal
// is pushed here directly, on both stacks. The recovery wrapper holds no parse state of its own,
// so what it feeds changes the interrupted parse itself.
FeedResult lalr_feed_token_with_expected(ParserState& state, LexedToken token, const ReduceHooks& hooks) {
  // Taken before the move below, since the token's content can't be relied on afterwards.
  const bool is_end = token.type_id == state.end_terminal;
  FeedResult r = lalr_feed_token(state, std::move(token), is_end, hooks);
  if (r) return r;
  auto* e = r.error().get_if<ParseError::UnexpectedToken>();
  if (e == nullptr) return r;
  const ParseTable& table = *state.table;
  const auto cells = table.action_row(state.top());
  std::vector<std::string> expected;
  // The end terminal may be acceptable although its cell is empty, hence the second test.
  for (std::size_t t = 0; t < cells.size(); ++t)
    if (cells[t] != kNoAction || (t == state.end_terminal && accepts_end_here(state)))
      expected.push_back(table.id_to_token[t]);
  // Cells come in terminal id order, so the names need sorting.
  std::sort(expected.begin(), expected.end());
  e->expected = std::move(expected);
  return r;
}

StateChoices state_choices(const ParserState& state) {
  const ParseTable& table = *state.table;
  const std::uint32_t s = state.top();
  StateChoices out;
  const auto actions = table.action_row(s);
  for (std::size_t t = 0; t < actions.size(); ++t) {
    const std::int32_t c = actions[t];
    if (c == kNoAction) continue;
    // The top bit marks a reduction and the other 31 hold the target: 0x80000005 is reduce by rule
    // 5, 0x00000005 is shift to state 5. Empty cells must be skipped first, or they would decode
    // as a choice.
    const auto bits = static_cast<std::uint32_t>(c);
    out[table.id_to_token[t]] = StateChoice{(bits >> 31) != 0, bits & 0x7fffffffu};
  }
  const auto gotos = table.goto_row(s);
  for (std::size_t n = 0; n < gotos.size(); ++n) {
    const std::int32_t g = gotos[n];
    if (g == kNoAction) continue;
    out[table.nonterm_names[n]] = StateChoice{false, static_cast<std::uint32_t>(g)};
  }
  return out;
}

std::expected<void, ParseError> feed_symbol_by_name(ParserState& state, std::string_view name) {
  const ParseTable& table = *state.table;
  const auto& terminals = table.id_to_token;
  // Terminals are searched first, so a name shared with a non-terminal feeds the terminal, whereas
  // state_choices shows the goto.
  if (auto it = std::find(terminals.begin(), terminals.end(), name); it != terminals.end()) {
    const auto id = static_cast<std::uint32_t>(it - terminals.begin());
    const TokenPositions absent{kAbsentPos, kAbsentPos, kAbsentPos, kAbsentPos, kAbsentPos, kAbsentPos};
    FeedResult r =
        lalr_feed_token(state, LexedToken(TokenText(), id, absent), id == state.end_terminal, ReduceHooks::native());
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  const auto& nonterms = table.nonterm_names;
  if (auto it = std::find(nonterms.begin(), nonterms.end(), name); it != nonterms.end()) {
    const auto id = static_cast<std::uint32_t>(it - nonterms.begin());
    const std::int32_t g = table.goto_state(state.top(), id);
    // Checked before either push, so a failure here leaves both stacks unchanged.
    if (g == kNoAction)
      return std::unexpected(
          ParseError::callback("recovery: no goto for non-terminal `" + message_excerpt(name) + "`"));
    state.state_stack.push_back(static_cast<std::uint32_t>(g));
    // The goto needs a matching value, or the two stacks would fall out of step.
    state.value_stack.push_back(TreeValue::none());
    return {};
  }
  return std::unexpected(ParseError::callback("recovery: unknown symbol `" + message_excerpt(name) + "`"));
}

std::expected<void, ParseError> RecoveryParser::feed_token(LexedToken token) {
  FeedResult r = lalr_feed_token_with_expected(*state_, std::move(token), ReduceHooks::native());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::vector<std::string> RecoveryParser::accepts() const { return accepting_terminals(*state_, state_->top()); }

StateChoices RecoveryParser::choices() const { return state_choices(*state_); }

}  // namespace quenvik
