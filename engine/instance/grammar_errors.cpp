// Finding the syntax errors of a grammar text (see grammar_errors.h).
//
// After an error the parser is brought to a state in which a line break can
// follow, along a recovery path of grammar symbols, the line break is fed, and
// the parse goes on after the rejected input: the token of an unexpected-token
// error was taken from the lexer already, and after unexpected characters one
// character is skipped when the lexer has not moved.
//
// The recovery path is the one a breadth-first search over copies of the
// state stack finds. Each step of that search feeds one symbol: a terminal
// with an action in the top state (in id order), run through its reductions
// and shifted, or else a non-terminal with a goto there (in id order), pushed;
// a stack met before is not queued again, and the search ends at the first
// stack on which the line break would be shifted. It returns, among the
// shortest paths to such a stack, the first one in the order of symbols
// (terminals by id, then non-terminals by id), compared symbol by symbol: each
// level of its queue is in that order (the children of an entry follow the
// children of every entry queued before it), and a stack is queued with the
// first of its shortest paths, since a shortest path to a stack goes through
// shortest paths to the stacks along it, and what follows a stack depends on
// the stack alone. But the stacks within reach grow exponentially with the
// path length, and a path past n unclosed groups is at least n symbols long.
//
// So the path is picked here one symbol at a time: at each step, the first
// symbol (in that order) after which the distance to the goal, the length of
// the shortest path left, is one less. That is the same path: it is the
// first shortest one symbol by symbol. The distance of a stack is made of
// summaries of single entries. Until a reduction pops an entry, what happens
// above it depends on the entry alone: the rows read are those of the entries
// above it, all pushed since; only the end token looks further, being taken
// on a stack of exactly two entries, so an entry's depth counts as 0, 1 or
// deeper. Started with the entry on top, free to take any symbol (waiting), or
// just uncovered by a reduction to A with terminal t still being fed, a run
// above it either reaches a stack that shifts the line break, or first pops the
// entry, with a reduction to some A' that removes it and j - 1 entries below
// it while some t' is fed: its exits. A summary holds the least cost (symbols
// fed) of each exit of (state, depth, start), and is worked out by a Dijkstra
// search over these costs: a run above an entry is a choice of symbol, whose
// reductions end at a new top that waits, or pop the entry; the exits of the
// new top (and of the entries it uncovers in turn, from their summaries) give
// the entry's own. The distance of a stack is then the least cost over chains
// of exits down the stack: the top waits, each exit uncovers the entry j below,
// which continues from its summary, down to the goal. A run that loops in its
// reductions is refused the same way at every depth, since the cycle guard
// tells such runs exactly.
//
// When no stack within reach shifts the line break, the distance is never,
// there is no path, and the line break is fed alone.
//
// Cost: the summaries depend on the parse table alone: for the meta-grammar
// some 550 of them with 1,800 exits, made on demand (about a millisecond in
// all) and kept for the process. The distance of a stack n entries deep
// evaluates each (position, start) once, and the values are kept for as long
// as the stack up to them does not change; each step of the path tries the
// symbols of one state and evaluates only the entries that the symbol
// changed. A path past n unclosed groups is so found in time and memory
// linear in n (10,000 groups in some 40 ms), with no bound on the search: its
// memory is the stack and a few values per entry of it. It pauses every so
// much work (run_pause.h), holding no lock, so that its host answers Ctrl-C
// on a path of a million symbols too.
#include "engine/instance/grammar_errors.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"
#include "engine/compiler/grammar_builder.h"
#include "engine/compiler/meta_grammar.h"
#include "engine/instance/owned_interactive.h"
#include "engine/instance/tolm.h"
#include "engine/threads/engine_lock.h"
#include "engine/threads/engine_once.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

// The meta-grammar's line break: what recovery steers towards.
constexpr std::string_view kLineBreak = "_NL";
// No path: as far as the distances go, never.
constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();
// Facts settled or entries evaluated between two pause points, and symbols
// of a path found or fed: each some 50 microseconds.
constexpr std::uint32_t kWorkPerPause = 256;
constexpr std::uint32_t kStepsPerPause = 16;

bool is_unexpected_end(const ParseError& e) {
  const auto* u = e.get_if<ParseError::UnexpectedToken>();
  return u != nullptr && u->token_type == "$END";
}

