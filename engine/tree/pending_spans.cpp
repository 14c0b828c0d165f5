// resolve_pending_spans: an explicit stack of meta indices (no recursion, so
// long dependency chains cannot exhaust the call stack) with an on-stack flag
// per meta for constant-time cycle detection. A meta that depends on another
// pending meta (through a MetaRef source anywhere in its chain) waits until
// that one is resolved; the meta at which a cycle closes is poisoned.
#include "engine/tree/pending_spans.h"

#include <vector>

namespace quenvik {

namespace {

// Works out where each pending meta starts and ends and overwrites it in place, so the meta array
// is the state all steps share. The run loop asks a meta for one unfinished dependency at a time
// and calls resolve once there is none, which means the sources it reads are already final.
// resolve then folds the chain of nested pending levels from the innermost base outwards. An
// Endpoint carries the result for one side: None when there is no position, At for a position,
// Opaque when the meta must be poisoned.
struct Endpoint {
  enum class Kind : std::uint8_t { None, At, Opaque } kind = Kind::None;
  TextPos pos;
};

class Resolver {
 public:
  Resolver(std::span<NodeMeta> metas, void* context, SlotPositionFn position)
      : metas_(metas), context_(context), position_(position) {}

  void run() {
    std::vector<bool> on_stack(metas_.size(), false);
    std::vector<std::uint32_t> stack;
    for (std::size_t i = 0; i < metas_.size(); ++i) {
      if (metas_[i].kind != MetaKind::Pending) continue;
      stack.push_back(static_cast<std::uint32_t>(i));
      on_stack[i] = true;
      while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        if (metas_[x].kind != MetaKind::Pending) {
          on_stack[x] = false;
          stack.pop_back();
          continue;
        }
        // Asked again whenever x is back on top, since each call reports just one dependency. If A
        // refers to B and C, A stays on the stack while B and then C are pushed and resolved, and
        // the third call finds none.
        std::optional<std::uint32_t> dep = dependency(metas_[x]);
        // A dependency already on the stack is x itself or is waiting for x. If A refers to B and
        // B to A, B is poisoned here; A then resolves and reads B as opaque, unless an earlier
        // source in its list settles the position.
        if (dep && on_stack[*dep]) {
          metas_[x] = NodeMeta::poisoned();
          on_stack[x] = false;
          stack.pop_back();
        } else if (dep) {
          stack.push_back(*dep);
          on_stack[*dep] = true;
        } else {
          resolve(x);
          on_stack[x] = false;
          stack.pop_back();
        }
      }
    }
  }

 private:
  // Range check for indices taken from sources. run relies on it too, as it indexes on_stack with
  // the dependency it gets back.
  NodeMeta& at(std::uint32_t j) {
    if (j >= metas_.size()) throw InternalError("pending span refers to a meta outside the arena");
    return metas_[j];
  }

  static const PendingMeta& record(const NodeMeta& m) {
    if (!m.pending) throw InternalError("pending meta without its record");
    return *m.pending;
  }

  // The first MetaRef, over the meta's chain of pending levels (start list
  // before end list), whose target is itself still pending.
  std::optional<std::uint32_t> dependency(const NodeMeta& m) {
    const NodeMeta* level = &m;
    while (level && level->kind == MetaKind::Pending) {
      const PendingMeta& pm = record(*level);
      for (const SpanEnd* end : {&pm.span.start, &pm.span.end}) {
        if (end->kind != SpanEnd::Kind::Sources) continue;
        // A pending MetaRef counts even when a source before it would already give a position.
        for (const SpanSource& src : end->sources)
          if (src.kind == SpanSourceKind::MetaRef && at(src.value).kind == MetaKind::Pending) return src.value;
      }
      level = pm.base.get();
    }
    return std::nullopt;
  }

