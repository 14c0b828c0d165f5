// The LALR step: opening a parse, feeding tokens, the accepted-terminal
// simulation, unexpected-token errors and finishing (see state.h).
//
// The table is read by index through the shared reference and every cell read
// is bounds-checked by ParseTable; a token type id, state or rule outside the
// table is a broken invariant (tokens from custom sources and post-lexers
// reach these reads).
#include "engine/lalr/state.h"

#include <algorithm>
#include <string>

#include "engine/base/quoted.h"
#include "engine/lalr/reduction_loops.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

// Initial arena sizes: from the text length, capped so that a huge input does
// not reserve memory before it is known to parse.
constexpr std::uint64_t kMaxInitialNodes = 16384;
constexpr std::uint64_t kMaxInitialTokens = 8192;
// How far ahead of the token arena's end the shift prefetches: about nine
// tokens, which made the 10 MB JSON parse about 6% faster (twice as far gained
// less).
constexpr std::uintptr_t kTokenPrefetchBytes = 512;
// Reductions on one token before the cycle guard starts watching.
constexpr std::uint32_t kUnguardedReductions = 32;

const std::uint32_t* find_named_state(const std::vector<std::pair<std::string, std::uint32_t>>& states,
                                      std::string_view name) {
  for (const auto& [n, s] : states)
    if (n == name) return &s;
  return nullptr;
}

const RuleRecord& rule_at(const ParseTable& table, std::uint32_t r) {
  if (r >= table.rules.size()) throw InternalError("reduce by a rule outside the parse table");
  return table.rules[r];
}

}  // namespace

// ---- cycle guard ----

template <class Stack>
void ReductionCycleGuard::begin(const Stack& stack) {
  landings_ = 0;
  trail_.clear();
  low_ = stack.size();
  if (!stack.empty()) trail_.emplace_back(stack.size(), stack.back());
}

template <class Stack>
bool ReductionCycleGuard::landed(const Stack& stack) {
  if (++landings_ % 4096 == 0) [[unlikely]]
    run_pause_point();
  const std::size_t h = stack.size();
  if (h == 0) throw InternalError(std::string(kEmptyStateStack));
  const std::uint32_t q = stack.back();
  while (!trail_.empty() && trail_.back().first > h) trail_.pop_back();
  low_ = std::min(low_, h);
  // (a) q was on top at this height before, and nothing below was touched.
  for (auto it = trail_.rbegin(); it != trail_.rend() && it->first == h; ++it)
    if (it->second == q) return true;
  // (b) q sits lower in the part of the stack this run wrote, unchanged since
  // it was on top: the run from there rebuilt itself above it.
  for (std::size_t height = low_; height < h; ++height)
    if (stack[height - 1] == q) return true;
  trail_.emplace_back(h, q);
  return false;
}

// Other simulations over plain stacks watch their runs with it too.
template void ReductionCycleGuard::begin(const std::vector<std::uint32_t>&);
template bool ReductionCycleGuard::landed(const std::vector<std::uint32_t>&);

// ---- open ----

std::expected<ParserState, ParseError> ParserState::open(std::shared_ptr<const ParseTable> table,
                                                         std::string_view start, std::uint64_t text_length,
                                                         bool propagate_positions) {
  if (!table) throw InternalError("parser opened without a parse table");
  const std::uint32_t* start_state = find_named_state(table->start_states, start);
  if (start_state == nullptr)
    return std::unexpected(ParseError::callback("unknown start symbol `" + message_excerpt(start) + "`"));
  const std::uint32_t* end_state = find_named_state(table->end_states, start);
  if (end_state == nullptr)
    return std::unexpected(ParseError::callback("start `" + message_excerpt(start) + "` has no accepting state"));
  const auto& names = table->id_to_token;
  std::optional<std::uint32_t> end_terminal;
  if (!names.empty() && names.back() == "$END") {
    end_terminal = static_cast<std::uint32_t>(names.size() - 1);
  } else {
    auto it = std::find(names.begin(), names.end(), "$END");
    if (it != names.end()) end_terminal = static_cast<std::uint32_t>(it - names.begin());
  }
  if (!end_terminal) return std::unexpected(ParseError::callback("parse table has no `$END` token id"));

  ParserState st;
  st.accepting_state = *end_state;
  st.end_terminal = *end_terminal;
  for (const RuleRecord& r : table->rules) {
    if (r.origin == start) {
      st.start_display_id = r.display_id;
      break;
    }
  }
  st.state_stack.reserve(8);
  st.state_stack.push_back(*start_state);
  st.propagate_positions = propagate_positions;
  const std::uint64_t n = text_length;
  const std::uint64_t nodes = std::min(std::max<std::uint64_t>(n, 4), kMaxInitialNodes);
  st.nodes.reserve(nodes);
  st.tokens.reserve(std::min(std::max<std::uint64_t>(n / 2, 4), kMaxInitialTokens));
  if (propagate_positions) st.metas.reserve(nodes);
  st.table = std::move(table);
  return st;
}

