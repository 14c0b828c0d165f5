// Rule records and rule shapes. Each compiled rule keeps the rule as the
// grammar states it and a precomputed RuleShape: which popped children a
// reduction keeps, where empty placeholders go, which children are spliced
// into the node, whether a single child replaces the node, and the node's
// display id. The table builder reads only origins, expansions and
// priorities; reductions follow the shapes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/tree/model.h"

namespace quenvik {

// A grammar symbol: a terminal (possibly filtered out of trees) or a
// non-terminal. Terminals and non-terminals of the same name are different.
struct Symbol {
  std::string name;
  bool is_terminal = false;
  bool filter_out = false;  // terminals only

  static Symbol terminal(std::string n, bool filter = false) { return {std::move(n), true, filter}; }
  static Symbol nonterminal(std::string n) { return {std::move(n), false, false}; }
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

struct RuleDef {
  std::string origin;
  std::vector<Symbol> expansion;
  std::vector<bool> empty_indices;  // per node slot: true = placeholder
  std::optional<std::string> alias;
  std::optional<std::string> template_source;
  std::optional<std::int32_t> priority;
  std::uint64_t order = 0;
  bool keep_all_tokens = false;
  bool expand1 = false;
};

struct ShapeEntry {
  std::uint64_t child = 0;         // index in the expansion
  std::uint64_t placeholders = 0;  // None values inserted before it
  bool splice = false;             // its own children replace it
  friend bool operator==(const ShapeEntry&, const ShapeEntry&) = default;
};

struct RuleShape {
  std::vector<ShapeEntry> entries;
  std::uint64_t trailing_placeholders = 0;
  DisplayId display_id = 0;
  bool expand1 = false;
  bool inline_ = false;  // origin begins with "_": the reduction yields a Splice
  friend bool operator==(const RuleShape&, const RuleShape&) = default;
};

struct RuleRecord {
  std::string origin;
  std::vector<Symbol> expansion;
  std::vector<bool> empty_indices;
  RuleShape shape;
  std::optional<std::string> alias;
  std::optional<std::int32_t> priority;
  std::uint64_t order = 0;
  std::uint32_t origin_id = 0;
  DisplayId display_id = 0;
  bool expand1 = false;
  bool keep_all_tokens = false;
};

// The one failure of shape building: the rule's origin and the message.
struct ShapeError {
  std::string origin;
  std::string message;
};

std::expected<RuleShape, ShapeError> build_rule_shape(const std::string& origin, bool has_alias,
                                                      const std::vector<Symbol>& expansion, bool expand1,
                                                      bool keep_all_tokens, const std::vector<bool>& empty_indices,
                                                      bool maybe_placeholders, DisplayId display_id);

std::expected<RuleRecord, ShapeError> build_rule_record(RuleDef def, std::uint32_t origin_id, DisplayId display_id,
                                                        bool maybe_placeholders);

}  // namespace quenvik
