// Dense DFA build: a worklist over the shared subset construction, each new
// key numbered in order of discovery, then the rows renumbered so that the
// match states follow the dead state, and the ids premultiplied.
#include "engine/regex/dense_dfa.h"

#include <unordered_map>

#include "engine/base/common.h"

namespace quenvik::regex {

// Compiles an NFA into one read-only transition table, then answers anchored searches by walking
// it. The build explores states under discovery numbers and rewrites them as final ids only once
// all are known. A search picks its start state from the byte before the position, then follows
// one table entry per byte and one more for the end of input. It indexes the table unchecked,
// relying on the ids the build stored, while the single-step accessors throw on a bad id or class.
std::expected<std::shared_ptr<const DenseDfa>, std::string> DenseDfa::build(const Nfa& nfa,
                                                                            bool starts_for_each_pattern,
                                                                            std::size_t state_cap) {
  // This must come before the determinizer is made, whose constructor throws on such an NFA; here
  // the caller gets an error value instead.
  if (nfa.has_word_boundary())
    return std::unexpected(std::string("Unicode word boundaries are not supported by the DFA"));
  Determinizer det(nfa);
  const std::uint32_t units = nfa.byte_classes().count + 1;
  std::unordered_map<StateKey, std::uint32_t> index;
  // Points at the keys inside the map, which stay put when it rehashes.
  std::vector<const StateKey*> keys;
  auto too_many = [&] {
    return std::unexpected("dense DFA exceeds the cap of " + std::to_string(state_cap) + " states");
  };
  // Known keys are looked up before the cap is tested, so a full table can still link to its
  // existing states.
  auto add = [&](const StateKey& key) -> std::optional<std::uint32_t> {
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    if (keys.size() >= state_cap) return std::nullopt;
    auto [pos, added] = index.emplace(key, static_cast<std::uint32_t>(keys.size()));
    keys.push_back(&pos->first);
    return pos->second;
  };
  // Taking number 0 first lets zero-filled entries mean dead.
  add(Determinizer::dead_key());

  auto dfa = std::make_shared<DenseDfa>();
  dfa->pattern_count_ = nfa.pattern_count();
  dfa->pattern_starts_ = starts_for_each_pattern;
  std::size_t per_ctx = nfa.pattern_count() + 1;
  // Slot 0 of each context covers all patterns, and pattern p sits at p + 1. With two patterns,
  // context 1 and pattern 1 use slot 1 * 3 + 2 = 5.
  std::vector<std::uint32_t> starts(kStartContexts * per_ctx, 0);
  StateKey buf;
  for (std::size_t ctx = 0; ctx < kStartContexts; ++ctx) {
    for (std::size_t p = 0; p < per_ctx; ++p) {
      if (p > 0 && !starts_for_each_pattern) break;
      std::optional<PatternId> pattern;
      if (p > 0) pattern = static_cast<PatternId>(p - 1);
      det.start_key(static_cast<StartContext>(ctx), pattern, buf);
      auto id = add(buf);
      if (!id) return too_many();
      starts[ctx * per_ctx + p] = *id;
    }
  }

  std::vector<std::uint32_t> rows;  // unpremultiplied, by discovery order
  // The key list grows inside this loop, which ends once every discovered state has its row.
  for (std::size_t s = 0; s < keys.size(); ++s) {
    rows.resize((s + 1) * units);
    for (std::uint32_t u = 0; u < units; ++u) {
      det.next_key(*keys[s], u, buf);
      auto id = add(buf);
      if (!id) return too_many();
      rows[s * units + u] = *id;
    }
  }

  // Renumber: dead first, then match states, then the rest.
  std::size_t n = keys.size();
  // If only state 2 of 0..3 is a match, the order becomes 0, 2, 1, 3.
  std::vector<std::uint32_t> order(n);
  std::uint32_t next_row = 1;
  for (std::size_t s = 1; s < n; ++s)
    if (key_is_match(*keys[s])) order[s] = next_row++;
  std::uint32_t matches = next_row - 1;
  for (std::size_t s = 1; s < n; ++s)
    if (!key_is_match(*keys[s])) order[s] = next_row++;

  // Five units give a shift of 3 and a stride of 8; the three spare columns stay dead.
  std::uint32_t s2 = 0;
  while ((1u << s2) < units) ++s2;
  dfa->stride2_ = s2;
  std::uint32_t stride = 1u << s2;
  // Premultiplied ids must fit in 32 bits, so this precedes the shifts below.
  if (n * std::size_t{stride} > 0xFFFFFFFFu) return too_many();
  dfa->trans_.assign(n * stride, 0);
  dfa->match_patterns_.assign(matches + 1, 0);
  for (std::size_t s = 0; s < n; ++s) {
    std::uint32_t row = order[s];
    for (std::uint32_t u = 0; u < units; ++u)
      dfa->trans_[std::size_t{row} * stride + u] = order[rows[s * units + u]] << s2;
    if (key_is_match(*keys[s])) dfa->match_patterns_[row] = key_pattern(*keys[s]);
  }
  // Stays 0 without match states, so no id passes the match test.
  dfa->max_match_ = matches << s2;
  dfa->starts_.resize(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) dfa->starts_[i] = order[starts[i]] << s2;
  const ByteClasses& bc = nfa.byte_classes();
  dfa->classes_ = bc.map;
  dfa->class_count_ = bc.count;
  return dfa;
}

PatternId DenseDfa::match_pattern(std::uint32_t state) const {
  std::size_t row = state >> stride2_;
  if (!is_match(state) || row >= match_patterns_.size()) throw InternalError("internal: not a dense DFA match state");
  return match_patterns_[row];
}

// The last test rejects ids that point into the middle of a row.
std::uint32_t DenseDfa::next(std::uint32_t state, std::uint32_t cls) const {
  if (cls > class_count_ || std::size_t{state} + cls >= trans_.size() || (state & (stride() - 1)) != 0)
    throw InternalError("internal: dense DFA transition out of range");
  return trans_[state + cls];
}

std::uint32_t DenseDfa::start_state(StartContext ctx, std::optional<PatternId> pattern) const {
  std::size_t per_ctx = pattern_count_ + 1;
  if (pattern && (!pattern_starts_ || *pattern >= pattern_count_))
    throw InternalError("internal: dense DFA has no start state for that pattern");
  std::size_t slot = static_cast<std::size_t>(ctx) * per_ctx + (pattern ? *pattern + 1 : 0);
  if (slot >= starts_.size()) throw InternalError("internal: dense DFA start slot out of range");
  return starts_[slot];
}

// A later match replaces an earlier one because lower-priority threads were already dropped from
// the states. Unusable positions or patterns give no match here, before start_state could throw.
std::optional<AutomatonMatch> DenseDfa::search(std::string_view text, std::size_t pos,
                                               std::optional<PatternId> pattern) const {
  if (pos > text.size()) return std::nullopt;
  if (pattern && (*pattern >= pattern_count_ || !pattern_starts_)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::optional<AutomatonMatch> last;
  std::uint32_t s = start_state(start_context_at(bytes, pos), pattern);
  if (s == 0) return last;
  const std::uint32_t* trans = trans_.data();
  const std::uint8_t* classes = classes_.data();
  const std::uint32_t max_special = max_match_;
  const std::size_t len = text.size();
  for (std::size_t i = pos; i < len; ++i) {
    s = trans[s + classes[bytes[i]]];
    if (s <= max_special) {
      if (s == 0) return last;
      // The end is i, not i + 1: for `a` on "ab", the match shows on reading "b" at 1. An empty
      // match likewise shows on the first byte.
      last = AutomatonMatch{match_patterns_[s >> stride2_], i};
    }
  }
  // For `a` on "a", only this step reports the match, ending at 1.
  s = trans[s + class_count_];
  if (s != 0 && s <= max_special) last = AutomatonMatch{match_patterns_[s >> stride2_], len};
  return last;
}

}  // namespace quenvik::regex