// The depth of an entry as the runs above it can tell: 0, 1 or deeper (the
// end token is taken on a stack of exactly two entries).
std::uint32_t depth_class(std::size_t position) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(position, 2));
}

// How a run above an entry starts: kWaiting, or uncovered by a reduction (the
// non-terminal it pushes and the terminal being fed, see Summaries).
using Start = std::uint32_t;
constexpr Start kWaiting = 0;

// How a run above an entry ends: kGoal (a stack that shifts the line break,
// the entry still in it), or the reduction that first pops the entry, packed
// as the non-terminal it pushes (plus one), how many entries it pops from the
// entry down (at least one) and the terminal being fed.
using Exit = std::uint64_t;
constexpr Exit kGoal = 0;
struct PopExit {
  std::uint32_t nonterminal;
  std::uint32_t depth;
  std::uint32_t terminal;
};
constexpr std::uint64_t kTerminalBits = 24;
constexpr std::uint64_t kDepthBits = 16;
Exit pop_exit(std::uint32_t nonterminal, std::uint32_t depth, std::uint32_t terminal) {
  return (std::uint64_t{nonterminal} + 1) << (kTerminalBits + kDepthBits) | std::uint64_t{depth} << kTerminalBits |
         terminal;
}
PopExit unpack(Exit exit) {
  return {static_cast<std::uint32_t>((exit >> (kTerminalBits + kDepthBits)) - 1),
          static_cast<std::uint32_t>((exit >> kTerminalBits) & ((1u << kDepthBits) - 1)),
          static_cast<std::uint32_t>(exit & ((1u << kTerminalBits) - 1))};
}

// The exits of runs above single entries, each at its least cost, for one
// table and start symbol. Made on demand: asking for one works out every
// summary it depends on.
class Summaries {
 public:
  using Exits = std::vector<std::pair<Exit, std::uint32_t>>;

  Summaries(const ParseTable& table, std::uint32_t accepting_state, std::uint32_t end_terminal)
      : table_(table),
        accepting_state_(accepting_state),
        end_terminal_(end_terminal),
        terminals_(static_cast<std::uint32_t>(table.terminal_count())) {
    std::size_t longest = 0;
    for (const RuleRecord& rule : table.rules) longest = std::max(longest, rule.expansion.size());
    const std::uint64_t starts = std::uint64_t{table.nonterminal_count()} * table.terminal_count() + 1;
    if (table.terminal_count() >= (std::size_t{1} << kTerminalBits) ||
        table.nonterminal_count() >= (std::size_t{1} << kTerminalBits) || longest >= (std::size_t{1} << kDepthBits) ||
        starts > std::numeric_limits<Start>::max())
      throw InternalError("internal: parse table too large for the recovery search");
    const auto& names = table.id_to_token;
    const auto it = std::find(names.begin(), names.end(), kLineBreak);
    if (it != names.end()) line_break_ = static_cast<std::uint32_t>(it - names.begin());
  }

  std::optional<std::uint32_t> line_break() const { return line_break_; }

  Start uncovered(std::uint32_t nonterminal, std::uint32_t terminal) const {
    return 1 + nonterminal * terminals_ + terminal;
  }

  // The exits of a run above an entry of `state` at `depth` (a depth_class)
  // from `start`. Valid until the next call.
  const Exits& exits(std::uint32_t depth, std::uint32_t state, Start start) {
    const std::uint32_t id = node(depth, state, start);
    settle();
    return nodes_[id].exits;
  }

 private:
  // A cost not yet known to be least, or known (settled).
  struct Tentative {
    std::uint32_t cost;
    bool settled;
  };
  // The entry at `position` of a segment, reached at `cost`, which goes on
  // by the exits of a node (the summary of that entry and start).
  struct Waiter {
    std::uint32_t segment;
    std::uint32_t position;
    std::uint32_t cost;
  };
  struct Node {
    Exits exits;  // settled
    std::unordered_map<Exit, Tentative> reached;
    std::vector<Waiter> waiters;
  };
  // The entries a run above a node's entry left (the node's entry first),
  // and the costs at which each of them was reached waiting or uncovered.
  struct Segment {
    std::uint32_t node;
    std::uint32_t depth;  // of its first entry
    std::vector<std::uint32_t> states;
    std::unordered_map<std::uint64_t, Tentative> reached;  // position << 32 | start
  };
  struct Fact {
    std::uint32_t cost;
    bool is_exit;
    std::uint32_t owner;  // a node for an exit, else a segment
    std::uint64_t what;   // the exit, or position << 32 | start
    bool operator>(const Fact& other) const { return cost > other.cost; }
  };
  // How a deterministic run of one terminal over a segment ends.
  struct Run {
    enum class End { Refused, Goal, Pops, Waits } end;
    std::uint32_t nonterminal = 0;
    std::uint32_t depth = 0;
  };

