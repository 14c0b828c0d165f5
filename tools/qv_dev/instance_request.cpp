// Instance options from a request, and the parse answer of an instance.
#include "instance_request.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/compiler/file_loaders.h"
#include "parse_output.h"

namespace qvdev {

using namespace quenvik;

namespace {

// The string field `name` of the options, one of `allowed`.
std::optional<std::string> choice(const json& options, const char* name, std::initializer_list<const char*> allowed) {
  // A missing or null option comes back empty without being checked against `allowed`, and the
  // caller then leaves its default in place.
  auto value = optional_string(options, name);
  if (!value) return value;
  for (const char* a : allowed)
    if (*value == a) return value;
  throw BadRequest(std::string("option \"") + name + "\" does not take " + *value);
}
}  // namespace

// The `contains` test has to come first, since operator[] on a const json is undefined for a key
// that is not there. Null and missing give the same result here, so an option that must tell them
// apart, like "priority" below, cannot be read this way.
std::optional<std::string> optional_string(const json& obj, const char* name) {
  if (!obj.contains(name) || obj[name].is_null()) return std::nullopt;
  return field<std::string>(obj, name);
}

// The inline text wins when both fields are given, and an empty string counts as given: with
// {"text": ""} the text is empty and "text_file" is not looked at.
std::string text_or_file_field(const json& req, const char* text_name, const char* file_name) {
  if (req.contains(text_name) && !req[text_name].is_null()) return field<std::string>(req, text_name);
  const auto path = field<std::string>(req, file_name);
  // Binary mode keeps the file's bytes as they are, line endings included, so byte offsets in the
  // text are also offsets in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadRequest("cannot read " + path);
  std::ostringstream text;
  // Inserting the buffer of an empty file sets the failbit of `text`, so a check of the stream
  // state here would refuse empty files; str() still gives the empty string.
  text << in.rdbuf();
  if (find_invalid_utf8(text.str()) != std::string::npos) throw BadRequest(path + " is not UTF-8");
  return text.str();
}

// The caller owns the loaders and must keep them alive while raw pointers to them are in use. With
// no directories the list still holds the relative-import loader.
std::vector<std::unique_ptr<ImportLoader>> file_import_loaders(const std::vector<std::string>& directories) {
  std::vector<std::unique_ptr<ImportLoader>> loaders;
  for (const std::string& dir : directories) loaders.push_back(std::make_unique<ImportDirLoader>(dir));
  loaders.push_back(std::make_unique<RelativeImportLoader>());
  return loaders;
}

// Starts from a default InstanceOptions and overwrites fields from the request. A bad value throws
// BadRequest, so a half-filled result never reaches the caller.
InstanceOptions instance_options_field(const json& req) {
  InstanceOptions o;
  auto it = req.find("options");
  if (it == req.end() || it->is_null()) return o;
  const json& options = *it;
  if (!options.is_object()) throw BadRequest("field \"options\" must be an object");
  static const char* const kKnown[] = {"parser",
                                       "lexer",
                                       "start",
                                       "ambiguity",
                                       "priority",
                                       "propagate_positions",
                                       "maybe_placeholders",
                                       "keep_all_tokens",
                                       "g_regex_flags",
                                       "use_bytes",
                                       "translate_python_regex",
                                       "ordered_sets",
                                       "import_paths"};
  // Keys are checked before any value is read, so a misspelled option is refused instead of
  // silently leaving a default. "import_paths" passes although it is not read here;
  // instance_from_grammar_field reads it. A new option must be added to kKnown as well.
  for (const auto& [key, value] : options.items())
    if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown))
      throw BadRequest("unknown option \"" + key + "\"");

  if (auto parser = optional_string(options, "parser")) {
    auto kind = parser_kind_named(*parser);
    if (!kind) throw BadRequest("option \"parser\" does not take " + *parser);
    o.parser = *kind;
  }
  if (auto lexer = optional_string(options, "lexer")) {
    auto requested = requested_lexer_named(*lexer);
    if (!requested) throw BadRequest("option \"lexer\" does not take " + *lexer);
    o.lexer = *requested;
  }
  // A single name is wrapped in a list, so "a" and ["a"] give the same start; null keeps the
  // default.
  if (auto start = options.find("start"); start != options.end() && !start->is_null()) {
    o.start = start->is_string() ? std::vector<std::string>{start->get<std::string>()}
                                 : field<std::vector<std::string>>(options, "start");
  }
  // "auto" and "resolve" both end as Resolve.
  if (auto ambiguity = choice(options, "ambiguity", {"auto", "resolve", "explicit"}))
    o.ambiguity = *ambiguity == "explicit" ? Ambiguity::Explicit : Ambiguity::Resolve;
  // Null and missing differ here: null turns priorities off with None, while a missing key keeps
  // the default mode.
  if (auto priority = options.find("priority"); priority != options.end()) {
    if (priority->is_null()) {
      o.priority = PriorityMode::None;
    } else {
      auto mode = priority_mode_named(field<std::string>(options, "priority"));
      if (!mode) throw BadRequest("option \"priority\" does not take " + options["priority"].get<std::string>());
      o.priority = *mode;
    }
  }
  o.propagate_positions = field_or<bool>(options, "propagate_positions", false);
  // No fallback is written here, so the default of InstanceOptions itself stands when the option
  // is missing or null; g_regex_flags below works the same way.
  if (options.contains("maybe_placeholders") && !options["maybe_placeholders"].is_null())
    o.maybe_placeholders = field<bool>(options, "maybe_placeholders");
  o.keep_all_tokens = field_or<bool>(options, "keep_all_tokens", false);
  if (options.contains("g_regex_flags") && !options["g_regex_flags"].is_null())
    o.g_regex_flags = field<std::uint32_t>(options, "g_regex_flags");
  o.use_bytes = field_or<bool>(options, "use_bytes", false);
  o.translate_python_regex = field_or<bool>(options, "translate_python_regex", false);
  o.ordered_sets = field_or<bool>(options, "ordered_sets", true);
  return o;
}

