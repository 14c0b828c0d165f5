// Building rule shapes and rule records from rule definitions.
#include "engine/tree/rules.h"

namespace quenvik {

namespace {

// Turns a rule definition into the shape that reductions follow, chiefly by working out how many
// placeholders go before each kept child. build_rule_record computes the shape first, while the
// definition is still whole, and then moves the definition's parts into the record. A leading
// underscore marks both children to splice and rules to inline.
bool begins_with_underscore(const std::string& s) { return !s.empty() && s[0] == '_'; }

}  // namespace

std::expected<RuleShape, ShapeError> build_rule_shape(const std::string& origin, bool has_alias,
                                                      const std::vector<Symbol>& expansion, bool expand1,
                                                      bool keep_all_tokens, const std::vector<bool>& empty_indices,
                                                      bool maybe_placeholders, DisplayId display_id) {
  const std::size_t n = expansion.size();
  // Placeholders before each expansion symbol, and after the last one.
  std::vector<std::uint64_t> before(n, 0);
  std::uint64_t trailing = 0;
  if (maybe_placeholders && !empty_indices.empty()) {
    std::size_t falses = 0;
    for (bool e : empty_indices) falses += e ? 0 : 1;
    // Each false stands for one expansion symbol, so this check also keeps before[next++] within
    // its n elements.
    if (falses != n)
      return std::unexpected(ShapeError{
          origin, "empty_indices False-count " + std::to_string(falses) + " != expansion length " + std::to_string(n)});
    std::uint64_t running = 0;
    std::size_t next = 0;
    // Counts the run of trues ahead of each false: true, false, true, true, false, true gives
    // before = {1, 2} and trailing = 1.
    for (bool e : empty_indices) {
      if (e) {
        ++running;
      } else {
        before[next++] = running;
        running = 0;
      }
    }
    trailing = running;
  }

  RuleShape shape;
  std::uint64_t carried = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Symbol& s = expansion[i];
    const bool splice = !s.is_terminal && begins_with_underscore(s.name);
    if (keep_all_tokens) {
      shape.entries.push_back({i, before[i], splice});
      continue;
    }
    carried += before[i];
    // With before = {1, 2} and the first symbol filtered out, the second entry gets 3
    // placeholders. If the last symbol is filtered out, its count ends up in
    // trailing_placeholders.
    if (s.is_terminal && s.filter_out) continue;  // its placeholders move on
    shape.entries.push_back({i, carried, splice});
    carried = 0;
  }
  shape.trailing_placeholders = carried + trailing;
  shape.display_id = display_id;
  // An alias switches expand1 off in the shape, while the record keeps the flag as the definition
  // gave it.
  shape.expand1 = expand1 && !has_alias;
  shape.inline_ = begins_with_underscore(origin);
  return shape;
}

std::expected<RuleRecord, ShapeError> build_rule_record(RuleDef def, std::uint32_t origin_id, DisplayId display_id,
                                                        bool maybe_placeholders) {
  auto shape = build_rule_shape(def.origin, def.alias.has_value(), def.expansion, def.expand1, def.keep_all_tokens,
                                def.empty_indices, maybe_placeholders, display_id);
  if (!shape) return std::unexpected(std::move(shape.error()));
  RuleRecord r;
  r.origin = std::move(def.origin);
  r.expansion = std::move(def.expansion);
  r.empty_indices = std::move(def.empty_indices);
  r.shape = std::move(*shape);
  r.alias = std::move(def.alias);
  r.priority = def.priority;
  r.order = def.order;
  r.origin_id = origin_id;
  r.display_id = display_id;
  r.expand1 = def.expand1;
  r.keep_all_tokens = def.keep_all_tokens;
  return r;
}

}  // namespace quenvik