  std::uint32_t node(std::uint32_t depth, std::uint32_t state, Start start) {
    const std::uint64_t entries = std::uint64_t{table_.nonterminal_count()} * terminals_ + 1;
    const std::uint64_t key = (std::uint64_t{depth} * table_.state_count + state) * entries + start;
    auto [it, added] = ids_.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
    if (!added) return it->second;
    nodes_.emplace_back();
    expand(it->second, depth, state, start);
    return it->second;
  }

  // The first moves of a run from the node's start: waiting, each symbol it
  // may take (the line break only as the goal); uncovered, the rest of the
  // terminal being fed. Each ends in an exit or in a new top that waits.
  void expand(std::uint32_t id, std::uint32_t depth, std::uint32_t state, Start start) {
    std::vector<std::uint32_t> stack;
    if (start == kWaiting) {
      if (line_break_) {
        stack = {state};
        const Run goal = run(depth, stack, *line_break_);
        if (goal.end == Run::End::Goal) reach_exit(id, kGoal, 0);
        if (goal.end == Run::End::Pops) reach_exit(id, pop_exit(goal.nonterminal, goal.depth, *line_break_), 0);
      }
      const auto actions = table_.action_row(state);
      for (std::uint32_t t = 0; t < terminals_; ++t) {
        // The line break as a symbol fed on the way: where it is shifted, the
        // goal was there before it.
        if (actions[t] == kNoAction || t == line_break_) continue;
        stack = {state};
        const Run fed = run(depth, stack, t);
        if (fed.end == Run::End::Pops) reach_exit(id, pop_exit(fed.nonterminal, fed.depth, t), 1);
        if (fed.end == Run::End::Waits) begin_segment(id, depth, std::move(stack), 1);
      }
      const auto gotos = table_.goto_row(state);
      for (const std::int32_t g : gotos) {
        if (g >= 0) begin_segment(id, depth, {state, static_cast<std::uint32_t>(g)}, 1);
      }
      return;
    }
    const std::uint32_t nonterminal = (start - 1) / terminals_;
    const std::uint32_t terminal = (start - 1) % terminals_;
    const std::int32_t g = table_.goto_state(state, nonterminal);
    if (g < 0) return;
    stack = {state, static_cast<std::uint32_t>(g)};
    const Run fed = run(depth, stack, terminal);
    if (fed.end == Run::End::Goal) reach_exit(id, kGoal, 0);
    if (fed.end == Run::End::Pops) reach_exit(id, pop_exit(fed.nonterminal, fed.depth, terminal), 0);
    if (fed.end == Run::End::Waits) begin_segment(id, depth, std::move(stack), 0);
  }

  // Feeds `terminal` to `stack` (stack[0] at `depth`, nothing below it known)
  // as simulate_accepts does, up to the reduction that would pop stack[0].
  Run run(std::uint32_t depth, std::vector<std::uint32_t>& stack, std::uint32_t terminal) {
    const bool is_end = terminal == end_terminal_;
    guard_.begin(stack);
    for (;;) {
      if (is_end && depth + stack.size() == 2 && stack.back() == accepting_state_) return {Run::End::Waits};
      const std::int32_t cell = table_.action(stack.back(), terminal);
      if (cell == kNoAction) return {Run::End::Refused};
      if (cell >= 0) {
        if (is_end) return {Run::End::Refused};
        if (terminal == line_break_) return {Run::End::Goal};
        stack.push_back(static_cast<std::uint32_t>(cell));
        return {Run::End::Waits};
      }
      const std::uint32_t r = reduced_rule(cell);
      if (r >= table_.rules.size()) throw InternalError("reduce by a rule outside the parse table");
      const RuleRecord& rule = table_.rules[r];
      const std::size_t k = rule.expansion.size();
      if (k >= stack.size()) return {Run::End::Pops, rule.origin_id, static_cast<std::uint32_t>(k - stack.size() + 1)};
      stack.resize(stack.size() - k);
      const std::int32_t g = table_.goto_state(stack.back(), rule.origin_id);
      if (g < 0) return {Run::End::Refused};
      stack.push_back(static_cast<std::uint32_t>(g));
      if (guard_.landed(stack)) return {Run::End::Refused};
    }
  }