  void resolve(std::uint32_t x) {
    // The local owner keeps the record and its nested bases alive while levels and base point into
    // them.
    std::unique_ptr<PendingMeta> own = std::move(metas_[x].pending);
    if (!own) throw InternalError("pending meta without its record");
    // Levels, outermost first: x's own span, then each pending base's.
    std::vector<const PendingSpan*> levels{&own->span};
    const NodeMeta* base = own->base.get();
    while (base && base->kind == MetaKind::Pending) {
      const PendingMeta& pm = record(*base);
      levels.push_back(&pm.span);
      base = pm.base.get();
    }
    std::optional<NodeMeta> meta;
    // A settled base at the bottom of the chain seeds the fold; without one, the innermost level
    // is resolved with no base.
    if (base) meta = NodeMeta(base->kind, base->node, base->container, nullptr);
    // Goes from the last level back to the first, so each level receives the result of the one
    // beneath it and x's own span is applied last.
    for (std::size_t i = levels.size(); i-- > 0;) meta = resolve_level(meta, *levels[i]);
    metas_[x] = std::move(*meta);
  }

  NodeMeta resolve_level(const std::optional<NodeMeta>& base, const PendingSpan& span) {
    if (base && base->kind == MetaKind::Poisoned) return NodeMeta::poisoned();
    Endpoint s = resolve_endpoint(span.start, false, base);
    if (s.kind == Endpoint::Kind::Opaque) return NodeMeta::poisoned();
    Endpoint e = resolve_endpoint(span.end, true, base);
    if (e.kind == Endpoint::Kind::Opaque) return NodeMeta::poisoned();
    const bool has_s = s.kind == Endpoint::Kind::At;
    const bool has_e = e.kind == Endpoint::Kind::At;
    // A known base keeps its node span, and a side without a position falls back to the base's
    // container. With a base container of 5 to 20, a start of 3 and no end give a container of 3
    // to 20.
    if (base && base->kind == MetaKind::Known) {
      TextPos cs = has_s ? s.pos : base->container.start();
      TextPos ce = has_e ? e.pos : base->container.end();
      return NodeMeta::known(base->node, Positions::from(cs, ce));
    }
    // With no known base, one missing side is filled with a default TextPos; only when both are
    // missing is the result empty.
    if (!has_s && !has_e) return NodeMeta::empty();
    Positions p = Positions::from(has_s ? s.pos : TextPos{}, has_e ? e.pos : TextPos{});
    return NodeMeta::known(p, p);
  }

  // Reads the container, not the node span. Empty gives None, so the caller tries its next source,
  // while Poisoned gives Opaque and ends the search.
  Endpoint container_end(const NodeMeta& m, bool is_end) {
    switch (m.kind) {
      case MetaKind::Empty:
        return {};
      case MetaKind::Poisoned:
      case MetaKind::Pending:
        return {Endpoint::Kind::Opaque, {}};
      case MetaKind::Known:
        return {Endpoint::Kind::At, is_end ? m.container.end() : m.container.start()};
    }
    return {Endpoint::Kind::Opaque, {}};
  }

  Endpoint resolve_endpoint(const SpanEnd& end, bool is_end, const std::optional<NodeMeta>& base) {
    switch (end.kind) {
      case SpanEnd::Kind::Resolved:
        return end.pos ? Endpoint{Endpoint::Kind::At, *end.pos} : Endpoint{};
      case SpanEnd::Kind::Opaque:
        return {Endpoint::Kind::Opaque, {}};
      case SpanEnd::Kind::Sources:
        break;
    }
    // The first source with a position or an opaque result wins. Each break leaves only the
    // switch, so a MetaRef to an empty meta followed by a Known position yields the Known one.
    for (const SpanSource& src : end.sources) {
      switch (src.kind) {
        case SpanSourceKind::Slot: {
          std::optional<TextPos> p = position_ ? position_(context_, src.value, is_end) : std::nullopt;
          if (p) return {Endpoint::Kind::At, *p};
          break;
        }
        case SpanSourceKind::MetaRef: {
          Endpoint r = container_end(at(src.value), is_end);
          if (r.kind != Endpoint::Kind::None) return r;
          break;
        }
        case SpanSourceKind::Known:
          return {Endpoint::Kind::At, src.pos};
        case SpanSourceKind::SelfBase: {
          if (!base) break;
          Endpoint r = container_end(*base, is_end);
          if (r.kind != Endpoint::Kind::None) return r;
          break;
        }
      }
    }
    return {};
  }

  std::span<NodeMeta> metas_;
  void* context_;
  SlotPositionFn position_;
};

}  // namespace

void resolve_pending_spans(std::span<NodeMeta> metas, void* context, SlotPositionFn position) {
  Resolver(metas, context, position).run();
}

}  // namespace quenvik
