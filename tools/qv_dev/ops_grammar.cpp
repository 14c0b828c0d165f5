// qv-dev ops over an instance built from grammar text: `parse_grammar`, the
// whole road from grammar text and options to a tree, and `earley_recognize`,
// the Earley recognition alone, with the counts of what it built before any
// tree. The instance options come by their Python names (import_paths as
// directory loaders, then the relative-import loader), the native Indenter
// serves as post-lexer when "indenter" is given; a build refusal is answered
// with its kind.
#include "engine/earley/driver.h"
#include "engine/instance/tolm.h"
#include "instance_request.h"
#include "parse_output.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_parse_grammar(const json& req) {
  auto instance = instance_from_grammar_field(req);
  if (!instance) return build_error_json(instance.error());
  return parse_with_instance(*instance, req);
}

// The options of `parse_grammar` with the parser "earley": left out, it is
// filled in; any other parser is a bad request.
json with_earley_parser(const json& req) {
  json out = req;
  json& options = out["options"];
  if (options.is_null()) options = json::object();
  if (!options.is_object()) throw BadRequest("field \"options\" must be an object");
  if (!options.contains("parser") || options["parser"].is_null()) options["parser"] = "earley";
  if (options["parser"] != "earley") throw BadRequest("earley_recognize takes only the parser \"earley\"");
  return out;
}

json op_earley_recognize(const json& raw) {
  const json req = with_earley_parser(raw);
  auto instance = instance_from_grammar_field(req);
  if (!instance) return build_error_json(instance.error());
  if (instance->lexer == quenvik::ResolvedLexer::Custom)
    return parse_error_json(quenvik::ParseError::unsupported(std::string(quenvik::kUseParseCustomMessage)));
  const std::string text = text_or_file_field(req, "text", "text_file");
  auto start = instance->resolve_start(optional_string(req, "start"));
  if (!start) return parse_error_json(start.error());
  auto recognized =
      quenvik::recognize_earley(instance->earley_run_config(instance->earley_scan_source(), text, std::move(*start)));
  if (!recognized) return parse_error_json(recognized.error());
  const quenvik::Recognition& r = *recognized;
  return {{"root", r.root.has_value()},
          {"position", r.position},
          {"nodes", r.forest.nodes.size()},
          {"packed", r.forest.packed.size()},
          {"tokens", r.tokens.size()}};
}

}  // namespace

QV_DEV_OP("parse_grammar", op_parse_grammar);
QV_DEV_OP("earley_recognize", op_earley_recognize);

}  // namespace qvdev
