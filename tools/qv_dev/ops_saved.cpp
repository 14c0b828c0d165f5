// qv-dev ops `to_json` and `from_json`: the saved-grammar text of an instance
// built from grammar text, and an instance built from a saved grammar with
// the request's options, parsing a text.
#include "engine/instance/tolm.h"
#include "instance_request.h"
#include "registry.h"

namespace qvdev {
namespace {

// A writer refusal (an Earley instance) has the kind "unsupported", as the
// Python face raises it.
json op_to_json(const json& req) {
  auto instance = instance_from_grammar_field(req);
  if (!instance) return build_error_json(instance.error());
  auto text = instance->to_canonical_json();
  if (!text) return {{"error", text.error()}, {"kind", "unsupported"}};
  return {{"json", std::move(*text)}};
}

json op_from_json(const json& req) {
  const auto saved = field<std::string>(req, "json");
  auto instance = quenvik::TolmInstance::from_json(saved, instance_options_field(req));
  if (!instance) return build_error_json(instance.error());
  return parse_with_instance(*instance, req);
}

}  // namespace

QV_DEV_OP("to_json", op_to_json);
QV_DEV_OP("from_json", op_from_json);

}  // namespace qvdev
