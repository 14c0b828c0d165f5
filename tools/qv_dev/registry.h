// qv-dev's op table. Each area of the engine registers its ops from its own
// file with QV_DEV_OP; main.cpp reads requests and dispatches by "op".
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qvdev {

using json = nlohmann::json;
using OpFn = std::function<json(const json& request)>;

// A malformed request: answered with {"bad_request": what}.
class BadRequest : public std::runtime_error {
 public:
  explicit BadRequest(const std::string& what) : std::runtime_error(what) {}
};

std::map<std::string, OpFn>& op_table();

struct OpRegistrar {
  OpRegistrar(const char* name, OpFn fn) { op_table().emplace(name, std::move(fn)); }
};

// Field access with the request's own error reporting.
template <typename T>
T field(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) throw BadRequest(std::string("missing field \"") + name + "\"");
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    throw BadRequest(std::string("field \"") + name + "\" has the wrong type");
  }
}

template <typename T>
T field_or(const json& req, const char* name, T fallback) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    throw BadRequest(std::string("field \"") + name + "\" has the wrong type");
  }
}

}  // namespace qvdev

#define QV_DEV_CONCAT2(a, b) a##b
#define QV_DEV_CONCAT(a, b) QV_DEV_CONCAT2(a, b)
#define QV_DEV_OP(name, fn) \
  static ::qvdev::OpRegistrar QV_DEV_CONCAT(qv_dev_op_, __LINE__)(name, fn)
