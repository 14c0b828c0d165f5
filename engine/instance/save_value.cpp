// SaveValue: building and the two-space text form (see save_value.h).
#include "engine/instance/save_value.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/common.h"

namespace quenvik {
namespace {

// Carries a refusal out of the recursive writer to dump().
struct NotUtf8 {
  std::string message;
};

// A string or key as the library writes it (its escapes, its refusal of
// what is not UTF-8), from a library value of its own: a string value is
// freed without allocating.
void write_string(std::string& out, const std::string& s) {
  try {
    out += nlohmann::json(s).dump();
  } catch (const nlohmann::json::type_error& e) {
    throw NotUtf8{e.what()};
  }
}

template <class N>
void write_number(std::string& out, N n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace

SaveValue SaveValue::strings(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return SaveValue(std::move(a));
}

SaveValue SaveValue::bools(const std::vector<bool>& items) {
  Array a;
  a.reserve(items.size());
  for (const bool b : items) a.emplace_back(b);
  return SaveValue(std::move(a));
}

void SaveValue::push_back(SaveValue item) {
  auto* a = std::get_if<Array>(&v_);
  if (!a) throw InternalError("SaveValue::push_back on a value that is not an array");
  a->push_back(std::move(item));
}

void SaveValue::set(std::string key, SaveValue value) {
  auto* o = std::get_if<Object>(&v_);
  if (!o) throw InternalError("SaveValue::set on a value that is not an object");
  o->emplace_back(std::move(key), std::move(value));
}

// Recurses over the value's nesting with no check of the stack's room: the
// writer builds its document in a fixed shape, seven levels deep at most,
// whatever the grammar.
void SaveValue::write(std::string& out, std::size_t indent, Pauses& pauses) const {
  pauses.tick();
  if (const auto* o = std::get_if<Object>(&v_)) {
    // Bytewise key order; of equal keys the one set last.
    std::vector<std::size_t> order(o->size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return (*o)[a].first < (*o)[b].first; });
    std::vector<std::size_t> kept;
    kept.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      if (k + 1 == order.size() || (*o)[order[k]].first != (*o)[order[k + 1]].first) kept.push_back(order[k]);
    if (kept.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t k = 0; k < kept.size(); ++k) {
      out.append(indent + 2, ' ');
      write_string(out, (*o)[kept[k]].first);
      out += ": ";
      (*o)[kept[k]].second.write(out, indent + 2, pauses);
      out += k + 1 < kept.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += '}';
  } else if (const auto* a = std::get_if<Array>(&v_)) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t k = 0; k < a->size(); ++k) {
      out.append(indent + 2, ' ');
      (*a)[k].write(out, indent + 2, pauses);
      out += k + 1 < a->size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += ']';
  } else if (const auto* s = std::get_if<std::string>(&v_)) {
    write_string(out, *s);
  } else if (const auto* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    write_number(out, *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    write_number(out, *u);
  } else {
    out += "null";
  }
}

std::expected<std::string, std::string> SaveValue::dump() const {
  std::string out;
  Pauses pauses;
  try {
    write(out, 0, pauses);
  } catch (NotUtf8& e) {
    return std::unexpected(std::move(e.message));
  }
  return out;
}

}  // namespace quenvik
