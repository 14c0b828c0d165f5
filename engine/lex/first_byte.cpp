// First-byte table build (see first_byte.h). The look-behind contexts (text
// start, after "\n", "\r", a word byte, a non-word byte) cover every start
// state the scanner's automaton can be in; an entry is kept only when every
// distinct context gives it, so that the bytes before a position never
// matter. Bytes with which a backtracking-engine pattern may begin are left
// to the scanner, since such a pattern can come first in list order.
//
// The automaton is the scanner's own multi-pattern NFA, determinized only
// along the one- and two-byte prefixes the table probes (prefix_dfa.h): a
// grammar's whole DFA runs to hundreds or thousands of states that no probe
// visits, and determinizing it cost most of a lexer's build. More than
// kDenseStateCap states visited counts as an automaton that cannot be built
// (an empty table), as over-cap dense automata did.
#include "engine/lex/first_byte.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/common.h"
#include "engine/lex/lexer_callback.h"
#include "engine/regex/nfa.h"
#include "engine/regex/prefix_dfa.h"
#include "engine/regex/probe.h"
#include "engine/threads/engine_lock.h"

namespace quenvik {

namespace {

struct Entry {
  std::uint32_t terminal;
  std::uint32_t length;
  friend auto operator<=>(const Entry&, const Entry&) = default;
};

// The probes after a first byte that leads to state s1: a one-byte entry, or
// the two-byte entries by second byte.
struct AfterFirst {
  std::optional<Entry> one;
  std::vector<std::pair<std::uint8_t, Entry>> two;
};

AfterFirst probe_after(regex::PrefixDfa& dfa, std::span<const PatternSlot> slots, std::uint32_t s1,
                       std::optional<std::uint8_t> context, std::uint8_t b) {
  AfterFirst a;
  const std::uint32_t eoi = dfa.next_eoi(s1);
  // Unless the one-byte text is itself a token, neither form can hold.
  if (!dfa.is_match(s1) && !(!dfa.is_dead(eoi) && dfa.is_match(eoi))) return a;
  // The probe refuses an undecided state; the memoised test goes first, so
  // that most undecided states skip the probe's search.
  const std::uint8_t one[1] = {b};
  if (dfa.decided(s1)) {
    if (auto m = regex::probe_definite_match(dfa, slots, s1, context, one)) {
      a.one = Entry{m->first, m->second};
      return a;
    }
  }
  for (unsigned c = 0; c < 128; ++c) {
    const std::uint32_t s2 = dfa.next_byte(s1, static_cast<std::uint8_t>(c));
    if (dfa.is_dead(s2) || !dfa.decided(s2)) continue;
    const std::uint8_t two[2] = {b, static_cast<std::uint8_t>(c)};
    if (auto m = regex::probe_definite_match(dfa, slots, s2, context, two))
      a.two.push_back({static_cast<std::uint8_t>(c), Entry{m->first, m->second}});
  }
  return a;
}

}  // namespace

// The share: per terminal, from its pattern alone, the state each first
// byte leads it to in each start context (numbered by its own prefix DFA; 0
// is the dead state); and the probes after a first byte by the context and
// the (terminal, state) of each pattern still alive, in order and in share
// ids: that list makes the state the byte leads the lexer's automaton to.
struct FirstByteShare::Impl {
  struct Alive {
    bool usable = false;  // an NFA without word boundaries that cannot match empty
    // By context: the first bytes after which it is alive, ascending, with
    // the state each leads it to.
    std::array<std::vector<std::pair<std::uint8_t, std::uint32_t>>, regex::kStartContexts> after;
  };

  std::vector<std::shared_ptr<const regex::AlonePattern>> alone;
  std::mutex mutex;
  std::vector<std::unique_ptr<const Alive>> alive;  // by share id, made on first use
  std::unordered_map<std::string, std::shared_ptr<const AfterFirst>> probes;

  // Terminal `id`'s alive bytes; none when its pattern alone cannot tell.
  const Alive* alive_of(std::uint32_t id) {
    EngineLock lock(mutex);
    if (id >= alone.size()) return nullptr;
    if (alive.size() < alone.size()) alive.resize(alone.size());
    if (!alive[id]) {
      auto a = std::make_unique<Alive>();
      const regex::Nfa* nfa = alone[id] ? alone[id]->nfa.get() : nullptr;
      if (nfa != nullptr && !nfa->has_word_boundary()) {
        regex::PrefixDfa dfa(*nfa, regex::kDenseStateCap);
        a->usable = true;
        for (std::size_t ctx = 0; ctx < regex::kStartContexts; ++ctx) {
          const std::uint32_t s0 = dfa.start_state(static_cast<regex::StartContext>(ctx));
          // A pattern that matches the empty text ends the others' threads
          // at the start, which the alive bytes do not tell.
          if (dfa.is_match(dfa.next_eoi(s0))) a->usable = false;
          for (unsigned b = 0; b < 128; ++b) {
            const std::uint32_t s1 = dfa.next_byte(s0, static_cast<std::uint8_t>(b));
            if (s1 != regex::PrefixDfa::dead_state()) a->after[ctx].push_back({static_cast<std::uint8_t>(b), s1});
          }
        }
        if (dfa.gave_up()) a->usable = false;
      }
      alive[id] = std::move(a);
    }
    return alive[id]->usable ? alive[id].get() : nullptr;
  }

