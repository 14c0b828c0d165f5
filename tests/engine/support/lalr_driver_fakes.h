// Test helpers for the LALR driver: tables built from rule lines, a recording fake of the embedded
// transformer hook, a scripted custom token source, token builders and a
// compact rendering of parse values ("e(T0 + T2)"-like) for expectations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/lalr/reduce.h"
#include "engine/lalr/state.h"
#include "engine/lex/custom.h"
#include "engine/tree/debug_forms.h"
#include "tests/engine/fixtures/lalr_test_grammar.h"

namespace driver_test {

using namespace quenvik;

// Logs each call as one line; queue_reduce answers Handle(next slot). After
// `fail_after` queue calls (reduce, flagged or token) the bridge reports
// failure. With `take_span` it keeps the span it is offered.
class RecordingTransformer : public EmbeddedTransformer {
 public:
  std::vector<std::string> log;
  std::shared_ptr<const RouteMasks> masks;
  std::uint32_t next_slot = 0;
  int fail_after = -1;
  bool take_span = false;
  bool take_tokens = true;
  std::vector<PendingSpan> kept_spans;

  TreeValue queue_reduce(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId d,
                         std::vector<TreeValue>&& children) override {
    return reduce("reduce", span, arenas, d, std::move(children));
  }
  TreeValue queue_reduce_flagged(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId d,
                                 std::vector<TreeValue>&& children) override {
    return reduce("flagged", span, arenas, d, std::move(children));
  }
  bool bridge_failed() override { return fail_after >= 0 && calls_ > fail_after; }
  std::shared_ptr<const RouteMasks> route_masks() override { return masks; }
  std::pair<bool, std::uint32_t> queue_token(const LexedToken& token) override {
    ++calls_;
    log.push_back("token " + std::to_string(token.type_id) + " '" + token.text.str() + "'");
    if (!take_tokens) return {false, 0};
    return {true, next_slot++};
  }
  void queue_stamp(std::uint32_t slot, PendingSpan span) override {
    StringSink s;
    debug_pending_span(span, s);
    log.push_back("stamp " + std::to_string(slot) + " " + s.text);
  }

