// The search for runs of reductions that input reaches and that never end
// (see reduction_loops.h).
//
// The parse as a pushdown system. A stack is a sequence of states; between
// tokens the parse waits on a stack (stable), and a token t starts a run on
// t: while the top's cell on t reduces, pop the rule's length and push the
// uncovered state's goto on its origin; then shift (push, stable again),
// refuse (the stack stays, stable again: recovery may feed any token next)
// or accept ("$END" on a stack that holds just a start state and its end
// state). Every token may come at every stable point: a lexer may not make
// it, but an interactive parser or error recovery may feed it.
//
// Frames. What happens above a state q, until q is popped, does not depend
// on what lies below q, except for the accept, which depends on whether q
// is at the bottom, right above it, or higher (its place: three kinds per
// start). So the search works on frames (q, place, how q was pushed: by a
// shift or as a start, then stable; or within a run on t): from its entry a
// frame calls the frames its pushes make, and returns (t, d, A) when a run
// on t pops q and d states below it and goes to on A. A frame that receives
// (t, 0, A) from a frame it called pushes goto(q, A) within a run on t; one
// that receives (t, d >= 1, A) returns (t, d - 1, A) itself. The frames and
// returns that this reaches from the start states are exactly those of the
// stacks that input reaches (the summaries of interprocedural analysis),
// and there are finitely many. Returns that differ only by lookahead travel
// together, as one set of terminals per (d, A).
//
// Runs that never end. A run on t is deterministic: from a top q in its
// place it ends (shift, refuse, accept), loops, or pops q with (d, A): the
// outcome of q on t, made once per (q, place, t) as the check of every path
// makes its summaries (path_runs.cpp). A run loops exactly when, within the
// frame of the lowest state it uncovers for good, its pushes come back to a
// top they had (more pushes than non-terminals), or it pushes a frame above
// a copy of itself whose outcome is still being made. Every run starts on a
// stable top and goes down through the frames below by returns, and a frame
// that pushes a state within a run follows the outcomes from there: a loop
// is met there, or the frame returns, or the run stops above it, where the
// last top that the frame pushed gets a frame of its own. Only those stops
// need frames within runs; what a run does deterministically costs its
// outcomes.
//
// Cost. Tables that the check of every path passes never come here, and the
// builder asks only for tables whose grammar lets a run go on for ever at all
// (a rule that derives itself, or gotos on symbols that derive nothing that
// make a cycle: table_output.cpp). Otherwise the search grows with
// the frames (at most states x places x (terminals + 1)) and the returns
// that reach them: the Python grammar's table, searched whole as a
// benchmark does, takes 1.6 million steps, and an expression grammar of n
// precedence levels about n^3. The build and the load bound it by the size
// of the table (search_work_bound in reduction_loops.h) and past that
// refuse nothing: the parse's guard stops a run that goes round.
#include "engine/lalr/reduction_loops.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <unordered_map>

#include "engine/base/quoted.h"
#include "engine/lalr/path_runs.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {
namespace {

constexpr std::uint32_t kNone = kNoSymbol;
// Outcomes are kept in a table of every (state, place, terminal) up to this
// many cells (12 bytes each), by key beyond: a table is faster to read.
constexpr std::uint64_t kMaxDenseOutcomes = std::uint64_t{1} << 21;

// Pairs of 64-bit keys to numbers (open addressing, linear probing); the
// one pair it cannot hold has ~0 as its first half.
class PairKeyMap {
 public:
  PairKeyMap() : first_(kFirstSlots, kEmpty), second_(kFirstSlots, 0), values_(kFirstSlots, 0) {}

  // The pair's number, and whether it is new: a new pair gets `value`.
  std::pair<std::uint32_t, bool> try_emplace(std::uint64_t a, std::uint64_t b, std::uint32_t value) {
    std::size_t slot = find(a, b);
    if (first_[slot] == a && second_[slot] == b) return {values_[slot], false};
    if ((size_ + 1) * 2 > first_.size()) {
      grow();
      slot = find(a, b);
    }
    first_[slot] = a;
    second_[slot] = b;
    values_[slot] = value;
    ++size_;
    return {value, true};
  }

