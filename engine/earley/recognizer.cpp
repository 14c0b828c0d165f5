// The Earley recognizer, position by position:
//   1. the items of the column are processed from a last-in first-out
//      worklist: predictions (a non-terminal's whole prediction closure at
//      once, then never again at this position), completions, and the replay
//      of empty completions held for items that ask later at the position;
//   2. the terminals that the scan items expect are offered to the input;
//      each match becomes a token node and waits, with the items that take
//      it, in the delayed list of the position where it ends;
//   3. with dynamic input, text of ignored terminals carries the scan items
//      (and the complete start items) over to the end of that text;
//   4. the next position's column is filled from its delayed list.
// The run ends when the input has no token or character at the position, or
// stalls when nothing is left to carry forward.
//
// Every order here (prediction order, the worklist, the order of matches and
// delayed records, the order of packed children) decides which derivation
// the extraction prefers among equals, so none of them may change.
//
// Working storage is flat and reused from one position to the next: the live
// column and its item set, the scan list and its item set, per non-terminal
// and per terminal arrays reset through lists of the entries touched, and a
// pool of delayed lists recycled as positions are passed. A caller may keep
// it (RecognizerScratch) for the next run, which sets every value again.
#include "engine/earley/recognizer.h"

#include <algorithm>

#include "engine/earley/chains.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

// First reservations scale with the input but are capped (see ForestBuilder):
// a long input grows its storage as the work needs it.
constexpr std::uint64_t kReserveCap = std::uint64_t{1} << 20;
constexpr std::size_t kColumnReserve = 8;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

std::size_t capped(std::uint64_t n) { return static_cast<std::size_t>(std::min(n, kReserveCap)); }

class Recognizer : RecognizerScratch {
 public:
  Recognizer(const EarleyGrammar& grammar, EarleyInput& input, TokenRecords records, RecognizerScratch* kept)
      : RecognizerScratch(kept != nullptr ? std::move(*kept) : RecognizerScratch{}),
        g_(grammar),
        input_(input),
        records_(records),
        kept_(kept) {
    const std::uint64_t n = input.position_count();
    forest_.begin(4 * n + 20);
    chains_.begin(grammar.nonterminal_count(), n);
    predicted_rule_stamp_.assign(grammar.rule_count(), 0);
    predicted_.assign(grammar.nonterminal_count(), 0);
    held_.assign(grammar.nonterminal_count(), kNoNode);
    expected_stamp_.assign(grammar.terminal_count(), 0);
    carried_stamp_.assign(grammar.terminal_count(), 0);
    scan_head_.assign(grammar.terminal_count(), kNoNode);
    column_.clear();
    column_set_.clear();
    to_scan_.clear();
    scan_set_.clear();
    worklist_.clear();
    predicted_touched_.clear();
    held_touched_.clear();
    expected_.clear();
    carried_expected_.clear();
    scan_next_.clear();
    scan_touched_.clear();
    matches_.clear();
    ignore_ends_.clear();
    delayed_slot_.clear();
    // The lists keep their storage: every slot is free again.
    free_slots_.clear();
    for (std::size_t slot = delayed_lists_.size(); slot-- > 0;) {
      delayed_lists_[slot].clear();
      free_slots_.push_back(static_cast<std::uint32_t>(slot));
    }
    taking_.clear();
    column_.reserve(kColumnReserve);
    to_scan_.reserve(kColumnReserve);
    if (records == TokenRecords::Copied) tokens_.reserve(capped(n + 1));
    delayed_slot_.reserve(capped(n + 1));
  }
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  // The storage goes back to the caller's scratch, whatever the run's outcome.
  ~Recognizer() {
    if (kept_ != nullptr) *kept_ = std::move(static_cast<RecognizerScratch&>(*this));
  }

  std::expected<Recognition, ParseError> run(std::string_view start_name);