 private:
  TreeValue reduce(const char* what, std::optional<PendingSpan>& span, const ReduceArenas&, DisplayId d,
                   std::vector<TreeValue>&& children) {
    ++calls_;
    std::string line = std::string(what) + " " + std::to_string(d) + " [";
    for (std::size_t i = 0; i < children.size(); ++i) line += (i ? ", " : "") + debug_string(children[i]);
    line += "]";
    if (span) {
      StringSink s;
      debug_pending_span(*span, s);
      line += " " + s.text;
      if (take_span) {
        kept_spans.push_back(std::move(*span));
        span.reset();
      }
    }
    log.push_back(line);
    if (bridge_failed()) return TreeValue::none();
    return TreeValue::handle(next_slot++);
  }
  int calls_ = 0;
};

// A compact rendering: Token i -> its text (or "T<i>" when `tokens` is
// null), Tree -> name(children) with names[data_id], None -> "_", Splice ->
// "S(...)", Handle -> "H<n>" ("H<n>*" when flagged), Foreign -> "F".
inline std::string show(const TreeValue& v, const std::vector<TreeValue>& nodes, const std::vector<LexedToken>* tokens,
                        const std::vector<std::string>& names, int depth = 0) {
  if (depth > 200) return "...";
  switch (v.kind()) {
    case TreeValueKind::Token:
      if (tokens && v.token_index() < tokens->size()) return (*tokens)[v.token_index()].text.str();
      return "T" + std::to_string(v.token_index());
    case TreeValueKind::Tree: {
      const TreeNode& t = v.tree();
      std::string out = t.data_id < names.size()                  ? names[t.data_id]
                        : !ambiguity_tree_name(t.data_id).empty() ? std::string(ambiguity_tree_name(t.data_id))
                                                                  : "d" + std::to_string(t.data_id);
      out += "(";
      for (std::uint32_t i = 0; i < t.children_len; ++i) {
        if (i) out += " ";
        const std::size_t at = std::size_t{t.children_start} + i;
        out += at < nodes.size() ? show(nodes[at], nodes, tokens, names, depth + 1) : "?";
      }
      return out + ")";
    }
    case TreeValueKind::None:
      return "_";
    case TreeValueKind::Splice: {
      std::string out = "S(";
      const auto& c = v.splice().children;
      for (std::size_t i = 0; i < c.size(); ++i) out += (i ? " " : "") + show(c[i], nodes, tokens, names, depth + 1);
      return out + ")";
    }
    case TreeValueKind::Foreign:
      return "F";
    case TreeValueKind::Handle: {
      const std::uint32_t h = v.handle();
      return "H" + std::to_string(h & ~kHandleSpliceFlag) + ((h & kHandleSpliceFlag) ? "*" : "");
    }
  }
  return "?";
}

inline std::string show(const TreeArena& a, const std::vector<std::string>& names) {
  return show(a.root, a.nodes, &a.tokens, names);
}

// A token of terminal `type` with text and positions start_pos..end_pos on
// line 1 (columns = offsets + 1).
inline LexedToken tok(std::uint32_t type, std::string text, std::uint32_t start, std::uint32_t end) {
  return LexedToken(TokenText(text), type, TokenPositions{start, end, 1, 1, start + 1, end + 1});
}
inline LexedToken bare_tok(std::uint32_t type, std::string text) {
  LexedToken t;
  t.text = TokenText(text);
  t.type_id = type;
  return t;
}

// One scripted item: a token record, an error, or a throw.
struct ScriptItem {
  enum class Kind { Token, Error, Throw } kind = Kind::Token;
  CustomTokenRecord record;
  SourceError error{LexError::Message{""}};
};

inline ScriptItem item(std::string type, std::string text, std::array<std::optional<std::uint32_t>, 6> positions = {}) {
  ScriptItem i;
  i.record.type_name = std::move(type);
  i.record.text = std::move(text);
  i.record.positions = positions;
  return i;
}
inline ScriptItem error_item(SourceError e) {
  ScriptItem i;
  i.kind = ScriptItem::Kind::Error;
  i.error = std::move(e);
  return i;
}
inline ScriptItem throw_item() {
  ScriptItem i;
  i.kind = ScriptItem::Kind::Throw;
  return i;
}

// Gives its items in order, then the end; records the states it was asked for.
class ScriptedSource : public CustomTokenSource {
 public:
  explicit ScriptedSource(std::vector<ScriptItem> items) : items_(std::move(items)) {}
  CustomNext next_custom_token(std::optional<std::uint32_t> state,
                               std::optional<std::span<const std::uint32_t>>) override {
    states.push_back(state);
    if (next_ >= items_.size()) return CustomEnd{};
    ScriptItem& i = items_[next_++];
    if (i.kind == ScriptItem::Kind::Throw) throw std::runtime_error("source stopped");
    if (i.kind == ScriptItem::Kind::Error) return std::move(i.error);
    return i.record;
  }
  std::vector<std::optional<std::uint32_t>> states;

 private:
  std::vector<ScriptItem> items_;
  std::size_t next_ = 0;
};

// The LALR table of a grammar written as rule lines (see lalr_test::grammar).
inline std::shared_ptr<const ParseTable> table_of(const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& starts,
                                                  const std::vector<std::string>& filtered = {}) {
  auto t = lalr_test::build(lalr_test::grammar(lines, {}, filtered), starts);
  if (!t) throw std::runtime_error(t.error());
  return std::make_shared<const ParseTable>(std::move(*t));
}

// The column (terminal id) of a terminal name in `t`.
inline std::uint32_t tid(const ParseTable& t, const std::string& name) {
  return lalr_test::column(t.id_to_token, name);
}

}  // namespace driver_test