  // The pair's number, or nullptr.
  const std::uint32_t* find_value(std::uint64_t a, std::uint64_t b) const noexcept {
    const std::size_t slot = find(a, b);
    return first_[slot] == a && second_[slot] == b ? &values_[slot] : nullptr;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kFirstSlots = 1024;

  static std::uint64_t hash(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }
  std::size_t find(std::uint64_t a, std::uint64_t b) const noexcept {
    const std::size_t mask = first_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash(a, b)) & mask;
    while (first_[slot] != kEmpty && (first_[slot] != a || second_[slot] != b)) slot = (slot + 1) & mask;
    return slot;
  }
  void grow() {
    std::vector<std::uint64_t> first(first_.size() * 2, kEmpty), second(first.size(), 0);
    std::vector<std::uint32_t> values(first.size(), 0);
    first.swap(first_);
    second.swap(second_);
    values.swap(values_);
    for (std::size_t i = 0; i < first.size(); ++i)
      if (first[i] != kEmpty) {
        const std::size_t slot = find(first[i], second[i]);
        first_[slot] = first[i];
        second_[slot] = second[i];
        values_[slot] = values[i];
      }
  }

  std::vector<std::uint64_t> first_, second_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
};

// A run's outcome on one lookahead from a top, until it pops that top.
enum class Ends : std::uint8_t { kStops, kPops, kLoops, kBusy };
struct Outcome {
  Ends ends = Ends::kStops;
  std::uint32_t below = 0;   // kPops: the states popped below the top
  std::uint32_t origin = 0;  // kPops: the rule's origin, whose goto comes next
};

// What a frame returns: a run on `terminal` popped its state and `below`
// more, and goes to on `origin`.
struct Return {
  std::uint32_t terminal;
  std::uint32_t below;
  std::uint32_t origin;
};

// Where a loop was met: a frame's state in its place, the state it had just
// pushed (kNone when the run starts on the frame's own top) and the token.
struct LoopSite {
  std::uint32_t place;
  std::uint32_t state;
  std::uint32_t pushed;
  std::uint32_t terminal;
};

class ReachableRuns {
 public:
  ReachableRuns(const ParseTable& t, std::uint64_t max_work)
      : t_(t),
        max_work_(max_work),
        terminals_(static_cast<std::uint32_t>(t.terminal_count())),
        nonterminals_(static_cast<std::uint32_t>(t.nonterminal_count())),
        end_(end_terminal_id(t)) {
    if (t.action_cells.size() != std::size_t{t.state_count} * terminals_ ||
        t.goto_cells.size() != std::size_t{t.state_count} * nonterminals_)
      throw InternalError("parse table rows do not match its counts");
    // Both lists are sorted by name; a start without an end state cannot
    // be parsed.
    auto end = t.end_states.begin();
    for (const auto& [name, state] : t.start_states) {
      while (end != t.end_states.end() && end->first < name) ++end;
      if (end != t.end_states.end() && end->first == name) starts_.push_back({state, end->second});
    }
    places_ = 1 + 2 * static_cast<std::uint64_t>(starts_.size());
    words_per_set_ = (std::size_t{terminals_} + 63) / 64;
    if (const std::uint64_t cells = std::uint64_t{t.state_count} * places_ * terminals_; cells <= kMaxDenseOutcomes) {
      dense_outcomes_.resize(cells);
      known_.assign(cells, false);
    }
    fresh_.assign(words_per_set_, 0);
    arrived_.assign(words_per_set_, 0);
  }

