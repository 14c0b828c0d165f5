// The options a saved grammar remembers: read from the document's
// data.options, they are merged into the caller's options when an instance
// is built from saved JSON, so that the grammar keeps its tree-shaping
// settings unless the caller overrides them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "engine/instance/build_error.h"
#include "engine/instance/instance_options.h"
#include "engine/instance/saved_document.h"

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
std::expected<SavedOptions, std::string> read_saved_options(const SavedDocument& document);

inline constexpr std::string_view kSavedCustomLexerMessage =
    "this grammar was saved with a custom lexer, whose class the serialized form cannot carry; re-supply it at "
    "load time with lexer=custom";

// Merges the saved options into the caller's: the lexer is adopted when the
// caller left it to the grammar and loads for the parser it was saved for;
// a saved priority, keep_all_tokens and ordered_sets replace the caller's; a
// saved maybe_placeholders fills in only when the caller gave none; the
// ambiguity is only checked. A value this build does not know is a load
// error; a custom lexer that the caller does not supply again is a
// configuration error.
std::expected<void, BuildError> merge_saved_options(const SavedOptions& saved, InstanceOptions& options);

}  // namespace quenvik
