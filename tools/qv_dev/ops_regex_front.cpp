// qv-dev ops of the regex front end: pattern widths, the newline test, the
// slow-pattern analysis and the backtracking engine alone.
#include "engine/pattern/slow_pattern.h"
#include "engine/pattern/width.h"
#include "engine/regex/backtrack.h"
#include "engine/regex/expr_tree.h"
#include "registry.h"

namespace qvdev {
namespace {

using quenvik::regex::SyntaxSettings;

// Answers requests about one pattern without building a whole grammar or lexer. Two ops hand the
// pattern text straight to the engine, two parse it into an expression tree with default syntax
// settings and question that tree, and the last compiles it for the backtracking engine and
// searches a text. A pattern the engine refuses comes back as an "error" answer, while a badly
// formed request throws from the field readers.
json op_width(const json& req) {
  auto pattern = field<std::string>(req, "pattern");
  auto w = quenvik::pattern_width(pattern);
  if (!w) return {{"error", w.error()}};
  return {{"min", w->min}, {"max", w->max}};
}

json op_newline(const json& req) {
  auto pattern = field<std::string>(req, "pattern");
  bool dotall = field_or<bool>(req, "dotall", false);
  return {{"newline", quenvik::regexp_may_match_newline(pattern, dotall)}};
}

json op_min_width_before(const json& req) {
  auto pattern = field<std::string>(req, "pattern");
  auto tree = quenvik::regex::parse_expr_tree(pattern, SyntaxSettings{});
  if (!tree) return {{"error", quenvik::regex::describe_parse_error(tree.error())}};
  auto v = quenvik::min_width_before(*tree, 0);
  // Null here means the analysis gave no value, which is different from a width of 0.
  return {{"value", v ? json(*v) : json(nullptr)}};
}

json op_first_bytes(const json& req) {
  auto pattern = field<std::string>(req, "pattern");
  auto tree = quenvik::regex::parse_expr_tree(pattern, SyntaxSettings{});
  if (!tree) return {{"error", quenvik::regex::describe_parse_error(tree.error())}};
  auto fb = quenvik::first_bytes(*tree);
  // With no result, "bytes" is null and "nullable" is left out; an empty list would instead mean a
  // set that holds no byte.
  if (!fb) return {{"bytes", nullptr}};
  json bytes = json::array();
  for (int b = 0; b < 256; ++b)
    if (fb->bytes[static_cast<std::size_t>(b)]) bytes.push_back(b);
  return {{"bytes", bytes}, {"nullable", fb->nullable}};
}

json op_bt_search(const json& req) {
  auto pattern = field<std::string>(req, "pattern");
  auto text = field<std::string>(req, "text");
  auto pos = field_or<std::size_t>(req, "pos", 0);
  bool anchored = field_or<bool>(req, "anchored", true);
  auto re = quenvik::regex::BacktrackRegex::compile(pattern);
  if (!re) return {{"error", re.error()}};
  auto m = re->search(text, pos, anchored);
  if (!m) return {{"error", m.error()}};
  // The outer result carries a search failure and the inner one a plain lack of match, so the
  // error test has to come first.
  if (!*m) return {{"match", nullptr}};
  return {{"match", {{"start", (*m)->start}, {"end", (*m)->end}}}};
}

// Each line defines a static object that enters the op in the table before main runs; a name
// already taken keeps its first op.
QV_DEV_OP("width", op_width);
QV_DEV_OP("newline", op_newline);
QV_DEV_OP("min_width_before", op_min_width_before);
QV_DEV_OP("first_bytes", op_first_bytes);
QV_DEV_OP("bt_search", op_bt_search);

}  // namespace
}  // namespace qvdev
