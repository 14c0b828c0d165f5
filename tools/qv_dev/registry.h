// qv-dev's op table. Each area of the engine registers its ops from its own
// file with QV_DEV_OP (or QV_DEV_STREAM_OP); main.cpp reads requests and
// dispatches by "op".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvdev {

using json = nlohmann::json;
using OpFn = std::function<json(const json& request)>;

// Writes one whole answer object (without the line end) to the output.
using AnswerWriter = std::function<void(std::ostream& out)>;
// An op whose answer can be too large to hold as one JSON value (the token
// list of a long text) gives a writer instead, which streams the answer piece
// by piece. The op checks the request and builds what it needs first, so
// that a bad request is still answered as one; the writer then writes.
using StreamOpFn = std::function<AnswerWriter(const json& request)>;

// How every answer, and every piece of a streamed one, is written: bytes
// that are not UTF-8 are replaced, never an exception.
inline std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

inline AnswerWriter write_json(json answer) {
  return [answer = std::move(answer)](std::ostream& out) { out << dump_json(answer); };
}

// A malformed request: answered with {"bad_request": what}.
class BadRequest : public std::runtime_error {
 public:
  explicit BadRequest(const std::string& what) : std::runtime_error(what) {}
};

std::map<std::string, StreamOpFn>& op_table();

struct OpRegistrar {
  OpRegistrar(const char* name, StreamOpFn fn) { op_table().emplace(name, std::move(fn)); }
  OpRegistrar(const char* name, OpFn fn) {
    op_table().emplace(name, [fn = std::move(fn)](const json& request) { return write_json(fn(request)); });
  }
};

// An integer of type T from a request value. json's own conversion would
// truncate a fraction, wrap a negative value or one past T's range, and cast
// a float too large for T (undefined behaviour); each is a bad request.
template <typename T>
T integer_value(const json& v, const std::string& what) {
  if (!v.is_number()) throw BadRequest(what + " has the wrong type");
  if (!v.is_number_integer()) throw BadRequest(what + " must be an integer");
  const bool fits =
      v.is_number_unsigned() ? std::in_range<T>(v.get<std::uint64_t>()) : std::in_range<T>(v.get<std::int64_t>());
  if (!fits) throw BadRequest(what + " is out of range");
  return v.is_number_unsigned() ? static_cast<T>(v.get<std::uint64_t>()) : static_cast<T>(v.get<std::int64_t>());
}

template <typename T>
struct is_integer_list : std::false_type {};
template <typename T>
struct is_integer_list<std::vector<T>> : std::bool_constant<std::is_integral_v<T> && !std::is_same_v<T, bool>> {};

// A request value as T, integers (alone or in a list) checked as above.
template <typename T>
T request_value(const json& v, const std::string& what) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return integer_value<T>(v, what);
  } else if constexpr (is_integer_list<T>::value) {
    if (!v.is_array()) throw BadRequest(what + " has the wrong type");
    T out;
    for (const json& item : v) out.push_back(integer_value<typename T::value_type>(item, "an item of " + what));
    return out;
  } else {
    try {
      return v.get<T>();
    } catch (const json::exception&) {
      throw BadRequest(what + " has the wrong type");
    }
  }
}

inline std::string field_name(const char* name) { return std::string("field \"") + name + "\""; }

// Field access with the request's own error reporting.
template <typename T>
T field(const json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end()) throw BadRequest(std::string("missing field \"") + name + "\"");
  return request_value<T>(*it, field_name(name));
}

template <typename T>
T field_or(const json& req, const char* name, T fallback) {
  auto it = req.find(name);
  if (it == req.end() || it->is_null()) return fallback;
  return request_value<T>(*it, field_name(name));
}

}  // namespace qvdev

#define QV_DEV_CONCAT2(a, b) a##b
#define QV_DEV_CONCAT(a, b) QV_DEV_CONCAT2(a, b)
#define QV_DEV_OP(name, fn) static ::qvdev::OpRegistrar QV_DEV_CONCAT(qv_dev_op_, __LINE__)(name, ::qvdev::OpFn(fn))
#define QV_DEV_STREAM_OP(name, fn) \
  static ::qvdev::OpRegistrar QV_DEV_CONCAT(qv_dev_op_, __LINE__)(name, ::qvdev::StreamOpFn(fn))
