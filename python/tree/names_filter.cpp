// Node names and the names filter.
#include "python/tree/names_filter.h"

#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {
namespace {

// Translates between display ids and names in both directions and turns a Python sequence of names
// into one flag per id. names_filter looks each given name up with name_to_display_id once;
// NamesFilter::passes then tests a node's id by array index, so a tree walk compares no strings.
// The lookups try the grammar's own ids first and turn to the three ids at the top of the range
// only after that.
constexpr DisplayId kFirstSpecialId = 0xFFFFFFFDu;
// Entry i belongs to id 0xFFFFFFFF - i, the same order as special_index and NamesFilter::special,
// so the three must change together.
constexpr std::string_view kSpecialNames[3] = {"_ambig", "_iambig", "_inter"};

// 0 for _ambig (0xFFFFFFFF), 1 for _iambig, 2 for _inter; nullopt otherwise.
std::optional<std::size_t> special_index(DisplayId id) {
  if (id < kFirstSpecialId) return std::nullopt;
  return 0xFFFFFFFFu - id;
}

}  // namespace

std::optional<std::string_view> display_name_of(std::span<const std::string> display_names, DisplayId id) {
  if (id < display_names.size()) return display_names[id];
  if (auto special = special_index(id)) return kSpecialNames[*special];
  return std::nullopt;
}

std::optional<DisplayId> name_to_display_id(std::span<const std::string> display_names, std::string_view name) {
  for (std::size_t i = 0; i < display_names.size(); ++i) {
    if (display_names[i] == name) return static_cast<DisplayId>(i);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (kSpecialNames[i] == name) return static_cast<DisplayId>(0xFFFFFFFFu - i);
  }
  return std::nullopt;
}

bool NamesFilter::passes(DisplayId id) const {
  if (id < flags.size()) return flags[id] != 0;
  if (auto index = special_index(id)) return special[*index] != 0;
  return false;
}

std::optional<NamesFilter> names_filter(const ParseTable& tables, PyObject* names, std::string_view parameter) {
  // A str also passes PySequence_Check: without the first test, "start" would be read as five
  // one-letter names.
  if (PyUnicode_Check(names) || !PySequence_Check(names)) {
    raise_conversion_error(names, "Sequence");
    reraise_as_argument_error(parameter);
    return std::nullopt;
  }
  NamesFilter filter;
  filter.flags.assign(tables.display_names.size(), 0);
  const Py_ssize_t size = PySequence_Size(names);
  if (size < 0) return std::nullopt;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(names, i));
    if (!item) return std::nullopt;
    auto name = str_argument(item.get(), parameter);
    if (!name) return std::nullopt;
    auto id = name_to_display_id(tables.display_names, *name);
    if (!id) continue;
    if (*id < filter.flags.size()) {
      filter.flags[*id] = 1;
    } else if (auto special = special_index(*id)) {
      filter.special[*special] = 1;
    }
  }
  return filter;
}

}  // namespace quenvik::py