  // The first loop found, if any; none when the search would take more than
  // its most work.
  std::optional<ReductionLoop> search() {
    for (std::uint32_t i = 0; i < starts_.size(); ++i) frame(starts_[i].state, 1 + 2 * i, kStable);
    while (!site_ && !events_.empty()) {
      if (++work_ > max_work_) return std::nullopt;
      pause_every_stretch();
      const Event e = events_.back();
      events_.pop_back();
      switch (e.kind) {
        case EventKind::kVisitStable:
          visit_stable(e.frame);
          break;
        case EventKind::kVisit:
          visit(e.frame, e.value);
          break;
        case EventKind::kDeliver:
          deliver(e.frame, e.value);
          break;
        case EventKind::kForward:
          forward(e.frame, e.value);
          break;
      }
    }
    if (work_ > max_work_ || !site_) return std::nullopt;
    return follow(*site_);
  }

 private:
  // A pause point every 4,096 steps of work: the search of the python
  // grammar's table takes 1.6 million, and an expression grammar's grows
  // with the cube of its levels.
  void pause_every_stretch() {
    if ((work_ & 4095) == 0) [[unlikely]]
      run_pause_point();
  }

  // The places of a state: 0 higher than right above the bottom, 1 + 2i at
  // the bottom of start i's parse, 2 + 2i right above it.
  static std::uint32_t child_place(std::uint32_t place) { return place % 2 == 1 ? place + 1 : 0; }
  std::uint32_t start_of(std::uint32_t place) const { return (place - 1) / 2; }
  bool accepts(std::uint32_t q, std::uint32_t place, std::uint32_t terminal) const {
    return terminal == end_ && place != 0 && place % 2 == 0 && starts_[start_of(place)].end == q;
  }
  std::int32_t action(std::uint32_t q, std::uint32_t terminal) const {
    return t_.action_cells[std::size_t{q} * terminals_ + terminal];
  }
  std::int32_t goto_of(std::uint32_t q, std::uint32_t origin) const {
    return t_.goto_cells[std::size_t{q} * nonterminals_ + origin];
  }

  // ---- outcomes of runs ----

  struct DetFrame {
    std::uint32_t state, place, terminal;
    std::uint32_t pushed;  // the top above it, whose outcome comes next
    std::uint32_t steps;
    bool own;  // its outcome is the state's own (not a walk from a given push)
  };

  std::uint64_t det_key(std::uint32_t q, std::uint32_t place, std::uint32_t terminal) const {
    return (std::uint64_t{q} * places_ + place) * terminals_ + terminal;
  }

  // The outcome of the frame of `q` (in `place`) that has just pushed
  // `pushed` within a run on `terminal`; when the run stops above q,
  // walk_stop_ is the top that q's frame pushed last (the frame of the stop),
  // or kNone when a missing goto stopped it.
  Outcome walk_from(std::uint32_t q, std::uint32_t place, std::uint32_t pushed, std::uint32_t terminal) {
    det_stack_.push_back({q, place, terminal, pushed, 0, false});
    run_outcomes();
    return walk_result_;
  }

  // Settles the outcome of `q` from its cell, or opens its frame.
  void open(std::uint32_t q, std::uint32_t place, std::uint32_t terminal) {
    const std::uint64_t key = det_key(q, place, terminal);
    const std::int32_t cell = accepts(q, place, terminal) ? -1 : action(q, terminal);
    Outcome out;
    if (is_reduce_cell(cell)) {
      const RuleRecord& rule = t_.rules[reduced_rule(cell)];
      if (!rule.expansion.empty()) {
        const std::size_t below =
            std::min<std::size_t>(rule.expansion.size() - 1, std::numeric_limits<std::uint32_t>::max());
        out = {Ends::kPops, static_cast<std::uint32_t>(below), rule.origin_id};
      } else if (const std::int32_t g = goto_of(q, rule.origin_id); g >= 0) {
        set_outcome(key, {Ends::kBusy});
        det_stack_.push_back({q, place, terminal, static_cast<std::uint32_t>(g), 0, true});
        return;
      }
    }
    set_outcome(key, out);
  }

