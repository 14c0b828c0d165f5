// Operations on parse values and node metas: reading a child's positions,
// applying a reduction's span to the value it produced, deep copies, and the
// iterative release of nested splices and pending chains.
#include "engine/tree/model.h"

#include <utility>

namespace quenvik {

// ---- NodeMeta / PendingMeta / SpliceData lifetimes ----

PendingMeta::~PendingMeta() {
  // Detach each base's own pending record before the base dies, so that the
  // chain is freed link by link instead of by nested destructor calls.
  std::unique_ptr<NodeMeta> next = std::move(base);
  while (next) {
    std::unique_ptr<PendingMeta> inner = std::move(next->pending);
    next.reset();
    if (!inner) break;
    next = std::move(inner->base);
  }
}

SpliceData::~SpliceData() {
  // Nested splices (a splice among a splice's children) are detached from
  // their parent value and freed one at a time, each only after its own
  // nested splices have been detached, so no destructor call nests in another.
  std::vector<SpliceData*> pending;
  auto detach_nested = [&pending](std::vector<TreeValue>& values) {
    for (TreeValue& v : values) {
      if (v.kind_ != TreeValueKind::Splice) continue;
      pending.push_back(v.p_.splice);
      v.kind_ = TreeValueKind::None;
    }
  };
  detach_nested(children);
  while (!pending.empty()) {
    SpliceData* d = pending.back();
    pending.pop_back();
    detach_nested(d->children);
    delete d;  // holds no nested splice any more: its destruction is flat
  }
}

// ---- TreeValue ----

void TreeValue::release() noexcept {
  if (kind_ == TreeValueKind::Splice)
    delete p_.splice;
  else if (kind_ == TreeValueKind::Foreign)
    delete p_.foreign;
  kind_ = TreeValueKind::None;
}

void TreeValue::wrong_kind(const char* want) { throw InternalError(std::string("tree value is not a ") + want); }

// ---- child_span ----

namespace model_detail {

void meta_outside_arena() { throw InternalError("meta index outside the meta arena"); }
void token_positions_missing() { throw InternalError("token positions missing"); }

ChildSpan splice_span(const SpliceData& s) {
  if (!s.span) return {ChildSpan::Kind::Empty, {}};
  if (s.span->kind == ValueSpan::Kind::Span)
    return {ChildSpan::Kind::Known, Positions::from(s.span->span.start, s.span->span.end)};
  return {ChildSpan::Kind::Opaque, {}};
}

}  // namespace model_detail

namespace {

NodeMeta& meta_at(std::vector<NodeMeta>& metas, MetaIdx i) {
  if (i >= metas.size()) model_detail::meta_outside_arena();
  return metas[i];
}

}  // namespace

// ---- applying spans ----

NodeMeta make_pending_meta(SpanEnd start, SpanEnd end, std::optional<NodeMeta> base) {
  std::unique_ptr<NodeMeta> b;
  if (base) b = std::make_unique<NodeMeta>(std::move(*base));
  return NodeMeta(MetaKind::Pending, {}, {},
                  std::make_unique<PendingMeta>(PendingSpan{std::move(start), std::move(end)}, std::move(b)));
}

namespace {
// The record merge_child_meta copies to give a splice its span. Never
// destroyed: a run on another thread may read it while the process exits.
const ValueSpan& kSpanRecord = *new ValueSpan{ValueSpan::Kind::Span, {}, {}};
}  // namespace

namespace model_detail {

// merge_child_meta for what its inline part leaves: splices, poison, and
// metas that are not complete and known. It handles every case alike.
void merge_child_meta_rest(TreeValue& value, const std::optional<Positions>& span, bool poison,
                           std::vector<NodeMeta>& metas) {
  if (value.is(TreeValueKind::Splice)) {
    SpliceData& s = value.splice();
    // One reduction in three of a list-heavy grammar gives a splice its span.
    // The record is copied from a constant one: g++ 12 builds a fresh one by
    // clearing it with a string store, whose start-up cost made this 2.5% of
    // a parse with positions.
    if (span) {
      ValueSpan& v = s.span.emplace(kSpanRecord);
      v.span = Span{span->start(), span->end()};
    } else if (poison)
      s.span = ValueSpan::poisoned();
    else
      s.span.reset();
    return;
  }
  if (!value.is(TreeValueKind::Tree)) return;
  TreeNode& t = value.tree();
  if (t.meta == kAbsentIdx) {
    if (metas.size() >= kAbsentIdx) throw InternalError("meta arena full");
    if (span)
      metas.push_back(NodeMeta::known(*span, *span));
    else
      metas.push_back(poison ? NodeMeta::poisoned() : NodeMeta::empty());
    t.meta = static_cast<MetaIdx>(metas.size() - 1);
    return;
  }
  NodeMeta& m = meta_at(metas, t.meta);
  if (poison) {
    m = NodeMeta::poisoned();
    return;
  }
  switch (m.kind) {
    case MetaKind::Empty:
      if (span) m = NodeMeta::known(*span, *span);
      return;
    case MetaKind::Poisoned:
      return;
    case MetaKind::Known:
      if (m.node.complete() && m.container.complete()) {
        if (span) m.container = *span;
        return;
      }
      break;
    case MetaKind::Pending:
      break;
  }
  // An incomplete known meta or a pending one: the span waits for the
  // resolver, wrapped around the previous meta.
  std::optional<TextPos> s, e;
  if (span) {
    s = span->start();
    e = span->end();
  }
  NodeMeta prev = std::move(m);
  m = make_pending_meta(SpanEnd::resolved(s), SpanEnd::resolved(e), std::move(prev));
}

}  // namespace model_detail

void merge_child_span(TreeValue& value, PendingSpan span, std::vector<NodeMeta>& metas) {
  using K = SpanEnd::Kind;
  if (span.start.kind == K::Opaque || span.end.kind == K::Opaque) {
    merge_child_meta(value, std::nullopt, true, metas);
    return;
  }
  if (span.start.kind == K::Resolved && span.end.kind == K::Resolved) {
    std::optional<Positions> p;
    if (span.start.pos && span.end.pos) p = Positions::from(*span.start.pos, *span.end.pos);
    merge_child_meta(value, p, false, metas);
    return;
  }
  if (value.is(TreeValueKind::Splice)) {
    value.splice().span = ValueSpan::of_pending(std::move(span));
    return;
  }
  if (!value.is(TreeValueKind::Tree)) return;
  TreeNode& t = value.tree();
  if (t.meta == kAbsentIdx) {
    if (metas.size() >= kAbsentIdx) throw InternalError("meta arena full");
    metas.push_back(make_pending_meta(std::move(span.start), std::move(span.end), std::nullopt));
    t.meta = static_cast<MetaIdx>(metas.size() - 1);
    return;
  }
  const MetaIdx own = t.meta;
  NodeMeta& m = meta_at(metas, own);
  // A reference to the node's own meta means the meta it had before this
  // span, which becomes the base.
  for (SpanEnd* end : {&span.start, &span.end})
    for (SpanSource& src : end->sources)
      if (src.kind == SpanSourceKind::MetaRef && src.value == own) src = SpanSource::self_base();
  switch (m.kind) {
    case MetaKind::Empty:
      m = make_pending_meta(std::move(span.start), std::move(span.end), std::nullopt);
      return;
    case MetaKind::Poisoned:
      return;
    case MetaKind::Known:
    case MetaKind::Pending: {
      NodeMeta prev = std::move(m);
      m = make_pending_meta(std::move(span.start), std::move(span.end), std::move(prev));
      return;
    }
  }
}

// ---- deep copies ----

NodeMeta clone_node_meta(const NodeMeta& m) {
  if (m.kind != MetaKind::Pending) return NodeMeta(m.kind, m.node, m.container, nullptr);
  if (!m.pending) throw InternalError("pending meta without its record");
  // Copy the chain link by link: first collect the levels, then rebuild from
  // the innermost base outward.
  std::vector<const PendingMeta*> levels;
  const NodeMeta* cur = &m;
  while (cur && cur->kind == MetaKind::Pending) {
    if (!cur->pending) throw InternalError("pending meta without its record");
    levels.push_back(cur->pending.get());
    cur = cur->pending->base.get();
  }
  std::unique_ptr<NodeMeta> built;
  if (cur) built = std::make_unique<NodeMeta>(cur->kind, cur->node, cur->container, nullptr);
  for (std::size_t i = levels.size(); i-- > 0;) {
    auto pm = std::make_unique<PendingMeta>(levels[i]->span, std::move(built));
    built = std::make_unique<NodeMeta>(MetaKind::Pending, Positions{}, Positions{}, std::move(pm));
  }
  return std::move(*built);
}

namespace {

TreeValue clone_flat(const TreeValue& v) {
  switch (v.kind()) {
    case TreeValueKind::Token:
      return TreeValue::token(v.token_index());
    case TreeValueKind::Tree: {
      const TreeNode& t = v.tree();
      return TreeValue::tree(t.data_id, t.children_start, t.children_len, t.meta);
    }
    case TreeValueKind::None:
      return TreeValue::none();
    case TreeValueKind::Foreign:
      return TreeValue::foreign(v.foreign());
    case TreeValueKind::Handle:
      return TreeValue::handle(v.handle());
    case TreeValueKind::Splice:
      return TreeValue::splice({}, v.splice().span);
  }
  return TreeValue::none();
}

}  // namespace

TreeValue clone_tree_value(const TreeValue& v) {
  TreeValue out = clone_flat(v);
  if (!v.is(TreeValueKind::Splice)) return out;
  // Splices nest: copy them with an explicit work list of (source, target).
  std::vector<std::pair<const SpliceData*, SpliceData*>> work{{&v.splice(), &out.splice()}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->children.reserve(src->children.size());
    for (const TreeValue& c : src->children) dst->children.push_back(clone_flat(c));
    for (std::size_t i = 0; i < src->children.size(); ++i)
      if (src->children[i].is(TreeValueKind::Splice))
        work.emplace_back(&src->children[i].splice(), &dst->children[i].splice());
  }
  return out;
}

std::vector<TreeValue> clone_tree_value_slice(const TreeValue* first, std::size_t count) {
  std::vector<TreeValue> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(clone_tree_value(first[i]));
  return out;
}

}  // namespace quenvik