 private:
  std::uint32_t item_index(const EarleyItem& item) const { return g_.item_index(item.rule, item.dot); }
  bool is_complete(const EarleyItem& item) const { return g_.next_symbol(item_index(item)).kind == kItemComplete; }

  // Puts an item of the current position, unless it is there already, into
  // the column (complete, or waiting for a non-terminal) or the scan list.
  // True when it was appended to the column.
  bool place(const EarleyItem& item, bool* new_scan_item = nullptr);
  // Appends a new item whose next symbol is `next`; true for the column.
  bool append(const EarleyItem& item, EarleySymbol next);
  // Adds the prediction closure of non-terminal `n` at position `i`.
  void predict(std::uint32_t n, std::uint32_t i);
  // The item after advancing `x` over node `u`, ending at `p`.
  EarleyItem advance(const EarleyItem& x, std::uint32_t u, std::uint32_t p);
  void process_column(std::uint32_t i);
  void complete(std::uint32_t index, std::uint32_t i);
  void build_expected();
  void delay_matches(std::uint64_t i);
  void carry_over_ignored(std::uint64_t i);
  void move_to_next(std::uint32_t next);
  std::vector<DelayedScan>& delayed_at(std::uint64_t position);
  Recognition result(std::uint64_t position);

  const EarleyGrammar& g_;
  EarleyInput& input_;
  TokenRecords records_;
  RecognizerScratch* kept_;
  std::optional<std::uint32_t> start_;
  std::vector<LexedToken> tokens_;

  std::uint32_t position_ = 0;       // the position being worked on
  std::uint64_t carried_count_ = 0;  // scan items carried in, at the front of to_scan_
  std::uint64_t outstanding_ = 0;    // delayed records not yet taken
  // Items and advances are the recognizer's units of work: an ambiguous
  // grammar can take milliseconds over one position, and one completion in
  // it advances hundreds of waiting items (4,096 items of a 1,400-character
  // sum took 60 ms).
  PauseCountdown<4096> pause_;
  std::uint64_t stamp_ = 0;
};

bool Recognizer::place(const EarleyItem& item, bool* new_scan_item) {
  const std::uint32_t index = item_index(item);
  const EarleySymbol next = g_.next_symbol(index);
  bool fresh;
  if (item.dot == 0 && item.start == position_) {
    // A prediction (see predict).
    fresh = predicted_rule_stamp_[item.rule] != position_ + 1;
    predicted_rule_stamp_[item.rule] = position_ + 1;
  } else {
    fresh = (next.kind == kTerminalSymbol ? scan_set_ : column_set_).insert(item_key(item.start, index));
  }
  if (new_scan_item != nullptr) *new_scan_item = fresh && next.kind == kTerminalSymbol;
  return fresh && append(item, next);
}

bool Recognizer::append(const EarleyItem& item, EarleySymbol next) {
  if (next.kind == kTerminalSymbol) {
    to_scan_.push_back(item);
    return false;
  }
  const auto at = static_cast<std::uint32_t>(column_.size());
  column_.push_back(item);
  // An unknown non-terminal is never completed: nothing needs to find it.
  if (next.kind == kNonterminalSymbol && next.id < g_.nonterminal_count()) chains_.add_live(at, next.id);
  return true;
}

void Recognizer::predict(std::uint32_t n, std::uint32_t i) {
  for (std::uint32_t q : g_.predicted_rules(n)) {
    // Only prediction makes an item that starts here with its dot at 0, so
    // the rule alone identifies it: a stamp instead of a hash lookup.
    if (predicted_rule_stamp_[q] == i + 1) continue;
    predicted_rule_stamp_[q] = i + 1;
    if (append({kNoNode, q, 0, i}, g_.next_symbol(g_.rule(q).item_base)))
      worklist_.push_back(static_cast<std::uint32_t>(column_.size() - 1));
  }
  for (std::uint32_t m : g_.predicted_nonterminals(n)) {
    if (!predicted_[m]) predicted_touched_.push_back(m);
    predicted_[m] = 1;
  }
}

