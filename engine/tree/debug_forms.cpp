// The debug renderings. A small writer produces the structured form (records
// "Name { field: value, ... }", variants and wrappers "Name(a, b)", lists
// "[a, b]", optionals None / Some(x)) in one-line or multi-line layout; each
// type's renderer only says which groups and fields it has. Splices nest, so
// the walk is bounded by kMaxDepth levels and stops with an internal error
// beyond it, and each level checks that the thread's stack has room for it
// (2000 levels take 0.5 MB).
#include "engine/tree/debug_forms.h"

#include <string>

#include "engine/base/stack_room.h"

namespace quenvik {

namespace {

// Turns tree values, spans and positions into debug text that is streamed piece by piece into the
// caller's sink. Each public function makes a fresh writer and hands it the renderer for its type,
// and renderers call one another for nested values. The writer holds the state they share: the
// layout, a stack of open groups from which separators and indentation follow, the splice depth,
// and whether the sink still accepts text. Every group must be opened, given an item call before
// each element, and closed in strict nesting order.
constexpr int kMaxDepth = 2000;
// The stack one level of nested splices takes below its check: tree_value's
// frame and the writer's calls below it (0.4 KiB, x86-64 with g++ 12 -O3),
// and a string's growth in the sink (an allocation, up to 1.5 KiB).
constexpr std::size_t kSpliceLevelRoom = 2 * 1024;

class Writer {
 public:
  // Keeps a reference to the sink, which must outlive the writer.
  Writer(DebugSink& sink, bool multiline) : sink_(sink), multiline_(multiline) {}

  bool ok() const { return ok_; }
  // The first failed write is remembered and later text is dropped. The walk itself still runs to
  // its end, so renderers need no checks of their own, and a refusing sink gets no further calls.
  void put(std::string_view s) {
    if (ok_) ok_ = sink_.write(s);
  }
  // The digits live in a temporary string, so a sink that wants them after write returns must copy
  // them.
  void number(std::uint64_t n) { put(std::to_string(n)); }

  // Groups: open with the name and bracket, then item() before every element
  // or field, then close().
  void open_tuple(std::string_view name) { open(name, "(", ')', false); }
  void open_record(std::string_view name) { open(name, " {", '}', true); }
  void open_list() { open("", "[", ']', false); }
  // Writes what separates this element from the one before, so it must come before the element's
  // own text. On one line a record's first field gets a space and later ones a comma: "Pos { line:
  // 1, column: 2". In multi-line layout the comma ends the previous line, and the indent is four
  // spaces per open group.
  void item(std::string_view field = {}) {
    Group& g = groups_.back();
    if (multiline_) {
      if (g.count) put(",");
      put("\n");
      indent(groups_.size());
    } else if (g.record) {
      put(g.count ? ", " : " ");
    } else if (g.count) {
      put(", ");
    }
    if (!field.empty()) {
      put(field);
      put(": ");
    }
    ++g.count;
  }
  void close() {
    // A copy, because pop_back ends the life of the stacked group while its bracket and count are
    // still needed below.
    Group g = groups_.back();
    groups_.pop_back();
    if (multiline_) {
      // With the group already popped, the closing bracket lines up with the line that opened it.
      // An empty group skips this and stays together, as "[]".
      if (g.count) {
        put(",\n");
        indent(groups_.size());
      }
    } else if (g.record) {
      put(" ");
    }
    put(std::string_view(&g.close, 1));
  }

  // Counts before testing, so level 2000 passes and level 2001 throws. After a throw the depth is
  // not wound back, which is harmless since the writer goes with the failed rendering; text
  // already sent stays in the sink.
  void enter() {
    if (++depth_ > kMaxDepth) throw InternalError("debug form nested too deeply");
    require_stack_room("tree nested too deeply for this thread's stack", kSpliceLevelRoom);
  }
  void leave() { --depth_; }

 private:
  struct Group {
    char close;
    bool record;
    // Elements begun so far; zero marks the first item and an empty group.
    std::size_t count;
  };
  void open(std::string_view name, std::string_view bracket, char close, bool record) {
    put(name);
    put(bracket);
    groups_.push_back(Group{close, record, 0});
  }
  void indent(std::size_t level) {
    for (std::size_t i = 0; i < level; ++i) put("    ");
  }

