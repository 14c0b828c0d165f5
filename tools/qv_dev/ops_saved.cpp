// qv-dev op `from_json`: builds a grammar instance from a saved grammar with
// the request's options and parses a text with it.
#include "engine/instance/tolm.h"
#include "instance_request.h"
#include "registry.h"

namespace qvdev {
namespace {

json op_from_json(const json& req) {
  const auto saved = field<std::string>(req, "json");
  auto instance = quenvik::TolmInstance::from_json(saved, instance_options_field(req));
  if (!instance) return build_error_json(instance.error());
  return parse_with_instance(*instance, req);
}

}  // namespace

QV_DEV_OP("from_json", op_from_json);

}  // namespace qvdev