  void begin_segment(std::uint32_t id, std::uint32_t depth, std::vector<std::uint32_t> states, std::uint32_t cost) {
    const auto top = static_cast<std::uint32_t>(states.size() - 1);
    segments_.push_back({id, depth, std::move(states), {}});
    reach_position(static_cast<std::uint32_t>(segments_.size() - 1), top, kWaiting, cost);
  }

  static bool improves(std::unordered_map<std::uint64_t, Tentative>& reached, std::uint64_t key, std::uint32_t cost) {
    auto [it, added] = reached.try_emplace(key, Tentative{cost, false});
    if (added) return true;
    if (it->second.settled || it->second.cost <= cost) return false;
    it->second.cost = cost;
    return true;
  }

  void reach_exit(std::uint32_t id, Exit exit, std::uint32_t cost) {
    if (improves(nodes_[id].reached, exit, cost)) agenda_.push({cost, true, id, exit});
  }

  void reach_position(std::uint32_t segment, std::uint32_t position, Start start, std::uint32_t cost) {
    const std::uint64_t key = std::uint64_t{position} << 32 | start;
    if (improves(segments_[segment].reached, key, cost)) agenda_.push({cost, false, segment, key});
  }

  // The run of a segment reached its entry at `position` and left it by `exit`.
  void follow(std::uint32_t segment, std::uint32_t position, std::uint32_t cost, Exit exit) {
    const std::uint32_t owner = segments_[segment].node;
    if (exit == kGoal) return reach_exit(owner, kGoal, cost);
    const PopExit pop = unpack(exit);
    if (pop.depth <= position)
      return reach_position(segment, position - pop.depth, uncovered(pop.nonterminal, pop.terminal), cost);
    reach_exit(owner, pop_exit(pop.nonterminal, pop.depth - position, pop.terminal), cost);
  }

  // Settles every fact reached, cheapest first. A node made on the way may
  // reach facts cheaper than those settled already; they are its own, and
  // what depends on them is reached only through them, so each fact is still
  // settled at its least cost.
  void settle() {
    while (!agenda_.empty()) {
      pauses_.tick();
      const Fact fact = agenda_.top();
      agenda_.pop();
      if (fact.is_exit) {
        Tentative& t = nodes_[fact.owner].reached.at(fact.what);
        if (t.settled || t.cost < fact.cost) continue;
        t.settled = true;
        nodes_[fact.owner].exits.emplace_back(fact.what, fact.cost);
        // Following an exit reaches facts; it makes no node, so the waiters
        // stay as they are.
        for (const Waiter& w : nodes_[fact.owner].waiters) follow(w.segment, w.position, w.cost + fact.cost, fact.what);
        continue;
      }
      Tentative& t = segments_[fact.owner].reached.at(fact.what);
      if (t.settled || t.cost < fact.cost) continue;
      t.settled = true;
      const auto position = static_cast<std::uint32_t>(fact.what >> 32);
      const auto start = static_cast<Start>(fact.what & 0xffffffffu);
      const Segment& segment = segments_[fact.owner];
      const std::uint32_t depth = depth_class(std::size_t{segment.depth} + position);
      const std::uint32_t id = node(depth, segment.states[position], start);
      nodes_[id].waiters.push_back({fact.owner, position, fact.cost});
      for (const auto& [exit, cost] : nodes_[id].exits) follow(fact.owner, position, fact.cost + cost, exit);
    }
  }

  const ParseTable& table_;
  std::uint32_t accepting_state_;
  std::uint32_t end_terminal_;
  std::uint32_t terminals_;
  std::optional<std::uint32_t> line_break_;
  ReductionCycleGuard guard_;
  std::unordered_map<std::uint64_t, std::uint32_t> ids_;
  std::deque<Node> nodes_;
  std::deque<Segment> segments_;
  std::priority_queue<Fact, std::vector<Fact>, std::greater<>> agenda_;
  PauseCountdown<kWorkPerPause> pauses_;
};

// Distances to the goal of a stack and of the stacks one symbol away from it,
// each (position, start) evaluated once while the stack up to it stays.
class Distances {
 public:
  Distances(Summaries& summaries, std::vector<std::uint32_t> stack)
      : summaries_(summaries), stack_(std::move(stack)), known_(stack_.size()) {}

