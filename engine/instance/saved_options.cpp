// Reading data.options of a saved grammar. Messages show the offending value
// as compact JSON, bounded as every quoted text is; documents reach here
// through parse_saved_document, whose depth limit keeps that printing shallow.
#include "engine/instance/saved_options.h"

#include "engine/base/quoted.h"

namespace quenvik {
namespace {

using Fail = std::unexpected<std::string>;

// Used by the merge alone: the value had the right JSON type when read, but this build knows no
// such name for the key.
BuildError unrecognized(const char* key, const std::string& value) {
  return BuildError::load(std::string("unrecognized `data.options.") + key +
                          "` in the saved grammar: " + debug_quoted(value));
}

std::string shown(JsonValue v) { return message_excerpt(v.dump()); }

// The value under `key`, none for a missing key or null.
JsonValue given(JsonValue options, const char* key) {
  // A JSON null is still a found value, so it needs its own test. Folding it into the empty
  // JsonValue lets callers skip null and missing keys with one check.
  const JsonValue v = options.find(key);
  return v && !v.is_null() ? v : JsonValue();
}

}  // namespace

std::expected<SavedOptions, std::string> read_saved_options(const SavedDocument& document) {
  SavedOptions out;
  const JsonValue root = document.root();
  // Only a present `data.options` of the wrong type is an error. A root or `data` that is not an
  // object yields the empty options, as if nothing had been saved.
  if (!root.is_object()) return out;
  const JsonValue data = root.find("data");
  if (!data || !data.is_object()) return out;
  const JsonValue options = data.find("options");
  if (!options) return out;
  if (!options.is_object()) return Fail("`data.options` is not an object");

  // The first element spells out std::pair so that the list's type can be deduced; the others
  // convert to it. List order decides which message wins when several values have the wrong type.
  for (auto [key, field] : {std::pair{"parser", &out.parser}, {"lexer", &out.lexer}, {"ambiguity", &out.ambiguity}}) {
    const JsonValue v = given(options, key);
    if (!v) continue;
    if (!v.is_string()) return Fail(std::string("`data.options.") + key + "` is not a string: " + shown(v));
    *field = std::string(v.string());
  }
  // Looked up with find, not given, because null carries meaning here: `"priority": null` leaves
  // priority_given true and priority empty, while a missing key leaves both untouched.
  if (const JsonValue p = options.find("priority")) {
    out.priority_given = true;
    if (p.is_string()) {
      out.priority = std::string(p.string());
    } else if (!p.is_null()) {
      return Fail("`data.options.priority` is not a string or null: " + shown(p));
    }
  }
  for (auto [key, field] : {std::pair{"keep_all_tokens", &out.keep_all_tokens},
                            {"maybe_placeholders", &out.maybe_placeholders},
                            {"ordered_sets", &out.ordered_sets}}) {
    const JsonValue v = given(options, key);
    if (!v) continue;
    if (!v.is_boolean()) return Fail(std::string("`data.options.") + key + "` is not a bool: " + shown(v));
    *field = v.boolean();
  }
  return out;
}

std::expected<void, BuildError> merge_saved_options(const SavedOptions& saved, InstanceOptions& options) {
  // Stays false when no parser was saved, so a saved lexer is then not adopted.
  bool same_parser = false;
  // The saved parser is validated and compared but never written to the options: the caller's
  // parser stands.
  if (saved.parser) {
    const auto parser = parser_kind_named(*saved.parser);
    if (!parser) return std::unexpected(unrecognized("parser", *saved.parser));
    same_parser = *parser == options.parser;
  }
  // Tested before the parser comparison matters, so a saved custom lexer is refused under Auto
  // even for another parser. A caller who names any lexer gets past this.
  if (saved.lexer == "custom" && options.lexer == RequestedLexer::Auto)
    return std::unexpected(BuildError::configuration(std::string(kSavedCustomLexerMessage)));
  if (options.lexer == RequestedLexer::Auto && saved.lexer && same_parser) {
    // "auto" is a request, never a saved lexer.
    auto lexer = requested_lexer_named(*saved.lexer);
    if (!lexer || *lexer == RequestedLexer::Auto) return std::unexpected(unrecognized("lexer", *saved.lexer));
    options.lexer = *lexer;
  }
  if (saved.ambiguity && *saved.ambiguity != "auto" && *saved.ambiguity != "resolve" && *saved.ambiguity != "explicit")
    return std::unexpected(unrecognized("ambiguity", *saved.ambiguity));
  // With null saved, a caller's Auto becomes None; with the key missing, Auto stays.
  if (saved.priority_given) {
    if (!saved.priority) {
      options.priority = PriorityMode::None;
    } else if (auto mode = priority_mode_named(*saved.priority)) {
      options.priority = *mode;
    } else {
      return std::unexpected(unrecognized("priority", *saved.priority));
    }
  }
  if (saved.keep_all_tokens) options.keep_all_tokens = *saved.keep_all_tokens;
  // The second test asks whether the caller gave a value, not whether it is true: an explicit
  // false survives a saved true.
  if (saved.maybe_placeholders && !options.maybe_placeholders) options.maybe_placeholders = *saved.maybe_placeholders;
  if (saved.ordered_sets) options.ordered_sets = *saved.ordered_sets;
  return {};
}

}  // namespace quenvik