  DebugSink& sink_;
  bool multiline_;
  bool ok_ = true;
  int depth_ = 0;
  std::vector<Group> groups_;
};

// Renderers, one per type.

void pos(Writer& w, const TextPos& p) {
  w.open_record("Pos");
  w.item("line");
  w.number(p.line);
  w.item("column");
  w.number(p.column);
  w.item("offset");
  w.number(p.offset);
  w.close();
}

void span(Writer& w, const Span& s) {
  w.open_record("Span");
  w.item("start");
  pos(w, s.start);
  w.item("end");
  pos(w, s.end);
  w.close();
}

void wrapped(Writer& w, std::string_view name, std::uint64_t n) {
  w.open_tuple(name);
  w.item();
  w.number(n);
  w.close();
}

void span_source(Writer& w, const SpanSource& s) {
  switch (s.kind) {
    case SpanSourceKind::Slot:
      wrapped(w, "Slot", s.value);
      return;
    case SpanSourceKind::MetaRef:
      wrapped(w, "MetaRef", s.value);
      return;
    case SpanSourceKind::Known:
      w.open_tuple("Known");
      w.item();
      pos(w, s.pos);
      w.close();
      return;
    case SpanSourceKind::SelfBase:
      w.put("SelfBase");
      return;
  }
}

// A resolved end keeps its optional visible: "Resolved(None)" differs from "Resolved(Some(Pos {
// ... }))". Sources print as one list inside the tuple, such as "Sources([Slot(0), SelfBase])".
void span_end(Writer& w, const SpanEnd& e) {
  switch (e.kind) {
    case SpanEnd::Kind::Resolved:
      w.open_tuple("Resolved");
      w.item();
      if (e.pos) {
        w.open_tuple("Some");
        w.item();
        pos(w, *e.pos);
        w.close();
      } else {
        w.put("None");
      }
      w.close();
      return;
    case SpanEnd::Kind::Sources:
      w.open_tuple("Sources");
      w.item();
      w.open_list();
      for (const SpanSource& s : e.sources) {
        w.item();
        span_source(w, s);
      }
      w.close();
      w.close();
      return;
    case SpanEnd::Kind::Opaque:
      w.put("Opaque");
      return;
  }
}

void pending_span(Writer& w, const PendingSpan& p) {
  w.open_record("PendingSpan");
  w.item("start");
  span_end(w, p.start);
  w.item("end");
  span_end(w, p.end);
  w.close();
}

void value_span(Writer& w, const ValueSpan& v) {
  switch (v.kind) {
    case ValueSpan::Kind::Pending:
      w.open_tuple("Pending");
      w.item();
      pending_span(w, v.pending);
      w.close();
      return;
    case ValueSpan::Kind::Span:
      w.open_tuple("Span");
      w.item();
      span(w, v.span);
      w.close();
      return;
    case ValueSpan::Kind::Poisoned:
      w.put("Poisoned");
      return;
  }
}

// The only renderer that recurses into its own type, so it alone calls enter and leave. Each case
// must break rather than return, or leave would be skipped and siblings would count as deeper
// levels.
void tree_value(Writer& w, const TreeValue& v) {
  w.enter();
  switch (v.kind()) {
    case TreeValueKind::Token:
      w.open_tuple("Token");
      w.item();
      wrapped(w, "TokenArenaIdx", v.token_index());
      w.close();
      break;
    case TreeValueKind::Tree: {
      // Children are given as a start index and a length and are not followed, so a deep tree adds
      // no recursion here.
      const TreeNode& t = v.tree();
      w.open_tuple("Tree");
      w.item();
      w.open_record("Tree");
      w.item("data_id");
      wrapped(w, "DisplayId", t.data_id);
      w.item("children_start");
      wrapped(w, "ArenaIdx", t.children_start);
      w.item("children_len");
      w.number(t.children_len);
      w.item("meta");
      wrapped(w, "MetaIdx", t.meta);
      w.close();
      w.close();
      break;
    }
    case TreeValueKind::None:
      w.put("None");
      break;
    case TreeValueKind::Splice: {
      // Always two elements, the child list and the optional span: a splice of one token without a
      // span gives "Splice([Token(TokenArenaIdx(3))], None)". Each nested splice opens two groups,
      // so it indents by two steps.
      const SpliceData& s = v.splice();
      w.open_tuple("Splice");
      w.item();
      w.open_list();
      for (const TreeValue& c : s.children) {
        w.item();
        tree_value(w, c);
      }
      w.close();
      w.item();
      if (s.span) {
        w.open_tuple("Some");
        w.item();
        value_span(w, *s.span);
        w.close();
      } else {
        w.put("None");
      }
      w.close();
      break;
    }
    case TreeValueKind::Foreign:
      w.open_tuple("Foreign");
      w.item();
      // Fixed text: nothing of the foreign value is read.
      w.put("Foreign(..)");
      w.close();
      break;
    case TreeValueKind::Handle:
      w.open_tuple("Handle");
      w.item();
      wrapped(w, "Handle", v.handle());
      w.close();
      break;
  }
  w.leave();
}

// False means that the sink refused a write; too deep a nesting leaves as an exception instead.
template <class T, class F>
bool render(const T& value, DebugSink& sink, bool multiline, F fn) {
  Writer w(sink, multiline);
  fn(w, value);
  return w.ok();
}

}  // namespace

bool debug_tree_value(const TreeValue& v, DebugSink& sink, bool multiline) {
  return render(v, sink, multiline, tree_value);
}
bool debug_value_span(const ValueSpan& v, DebugSink& sink, bool multiline) {
  return render(v, sink, multiline, value_span);
}
bool debug_pending_span(const PendingSpan& v, DebugSink& sink, bool multiline) {
  return render(v, sink, multiline, pending_span);
}
bool debug_span_end(const SpanEnd& v, DebugSink& sink, bool multiline) { return render(v, sink, multiline, span_end); }
bool debug_span_source(const SpanSource& v, DebugSink& sink, bool multiline) {
  return render(v, sink, multiline, span_source);
}
bool debug_span(const Span& v, DebugSink& sink, bool multiline) { return render(v, sink, multiline, span); }
bool debug_pos(const TextPos& v, DebugSink& sink, bool multiline) { return render(v, sink, multiline, pos); }

std::string debug_string(const TreeValue& v) {
  StringSink sink;
  debug_tree_value(v, sink);
  // The text is a member of a local, which a plain return would copy; the move hands its buffer
  // over.
  return std::move(sink.text);
}

}  // namespace quenvik