  const std::vector<std::uint32_t>& stack() const { return stack_; }

  // The distance of the stack made of the first `kept` entries of stack()
  // and then `pushed`.
  std::uint32_t of(std::size_t kept, const std::vector<std::uint32_t>& pushed) {
    kept_ = kept;
    pushed_ = &pushed;
    trial_.assign(pushed.size(), {});
    return value(kept + pushed.size() - 1, kWaiting);
  }

  // Makes that stack (the one last passed to of()) the stack.
  void step(std::size_t kept, const std::vector<std::uint32_t>& pushed) {
    stack_.resize(kept);
    stack_.insert(stack_.end(), pushed.begin(), pushed.end());
    known_.resize(kept);
    for (auto& values : trial_) known_.push_back(std::move(values));
  }

 private:
  using Values = std::vector<std::pair<Start, std::uint32_t>>;

  Values& values_at(std::size_t position) { return position < kept_ ? known_[position] : trial_[position - kept_]; }
  std::uint32_t state_at(std::size_t position) const {
    return position < kept_ ? stack_[position] : (*pushed_)[position - kept_];
  }
  static const std::uint32_t* find(const Values& values, Start start) {
    for (const auto& [s, v] : values)
      if (s == start) return &v;
    return nullptr;
  }

  // The least cost to the goal from the entry at `position` started as
  // `start`; the chains of exits go strictly down, so a work list replaces
  // the recursion (the stack may be many thousands deep).
  std::uint32_t value(std::size_t position, Start start) {
    work_.assign(1, {position, start});
    while (!work_.empty()) {
      const auto [p, s] = work_.back();
      if (find(values_at(p), s) != nullptr) {
        work_.pop_back();
        continue;
      }
      const Summaries::Exits& exits = summaries_.exits(depth_class(p), state_at(p), s);
      std::uint32_t best = kNever;
      bool ready = true;
      for (const auto& [exit, cost] : exits) {
        if (exit == kGoal) {
          best = std::min(best, cost);
          continue;
        }
        const PopExit pop = unpack(exit);
        // Popping the bottom entry refuses the terminal.
        if (pop.depth > p) continue;
        const Start below = summaries_.uncovered(pop.nonterminal, pop.terminal);
        const std::uint32_t* v = find(values_at(p - pop.depth), below);
        if (v == nullptr) {
          // A walk down the stack: as long as the stack is deep.
          pauses_.tick();
          work_.emplace_back(p - pop.depth, below);
          ready = false;
        } else if (*v != kNever) {
          best = std::min(best, cost + *v);
        }
      }
      if (ready) {
        values_at(p).emplace_back(s, best);
        work_.pop_back();
      }
    }
    return *find(values_at(position), start);
  }

  Summaries& summaries_;
  std::vector<std::uint32_t> stack_;
  std::vector<Values> known_;  // per entry of stack_
  std::size_t kept_ = 0;
  const std::vector<std::uint32_t>* pushed_ = nullptr;
  std::vector<Values> trial_;  // per entry of *pushed_
  std::vector<std::pair<std::size_t, Start>> work_;
  PauseCountdown<kWorkPerPause> pauses_;
};

// The first symbol, in symbol order, that takes the stack of `distances`
// (`left` from the goal) one closer; the stack steps past it.
std::string next_symbol(const ParserState& state, Distances& distances, std::uint32_t left) {
  const ParseTable& table = *state.table;
  const std::vector<std::uint32_t>& stack = distances.stack();
  const std::uint32_t top = stack.back();
  auto closer = [&](std::size_t kept, const std::vector<std::uint32_t>& pushed) {
    if (distances.of(kept, pushed) != left - 1) return false;
    distances.step(kept, pushed);
    return true;
  };
  const auto actions = table.action_row(top);
  for (std::uint32_t t = 0; t < actions.size(); ++t) {
    if (actions[t] == kNoAction) continue;
    SimulatedStack fed(stack);
    if (simulate_accepts(table, state.accepting_state, fed, t, t == state.end_terminal) &&
        closer(fed.kept(), fed.pushed()))
      return table.id_to_token[t];
  }
  const auto gotos = table.goto_row(top);
  for (std::uint32_t n = 0; n < gotos.size(); ++n) {
    if (gotos[n] >= 0 && closer(stack.size(), {static_cast<std::uint32_t>(gotos[n])})) return table.nonterm_names[n];
  }
  throw InternalError("internal: recovery path lost");
}