std::expected<TolmInstance, BuildError> instance_from_grammar_field(const json& req) {
  const std::string grammar = text_or_file_field(req, "grammar", "grammar_file");
  InstanceOptions options = instance_options_field(req);
  // This is the same test text_or_file_field makes, so the source path is set exactly when the
  // grammar came from the file.
  if (!req.contains("grammar") || req["grammar"].is_null())
    options.source_path = field<std::string>(req, "grammar_file");
  std::vector<std::string> directories;
  // instance_options_field has already thrown for options that are neither null nor an object, so
  // skipping here means there are none.
  if (auto it = req.find("options"); it != req.end() && it->is_object())
    directories = field_or<std::vector<std::string>>(*it, "import_paths", {});
  options.import_paths = file_import_loaders(directories);
  options.postlex = indenter_field(req);
  return TolmInstance::from_grammar(grammar, std::move(options));
}

json build_error_json(const BuildError& e) {
  const std::string message = display_build_error(e);
  return {{"error", message}, {"kind", build_error_kind_name(e.kind)}, {"payload", {{"message", message}}}};
}

json parse_with_instance(const TolmInstance& instance, const json& req) {
  const std::string text = text_or_file_field(req, "text", "text_file");
  const auto start = optional_string(req, "start");
  const std::string output = field_or<std::string>(req, "output", "tree");
  // Checked before the parse, so a wrong value is refused without doing that work.
  if (output != "tree" && output != "summary") throw BadRequest("field \"output\" must be \"tree\" or \"summary\"");
  const bool positions = field_or<bool>(req, "positions", false);
  auto parsed = instance.parse(text, start, nullptr);
  if (!parsed) return parse_error_json(parsed.error());
  if (output == "summary") return {{"summary", tree_summary_json(*parsed->result, text.size())}};
  return {{"tree", tree_json(*parsed->result, *parsed->tables, positions)}};
}

}  // namespace qvdev