ParserState clone_parser_state(const ParserState& state) {
  ParserState out;
  out.state_stack = state.state_stack;
  out.value_stack = clone_tree_value_slice(state.value_stack.data(), state.value_stack.size());
  out.nodes = clone_tree_value_slice(state.nodes.data(), state.nodes.size());
  out.tokens = state.tokens;
  for (const NodeMeta& m : state.metas) out.metas.push_back(clone_node_meta(m));
  out.table = state.table;
  out.accepting_state = state.accepting_state;
  out.end_terminal = state.end_terminal;
  out.start_display_id = state.start_display_id;
  out.propagate_positions = state.propagate_positions;
  out.unstored_terminals = state.unstored_terminals;
  out.held_tokens = state.held_tokens;
  out.filtered_token_count = state.filtered_token_count;
  out.last_shift_held = state.last_shift_held;
  return out;
}

// ---- errors and simulation ----

ParseError unexpected_token_error(const ParserState& state, LexedToken token, std::uint32_t top) {
  const auto& names = state.table->id_to_token;
  if (token.type_id >= names.size()) throw InternalError("terminal id outside the parse table");
  ParseError::UnexpectedToken e = unexpected_token_fields(token, names[token.type_id]);
  e.expected = accepting_terminals(state, top);
  e.state = top;
  return {std::move(e)};
}

namespace {

template <class Stack>
bool simulate_on(const ParseTable& table, std::uint32_t accepting_state, Stack& stack, std::uint32_t terminal,
                 bool is_end) {
  ReductionCycleGuard guard;
  guard.begin(stack);
  while (!stack.empty()) {
    if (is_end && holds_just_the_start(stack, accepting_state)) return true;
    const std::int32_t cell = table.action(stack.back(), terminal);
    if (cell == kNoAction) return false;
    if (cell >= 0) {
      if (is_end) return false;
      stack.push_back(static_cast<std::uint32_t>(cell));
      return true;
    }
    const RuleRecord& rule = rule_at(table, reduced_rule(cell));
    const std::size_t k = rule.expansion.size();
    if (stack.size() < k) return false;
    stack.resize(stack.size() - k);
    if (stack.empty()) return false;
    const std::int32_t g = table.goto_state(stack.back(), rule.origin_id);
    if (g < 0) return false;
    stack.push_back(static_cast<std::uint32_t>(g));
    if (guard.landed(stack) && !(is_end && holds_just_the_start(stack, accepting_state))) return false;
  }
  return false;
}

}  // namespace

bool simulate_accepts(const ParseTable& table, std::uint32_t accepting_state, std::vector<std::uint32_t>& stack,
                      std::uint32_t terminal, bool is_end) {
  return simulate_on(table, accepting_state, stack, terminal, is_end);
}

bool simulate_accepts(const ParseTable& table, std::uint32_t accepting_state, SimulatedStack& stack,
                      std::uint32_t terminal, bool is_end) {
  return simulate_on(table, accepting_state, stack, terminal, is_end);
}