EarleyItem Recognizer::advance(const EarleyItem& x, std::uint32_t u, std::uint32_t p) {
  pause_.tick();
  const std::uint32_t dot = x.dot + 1;
  const EarleyGrammar::RuleInfo& rule = g_.rule(x.rule);
  const ForestNodeKey key = dot < rule.length ? ForestNodeKey::intermediate(x.rule, dot, x.start, p)
                                              : ForestNodeKey::symbol(rule.origin, x.start, p);
  const std::uint32_t v = forest_.intern(key);
  forest_.add_child(v, x.node, u, x.rule);
  return {v, x.rule, dot, x.start};
}

void Recognizer::process_column(std::uint32_t i) {
  for (std::uint32_t nt : predicted_touched_) predicted_[nt] = 0;
  predicted_touched_.clear();
  for (std::uint32_t nt : held_touched_) held_[nt] = kNoNode;
  held_touched_.clear();

  worklist_.resize(column_.size());
  for (std::uint32_t k = 0; k < worklist_.size(); ++k) worklist_[k] = k;
  while (!worklist_.empty()) {
    pause_.tick();
    const std::uint32_t index = worklist_.back();
    worklist_.pop_back();
    const EarleyItem x = column_[index];
    const EarleySymbol next = g_.next_symbol(item_index(x));
    if (next.kind == kItemComplete) {
      complete(index, i);
      continue;
    }
    // Column items wait for a non-terminal; an unknown one predicts nothing.
    const std::uint32_t n = next.id;
    if (n >= g_.nonterminal_count()) continue;
    if (!predicted_[n]) predict(n, i);
    if (held_[n] != kNoNode) {
      if (place(advance(x, held_[n], i))) worklist_.push_back(static_cast<std::uint32_t>(column_.size() - 1));
    }
  }
}

void Recognizer::complete(std::uint32_t index, std::uint32_t i) {
  EarleyItem x = column_[index];
  const std::uint32_t a = g_.rule_origin(x.rule);
  if (x.node == kNoNode) {
    // An empty rule: its node is made now, and the column's item (this very
    // entry: items are unique per column) takes it.
    const std::uint32_t v = forest_.intern(ForestNodeKey::symbol(a, x.start, i));
    forest_.add_child(v, kNoNode, kNoNode, x.rule);
    column_[index].node = v;
    x.node = v;
  }
  if (x.start == i) {
    if (held_[a] == kNoNode) held_touched_.push_back(a);
    held_[a] = x.node;
    // Only the items present when this completion began: later ones that
    // wait for `a` are served by the held node instead.
    const std::size_t length = column_.size();
    for (std::uint32_t k = chains_.live_head(a); k != kNoNode && k < length; k = chains_.live_next(k)) {
      const EarleyItem o = column_[k];
      if (place(advance(o, x.node, i))) worklist_.push_back(static_cast<std::uint32_t>(column_.size() - 1));
    }
    return;
  }
  for (const WaitingItem& o : chains_.sealed_waiting(x.start, a))
    if (place(advance(o.item, x.node, i))) worklist_.push_back(static_cast<std::uint32_t>(column_.size() - 1));
}