  void set_outcome(std::uint64_t key, Outcome out) {
    if (!dense_outcomes_.empty()) {
      dense_outcomes_[key] = out;
      known_[key] = true;
      return;
    }
    const auto [index, made] = outcome_ids_.try_emplace(key, 0, static_cast<std::uint32_t>(outcomes_.size()));
    if (made) {
      outcomes_.push_back(out);
    } else {
      outcomes_[index] = out;
    }
  }

  const Outcome* outcome(std::uint64_t key) const {
    if (!dense_outcomes_.empty()) return known_[key] ? &dense_outcomes_[key] : nullptr;
    const std::uint32_t* index = outcome_ids_.find_value(key, 0);
    return index == nullptr ? nullptr : &outcomes_[*index];
  }

  void settle(const DetFrame& f, Outcome out) {
    if (f.own) {
      set_outcome(det_key(f.state, f.place, f.terminal), out);
    } else {
      walk_result_ = out;
    }
  }

  // Runs the frames on det_stack_ to their outcomes, with an explicit stack:
  // a document decides how deep they nest.
  void run_outcomes() {
    while (!det_stack_.empty()) {
      if (++work_ > max_work_) {
        // Given up: the search ends after this event, whose walk stops here.
        det_stack_.clear();
        walk_result_ = {Ends::kStops};
        walk_stop_ = kNone;
        return;
      }
      pause_every_stretch();
      DetFrame& f = det_stack_.back();
      const std::uint32_t above_place = child_place(f.place);
      const Outcome* known = outcome(det_key(f.pushed, above_place, f.terminal));
      if (known == nullptr) {
        open(f.pushed, above_place, f.terminal);  // may push: f is not used again
        continue;
      }
      const Outcome above = *known;
      if (above.ends == Ends::kBusy || above.ends == Ends::kLoops) {
        // A frame above a copy of itself whose outcome is still being made
        // repeats what the copy did; every frame from the bottom up waits
        // on one that never returns.
        for (const DetFrame& g : det_stack_) settle(g, {Ends::kLoops});
        det_stack_.clear();
        return;
      }
      Outcome out;
      // A walk that ends on its frame's level ends on the top it pushed
      // last; a missing goto ends it with no top.
      if (!f.own) walk_stop_ = above.ends == Ends::kStops ? f.pushed : kNone;
      if (above.ends == Ends::kPops) {
        if (above.below > 0) {
          out = {Ends::kPops, above.below - 1, above.origin};
        } else if (const std::int32_t g = goto_of(f.state, above.origin); g >= 0) {
          if (++f.steps <= nonterminals_) {
            f.pushed = static_cast<std::uint32_t>(g);
            continue;
          }
          // More pushes than non-terminals: one top came back.
          out = {Ends::kLoops};
        } else if (!f.own) {
          walk_stop_ = kNone;
        }
      }
      settle(f, out);
      det_stack_.pop_back();
    }
  }

  // ---- frames reached by input ----
  //
  // A frame's returns are kept in groups, one per (below, origin), each with
  // the set of terminals it returns on: the returns of a state's frame
  // mostly differ only by lookahead, and a group passes them all to a
  // caller at once.

  static constexpr std::uint32_t kStable = kNone;

  struct Frame {
    std::uint32_t state, place, entry;   // entry: kStable or the run's terminal
    std::vector<std::uint64_t> callers;  // (frame << 1) | 1 for a twin
    std::vector<std::uint32_t> groups;   // its returns
  };
  struct Group {
    std::uint32_t below, origin;
    std::size_t bits;  // offset of its terminal set in words_
  };
  enum class EventKind : std::uint8_t { kVisitStable, kVisit, kDeliver, kForward };
  // A visit names a terminal; a delivery or a forward names a group of the
  // frame that returns, whose whole set it passes on (what the receiver has
  // already is passed over there).
  struct Event {
    EventKind kind;
    std::uint32_t frame;
    std::uint32_t value;
  };
  void push_event(Event e) {
    keep_room_with_pauses(events_, 1);
    events_.push_back(e);
  }

