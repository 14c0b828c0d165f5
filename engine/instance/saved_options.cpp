// Reading data.options of a saved grammar. Messages show the offending value
// as compact JSON; documents reach here through parse_saved_document, whose
// depth limit keeps that printing shallow.
#include "engine/instance/saved_options.h"

namespace quenvik {
namespace {

using json = nlohmann::json;
using Fail = std::unexpected<std::string>;

std::string shown(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The value under `key`, none for a missing key or null.
const json* given(const json& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::expected<SavedOptions, std::string> read_saved_options(const nlohmann::json& document) {
  SavedOptions out;
  if (!document.is_object()) return out;
  auto data = document.find("data");
  if (data == document.end() || !data->is_object()) return out;
  auto options = data->find("options");
  if (options == data->end()) return out;
  if (!options->is_object()) return Fail("`data.options` is not an object");

  for (auto [key, field] : {std::pair{"parser", &out.parser}, {"lexer", &out.lexer}, {"ambiguity", &out.ambiguity}}) {
    const json* v = given(*options, key);
    if (!v) continue;
    if (!v->is_string()) return Fail(std::string("`data.options.") + key + "` is not a string: " + shown(*v));
    *field = v->get<std::string>();
  }
  if (auto p = options->find("priority"); p != options->end()) {
    out.priority_given = true;
    if (p->is_string()) {
      out.priority = p->get<std::string>();
    } else if (!p->is_null()) {
      return Fail("`data.options.priority` is not a string or null: " + shown(*p));
    }
  }
  for (auto [key, field] : {std::pair{"keep_all_tokens", &out.keep_all_tokens},
                            {"maybe_placeholders", &out.maybe_placeholders},
                            {"ordered_sets", &out.ordered_sets}}) {
    const json* v = given(*options, key);
    if (!v) continue;
    if (!v->is_boolean()) return Fail(std::string("`data.options.") + key + "` is not a bool: " + shown(*v));
    *field = v->get<bool>();
  }
  return out;
}

}  // namespace quenvik