void Recognizer::build_expected() {
  ++stamp_;
  expected_.clear();
  carried_expected_.clear();
  for (std::uint32_t t : scan_touched_) scan_head_[t] = kNoNode;
  scan_touched_.clear();
  scan_next_.assign(to_scan_.size(), kNoNode);
  for (std::size_t k = 0; k < to_scan_.size(); ++k) {
    const std::uint32_t t = g_.next_symbol(item_index(to_scan_[k])).id;
    const bool carried = k < carried_count_;
    if (t < expected_stamp_.size()) {
      if (expected_stamp_[t] != stamp_) {
        expected_stamp_[t] = stamp_;
        expected_.push_back(t);
      }
      if (carried && carried_stamp_[t] != stamp_) {
        carried_stamp_[t] = stamp_;
        carried_expected_.push_back(t);
      }
    } else {
      // A terminal name the grammar lacks: listed like any other, though it
      // never matches.
      if (std::find(expected_.begin(), expected_.end(), t) == expected_.end()) expected_.push_back(t);
      if (carried && std::find(carried_expected_.begin(), carried_expected_.end(), t) == carried_expected_.end())
        carried_expected_.push_back(t);
    }
  }
  // Scan items per terminal, in scan-list order (built back to front).
  for (std::size_t k = to_scan_.size(); k-- > 0;) {
    const std::uint32_t t = g_.next_symbol(item_index(to_scan_[k])).id;
    if (t >= scan_head_.size()) continue;
    if (scan_head_[t] == kNoNode) scan_touched_.push_back(t);
    scan_next_[k] = scan_head_[t];
    scan_head_[t] = static_cast<std::uint32_t>(k);
  }
}

std::vector<DelayedScan>& Recognizer::delayed_at(std::uint64_t position) {
  if (position >= delayed_slot_.size())
    delayed_slot_.resize(std::max<std::size_t>(static_cast<std::size_t>(position) + 1, delayed_slot_.size() * 2),
                         kNoSlot);
  std::uint32_t& slot = delayed_slot_[static_cast<std::size_t>(position)];
  if (slot == kNoSlot) {
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slot = static_cast<std::uint32_t>(delayed_lists_.size());
      delayed_lists_.emplace_back();
    }
  }
  return delayed_lists_[slot];
}

void Recognizer::delay_matches(std::uint64_t i) {
  for (ScanMatch& m : matches_) {
    if (m.next <= i || m.next > input_.position_count()) continue;
    const std::uint32_t type = m.token.type_id;
    std::uint32_t t = 0;
    if (records_ == TokenRecords::ByPosition) {
      if (m.next != i + 1) throw InternalError("Earley token match past the next position");
      t = static_cast<std::uint32_t>(i);
    } else {
      if (tokens_.size() >= kNoNode) throw InternalError("Earley token indexes exhausted");
      t = static_cast<std::uint32_t>(tokens_.size());
      tokens_.push_back(std::move(m.token));
    }
    const std::uint32_t u = forest_.add_token_node(t, m.priority);
    std::vector<DelayedScan>& list = delayed_at(m.next);
    if (type < scan_head_.size()) {
      for (std::uint32_t k = scan_head_[type]; k != kNoNode; k = scan_next_[k]) {
        list.push_back({to_scan_[k], u});
        ++outstanding_;
      }
    } else {
      for (const EarleyItem& k : to_scan_) {
        if (g_.next_symbol(item_index(k)).id != type) continue;
        list.push_back({k, u});
        ++outstanding_;
      }
    }
  }
}

void Recognizer::carry_over_ignored(std::uint64_t i) {
  for (std::uint64_t e : ignore_ends_) {
    if (e <= i || e > input_.position_count()) continue;
    std::vector<DelayedScan>& list = delayed_at(e);
    for (const EarleyItem& k : to_scan_) list.push_back({k, kNoNode});
    outstanding_ += to_scan_.size();
    if (!start_) continue;
    for (const EarleyItem& c : column_) {
      if (!is_complete(c) || g_.rule_origin(c.rule) != *start_) continue;
      list.push_back({c, kNoNode});
      ++outstanding_;
    }
  }
}