std::vector<std::string> accepting_terminals(const ParserState& state, std::uint32_t row) {
  const ParseTable& table = *state.table;
  const auto cells = table.action_row(row);
  std::vector<std::string> names;
  SimulatedStack stack(state.state_stack);
  for (std::uint32_t t = 0; t < cells.size(); ++t) {
    if (cells[t] == kNoAction && !(t == state.end_terminal && accepts_end_here(state))) continue;
    stack.restart();
    if (simulate_on(table, state.accepting_state, stack, t, t == state.end_terminal))
      names.push_back(table.id_to_token[t]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- the step ----

namespace {

// The cells the step reads, checked once per token: the flat arrays agree with
// the table's counts, so a state below `states`, a terminal below `terminals`
// and a non-terminal below `nonterminals` index inside them.
struct TableView {
  const std::int32_t* actions;
  const std::int32_t* gotos;
  const RuleRecord* rules;
  std::size_t terminals;
  std::size_t nonterminals;
  std::size_t rule_count;
  std::uint32_t states;
  // The state's unstored terminals, indexed by terminal id (null: none).
  const std::uint8_t* unstored;
  std::size_t unstored_count;
  // The count of stored tokens that the token arena must stay below.
  std::size_t token_limit;

  TableView(const ParseTable& t, const FilteredTerminals* unstored_terminals)
      : actions(t.action_cells.data()),
        gotos(t.goto_cells.data()),
        rules(t.rules.data()),
        terminals(t.terminal_count()),
        nonterminals(t.nonterminal_count()),
        rule_count(t.rules.size()),
        states(t.state_count),
        unstored(unstored_terminals != nullptr ? unstored_terminals->data() : nullptr),
        unstored_count(unstored_terminals != nullptr ? unstored_terminals->size() : 0),
        token_limit(unstored_terminals != nullptr ? kHeldTokenBit : kAbsentIdx) {
    if (t.action_cells.size() != std::size_t{states} * terminals ||
        t.goto_cells.size() != std::size_t{states} * nonterminals)
      throw InternalError("state outside the parse table");
  }
  [[gnu::always_inline]] std::int32_t goto_state(std::uint32_t state, std::uint32_t nonterminal) const {
    if (state >= states) throw InternalError("state outside the parse table");
    if (nonterminal >= nonterminals) throw InternalError("non-terminal id outside the parse table");
    return gotos[std::size_t{state} * nonterminals + nonterminal];
  }
};

// child_span for the step's values: a held token's positions are held.
[[gnu::always_inline]] inline ChildSpan step_child_span(const TreeValue& child, const ParserState& state) {
  if (!child.is(TreeValueKind::Token)) return child_span_with(child, nullptr, state.metas);
  const TokenArenaIdx i = child.token_index();
  Positions p;
  if ((i & kHeldTokenBit) != 0 && !state.held_tokens.empty()) {
    const std::uint32_t j = i & ~kHeldTokenBit;
    if (j >= state.held_tokens.size()) throw InternalError("held token index outside the held tokens");
    p = state.held_tokens[j].positions;
  } else {
    if (i >= state.tokens.size()) throw InternalError("token index outside the token arena");
    p = token_positions(state.tokens[i]);
  }
  return child_span_with(child, &p, state.metas);
}

// scan_reduction_span over the step's values. Written out rather than shared
// through a child-span function: g++ then gave the loops 7-15% more
// instructions.
std::pair<std::optional<Positions>, bool> scan_step_span(std::span<const TreeValue> children,
                                                         const ParserState& state) {
  bool poison = false;
  std::optional<Positions> first;
  for (const TreeValue& c : children) {
    ChildSpan s = step_child_span(c, state);
    if (s.kind == ChildSpan::Kind::Empty) continue;
    if (s.kind == ChildSpan::Kind::Opaque)
      poison = true;
    else
      first = s.positions;
    break;
  }
  std::optional<Positions> last;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    ChildSpan s = step_child_span(*it, state);
    if (s.kind == ChildSpan::Kind::Empty) continue;
    if (s.kind == ChildSpan::Kind::Opaque)
      poison = true;
    else
      last = s.positions;
    break;
  }
  if (first && last) {
    return {Positions{first->line, first->column, first->start_pos, last->end_line, last->end_column, last->end_pos},
            false};
  }
  return {std::nullopt, poison};
}

// A reduction under Native hooks, with its span when positions are on: the
// value ends up in the first child's slot (k >= 1). A Token, None, Handle or
// Foreign value takes no span (see merge_child_meta), so the common pass-up
// of a token (value: STRING) skips scanning for one.
void reduce_native_slot(ParserState& state, const RuleShape& shape, std::span<TreeValue> children) {
  if (!state.propagate_positions) return reduce_native_in_place(shape, children, state.nodes);
  if (passes_plain_child(shape) && shape.entries.front().child < children.size()) {
    const TreeValueKind kind = children[static_cast<std::size_t>(shape.entries.front().child)].kind();
    if (kind != TreeValueKind::Tree && kind != TreeValueKind::Splice)
      return reduce_native_in_place(shape, children, state.nodes);
  }
  const auto [positions, poison] = scan_step_span(children, state);
  reduce_native_in_place(shape, children, state.nodes);
  merge_child_meta(children.front(), positions, poison, state.metas);
}

// Shrinks a stack to its first `n` entries. vector::resize would do, but g++
// makes calls of it in the step, which cost 8% of the JSON parse's
// instructions.
template <class T>
[[gnu::always_inline]] inline void truncate_stack(std::vector<T>& v, std::size_t n) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
}

// Pushes a state on the stack, doubling its room when full (to at least 4).
// Written out with the growth out of line: g++ otherwise makes a call of
// vector::push_back in the step.
[[gnu::noinline]] void grow_state_stack(std::vector<std::uint32_t>& states) {
  states.reserve(std::max<std::size_t>(4, states.capacity() * 2));
}
[[gnu::always_inline]] inline void push_state(std::vector<std::uint32_t>& states, std::uint32_t s) {
  if (states.size() == states.capacity()) [[unlikely]]
    grow_state_stack(states);
  states.push_back(s);
}

// Shifts a token that is held instead of stored; the token itself is dropped
// by the caller.
[[gnu::always_inline]] inline void shift_held(ParserState& state, std::uint32_t target, const LexedToken& token) {
  std::vector<TreeValue>& values = state.value_stack;
  std::vector<HeldToken>& held = state.held_tokens;
  if (values.size() >= kAbsentIdx || held.size() >= kHeldTokenBit)
    throw InternalError("value stack exceeds the u32 index range");
  push_state(state.state_stack, target);
  values.emplace_back(TokenValue{kHeldTokenBit | static_cast<std::uint32_t>(held.size())});
  held.push_back(HeldToken{token_positions(token), static_cast<std::uint32_t>(values.size() - 1), !token.text.empty()});
  ++state.filtered_token_count;
  state.last_shift_held = true;
}

// Held tokens die with the value-stack slots from `base` up (a reduction's
// children): no rule keeps them, so none of them moved into the new value.
inline void release_held_from(ParserState& state, std::size_t base) {
  std::vector<HeldToken>& held = state.held_tokens;
  while (!held.empty() && held.back().slot >= base) held.pop_back();
}

// The step's failures, out of line so that its hot path stays small enough
// for g++ to inline the stack operations into it.
[[noreturn, gnu::cold, gnu::noinline]] void broken(const char* what) { throw InternalError(what); }
[[gnu::cold, gnu::noinline]] FeedResult fail(std::string message) {
  return std::unexpected(ParseError::callback(std::move(message)));
}
[[gnu::cold, gnu::noinline]] FeedResult fail_unexpected(const ParserState& state, LexedToken&& token,
                                                        std::uint32_t top) {
  return std::unexpected(unexpected_token_error(state, std::move(token), top));
}
[[gnu::cold, gnu::noinline]] FeedResult fail_no_goto(std::uint32_t origin_id) {
  return fail("internal: no goto for non-terminal id " + std::to_string(origin_id));
}
// The guard proved that the run on `terminal` goes round for ever: the
// grammar's fault, named by the rules of one round of it, which a run from
// the stack as it is now takes.
[[gnu::cold, gnu::noinline]] FeedResult fail_reduction_loop(const ParserState& state, std::uint32_t terminal,
                                                            bool is_end) {
  const ParseTable& table = *state.table;
  const std::uint32_t top = state.top();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> round =
      reduction_round(table, state.state_stack, 1, terminal, is_end ? state.accepting_state : kNoSymbol);
  if (const std::int32_t cell = table.action(top, terminal); round.empty() && is_reduce_cell(cell))
    round.emplace_back(top, reduced_rule(cell));
  return std::unexpected(ParseError::grammar(reduction_loop_text(table, terminal, round)));
}

// A shift of a token that goes to the transformer's token callback.
[[gnu::noinline]] FeedResult shift_routed(ParserState& state, std::uint32_t target, LexedToken&& token,
                                          const ReduceHooks& hooks) {
  const auto index = static_cast<TokenArenaIdx>(state.tokens.size());
  push_state(state.state_stack, target);
  const auto [taken, slot] = hooks.hook->queue_token(token);
  state.value_stack.push_back(taken ? TreeValue::handle(slot) : TreeValue::token(index));
  state.tokens.push_back(std::move(token));
  if (hooks.hook->bridge_failed()) return fail("embedded transformer token callback raised (latched by the binding)");
  return std::optional<TreeValue>();
}

// The value of a reduction that is not built in the first child's slot: an
// empty rule, or any rule under Embedded hooks.
[[gnu::noinline]] std::expected<TreeValue, ParseError> reduce_apart(ParserState& state, const RuleShape& shape,
                                                                    std::span<TreeValue> children,
                                                                    const ReduceHooks& hooks) {
  if (hooks.is_native()) {
    // No children (an empty rule): the span is empty.
    TreeValue value = reduce_native(shape, children, state.nodes);
    if (state.propagate_positions) merge_child_meta(value, std::nullopt, false, state.metas);
    return value;
  }
  // The span slot lives in the state: constructing an empty optional of this
  // size zero-fills it, measurably so on every reduction.
  std::optional<PendingSpan>& span = state.span_slot;
  span.reset();
  if (state.propagate_positions) span = collect_pending_span(children, state.tokens, state.metas);
  std::expected<TreeValue, ParseError> built =
      reduce_by_shape(shape, children, state.nodes, state.tokens, state.metas, hooks, span);
  if (!built) return built;
  if (state.propagate_positions && span) {
    merge_child_span(*built, std::move(*span), state.metas);
    span.reset();
  }
  return built;
}

}  // namespace

FeedResult lalr_feed_token(ParserState& state, LexedToken&& token, bool is_end, const ReduceHooks& hooks) {
  const TableView table(*state.table, state.unstored_terminals.get());
  const std::uint32_t terminal = token.type_id;
  if (terminal >= table.terminals) broken("terminal id outside the parse table");
  const bool native = hooks.is_native();
  // The guard starts watching only after a few reductions on this token, so
  // ordinary tokens never pay for it. Starting late is sound: a run that
  // loops for ever loops from any point on, and from there the guard sees it.
  std::uint32_t reductions = 0;
  for (;;) {
    std::vector<std::uint32_t>& states = state.state_stack;
    std::vector<TreeValue>& values = state.value_stack;
    if (states.empty()) broken(kEmptyStateStack.data());
    // The one place where a parse is accepted: reached through the
    // reductions of this very token, or already there because a token that
    // followed a complete text reduced to it before it was refused.
    if (is_end && accepts_end_here(state)) [[unlikely]] {
      TreeValue root = std::move(values.back());
      values.pop_back();
      return std::optional<TreeValue>(std::move(root));
    }
    const std::uint32_t top = states.back();
    if (top >= table.states) broken("state outside the parse table");
    const std::int32_t cell = table.actions[std::size_t{top} * table.terminals + terminal];
    if (cell == kNoAction) return fail_unexpected(state, std::move(token), top);

    if (cell >= 0) {
      if (is_end) return fail("internal: shift action under `$END`");
      if (terminal < table.unstored_count && table.unstored[terminal] != 0) {
        shift_held(state, static_cast<std::uint32_t>(cell), token);
        return std::optional<TreeValue>();
      }
      state.last_shift_held = false;
      if (state.tokens.size() >= table.token_limit) broken("token arena exceeds its index range");
      if (!native && hooks.token_routed(terminal))
        return shift_routed(state, static_cast<std::uint32_t>(cell), std::move(token), hooks);
      const auto index = static_cast<TokenArenaIdx>(state.tokens.size());
      push_state(states, static_cast<std::uint32_t>(cell));
      // The token arena is written once, front to back, into memory that is
      // not in the cache: asking for the line a few tokens ahead lets its
      // fetch overlap the work until then. A prefetch never faults, so the
      // address may lie past the arena's end.
      __builtin_prefetch(
          reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(state.tokens.data() + state.tokens.size()) +
                                        kTokenPrefetchBytes),
          1);
      state.tokens.push_back(std::move(token));
      // Built in its slot: a pushed temporary stalls (see TreeValue).
      values.emplace_back(TokenValue{index});
      return std::optional<TreeValue>();
    }

    const std::uint32_t r = reduced_rule(cell);
    if (r >= table.rule_count) broken("reduce by a rule outside the parse table");
    const RuleRecord& rule = table.rules[r];
    const std::size_t k = rule.expansion.size();
    if (values.size() < k) return fail("internal: reduce underflows the value stack (inconsistent table)");
    if (states.size() < k) return fail("internal: reduce underflows the state stack (inconsistent table)");

    const std::size_t base = values.size() - k;
    const std::span<TreeValue> children(values.data() + base, k);
    if (native && k > 0) {
      // The common case: the value is built in the first child's slot and
      // the goto state takes the first child's state slot.
      reduce_native_slot(state, rule.shape, children);
      truncate_stack(values, base + 1);
      release_held_from(state, base);
      const std::size_t below = states.size() - k;  // the new top's height
      if (below == 0) {
        truncate_stack(values, base);
        truncate_stack(states, below);
        broken(kEmptyStateStack.data());
      }
      const std::int32_t g = table.goto_state(states[below - 1], rule.origin_id);
      if (g < 0) {
        truncate_stack(values, base);
        truncate_stack(states, below);
        return fail_no_goto(rule.origin_id);
      }
      truncate_stack(states, below + 1);
      states[below] = static_cast<std::uint32_t>(g);
    } else {
      std::expected<TreeValue, ParseError> built = reduce_apart(state, rule.shape, children, hooks);
      if (!built) return std::unexpected(std::move(built.error()));
      truncate_stack(values, base);
      release_held_from(state, base);
      truncate_stack(states, states.size() - k);
      if (states.empty()) broken(kEmptyStateStack.data());
      const std::int32_t g = table.goto_state(states.back(), rule.origin_id);
      if (g < 0) return fail_no_goto(rule.origin_id);
      push_state(states, static_cast<std::uint32_t>(g));
      values.push_back(std::move(*built));
    }
    if (reductions < kUnguardedReductions) {
      if (++reductions == kUnguardedReductions) state.cycle_guard.begin(state.state_stack);
    } else if (state.cycle_guard.landed(state.state_stack) && !(is_end && accepts_end_here(state))) {
      // (The accept comes first: a start state that is its own end state
      // lands above a copy of itself there.)
      return fail_reduction_loop(state, terminal, is_end);
    }
  }
}

