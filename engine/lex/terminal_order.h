// The order in which a lexer's terminals compete when several match at one
// place: higher priority first, then the wider pattern (unbounded first),
// then the longer pattern text, then the name bytewise. The basic lexer
// build computes it once per terminal list; it is the main scanner's
// priority order and the order of the shadowed-literal analysis.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/pattern/terminal.h"
#include "engine/pattern/width.h"

namespace quenvik {

// The sort keys of every terminal, by id.
struct TerminalOrderKeys {
  std::vector<std::uint64_t> max_width;     // characters; u64 max = unbounded or unmeasurable
  std::vector<std::uint64_t> value_length;  // characters of the pattern's value text
};

TerminalOrderKeys terminal_order_keys(std::span<const TerminalDef> terminals, std::uint32_t g_regex_flags);

// Each terminal's width as the keys and the lexer build's checks measure it:
// pattern_width of its regexp with the global flags.
std::vector<std::expected<Width, std::string>> terminal_widths(std::span<const TerminalDef> terminals,
                                                               std::uint32_t g_regex_flags);

// True when terminal a ranks before terminal b.
bool terminal_order_is_less(std::span<const TerminalDef> terminals, const TerminalOrderKeys& keys, std::uint32_t a,
                            std::uint32_t b);

// The terminal ids in match-priority order (a stable sort of 0..n-1).
std::vector<std::uint32_t> terminal_order(std::span<const TerminalDef> terminals, std::uint32_t g_regex_flags);
// The same from the widths terminal_widths gave.
std::vector<std::uint32_t> terminal_order(std::span<const TerminalDef> terminals,
                                          std::span<const std::expected<Width, std::string>> widths);

}  // namespace quenvik
