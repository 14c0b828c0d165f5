// The options a saved grammar remembers: read from the document's
// data.options, they are merged into the caller's options when an instance
// is built from saved JSON, so that the grammar keeps its tree-shaping
// settings unless the caller overrides them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quenvik {

// Each field is absent when the key is missing or JSON null; the priority
// alone tells null (priorities off) apart from missing.
struct SavedOptions {
  std::optional<std::string> parser;
  std::optional<std::string> lexer;
  std::optional<std::string> ambiguity;
  bool priority_given = false;          // the key is present, null included
  std::optional<std::string> priority;  // none when given as null
  std::optional<bool> keep_all_tokens;
  std::optional<bool> maybe_placeholders;
  std::optional<bool> ordered_sets;
};

// Reads parser, lexer, ambiguity, priority, keep_all_tokens,
// maybe_placeholders and ordered_sets, in that order; the first value of the
// wrong type is the message. A document without data.options saved nothing.
std::expected<SavedOptions, std::string> read_saved_options(const nlohmann::json& document);

}  // namespace quenvik
