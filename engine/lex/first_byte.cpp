// First-byte table build (see first_byte.h). The look-behind contexts (text
// start, after "\n", "\r", a word byte, a non-word byte) cover every start
// state the scanner's automaton can be in; an entry is kept only when every
// distinct context gives it, so that the bytes before a position never
// matter. Bytes with which a backtracking-engine pattern may begin are left
// to the scanner, since such a pattern can come first in list order.
#include "engine/lex/first_byte.h"

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/lex/lexer_callback.h"
#include "engine/pattern/re_flags.h"
#include "engine/regex/dense_dfa.h"
#include "engine/regex/nfa.h"
#include "engine/regex/probe.h"
#include "engine/regex/syntax.h"

namespace quenvik {

namespace {

struct Entry {
  std::uint32_t terminal;
  std::uint32_t length;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct ContextLists {
  std::map<std::uint8_t, Entry> one;
  std::map<std::uint16_t, Entry> two;  // key: first byte << 8 | second byte
};

}  // namespace

std::unique_ptr<FirstByteTable> build_first_byte_table(const Scanner& scanner, std::span<const std::string> fast_texts,
                                                       std::uint32_t g_regex_flags) {
  auto table = std::make_unique<FirstByteTable>();
  if (!fast_lexing_enabled() || !scanner.fast) return table;
  const FastMatcher& fast = *scanner.fast;
  if (fast_texts.size() != fast.fast_ids.size()) return table;

  const regex::SyntaxSettings settings = syntax_settings_from_flags(g_regex_flags);
  std::vector<regex::Hir> hirs;
  for (const std::string& text : fast_texts) {
    auto hir = regex::parse_hir(text, settings);
    if (!hir) return table;
    hirs.push_back(std::move(*hir));
  }
  auto nfa = regex::compile_nfa(hirs);
  if (!nfa) return table;
  auto built = regex::DenseDfa::build(*nfa, false, regex::kDenseStateCap);
  if (!built) return table;
  const regex::DenseDfa& dfa = **built;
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
  std::vector<std::pair<std::uint32_t, std::optional<std::uint8_t>>> contexts;
  for (const Context& c : all) {
    std::uint32_t s0 = dfa.start_state(c.ctx);
    bool seen = false;
    for (const auto& taken : contexts) seen = seen || taken.first == s0;
    if (!seen) contexts.push_back({s0, c.byte});
  }

  const SlowMatcher* slow = scanner.slow ? &*scanner.slow : nullptr;
  std::unordered_map<std::uint32_t, bool> memo;
  std::vector<ContextLists> lists;
  for (const auto& [s0, context] : contexts) {
    ContextLists l;
    for (unsigned b = 0; b < 128; ++b) {
      if (slow && (!slow->prefilter || (*slow->prefilter)[b])) continue;
      const std::uint32_t s1 = dfa.next_byte(s0, static_cast<std::uint8_t>(b));
      if (dfa.is_dead(s1)) continue;
      const std::uint32_t eoi = dfa.next(s1, dfa.eoi_class());
      if (!dfa.is_match(s1) && !(!dfa.is_dead(eoi) && dfa.is_match(eoi))) continue;
      const std::uint8_t one[1] = {static_cast<std::uint8_t>(b)};
      if (auto m = regex::probe_definite_match(dfa, slots, s1, context, one, memo)) {
        l.one[static_cast<std::uint8_t>(b)] = Entry{m->first, m->second};
        continue;
      }
      for (unsigned c = 0; c < 128; ++c) {
        const std::uint32_t s2 = dfa.next_byte(s1, static_cast<std::uint8_t>(c));
        if (dfa.is_dead(s2)) continue;
        const std::uint8_t two[2] = {static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
        if (auto m = regex::probe_definite_match(dfa, slots, s2, context, two, memo))
          l.two[static_cast<std::uint16_t>(b << 8 | c)] = Entry{m->first, m->second};
      }
    }
    lists.push_back(std::move(l));
  }
  if (lists.empty()) return table;

  for (const auto& [b, e] : lists[0].one) {
    bool everywhere = true;
    for (std::size_t i = 1; i < lists.size() && everywhere; ++i) {
      auto it = lists[i].one.find(b);
      everywhere = it != lists[i].one.end() && it->second == e;
    }
    if (everywhere) table->first[b] = ByteCell{1, e.terminal, e.length};
  }
  for (const auto& [key, e] : lists[0].two) {
    bool everywhere = true;
    for (std::size_t i = 1; i < lists.size() && everywhere; ++i) {
      auto it = lists[i].two.find(key);
      everywhere = it != lists[i].two.end() && it->second == e;
    }
    if (!everywhere) continue;
    auto& second = table->second[key >> 8];
    if (!second) second = std::make_unique<std::array<ByteCell, 256>>();
    (*second)[key & 0xFF] = ByteCell{1, e.terminal, e.length};
  }
  return table;
}

}  // namespace quenvik
