// Terminal order (see terminal_order.h). Widths are measured with the global
// flags merged in: under re.X a pattern's width is that of its verbose form.
#include "engine/lex/terminal_order.h"

#include <algorithm>
#include <numeric>

#include "engine/base/common.h"
#include "engine/lex/lexed_token.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"

namespace quenvik {

// Ranks terminals by comparing precomputed keys. Widths are measured first, keys_of joins them
// with the text lengths into vectors indexed by terminal id, and terminal_order sorts the ids with
// terminal_order_is_less. Priority and name are read from the terminal list itself, so keys and
// list must belong together.
std::vector<std::expected<Width, std::string>> terminal_widths(std::span<const TerminalDef> terminals,
                                                               std::uint32_t g_regex_flags) {
  std::vector<std::expected<Width, std::string>> widths;
  widths.reserve(terminals.size());
  for (const TerminalDef& t : terminals) widths.push_back(pattern_width(pattern_to_regexp(t.pattern), g_regex_flags));
  return widths;
}

namespace {

TerminalOrderKeys keys_of(std::span<const TerminalDef> terminals,
                          std::span<const std::expected<Width, std::string>> widths) {
  // Widths are matched to terminals by position alone. This catches a list of another length, not
  // one of equal length in another order.
  if (widths.size() != terminals.size()) throw InternalError("internal: terminal widths of another terminal list");
  TerminalOrderKeys keys;
  keys.max_width.reserve(terminals.size());
  keys.value_length.reserve(terminals.size());
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    // A pattern whose width could not be measured gets the largest u64, so at equal priority it
    // ranks ahead of one with maximum width 5 instead of failing the sort.
    keys.max_width.push_back(widths[i] ? widths[i]->max : ~std::uint64_t{0});
    keys.value_length.push_back(count_chars(terminals[i].pattern.value));
  }
  return keys;
}

}  // namespace

TerminalOrderKeys terminal_order_keys(std::span<const TerminalDef> terminals, std::uint32_t g_regex_flags) {
  return keys_of(terminals, terminal_widths(terminals, g_regex_flags));
}

bool terminal_order_is_less(std::span<const TerminalDef> terminals, const TerminalOrderKeys& keys, std::uint32_t a,
                            std::uint32_t b) {
  if (a >= terminals.size() || b >= terminals.size() || a >= keys.max_width.size() || b >= keys.max_width.size() ||
      a >= keys.value_length.size() || b >= keys.value_length.size())
    throw InternalError("internal: terminal id out of range in the terminal order");
  const TerminalDef& ta = terminals[a];
  const TerminalDef& tb = terminals[b];
  // Each key decides only when it differs, and larger comes first. With equal priorities, widths 3
  // and 3 and text lengths 2 and 5, the terminal with length 5 ranks first.
  if (ta.priority != tb.priority) return ta.priority > tb.priority;
  if (keys.max_width[a] != keys.max_width[b]) return keys.max_width[a] > keys.max_width[b];
  if (keys.value_length[a] != keys.value_length[b]) return keys.value_length[a] > keys.value_length[b];
  return ta.name < tb.name;  // std::string compares bytewise, a prefix first
}

std::vector<std::uint32_t> terminal_order(std::span<const TerminalDef> terminals, std::uint32_t g_regex_flags) {
  // The temporary width vector lives until the end of this full expression, so the span made from
  // it stays valid for the whole call.
  return terminal_order(terminals, terminal_widths(terminals, g_regex_flags));
}

std::vector<std::uint32_t> terminal_order(std::span<const TerminalDef> terminals,
                                          std::span<const std::expected<Width, std::string>> widths) {
  TerminalOrderKeys keys = keys_of(terminals, widths);
  std::vector<std::uint32_t> order(terminals.size());
  std::iota(order.begin(), order.end(), 0u);
  // Terminals equal in all four keys compare false both ways, and the stable sort then keeps the
  // lower id first because the ids start out ascending.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return terminal_order_is_less(terminals, keys, a, b); });
  return order;
}

}  // namespace quenvik