// ---- finish ----

TreeArena finish_parse(ParserState& state, TreeValue root, bool no_transformer) {
  TreeArena out;
  out.nodes = std::move(state.nodes);
  state.nodes.clear();
  if (root.is(TreeValueKind::Splice)) {
    SpliceData& splice = root.splice();
    // The splice's span decides the root's meta; it is read out before the
    // splice is replaced by the Tree.
    const bool has_span = splice.span.has_value();
    const ValueSpan::Kind span_kind = has_span ? splice.span->kind : ValueSpan::Kind::Poisoned;
    const Positions span_positions =
        has_span ? Positions::from(splice.span->span.start, splice.span->span.end) : Positions{};
    PendingSpan pending;
    if (has_span && span_kind == ValueSpan::Kind::Pending) pending = std::move(splice.span->pending);
    const std::size_t start = out.nodes.size();
    const std::size_t count = splice.children.size();
    if (start + count >= kAbsentIdx) throw InternalError("node arena exceeds the u32 index range");
    extend_tree_values(out.nodes, splice.children.begin(), splice.children.end());
    root = TreeValue::tree(state.start_display_id, static_cast<ArenaIdx>(start), static_cast<std::uint32_t>(count));
    if (state.propagate_positions) {
      if (!has_span) {
        merge_child_meta(root, std::nullopt, false, state.metas);
      } else if (span_kind == ValueSpan::Kind::Span) {
        merge_child_meta(root, span_positions, false, state.metas);
      } else if (span_kind == ValueSpan::Kind::Poisoned) {
        merge_child_meta(root, std::nullopt, true, state.metas);
      } else {
        merge_child_span(root, std::move(pending), state.metas);
      }
    }
  }
  out.tokens = std::move(state.tokens);
  state.tokens.clear();
  out.metas = std::move(state.metas);
  state.metas.clear();
  out.root = std::move(root);
  out.no_transformer = no_transformer;
  out.filtered_token_count = state.filtered_token_count;
  state.held_tokens.clear();
  state.last_shift_held = false;
  return out;
}

}  // namespace quenvik