  // The frame's id; a new frame is visited from its entry.
  std::uint32_t frame(std::uint32_t q, std::uint32_t place, std::uint32_t entry) {
    const std::uint64_t entries = std::uint64_t{terminals_} + 1;
    const std::uint64_t key = (std::uint64_t{q} * places_ + place) * entries + (entry == kStable ? terminals_ : entry);
    const auto [id, made] = frame_ids_.try_emplace(key, 0, static_cast<std::uint32_t>(frames_.size()));
    if (!made) return id;
    if (frames_.size() >= (std::size_t{1} << 31)) throw InternalError("too many frames in the search of a parse table");
    keep_room_with_pauses(frames_, 1);
    frames_.push_back({q, place, entry, {}, {}});
    push_event({entry == kStable ? EventKind::kVisitStable : EventKind::kVisit, id, entry});
    return id;
  }

  // The group of `id` for (below, origin); `arrivals` names the set of the
  // terminals on which returns (t, 0, origin) reached the frame instead.
  std::uint32_t group(std::uint32_t id, std::uint32_t below, std::uint32_t origin, bool arrivals) {
    const std::uint64_t b = arrivals ? 0 : std::uint64_t{below} + 1;
    const auto [index, made] =
        group_ids_.try_emplace(std::uint64_t{id} << 32 | origin, b, static_cast<std::uint32_t>(groups_.size()));
    if (made) {
      if (groups_.size() >= kNone) throw InternalError("too many returns in the search of a parse table");
      groups_.push_back({below, origin, words_.size()});
      keep_room_with_pauses(words_, words_per_set_);
      words_.resize(words_.size() + words_per_set_, 0);
      if (!arrivals) frames_[id].groups.push_back(index);
    }
    return index;
  }

  // Adds `terminals` to the group; what was new, in `fresh`.
  bool merge(std::uint32_t into, const std::uint64_t* terminals, std::vector<std::uint64_t>& fresh) {
    std::uint64_t* bits = words_.data() + groups_[into].bits;
    cell_pause_.tick(words_per_set_);
    bool any = false;
    for (std::size_t w = 0; w < words_per_set_; ++w) {
      fresh[w] = terminals[w] & ~bits[w];
      bits[w] |= fresh[w];
      any = any || fresh[w] != 0;
    }
    return any;
  }

  // A copy of a group's terminal set, which later groups may move.
  const std::uint64_t* set_of(std::uint32_t g, std::vector<std::uint64_t>& into) const {
    into.assign(words_.begin() + static_cast<std::ptrdiff_t>(groups_[g].bits),
                words_.begin() + static_cast<std::ptrdiff_t>(groups_[g].bits + words_per_set_));
    return into.data();
  }

  bool new_call(std::uint32_t caller, std::uint32_t callee, bool twin) {
    return calls_.try_emplace(callee, std::uint64_t{caller} << 1 | (twin ? 1 : 0), 0).second;
  }

  // `caller` calls `callee`; a twin is the same state in the same place,
  // stable, whose returns are the caller's own.
  void call(std::uint32_t caller, std::uint32_t callee, bool twin) {
    if (new_call(caller, callee, twin)) add_caller(caller, callee, twin);
  }

  void add_caller(std::uint32_t caller, std::uint32_t callee, bool twin) {
    frames_[callee].callers.push_back(std::uint64_t{caller} << 1 | (twin ? 1 : 0));
    cell_pause_.tick(frames_[callee].groups.size());
    const EventKind kind = twin ? EventKind::kForward : EventKind::kDeliver;
    for (const std::uint32_t g : frames_[callee].groups) push_event({kind, caller, g});
  }

  // The frame returns (t, below, origin) for every t in `terminals`.
  void add_returns(std::uint32_t id, std::uint32_t below, std::uint32_t origin, const std::uint64_t* terminals) {
    const std::uint32_t g = group(id, below, origin, false);
    if (!merge(g, terminals, fresh_)) return;
    cell_pause_.tick(frames_[id].callers.size());
    for (const std::uint64_t c : frames_[id].callers)
      push_event({(c & 1) != 0 ? EventKind::kForward : EventKind::kDeliver, static_cast<std::uint32_t>(c >> 1), g});
  }