void Recognizer::move_to_next(std::uint32_t next) {
  position_ = next;
  forest_.close_position(next);
  chains_.seal(column_);
  column_.clear();
  column_set_.clear();
  scan_set_.clear();
  to_scan_.clear();
  carried_count_ = 0;
  taking_.clear();
  if (next < delayed_slot_.size() && delayed_slot_[next] != kNoSlot) {
    const std::uint32_t slot = delayed_slot_[next];
    taking_.swap(delayed_lists_[slot]);
    delayed_slot_[next] = kNoSlot;
    free_slots_.push_back(slot);
  }
  for (const DelayedScan& record : taking_) {
    EarleyItem y = record.item;
    if (record.token_node != kNoNode) {
      y = advance(record.item, record.token_node, next);
    } else if (y.node != kNoNode && !is_complete(y)) {
      // Carried over ignored text: the same derivations, over the longer span.
      // A complete item keeps its node, so that its completion here and the
      // carried items it completed earlier meet in the same packed children.
      const std::uint32_t v = forest_.intern(ForestNodeKey::intermediate(y.rule, y.dot, y.start, next));
      for (const PackedChild& c : forest_.sealed_children(y.node)) forest_.add_child(v, c.left, c.right, c.rule);
      y.node = v;
    }
    bool fresh = false;
    place(y, &fresh);
    if (fresh) ++carried_count_;
  }
  outstanding_ -= taking_.size();
  taking_.clear();
}

Recognition Recognizer::result(std::uint64_t position) {
  Recognition r;
  r.position = position;
  r.position_count = input_.position_count();
  r.forest = forest_.finish();
  r.tokens = std::move(tokens_);
  return r;
}

std::expected<Recognition, ParseError> Recognizer::run(std::string_view start_name) {
  if (const auto hit = g_.nonterminal_ids.find(std::string(start_name)); hit != g_.nonterminal_ids.end())
    start_ = hit->second;
  if (start_) {
    // The start's own predictions set no predicted flags.
    for (std::uint32_t r : g_.predicted_rules(*start_)) place({kNoNode, r, 0, 0});
  }
  carried_count_ = to_scan_.size();
  for (std::uint64_t i = 0;; ++i) {
    // Positions, in node keys, are 32-bit; the driver refuses longer input.
    if (i >= kNoNode - 1) throw InternalError("Earley position past the u32 ceiling");
    const auto pos = static_cast<std::uint32_t>(i);
    position_ = pos;
    process_column(pos);
    build_expected();

    std::expected<bool, ParseError> scanned = input_.try_matches_at(i, expected_, carried_expected_, matches_);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    if (!*scanned) {
      Recognition r = result(i);
      if (start_) {
        for (const EarleyItem& x : column_) {
          if (x.start == 0 && x.node != kNoNode && is_complete(x) && g_.rule_origin(x.rule) == *start_) {
            r.root = x.node;
            break;
          }
        }
      }
      r.end_expected = expected_;
      return r;
    }
    delay_matches(i);

    if (std::expected<void, ParseError> ignored = input_.ignore_ends_at(i, ignore_ends_); !ignored)
      return std::unexpected(std::move(ignored.error()));
    carry_over_ignored(i);

    move_to_next(pos + 1);
    if (column_.empty() && carried_count_ == 0 && outstanding_ == 0) {
      Recognition r = result(i);
      r.stall_expected = expected_;
      return r;
    }
  }
}

}  // namespace

std::size_t RecognizerScratch::held_bytes() const noexcept {
  std::size_t bytes = forest_.held_bytes() + chains_.held_bytes() + column_set_.held_bytes() + scan_set_.held_bytes() +
                      held_vector_bytes(column_, to_scan_, predicted_rule_stamp_, worklist_, predicted_,
                                        predicted_touched_, held_, held_touched_, expected_, carried_expected_,
                                        expected_stamp_, carried_stamp_, scan_head_, scan_next_, scan_touched_,
                                        matches_, ignore_ends_, delayed_slot_, delayed_lists_, free_slots_, taking_);
  for (const std::vector<DelayedScan>& list : delayed_lists_) bytes += held_vector_bytes(list);
  return bytes;
}

std::expected<Recognition, ParseError> recognize(const EarleyGrammar& grammar, EarleyInput& input,
                                                 std::string_view start, TokenRecords records,
                                                 RecognizerScratch* scratch) {
  Recognizer recognizer(grammar, input, records, scratch);
  return recognizer.run(start);
}

}  // namespace quenvik
