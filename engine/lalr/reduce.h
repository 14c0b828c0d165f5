// Reductions of the LALR step: how the top values of the value stack become
// the one value that replaces them, following the rule's RuleShape (a Tree in
// the node arena, a Splice for an inlined rule, the single child itself for an
// expand-single-child rule), and, when positions are on, the reduction's span.
//
// Without an embedded transformer (`Native` hooks) the engine builds every
// value and positions are plain numbers. With one (`Embedded` hooks) tokens and
// reductions may be handed to the transformer bridge, which answers with
// `Handle`s whose positions exist only after the bridge has run, so spans are
// collected as deferred PendingSpans (resolved later by resolve_pending_spans).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/lex/lexed_token.h"
#include "engine/lex/parse_error.h"
#include "engine/tree/model.h"
#include "engine/tree/rules.h"

namespace quenvik {

// Which shifts and reductions go to the transformer: a byte per display id
// (0 = built natively) and a byte per terminal id (1 = handed to the token
// callback). An id beyond a vector counts as unlisted: such a reduction goes to
// the transformer, such a token is built natively.
struct RouteMasks {
  std::vector<std::uint8_t> by_display_id;
  std::vector<std::uint8_t> by_terminal;
};

// Read access to the parse's arenas, so that the bridge can copy native
// subtrees and tokens that appear among a reduction's children.
struct ReduceArenas {
  const std::vector<TreeValue>& nodes;
  const std::vector<LexedToken>& tokens;
  const std::vector<NodeMeta>& metas;
};

// The transformer bridge as the driver sees it. No operation reports failure
// by its result: a failed callback shows only through bridge_failed().
class EmbeddedTransformer {
 public:
  virtual ~EmbeddedTransformer() = default;
  // A reduction for the transformer. The bridge may take the span out of
  // `span`; it answers a Handle of a new value slot, or None once it failed.
  virtual TreeValue queue_reduce(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId display_id,
                                 std::vector<TreeValue>&& children) = 0;
  // The same, for an expand-single-child rule with a spliced Handle child.
  virtual TreeValue queue_reduce_flagged(std::optional<PendingSpan>& span, const ReduceArenas& arenas,
                                         DisplayId display_id, std::vector<TreeValue>&& children) = 0;
  virtual bool bridge_failed() = 0;
  virtual std::shared_ptr<const RouteMasks> route_masks() = 0;
  // (taken, slot): taken when the token was queued for the token callback.
  virtual std::pair<bool, std::uint32_t> queue_token(const LexedToken& token) = 0;
  // Records `span` as the positions of the existing value slot `slot`.
  virtual void queue_stamp(std::uint32_t slot, PendingSpan span) = 0;
};

// What the step does with shifts and reductions: Native (no hook) or Embedded.
struct ReduceHooks {
  EmbeddedTransformer* hook = nullptr;
  std::shared_ptr<const RouteMasks> masks;
  // Where a transformer reduction collects its children: kept for the run,
  // so that a reduction reuses its storage instead of allocating a vector of
  // its own (the hook consumes the values, not the storage).
  mutable std::vector<TreeValue> collected;

  static ReduceHooks native() { return {}; }
  static ReduceHooks embedded(EmbeddedTransformer& h, std::shared_ptr<const RouteMasks> m) {
    return {&h, std::move(m), {}};
  }
  // Embedded hooks with a new share of the transformer's masks; native
  // without a transformer.
  static ReduceHooks for_transformer(EmbeddedTransformer* transformer) {
    return transformer != nullptr ? embedded(*transformer, transformer->route_masks()) : native();
  }
  bool is_native() const { return hook == nullptr; }
  // Tokens are native unless listed with 1.
  bool token_routed(std::uint32_t terminal) const {
    return hook != nullptr && masks && terminal < masks->by_terminal.size() && masks->by_terminal[terminal] == 1;
  }
  // Reductions go to the hook unless listed with 0.
  bool reduction_routed(DisplayId display_id) const {
    if (hook == nullptr) return false;
    return !(masks && display_id < masks->by_display_id.size() && masks->by_display_id[display_id] == 0);
  }
};

inline constexpr std::string_view kTransformerFailedMessage =
    "embedded transformer callback raised (latched by the binding)";

// The value of a reduction under Native hooks (reduce_by_shape's native path,
// which cannot fail): the parse step calls it directly, without the result
// wrapper.
TreeValue reduce_native(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes);

// The same for k >= 1 children, leaving the value in the first child's slot
// (the other slots hold what is left of the children). The pass-up of a plain
// child (value: STRING) and the growing inlined list (_items: _items "," value)
// leave their value where it already is.
void reduce_native_in_place(const RuleShape& shape, std::span<TreeValue> children, std::vector<TreeValue>& nodes);

// An expand-single-child rule of exactly one kept child, not spliced, with no
// placeholders: its value is that child, unchanged.
inline bool passes_plain_child(const RuleShape& shape) {
  return shape.expand1 && !shape.inline_ && shape.entries.size() == 1 && shape.trailing_placeholders == 0 &&
         !shape.entries.front().splice && shape.entries.front().placeholders == 0;
}

// Builds the value of one reduction from its k children (taken out, leaving
// None). `span` is the reduction's pending span under Embedded hooks with
// positions on; the bridge may take it, and an expand-single-child Handle
// result has it stamped on.
std::expected<TreeValue, ParseError> reduce_by_shape(const RuleShape& shape, std::span<TreeValue> children,
                                                     std::vector<TreeValue>& nodes,
                                                     const std::vector<LexedToken>& tokens,
                                                     const std::vector<NodeMeta>& metas, const ReduceHooks& hooks,
                                                     std::optional<PendingSpan>& span);

// The reduction's positions under Native hooks: (positions, poison).
std::pair<std::optional<Positions>, bool> scan_reduction_span(std::span<const TreeValue> children,
                                                              const std::vector<LexedToken>& tokens,
                                                              const std::vector<NodeMeta>& metas);

// The reduction's deferred span under Embedded hooks.
PendingSpan collect_pending_span(std::span<const TreeValue> children, const std::vector<LexedToken>& tokens,
                                 const std::vector<NodeMeta>& metas);

}  // namespace quenvik