  void add_return(std::uint32_t id, std::uint32_t terminal, std::uint32_t below, std::uint32_t origin) {
    one_.assign(words_per_set_, 0);
    one_[terminal / 64] = std::uint64_t{1} << (terminal % 64);
    add_returns(id, below, origin, one_.data());
  }

  void visit_stable(std::uint32_t id) {
    const std::uint32_t q = frames_[id].state;
    cell_pause_.tick(terminals_);
    each_filled_cell(t_.action_row(q), [&](std::size_t terminal, std::int32_t) {
      push_event({EventKind::kVisit, id, static_cast<std::uint32_t>(terminal)});
    });
  }

  // The frame's own top meets `terminal`.
  void visit(std::uint32_t id, std::uint32_t terminal) {
    const std::uint32_t q = frames_[id].state, place = frames_[id].place;
    if (accepts(q, place, terminal)) return;
    const std::int32_t cell = action(q, terminal);
    if (cell == -1) {
      // Refused: the stack stays, and any token may follow.
      if (frames_[id].entry != kStable) call(id, frame(q, place, kStable), true);
      return;
    }
    if (cell >= 0) {
      // A shift of "$END" fails the parse.
      if (terminal != end_) call(id, frame(static_cast<std::uint32_t>(cell), child_place(place), kStable), false);
      return;
    }
    const RuleRecord& rule = t_.rules[reduced_rule(cell)];
    if (!rule.expansion.empty()) {
      const std::size_t below = std::min<std::size_t>(rule.expansion.size() - 1, kNone - 1);
      add_return(id, terminal, static_cast<std::uint32_t>(below), rule.origin_id);
      return;
    }
    const std::int32_t g = goto_of(q, rule.origin_id);
    if (g < 0) return;
    pushed_within_run(id, static_cast<std::uint32_t>(g), terminal);
  }

  // A twin's returns are the frame's own.
  void forward(std::uint32_t id, std::uint32_t g) {
    const Group returned = groups_[g];
    add_returns(id, returned.below, returned.origin, set_of(g, passed_));
  }

