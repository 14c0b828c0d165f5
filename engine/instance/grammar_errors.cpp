// Finding the syntax errors of a grammar text (see grammar_errors.h).
//
// After an error the parser is brought to a state in which a line break can
// follow, along the shortest path of grammar symbols (a breadth-first search
// over copies of the state stack), the line break is fed, and the parse goes
// on after the rejected input: the token of an unexpected-token error was
// taken from the lexer already, and after unexpected characters one
// character is skipped when the lexer has not moved.
#include "engine/instance/grammar_errors.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "engine/base/quoted.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/meta_grammar.h"
#include "engine/instance/owned_interactive.h"

namespace quenvik {

namespace {

// The meta-grammar's line break: what recovery steers towards.
constexpr std::string_view kLineBreak = "_NL";
// How many search entries one recovery may look at before it gives up and
// feeds the line break alone. The meta-grammar reaches a line break within a
// handful of symbols; the cap only keeps a pathological state from searching
// for ever.
constexpr std::size_t kMaxSearchEntries = 100000;
// What one search may hold, counted in 4-byte words: each queued entry costs
// its stack twice (queued and seen) plus its bookkeeping. Every entry holds
// a whole stack, so without this a deeply nested text would take memory in
// proportion to its depth times the entries; past it no more entries are
// queued.
constexpr std::size_t kMaxSearchWords = std::size_t{1} << 24;
constexpr std::size_t kEntryOverheadWords = 16;

std::size_t entry_cost(const std::vector<std::uint32_t>& stack) { return 2 * stack.size() + kEntryOverheadWords; }

bool is_unexpected_end(const ParseError& e) {
  const auto* u = e.get_if<ParseError::UnexpectedToken>();
  return u != nullptr && u->token_type == "$END";
}

// One symbol of a path under search: the path is read back from the last
// symbol through the parents, so that entries do not each copy their path.
struct PathStep {
  std::size_t parent;  // kNoStep for the first symbol
  const std::string* symbol;
};
constexpr std::size_t kNoStep = static_cast<std::size_t>(-1);

struct SearchEntry {
  std::size_t last_step;  // kNoStep for the empty path
  std::vector<std::uint32_t> stack;
};

std::vector<std::string> path_to(const std::vector<PathStep>& steps, std::size_t last) {
  std::vector<std::string> path;
  for (std::size_t at = last; at != kNoStep; at = steps[at].parent) path.push_back(*steps[at].symbol);
  std::reverse(path.begin(), path.end());
  return path;
}

// The shortest symbol path from `state`'s stack to a stack that accepts the
// line break; none when there is none within the search caps.
std::optional<std::vector<std::string>> recovery_path(const ParserState& state) {
  const ParseTable& table = *state.table;
  std::deque<SearchEntry> queue;
  std::set<std::vector<std::uint32_t>> seen;
  std::vector<PathStep> steps;
  // What the queued entries and `seen` hold (see kMaxSearchWords).
  std::size_t held = entry_cost(state.state_stack);
  // Set once the stacks reach their cap: the entries queued so far are still
  // looked at, no new ones are queued.
  bool over_budget = false;
  queue.push_back({kNoStep, state.state_stack});
  seen.insert(state.state_stack);
  std::size_t looked_at = 0;
  while (!queue.empty() && looked_at++ < kMaxSearchEntries) {
    SearchEntry entry = std::move(queue.front());
    queue.pop_front();
    held -= entry.stack.size();  // its queued copy
    if (entry.stack.empty()) throw InternalError("internal: choice stack non-empty");
    const std::uint32_t top = entry.stack.back();
    const auto actions = table.action_row(top);
    const auto gotos = table.goto_row(top);
    // A raw action on the line break is not enough: in a merged state it may
    // be a reduction that the stack below does not follow through to a
    // shift, and feeding the line break there would fail. Such an entry is
    // searched past like any other.
    for (std::size_t id = 0; id < actions.size(); ++id) {
      if (actions[id] == -1 || table.id_to_token[id] != kLineBreak) continue;
      std::vector<std::uint32_t> probe = entry.stack;
      const auto terminal = static_cast<std::uint32_t>(id);
      if (simulate_accepts(table, state.accepting_state, probe, terminal, terminal == state.end_terminal))
        return path_to(steps, entry.last_step);
    }
    for (std::size_t id = 0; id < gotos.size(); ++id) {
      if (gotos[id] >= 0 && table.nonterm_names[id] == kLineBreak) return path_to(steps, entry.last_step);
    }
    auto enqueue = [&](const std::string& name, std::vector<std::uint32_t> stack) {
      if (over_budget) return;
      if (held + entry_cost(stack) > kMaxSearchWords) {
        over_budget = true;
        return;
      }
      if (!seen.insert(stack).second) return;
      held += entry_cost(stack);
      steps.push_back({entry.last_step, &name});
      queue.push_back({steps.size() - 1, std::move(stack)});
    };
    for (std::size_t id = 0; id < actions.size(); ++id) {
      if (actions[id] == -1) continue;
      std::vector<std::uint32_t> stack = entry.stack;
      const auto terminal = static_cast<std::uint32_t>(id);
      if (simulate_accepts(table, state.accepting_state, stack, terminal, terminal == state.end_terminal))
        enqueue(table.id_to_token[id], std::move(stack));
    }
    for (std::size_t id = 0; id < gotos.size(); ++id) {
      if (gotos[id] < 0) continue;
      std::vector<std::uint32_t> stack = entry.stack;
      stack.push_back(static_cast<std::uint32_t>(gotos[id]));
      enqueue(table.nonterm_names[id], std::move(stack));
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> error_line(const std::optional<ParseError>& error) {
  if (!error) return std::nullopt;
  if (const auto* u = error->get_if<ParseError::UnexpectedToken>()) return u->line;
  if (const auto* c = error->get_if<ParseError::UnexpectedCharacters>()) return c->line;
  return std::nullopt;
}

std::vector<GrammarErrorRecord> first_error_per_line(std::vector<GrammarErrorRecord> errors) {
  std::vector<GrammarErrorRecord> kept;
  std::set<std::optional<std::uint32_t>> lines;
  for (GrammarErrorRecord& record : errors) {
    if (lines.insert(error_line(record.error)).second) kept.push_back(std::move(record));
  }
  return kept;
}

}  // namespace

std::string grammar_error_message(const ParseError& error) {
  if (const auto* u = error.get_if<ParseError::UnexpectedToken>()) {
    std::string expected;
    for (const std::string& name : u->expected) {
      if (!expected.empty()) expected += ", ";
      expected += name;
    }
    return "Unexpected token " + debug_quoted(u->token_value) + ". Expected one of: {" + expected + "}";
  }
  if (const auto* c = error.get_if<ParseError::UnexpectedCharacters>()) {
    return "No terminal matches " + debug_quoted_char(c->char_) + " in the current parser context, at line " +
           std::to_string(c->line) + " col " + std::to_string(c->column);
  }
  if (error.kind() == ParseErrorKind::UnexpectedEof) return "Unexpected end-of-input";
  return std::string(parse_error_message(error).value_or(""));
}

std::expected<std::vector<GrammarErrorRecord>, ParseError> find_grammar_errors(std::string_view text,
                                                                               std::string_view start) {
  const MetaParser& meta = ensure_meta_parser();
  LalrRunConfig config;
  config.source = TokenSource{TokenSource::Basic{meta.lexer}};
  config.tables = meta.table;
  config.text = text;
  config.start = std::string(start);
  auto opened = OwnedInteractiveParser::open(config);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OwnedInteractiveParser& parser = *opened;

  std::vector<GrammarErrorRecord> errors;
  auto result = parser.drive_to_end(nullptr);
  if (result) {
    // Past the syntax, a build's reading stops at its limits too, so that a
    // text this finds no fault in is one that a build reads.
    auto read = read_statements(*result);
    if (!read) errors.push_back({std::nullopt, std::move(read.error())});
    return errors;
  }
  while (!result) {
    ParseError error = std::move(result.error());
    errors.push_back({error, grammar_error_message(error)});
    const std::uint64_t before = parser.char_pos();
    ParserState& state = parser.parser_state();
    if (auto path = recovery_path(state)) {
      for (const std::string& symbol : *path) {
        if (auto fed = feed_symbol_by_name(state, symbol); !fed) return std::unexpected(std::move(fed.error()));
      }
    }
    if (auto fed = feed_symbol_by_name(state, kLineBreak); !fed) return std::unexpected(std::move(fed.error()));
    if (error.kind() == ParseErrorKind::UnexpectedCharacters && parser.char_pos() == before) parser.skip_one_char();
    result = parser.drive_to_end(nullptr);
    if (!result && is_unexpected_end(error) && is_unexpected_end(result.error()))
      return std::unexpected(std::move(result.error()));
  }
  return first_error_per_line(std::move(errors));
}

}  // namespace quenvik