// The shortest symbol path from `state`'s stack to a stack that shifts the
// line break, the first such in symbol order (see the top of the file); none
// when there is none.
std::optional<std::vector<std::string>> recovery_path(const ParserState& state, Summaries& summaries) {
  if (state.state_stack.empty()) throw InternalError("internal: choice stack non-empty");
  if (!summaries.line_break()) return std::nullopt;
  Distances distances(summaries, state.state_stack);
  const std::vector<std::uint32_t> none;
  std::uint32_t left = distances.of(state.state_stack.size(), none);
  if (left == kNever) return std::nullopt;
  std::vector<std::string> path;
  PauseCountdown<kStepsPerPause> pauses;
  for (; left > 0; --left) {
    path.push_back(next_symbol(state, distances, left));
    pauses.tick();
  }
  return path;
}

// The summaries for the meta-grammar's table, per start symbol (by its
// accepting state). They depend on the table alone, which lives as long as the
// process; working them out costs about a millisecond, some thirty times what
// a call with a few shallow errors costs otherwise, so they are kept for the
// next search. A search takes them out of the store for its length and puts
// them back at its end, each under the store's short lock: it holds no lock
// while it works them out further and pauses (a path past a million unclosed
// groups answers Ctrl-C there), and a search that finds none meanwhile (on
// another thread, or in a signal handler that a pause ran) makes its own. A
// search stopped by an exception drops its summaries, which it may have
// left half made.
class SummariesStore {
 public:
  std::unique_ptr<Summaries> take(const ParserState& state) const {
    {
      const EngineLock lock(mutex_);
      const auto it = kept_.find(state.accepting_state);
      if (it != kept_.end() && it->second) return std::move(it->second);
    }
    return std::make_unique<Summaries>(*state.table, state.accepting_state, state.end_terminal);
  }

  void put_back(std::uint32_t accepting_state, std::unique_ptr<Summaries> summaries) const {
    {
      const EngineLock lock(mutex_);
      // What another search put back meanwhile goes, after the lock.
      std::swap(kept_[accepting_state], summaries);
    }
  }

 private:
  // (EngineOnce hands out its value as const; what it guards changes.)
  mutable std::mutex mutex_;
  mutable std::map<std::uint32_t, std::unique_ptr<Summaries>> kept_;
};
constinit EngineOnce<SummariesStore> g_meta_summaries;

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

std::optional<std::vector<std::string>> grammar_recovery_path(const ParserState& state) {
  const SummariesStore& store = g_meta_summaries.get([] { return SummariesStore{}; });
  std::unique_ptr<Summaries> summaries = store.take(state);
  auto path = recovery_path(state, *summaries);
  store.put_back(state.accepting_state, std::move(summaries));
  return path;
}

std::expected<OwnedInteractiveParser, ParseError> open_meta_parse(std::string_view text, std::string_view start) {
  const MetaParser& meta = ensure_meta_parser();
  LalrRunConfig config;
  config.source = TokenSource{TokenSource::Basic{meta.lexer}};
  config.tables = meta.table;
  config.text = text;
  config.start = std::string(start);
  return OwnedInteractiveParser::open(config);
}

std::expected<std::vector<GrammarErrorRecord>, ParseError> find_grammar_errors(std::string_view text,
                                                                               std::string_view start) {
  // The parse below is the one of a build, driven step by step.
  require_stack_room(kNoRoomToReadGrammar, kMetaParseRoom);
  // A start rule that the grammar language does not have is the caller's
  // choice, refused as a parse refuses one.
  const auto& declared = ensure_meta_parser().table->start_states;
  if (std::ranges::find(declared, start, [](const auto& entry) { return std::string_view(entry.first); }) ==
      declared.end()) {
    std::vector<std::string> starts;
    for (const auto& entry : declared) starts.push_back(entry.first);
    return std::unexpected(unknown_start_error(start, starts));
  }
  auto opened = open_meta_parse(text, start);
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
    if (auto path = grammar_recovery_path(state)) {
      PauseCountdown<kStepsPerPause> pauses;
      for (const std::string& symbol : *path) {
        if (auto fed = feed_symbol_by_name(state, symbol); !fed) return std::unexpected(std::move(fed.error()));
        pauses.tick();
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