  // The returns of a group reach the frame that called the one returning.
  void deliver(std::uint32_t id, std::uint32_t g) {
    const Group returned = groups_[g];
    const std::uint64_t* terminals = set_of(g, passed_);
    if (returned.below > 0) {
      add_returns(id, returned.below - 1, returned.origin, terminals);
      return;
    }
    if (!merge(group(id, 0, returned.origin, true), terminals, arrived_)) return;
    const std::int32_t pushed = goto_of(frames_[id].state, returned.origin);
    if (pushed < 0) return;
    for (std::size_t w = 0; w < words_per_set_; ++w)
      for (std::uint64_t bits = arrived_[w]; bits != 0 && !site_; bits &= bits - 1)
        pushed_within_run(id, static_cast<std::uint32_t>(pushed),
                          static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
  }

  // The frame pushes `g` within a run on `terminal`. The run goes on from
  // there as the outcomes of the tops it pushes say: where it pops the
  // frame, the frame returns; where it stops above it (a shift or a
  // refusal), the frame calls the frame of the last top it pushed, which
  // goes on from there.
  void pushed_within_run(std::uint32_t id, std::uint32_t g, std::uint32_t terminal) {
    const std::uint32_t q = frames_[id].state, place = frames_[id].place;
    const Outcome out = walk_from(q, place, g, terminal);
    switch (out.ends) {
      case Ends::kLoops:
        site_ = LoopSite{place, q, g, terminal};
        return;
      case Ends::kPops:
        add_return(id, terminal, out.below, out.origin);
        return;
      case Ends::kStops:
        if (walk_stop_ != kNone) call(id, frame(walk_stop_, child_place(place), terminal), false);
        return;
      case Ends::kBusy:
        throw InternalError("an outcome still being made in the search of a parse table");
    }
  }

  // ---- one round of a loop ----

  // One round of the loop met at `site`, on a stack of its shape.
  ReductionLoop follow(const LoopSite& site) const {
    std::vector<std::uint32_t> stack;
    if (site.place == 0) {
      stack.assign(2, kNone);  // never read: the loop stays above the frame
    } else if (site.place % 2 == 0) {
      stack.push_back(starts_[start_of(site.place)].state);
    }
    const std::size_t floor = stack.size() + 1;  // the frame's state stays
    stack.push_back(site.state);
    stack.push_back(site.pushed);
    const std::uint32_t accepting =
        site.place == 0 || site.terminal != end_ ? kNone : starts_[start_of(site.place)].end;
    ReductionLoop out;
    out.terminal = site.terminal;
    out.round = reduction_round(t_, std::move(stack), floor, site.terminal, accepting);
    if (!out.round.empty()) {
      out.state = out.round.front().first;
      out.rule = out.round.front().second;
    } else {
      out.state = site.pushed;
      if (const std::int32_t cell = action(site.pushed, site.terminal); is_reduce_cell(cell))
        out.rule = reduced_rule(cell);
    }
    return out;
  }

  const ParseTable& t_;
  const std::uint64_t max_work_;
  const std::uint32_t terminals_, nonterminals_;
  const std::uint32_t end_;
  struct Start {
    std::uint32_t state, end;
  };
  std::vector<Start> starts_;
  std::uint64_t places_ = 1;

  // The outcomes, in a table of every (state, place, terminal) where that
  // is small enough, else by key.
  std::vector<Outcome> dense_outcomes_;
  std::vector<bool> known_;
  PairKeyMap outcome_ids_;  // into outcomes_
  std::vector<Outcome> outcomes_;
  std::vector<DetFrame> det_stack_;
  Outcome walk_result_;
  std::uint32_t walk_stop_ = kNone;  // where the last walk stopped (see walk_from)

  PairKeyMap frame_ids_;
  std::vector<Frame> frames_;
  std::vector<Event> events_;
  PairKeyMap calls_;
  PairKeyMap group_ids_;
  std::vector<Group> groups_;
  std::vector<std::uint64_t> words_;  // the groups' terminal sets
  std::size_t words_per_set_;
  std::vector<std::uint64_t> fresh_, arrived_, passed_, one_;  // scratch sets
  std::optional<LoopSite> site_;
  std::uint64_t work_ = 0;  // events handled and outcome steps taken
  // Some steps read a whole row or terminal set: those count their cells
  // and words apart.
  PauseCountdown<kCellsPerPause> cell_pause_;
};

// Whether the quick test finds a loop on a path of the table.
bool a_path_loops(const ParseTable& t) {
  const SymbolCodes codes(t);
  const TableCells cells = read_table_cells(t, codes);
  const std::vector<bool> reachable = reachable_states(t, cells.successors);
  const auto [preds, entered_on] = predecessors(cells.successors, reachable);
  return first_path_loop(t, cells, reachable, preds, entered_on).has_value();
}

std::string rule_text(const RuleRecord& rule) {
  std::string out = "<" + message_excerpt(rule.origin) + " : ";
  for (std::size_t i = 0; i < rule.expansion.size(); ++i) {
    if (i) out += ' ';
    out += message_excerpt(rule.expansion[i].name);
  }
  return out + '>';
}

}  // namespace

std::uint64_t search_work_bound(const ParseTable& t) {
  const std::uint64_t cells = t.action_cells.size() + t.goto_cells.size();
  return std::max(kSearchWorkFloor, cells / kCellsPerSearchStep);
}

std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t, const TableCells& cells,
                                                 const std::vector<bool>& reachable, const Edges& preds,
                                                 const std::vector<std::uint32_t>& entered_on) {
  if (!first_path_loop(t, cells, reachable, preds, entered_on)) return std::nullopt;
  return ReachableRuns(t, search_work_bound(t)).search();
}

