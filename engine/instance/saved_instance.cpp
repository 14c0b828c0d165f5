// An instance and its saved JSON: building one from a saved grammar (the
// document read and checked, the saved options merged into the caller's, the
// tables loaded, only the lexers built) and saving one.
#include <utility>

#include "engine/base/common.h"
#include "engine/instance/json_loader.h"
#include "engine/instance/saved_options.h"
#include "engine/instance/tolm.h"

namespace quenvik {

// Takes two steps: the text becomes a SavedDocument, and the overload below builds the instance
// from it. The document is a local that dies on return, so nothing in the finished instance may
// keep a JsonValue handle into it.
std::expected<TolmInstance, BuildError> TolmInstance::from_json(std::string_view text, InstanceOptions options) {
  auto document = open_saved_document(text);
  if (!document) return std::unexpected(BuildError::load(std::move(document.error())));
  return from_json(*document, std::move(options));
}

std::expected<TolmInstance, BuildError> TolmInstance::from_json(const SavedDocument& document, InstanceOptions options,
                                                                std::optional<LoadedSavedGrammar> given) {
  auto saved = read_saved_options(document);
  if (!saved) return std::unexpected(BuildError::load(std::move(saved.error())));
  // The merge must come before the lexer choice and the placeholder flag, since both are worked
  // out from the merged options.
  if (auto merged = merge_saved_options(*saved, options); !merged) return std::unexpected(std::move(merged.error()));
  auto lexer = resolve_lexer(options);
  if (!lexer) return std::unexpected(std::move(lexer.error()));
  const bool maybe_placeholders = options.effective_maybe_placeholders();
  // Tables passed in are reused only if present and loaded under the same placeholder setting.
  // With given at false and the merged options at true, they are dropped and loaded again from the
  // document. A match with the document itself is not checked, so the caller must pair them.
  if (!given || given->maybe_placeholders != maybe_placeholders || !given->tables) {
    auto loaded = load_saved_grammar(document, maybe_placeholders);
    if (!loaded) return std::unexpected(BuildError::load(std::move(loaded.error())));
    given = LoadedSavedGrammar{std::make_shared<const ParseTable>(std::move(loaded->parse_table)),
                               std::move(loaded->lexer_conf), std::move(loaded->start), maybe_placeholders};
  }

  // Read before the return statement, which moves options away. Without a postlex the list stays
  // empty.
  std::vector<std::string> always_accept;
  if (options.postlex) always_accept = options.postlex->always_accept();
  return assemble_lexers(std::move(given->tables), std::move(given->lexer_conf), std::move(given->start), *lexer,
                         std::move(always_accept), std::move(options));
}

SaveOptions TolmInstance::save_options() const {
  SaveOptions o;
  o.lexer = lexer_option_name(lexer);
  o.start = starts;
  o.parser = parser_kind_name(parser);
  o.ambiguity = ambiguity == Ambiguity::Resolve ? "auto" : "explicit";
  // With PriorityMode::None the field keeps its default instead of receiving a name.
  if (priority != PriorityMode::None) o.priority = priority_mode_name(priority);
  o.g_regex_flags = g_regex_flags;
  o.keep_all_tokens = keep_all_tokens;
  o.maybe_placeholders = maybe_placeholders;
  o.ordered_sets = ordered_sets;
  o.use_bytes = use_bytes;
  o.translate_python_regex = translate_python_regex;
  o.propagate_positions = propagate_positions;
  return o;
}

std::expected<std::string, std::string> TolmInstance::to_canonical_json() const {
  // A null table throws, while other failures come back as the error string.
  if (!tables) throw InternalError("instance without a parse table");
  // The namespace is needed: inside the member, the bare name would find this method and hide the
  // free function.
  return quenvik::to_canonical_json(*tables, terminals, ignore, starts, save_options());
}

}  // namespace quenvik
