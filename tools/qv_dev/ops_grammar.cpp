// qv-dev op `parse_grammar`: the whole road from grammar text and options to
// a tree. The instance options come by their Python names (import_paths as
// directory loaders, then the relative-import loader), the native Indenter
// serves as post-lexer when "indenter" is given; the answer is a build
// refusal with its kind, or the parse answer of the instance.
#include "engine/instance/tolm.h"
#include "instance_request.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_parse_grammar(const json& req) {
  auto instance = instance_from_grammar_field(req);
  if (!instance) return build_error_json(instance.error());
  return parse_with_instance(*instance, req);
}

}  // namespace

QV_DEV_OP("parse_grammar", op_parse_grammar);

}  // namespace qvdev