  std::shared_ptr<const AfterFirst> find(const std::string& key) {
    EngineLock lock(mutex);
    auto it = probes.find(key);
    return it == probes.end() ? nullptr : it->second;
  }

  void add(std::string key, std::shared_ptr<const AfterFirst> a) {
    EngineLock lock(mutex);
    probes.try_emplace(std::move(key), std::move(a));
  }
};

FirstByteShare::FirstByteShare(std::vector<std::shared_ptr<const regex::AlonePattern>> alone)
    : impl_(std::make_unique<Impl>()) {
  impl_->alone = std::move(alone);
}

FirstByteShare::~FirstByteShare() = default;

std::unique_ptr<FirstByteTable> build_first_byte_table(const Scanner& scanner, FirstByteShare* share,
                                                       std::span<const std::uint32_t> shared_ids) {
  auto table = std::make_unique<FirstByteTable>();
  if (!fast_lexing_enabled() || !scanner.fast) return table;
  const FastMatcher& fast = *scanner.fast;
  const regex::Nfa* nfa = fast.automaton.nfa();
  if (nfa == nullptr || nfa->pattern_count() != fast.fast_ids.size() || nfa->has_word_boundary()) return table;
  regex::PrefixDfa dfa(*nfa, regex::kDenseStateCap);
  const std::span<const PatternSlot> slots(fast.fast_ids);

  struct Context {
    regex::StartContext ctx;
    std::optional<std::uint8_t> byte;
  };
  const Context all[] = {{regex::StartContext::Text, std::nullopt},
                         {regex::StartContext::LineFeed, '\n'},
                         {regex::StartContext::CarriageReturn, '\r'},
                         {regex::StartContext::WordByte, 'a'},
                         {regex::StartContext::NonWordByte, '.'}};
  std::vector<std::pair<std::uint32_t, Context>> contexts;
  for (const Context& c : all) {
    std::uint32_t s0 = dfa.start_state(c.ctx);
    bool seen = false;
    for (const auto& taken : contexts) seen = seen || taken.first == s0;
    if (!seen) contexts.push_back({s0, c});
  }

  // With a share: each pattern's id there and its alive bytes, and the way
  // back from share ids to this lexer's terminals. Any pattern the share
  // cannot tell about keeps this table to its own probes.
  FirstByteShare::Impl* shared = share != nullptr ? share->impl_.get() : nullptr;
  std::vector<std::uint32_t> share_id(slots.size());
  std::vector<const FirstByteShare::Impl::Alive*> alive(slots.size(), nullptr);
  std::unordered_map<std::uint32_t, std::uint32_t> own_terminal;  // share id -> terminal
  for (std::size_t p = 0; p < slots.size() && shared != nullptr; ++p) {
    const std::uint32_t t = slots[p].terminal;
    if (!shared_ids.empty() && t >= shared_ids.size()) throw InternalError("internal: terminal outside its share ids");
    share_id[p] = shared_ids.empty() ? t : shared_ids[t];
    own_terminal[share_id[p]] = t;
    alive[p] = shared->alive_of(share_id[p]);
    if (alive[p] == nullptr) shared = nullptr;
  }
  auto to_share = [&](AfterFirst a) {
    auto id = [&](std::uint32_t t) { return shared_ids.empty() ? t : shared_ids[t]; };
    if (a.one) a.one->terminal = id(a.one->terminal);
    for (auto& [c, e] : a.two) e.terminal = id(e.terminal);
    return a;
  };
  auto to_own = [&](AfterFirst a) {
    auto id = [&](std::uint32_t t) {
      auto it = own_terminal.find(t);
      if (it == own_terminal.end()) throw InternalError("internal: shared probe of a terminal outside the lexer");
      return it->second;
    };
    if (a.one) a.one->terminal = id(a.one->terminal);
    for (auto& [c, e] : a.two) e.terminal = id(e.terminal);
    return a;
  };

  // Per context and first byte, what the probes after it give (null:
  // nothing is alive after it, or it is left to the scanner).
  using Probes = std::shared_ptr<const AfterFirst>;
  const SlowMatcher* slow = scanner.slow ? &*scanner.slow : nullptr;
  std::vector<std::array<Probes, 128>> by_context;
  for (const auto& [s0, context] : contexts) {
    std::array<Probes, 128>& row = by_context.emplace_back();
    // What the probes give depends on the state a first byte leads to, not
    // on the byte: the first bytes that lead to one state (the letters that
    // begin a name) share one round of probes.
    std::unordered_map<std::uint32_t, Probes> after;
    std::unordered_map<const AfterFirst*, Probes> own_ids;  // a shared entry in this lexer's ids
    // With a share, the key of each first byte: the context, then the
    // patterns still alive after it, in order, with the state it leads each
    // to (they make the state it leads the lexer's automaton to).
    std::array<std::string, 128> keys;
    for (std::size_t p = 0; p < slots.size() && shared != nullptr; ++p) {
      for (const auto& [b, state] : alive[p]->after[static_cast<std::size_t>(context.ctx)]) {
        std::string& key = keys[b];
        if (key.empty()) key.push_back(static_cast<char>(context.ctx));
        const std::uint32_t id = share_id[p];
        key.append(reinterpret_cast<const char*>(&id), sizeof id);
        key.append(reinterpret_cast<const char*>(&state), sizeof state);
      }
    }
    for (unsigned b = 0; b < 128 && !dfa.gave_up(); ++b) {
      if (slow && (!slow->prefilter || (*slow->prefilter)[b])) continue;
      if (shared != nullptr) {
        if (keys[b].empty()) continue;  // nothing alive: the dead state
        if (Probes hit = shared->find(keys[b])) {
          Probes& mine = own_ids[hit.get()];
          if (!mine) mine = std::make_shared<const AfterFirst>(to_own(*hit));
          row[b] = mine;
          continue;
        }
      }
      const std::uint32_t s1 = dfa.next_byte(s0, static_cast<std::uint8_t>(b));
      if (dfa.is_dead(s1)) continue;
      auto [it, fresh] = after.try_emplace(s1);
      if (fresh) {
        it->second =
            std::make_shared<const AfterFirst>(probe_after(dfa, slots, s1, context.byte, static_cast<std::uint8_t>(b)));
        // A probe that ran into the automaton's cap is not exact: not shared.
        if (shared != nullptr && !dfa.gave_up())
          shared->add(keys[b], std::make_shared<const AfterFirst>(to_share(*it->second)));
      }
      row[b] = it->second;
    }
  }
  if (by_context.empty() || dfa.gave_up()) return table;

  // A cell holds when every context gives it. The arrays of second-byte
  // cells are made once for each set of probes (and, with several contexts,
  // for each distinct set of cells).
  std::unordered_map<const AfterFirst*, std::shared_ptr<const std::array<ByteCell, 256>>> array_of;
  std::map<std::vector<std::pair<std::uint8_t, Entry>>, std::shared_ptr<const std::array<ByteCell, 256>>> made;
  auto cells_of = [](const std::vector<std::pair<std::uint8_t, Entry>>& two) {
    auto cells = std::make_shared<std::array<ByteCell, 256>>();
    for (const auto& [c, e] : two) (*cells)[c] = ByteCell{1, e.terminal, e.length};
    return cells;
  };
  for (unsigned b = 0; b < 128; ++b) {
    const AfterFirst* a = by_context[0][b].get();
    if (a == nullptr) continue;
    bool everywhere = true;
    if (a->one) {
      for (std::size_t i = 1; i < by_context.size() && everywhere; ++i) {
        const AfterFirst* other = by_context[i][b].get();
        everywhere = other != nullptr && other->one == a->one;
      }
      if (everywhere) table->first[b] = ByteCell{1, a->one->terminal, a->one->length};
      continue;
    }
    if (a->two.empty()) continue;
    if (by_context.size() == 1) {
      auto& cells = array_of[a];
      if (!cells) cells = cells_of(a->two);
      table->second[b] = cells;
      continue;
    }
    std::vector<std::pair<std::uint8_t, Entry>> kept;
    for (const auto& entry : a->two) {
      bool held = true;
      for (std::size_t i = 1; i < by_context.size() && held; ++i) {
        const AfterFirst* other = by_context[i][b].get();
        held = other != nullptr && std::binary_search(other->two.begin(), other->two.end(), entry);
      }
      if (held) kept.push_back(entry);
    }
    if (kept.empty()) continue;
    auto& cells = made[kept];
    if (!cells) cells = cells_of(kept);
    table->second[b] = cells;
  }
  return table;
}

}  // namespace quenvik
