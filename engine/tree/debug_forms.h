// Debug renderings of parse values: one structured text per value, showing
// its variant, its fields in declaration order and, recursively, their own
// renderings, e.g. Tree(Tree { data_id: DisplayId(3), children_start:
// ArenaIdx(10), children_len: 2, meta: MetaIdx(4) }). They serve diagnostics
// and appear inside some grammar-compiler messages. A multi-line form (one
// field or element per line, four blanks per level) exists on request.
#pragma once

#include <string>
#include <string_view>

#include "engine/tree/model.h"

namespace quenvik {

// Where a rendering is written. write() answers false to refuse a piece; the
// rendering then stops at once and the refusal is passed back.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual bool write(std::string_view piece) = 0;
};

class StringSink : public DebugSink {
 public:
  bool write(std::string_view piece) override {
    text.append(piece);
    return true;
  }
  std::string text;
};

// Each returns whether the sink accepted every piece.
bool debug_tree_value(const TreeValue& v, DebugSink& sink, bool multiline = false);
bool debug_value_span(const ValueSpan& v, DebugSink& sink, bool multiline = false);
bool debug_pending_span(const PendingSpan& v, DebugSink& sink, bool multiline = false);
bool debug_span_end(const SpanEnd& v, DebugSink& sink, bool multiline = false);
bool debug_span_source(const SpanSource& v, DebugSink& sink, bool multiline = false);
bool debug_span(const Span& v, DebugSink& sink, bool multiline = false);
bool debug_pos(const TextPos& v, DebugSink& sink, bool multiline = false);

// The one-line rendering as a string.
std::string debug_string(const TreeValue& v);

}  // namespace quenvik
