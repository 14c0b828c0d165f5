// The saved-grammar writer: one compiled LALR grammar (its parse table,
// terminal definitions, ignore and start names) and the instance's settings
// become one canonical JSON text. Canonical means byte for byte the same for
// the same grammar and settings: every object's keys sorted bytewise, every
// list in a fixed order, the table in the builder's state numbering. The
// loader (json_loader.h) reads it back without compiling the grammar.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/lalr/parse_table.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

// The version that every saved document carries under
// "quenvik_format_version" (the module's SAVE_FORMAT_VERSION).
inline constexpr std::uint64_t kSaveFormatVersion = 1;

// The instance's settings as the document records them under data.options.
struct SaveOptions {
  std::string lexer;  // "basic", "contextual", "dynamic", "dynamic_complete" or "custom"
  std::vector<std::string> start;
  std::string parser;                   // "lalr" or "earley"; only "lalr" is saved
  std::string ambiguity;                // "auto" or "explicit"
  std::optional<std::string> priority;  // "auto", "normal", "invert"; absent when priorities are off
  std::uint32_t g_regex_flags = 0;
  bool keep_all_tokens = false;
  bool maybe_placeholders = true;
  bool ordered_sets = true;
  bool use_bytes = false;
  bool translate_python_regex = false;
  bool propagate_positions = false;
};

// The whole document, ending in one line feed, or the message of a refusal:
// "save is only implemented for the LALR(1) parser.", "terminal {}: width: {}"
// or "serialize envelope: {}". `terminals` are the instance's definitions in
// terminal order; names of `tables.id_to_token` without one (but "$END") are
// listed as declared terminals.
std::expected<std::string, std::string> to_canonical_json(const ParseTable& tables,
                                                          std::span<const TerminalDef> terminals,
                                                          std::span<const std::string> ignore,
                                                          std::span<const std::string> start,
                                                          const SaveOptions& options);

}  // namespace quenvik
