// What the parsing ops share: the indenter field of a request, and the JSON
// forms of a parse result (the tree, or its summary) and of a parse error.
// Used by `parse` (rules given directly) and by the ops that go through a
// grammar instance.
#pragma once

#include <memory>

#include "engine/lalr/parse_table.h"
#include "engine/lex/parse_error.h"
#include "engine/lex/postlex.h"
#include "engine/tree/model.h"
#include "registry.h"

namespace qvdev {

// The request's "indenter": null or {nl_type, open_paren_types,
// close_paren_types, indent_type, dedent_type, tab_len}.
std::shared_ptr<const quenvik::PostLex> indenter_field(const json& req);

// A node is [data_name, [child, ...]] (with "positions" a third element:
// [line, column, start_pos, end_line, end_column, end_pos] or null), a token
// [type, text] (with "positions" its eight fields), a placeholder null.
// Trees deeper than 1000 levels are a bad request: the JSON writer nests
// recursively.
json tree_json(const quenvik::TreeArena& result, const quenvik::ParseTable& table, bool positions);

// {nodes: the tree nodes, tokens: the token arena's size, bytes: `text_bytes`}.
json tree_summary_json(const quenvik::TreeArena& result, std::size_t text_bytes);

// {error: one line, kind: the parse error's kind, payload: its fields}.
json parse_error_json(const quenvik::ParseError& e);

}  // namespace qvdev
