// qv-dev op `parse_grammar`: the whole road from grammar text and options to
// a tree. The instance options come by their Python names (import_paths as
// directory loaders, then the relative-import loader), the native Indenter
// serves as post-lexer when "indenter" is given; the answer is a build
// refusal with its kind, or the parse answer of the instance.
#include "engine/instance/tolm.h"
#include "instance_request.h"
#include "parse_output.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_parse_grammar(const json& req) {
  const std::string grammar = text_or_file_field(req, "grammar", "grammar_file");
  quenvik::InstanceOptions options = instance_options_field(req);
  if (!req.contains("grammar") || req["grammar"].is_null()) options.source_path = field<std::string>(req, "grammar_file");
  std::vector<std::string> directories;
  if (auto it = req.find("options"); it != req.end() && it->is_object())
    directories = field_or<std::vector<std::string>>(*it, "import_paths", {});
  options.import_paths = file_import_loaders(directories);
  options.postlex = indenter_field(req);
  auto instance = quenvik::TolmInstance::from_grammar(grammar, std::move(options));
  if (!instance) return build_error_json(instance.error());
  return parse_with_instance(*instance, req);
}

}  // namespace

QV_DEV_OP("parse_grammar", op_parse_grammar);

}  // namespace qvdev
