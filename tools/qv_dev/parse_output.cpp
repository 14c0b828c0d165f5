// The JSON forms of parse results and errors for qv-dev's parsing ops.
#include "parse_output.h"

#include <string>
#include <string_view>
#include <variant>

namespace qvdev {

using namespace quenvik;

namespace {

// Converts what a parse yields into JSON and reads the one parse setting the ops share. A tree is
// written by recursion from the root: values hold indexes into the arena's tokens, nodes and
// metas, and type and rule names come from the parse table, so the arena and table must belong to
// the same parse. The summary only counts, so nesting depth doesn't limit it. Errors become a
// readable line plus a payload shaped by the error's kind.
constexpr int kMaxShownDepth = 1000;

// Absence comes in two forms, a sentinel value and an empty optional; both overloads turn it into
// null.
json optional_pos(Pos p) { return p == kAbsentPos ? json(nullptr) : json(p); }
json optional_pos(const std::optional<std::uint32_t>& p) { return p ? json(*p) : json(nullptr); }

struct TreeWriter {
  const TreeArena& arena;
  const ParseTable& table;
  bool positions;

  json value(const TreeValue& v, int depth) const {
    // The root is at depth 0, so depth 1000 is still written and 1001 is refused before the
    // recursion goes further.
    if (depth > kMaxShownDepth) throw BadRequest("tree nested too deeply to show");
    switch (v.kind()) {
      case TreeValueKind::Token: {
        const LexedToken& t = arena.tokens.at(v.token_index());
        // An id past the end of the name list shows as "?" so that the rest of the tree can still
        // be printed.
        const std::string type = t.type_id < table.id_to_token.size() ? table.id_to_token[t.type_id] : "?";
        json out = json::array({type, t.text.str()});
        if (positions) {
          for (Pos p : t.positions()) out.push_back(optional_pos(p));
        }
        return out;
      }
      case TreeValueKind::Tree: {
        const TreeNode& n = v.tree();
        json children = json::array();
        // A node's children are one consecutive run in the arena: start 5 and length 3 give nodes
        // 5, 6 and 7. Widening the start keeps the sum from wrapping at 32 bits.
        for (std::uint32_t i = 0; i < n.children_len; ++i)
          children.push_back(value(arena.nodes.at(std::size_t{n.children_start} + i), depth + 1));
        // Ids beyond the display names are tried as ambiguity nodes, and an empty name from either
        // source becomes "?".
        std::string name = n.data_id < table.display_names.size() ? table.display_names[n.data_id]
                                                                  : std::string(ambiguity_tree_name(n.data_id));
        if (name.empty()) name = "?";
        json out = json::array({name, children});
        if (positions) {
          json meta = nullptr;
          // The index is tested against the absent mark before the lookup; a meta of any other
          // kind than Known also leaves null.
          if (n.meta != kAbsentIdx && arena.metas.at(n.meta).kind == MetaKind::Known) {
            const Positions& p = arena.metas[n.meta].node;
            meta = json::array({optional_pos(p.line), optional_pos(p.column), optional_pos(p.start_pos),
                                optional_pos(p.end_line), optional_pos(p.end_column), optional_pos(p.end_pos)});
          }
          out.push_back(meta);
        }
        return out;
      }
      case TreeValueKind::None:
        return nullptr;
      default:
        return "<unexpected value>";
    }
  }
};

}  // namespace

std::shared_ptr<const PostLex> indenter_field(const json& req) {
  auto it = req.find("indenter");
  // A null result means no indenter. Once an object is given, its three type names are required,
  // while the paren lists default to empty and the tab length to 8.
  if (it == req.end() || it->is_null()) return nullptr;
  auto c = std::make_shared<IndentConfig>();
  c->nl_type = field<std::string>(*it, "nl_type");
  c->open_paren_types = field_or<std::vector<std::string>>(*it, "open_paren_types", {});
  c->close_paren_types = field_or<std::vector<std::string>>(*it, "close_paren_types", {});
  c->indent_type = field<std::string>(*it, "indent_type");
  c->dedent_type = field<std::string>(*it, "dedent_type");
  c->tab_len = field_or<std::uint64_t>(*it, "tab_len", 8);
  return c;
}

json tree_json(const TreeArena& result, const ParseTable& table, bool positions) {
  return TreeWriter{result, table, positions}.value(result.root, 0);
}

json tree_summary_json(const TreeArena& result, std::size_t text_bytes) {
  // The root is held apart from the node list, so it is counted by itself: a tree root with two
  // trees among the nodes gives 3.
  std::size_t nodes = result.root.kind() == TreeValueKind::Tree ? 1 : 0;
  for (const TreeValue& v : result.nodes) nodes += v.kind() == TreeValueKind::Tree;
  // Tokens filtered out of the tree are added back: 10 in the arena and 3 filtered give 13.
  return {{"nodes", nodes}, {"tokens", result.tokens.size() + result.filtered_token_count}, {"bytes", text_bytes}};
}

json parse_error_json(const ParseError& e) {
  json payload = json::object();
  std::string line;
  if (const auto* u = e.get_if<ParseError::UnexpectedToken>()) {
    payload = {{"expected", u->expected},
               {"state", optional_pos(u->state)},
               {"token_type", u->token_type},
               {"token_value", u->token_value},
               {"line", optional_pos(u->line)},
               {"column", optional_pos(u->column)},
               {"pos_in_stream", optional_pos(u->pos_in_stream)},
               {"end_line", optional_pos(u->end_line)},
               {"end_column", optional_pos(u->end_column)},
               {"end_pos", optional_pos(u->end_pos)}};
    std::string expected;
    // The separator goes in only once something has been written, so A and B give "A, B".
    for (const auto& n : u->expected) expected += (expected.empty() ? "" : ", ") + n;
    line = "unexpected token " + u->token_type + " '" + u->token_value + "'";
    // The place is added only if both line and column are known; the payload still shows whichever
    // one is.
    if (u->line && u->column) line += " at line " + std::to_string(*u->line) + ", column " + std::to_string(*u->column);
    line += "; expected one of: " + expected;
  } else if (const auto* c = e.get_if<ParseError::UnexpectedCharacters>()) {
    payload = {{"char", c->char_},    {"char_pos", c->char_pos}, {"line", c->line},
               {"column", c->column}, {"allowed", c->allowed},   {"state", optional_pos(c->state)}};
    line = "no terminal matches at line " + std::to_string(c->line) + ", column " + std::to_string(c->column);
  } else if (const auto* p = e.get_if<ParseError::Postlex>()) {
    payload = {{"message", p->message}, {"line", optional_pos(p->line)}, {"column", optional_pos(p->column)}};
    line = p->message;
    if (p->line && p->column) line += " at line " + std::to_string(*p->line) + ", column " + std::to_string(*p->column);
  } else {
    // Other kinds have no fields of their own here, so the message serves as both line and
    // payload, empty if there is none.
    line = std::string(parse_error_message(e).value_or(""));
    payload = {{"message", line}};
  }
  const std::string_view kind = parse_error_kind_name(e.kind());
  // A kind without a name is reported as "foreign", so the field is never empty.
  return {{"error", line}, {"kind", kind.empty() ? "foreign" : std::string(kind)}, {"payload", payload}};
}

}  // namespace qvdev
