// Display names of tree nodes as Python code names them, and the filter of
// node names that tree walks take: a flag per display id of the grammar plus
// one for each of the three names that explicit ambiguity adds ("_ambig",
// "_iambig", "_inter", display ids 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD).
// A grammar name equal to one of those wins over the special meaning.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/instance/parse_result.h"

namespace quenvik::py {

// The data name of a node: its display name, or the special name of the
// three ambiguity ids; nullopt for an id that names nothing.
std::optional<std::string_view> display_name_of(std::span<const std::string> display_names, DisplayId id);

// The first display id whose name equals `name`, else the special id of a
// special name, else nullopt.
std::optional<DisplayId> name_to_display_id(std::span<const std::string> display_names, std::string_view name);

struct NamesFilter {
  std::vector<std::uint8_t> flags;      // by display id
  std::uint8_t special[3] = {0, 0, 0};  // _ambig, _iambig, _inter

  bool passes(DisplayId id) const;
};

// The filter of a sequence of str; names that match nothing are ignored. A
// str itself, or an item that is not a str, is a TypeError naming
// `parameter`. Nullopt with the exception set.
std::optional<NamesFilter> names_filter(const ParseTable& tables, PyObject* names, std::string_view parameter);

}  // namespace quenvik::py