std::optional<ReductionLoop> find_reduction_loop(const ParseTable& t) {
  if (!a_path_loops(t)) return std::nullopt;
  return ReachableRuns(t, search_work_bound(t)).search();
}

std::optional<ReductionLoop> search_reduction_loops(const ParseTable& t, std::uint64_t max_work) {
  return ReachableRuns(t, max_work).search();
}

// Runs the reductions until a top comes back (at its height with nothing
// below touched, or higher above an unchanged copy of itself), and gives
// the reductions between.
std::vector<std::pair<std::uint32_t, std::uint32_t>> reduction_round(const ParseTable& t,
                                                                     std::vector<std::uint32_t> stack,
                                                                     std::size_t floor, std::uint32_t terminal,
                                                                     std::uint32_t accepting) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reductions;
  if (stack.size() < floor || stack.empty()) return reductions;
  // `landed`: the tops that landed at each height since the state under it
  // last changed; `holds`: the heights (from `floor` up) that hold each
  // state; `step`: the reductions made before each height's state landed.
  std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> landed;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> holds;
  std::vector<std::size_t> step(stack.size() + 1, 0);
  // The reductions before the landing that this one repeats, if any.
  auto land = [&](std::size_t height, std::uint32_t top) -> std::optional<std::size_t> {
    landed.resize(height + 1);
    for (const auto& [before, at] : landed[height])
      if (before == top) return at;
    if (const auto it = holds.find(top); it != holds.end() && !it->second.empty()) return step[it->second.back()];
    landed[height].emplace_back(top, reductions.size());
    holds[top].push_back(height);
    step.resize(height + 1);
    step[height] = reductions.size();
    return std::nullopt;
  };
  land(stack.size(), stack.back());
  PauseCountdown<4096> pause;
  while (reductions.size() < kMaxRoundSteps) {
    pause.tick();
    const std::uint32_t top = stack.back();
    if (stack.size() == 2 && top == accepting) break;
    const std::int32_t cell = t.action(top, terminal);
    if (!is_reduce_cell(cell)) break;
    const std::uint32_t r = reduced_rule(cell);
    const std::size_t k = t.rules[r].expansion.size();
    if (stack.size() < floor + k) break;
    reductions.emplace_back(top, r);
    for (std::size_t i = 0; i < k; ++i) {
      // Only the states that landed here are held; those below were there
      // before the run.
      if (const auto it = holds.find(stack.back());
          it != holds.end() && !it->second.empty() && it->second.back() == stack.size())
        it->second.pop_back();
      stack.pop_back();
    }
    const std::int32_t g = t.goto_state(stack.back(), t.rules[r].origin_id);
    if (g < 0) break;
    stack.push_back(static_cast<std::uint32_t>(g));
    if (const std::optional<std::size_t> from = land(stack.size(), static_cast<std::uint32_t>(g))) {
      reductions.erase(reductions.begin(), reductions.begin() + static_cast<std::ptrdiff_t>(*from));
      return reductions;
    }
  }
  return {};
}

std::string reduction_loop_text(const ParseTable& t, std::uint32_t terminal,
                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& round) {
  std::vector<std::uint32_t> rules;
  std::string list;
  for (const auto& [state, rule] : round) {
    if (std::find(rules.begin(), rules.end(), rule) != rules.end()) continue;
    rules.push_back(rule);
    const RuleRecord& record = t.rules[rule];
    list += "\n\t- " + rule_text(record);
    if (record.priority) list += " (priority " + std::to_string(*record.priority) + ")";
  }
  return reduction_loop_heading(t, terminal) + list;
}

std::string reduction_loop_heading(const ParseTable& t, std::uint32_t terminal) {
  return "Reductions in Terminal('" + message_excerpt(t.id_to_token[terminal]) +
         "') go round for ever without a shift, by the rules: ";
}

}  // namespace quenvik
