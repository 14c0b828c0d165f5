// Parse values, arenas and node positions: what a parse leaves behind. A result is one arena of tree values (the
// nodes), the tokens that were shifted, the position records of the nodes and a root value. A node's children are a
// contiguous slice of the node arena, so a node costs one TreeValue and no allocation of its own; only splices, pending
// spans and pending metas allocate.
//
// Positions of a node can be deferred: under an embedded transformer some
// children are values that exist only once the transformer has run, so a node
// may carry a `Pending` meta (a PendingSpan naming where its endpoints will come
// from) until resolve_pending_spans (pending_spans.h) finishes it.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base/common.h"
#include "engine/lex/lexed_token.h"

namespace quenvik {

using TokenArenaIdx = std::uint32_t;
using ArenaIdx = std::uint32_t;
using MetaIdx = std::uint32_t;
using DisplayId = std::uint32_t;
inline constexpr std::uint32_t kAbsentIdx = 0xFFFFFFFFu;

// Bit 31 of a Handle: set by the reduce builder on a handle collected at a
// splice position; bits 0-30 are the bridge's value-slot number.
inline constexpr std::uint32_t kHandleSpliceFlag = 0x80000000u;

// The nodes that explicit Earley ambiguity adds, by display id (-1, -2, -3
// as signed numbers; no grammar has that many display names): "_ambig", a
// node's alternative values; "_iambig", the alternatives of a rule's
// ambiguous prefix, each an "_inter" node holding that prefix's values.
inline constexpr DisplayId kAmbigDisplayId = 0xFFFFFFFFu;
inline constexpr DisplayId kIambigDisplayId = 0xFFFFFFFEu;
inline constexpr DisplayId kInterDisplayId = 0xFFFFFFFDu;

// The tree name of one of those ids; empty for every other id.
constexpr std::string_view ambiguity_tree_name(DisplayId id) noexcept {
  switch (id) {
    case kAmbigDisplayId:
      return "_ambig";
    case kIambigDisplayId:
      return "_iambig";
    case kInterDisplayId:
      return "_inter";
    default:
      return {};
  }
}

// A point in the text: line and column from 1 (columns in characters) and the
// character offset. (The plain `Pos` of common.h is the single u32 coordinate.)
struct TextPos {
  std::uint32_t line = kAbsentPos;
  std::uint32_t column = kAbsentPos;
  std::uint32_t offset = kAbsentPos;
  friend bool operator==(const TextPos&, const TextPos&) = default;
};

struct Span {
  TextPos start;
  TextPos end;
  friend bool operator==(const Span&, const Span&) = default;
};

// Six positions in the order of a NodeMeta half.
struct Positions {
  std::uint32_t line = kAbsentPos;
  std::uint32_t column = kAbsentPos;
  std::uint32_t start_pos = kAbsentPos;
  std::uint32_t end_line = kAbsentPos;
  std::uint32_t end_column = kAbsentPos;
  std::uint32_t end_pos = kAbsentPos;

  bool complete() const {
    return line != kAbsentPos && column != kAbsentPos && start_pos != kAbsentPos && end_line != kAbsentPos &&
           end_column != kAbsentPos && end_pos != kAbsentPos;
  }
  TextPos start() const { return {line, column, start_pos}; }
  TextPos end() const { return {end_line, end_column, end_pos}; }
  static Positions from(TextPos s, TextPos e) { return {s.line, s.column, s.offset, e.line, e.column, e.offset}; }
  friend bool operator==(const Positions&, const Positions&) = default;
};

// Where an endpoint of a pending span will come from.
enum class SpanSourceKind : std::uint32_t { Slot = 0, MetaRef = 1, Known = 2, SelfBase = 3 };

struct SpanSource {
  SpanSourceKind kind = SpanSourceKind::SelfBase;
  std::uint32_t value = 0;  // Slot: value-slot number; MetaRef: meta index
  TextPos pos;              // Known

  static SpanSource slot(std::uint32_t n) { return {SpanSourceKind::Slot, n, {}}; }
  static SpanSource meta_ref(MetaIdx m) { return {SpanSourceKind::MetaRef, m, {}}; }
  static SpanSource known(TextPos p) { return {SpanSourceKind::Known, 0, p}; }
  static SpanSource self_base() { return {SpanSourceKind::SelfBase, 0, {}}; }
  friend bool operator==(const SpanSource&, const SpanSource&) = default;
};

// One endpoint of a pending span: resolved now (possibly to nothing), an
// ordered list of sources (the first that yields a position decides), or
// opaque (the positions cannot be computed).
struct SpanEnd {
  enum class Kind : std::uint8_t { Resolved, Sources, Opaque };
  Kind kind = Kind::Resolved;
  std::optional<TextPos> pos;       // Resolved
  std::vector<SpanSource> sources;  // Sources

  static SpanEnd resolved(std::optional<TextPos> p) { return {Kind::Resolved, p, {}}; }
  static SpanEnd from_sources(std::vector<SpanSource> s) { return {Kind::Sources, std::nullopt, std::move(s)}; }
  static SpanEnd opaque() { return {Kind::Opaque, std::nullopt, {}}; }
  friend bool operator==(const SpanEnd&, const SpanEnd&) = default;
};

struct PendingSpan {
  SpanEnd start;
  SpanEnd end;
  friend bool operator==(const PendingSpan&, const PendingSpan&) = default;
};

// The span of a Splice.
struct ValueSpan {
  enum class Kind : std::uint8_t { Pending, Span, Poisoned };
  Kind kind = Kind::Poisoned;
  PendingSpan pending;  // Pending
  Span span;            // Span

  static ValueSpan of_pending(PendingSpan p) { return {Kind::Pending, std::move(p), {}}; }
  static ValueSpan of_span(Span s) { return {Kind::Span, {}, s}; }
  static ValueSpan poisoned() { return {Kind::Poisoned, {}, {}}; }
  friend bool operator==(const ValueSpan&, const ValueSpan&) = default;
};

enum class MetaKind : std::uint32_t { Empty = 0, Poisoned = 1, Pending = 2, Known = 3 };

struct PendingMeta;

// A node's positions. `node` is the span of the reduction that made the node;
// `container` starts equal to it and is replaced by the span of each later
// reduction that hands the node up unchanged as its single child. A parent sees
// a node's container span. Move-only: copies go through clone_node_meta.
struct NodeMeta {
  MetaKind kind = MetaKind::Empty;
  Positions node;
  Positions container;
  std::unique_ptr<PendingMeta> pending;  // set exactly when kind == Pending

  static NodeMeta empty();
  static NodeMeta poisoned();
  static NodeMeta known(Positions node, Positions container);
  bool all_known() const { return kind == MetaKind::Known && node.complete() && container.complete(); }

  NodeMeta() = default;
  NodeMeta(MetaKind k, Positions n, Positions c, std::unique_ptr<PendingMeta> p) noexcept;
  NodeMeta(NodeMeta&&) noexcept;
  NodeMeta& operator=(NodeMeta&&) noexcept;
  ~NodeMeta();
};

// The deferred positions of a node: the container span still to be resolved
// and the meta the node had before (itself possibly pending: a chain).
struct PendingMeta {
  PendingSpan span;
  std::unique_ptr<NodeMeta> base;
  PendingMeta() = default;
  PendingMeta(PendingSpan s, std::unique_ptr<NodeMeta> b) : span(std::move(s)), base(std::move(b)) {}
  PendingMeta(PendingMeta&&) noexcept = default;
  PendingMeta& operator=(PendingMeta&&) noexcept = default;
  // Unlinks the base chain iteratively, so a long chain cannot exhaust the stack.
  ~PendingMeta();
};

// NodeMeta's lifetime members and makers are defined here, where PendingMeta is
// complete (clang instantiates the pointer's deleter inside the class body),
// and inline: a parse with positions makes one meta per node and moves each
// at least once, where the meta arena grows.
inline NodeMeta::NodeMeta(MetaKind k, Positions n, Positions c, std::unique_ptr<PendingMeta> p) noexcept
    : kind(k), node(n), container(c), pending(std::move(p)) {}
inline NodeMeta::NodeMeta(NodeMeta&&) noexcept = default;
inline NodeMeta& NodeMeta::operator=(NodeMeta&&) noexcept = default;
inline NodeMeta::~NodeMeta() = default;
inline NodeMeta NodeMeta::empty() { return {}; }
inline NodeMeta NodeMeta::poisoned() { return {MetaKind::Poisoned, {}, {}, nullptr}; }
inline NodeMeta NodeMeta::known(Positions node, Positions container) {
  return {MetaKind::Known, node, container, nullptr};
}

// An opaque finished value produced by the transformer bridge. The binding
// derives from it; the engine only shares and releases it.
class ForeignObject {
 public:
  virtual ~ForeignObject() = default;
};

struct SpliceData;

enum class TreeValueKind : std::uint8_t { Token = 0, Tree = 1, None = 2, Splice = 3, Foreign = 4, Handle = 5 };

struct TokenValue {
  TokenArenaIdx index = 0;
};
struct TreeNode {
  DisplayId data_id = 0;
  ArenaIdx children_start = 0;
  std::uint32_t children_len = 0;
  MetaIdx meta = kAbsentIdx;
};
struct NoneValue {};
struct HandleValue {
  std::uint32_t raw = 0;  // bit 31: splice flag; bits 0-30: value slot
};

// A parse value: a tagged union of three words. The kind order is part of the
// interface (kind() numbers it). Move-only: a Splice owns its record, a
// Foreign shares its host object; copies go through clone_tree_value.
//
// Every payload is held in a trivially copyable form (the two owning kinds as
// raw owning pointers), so a move copies the payload and the tag and leaves
// the source None, and the destructor of a Token, Tree, None or Handle is one
// tag test. Values are moved at least twice per child during a parse (value
// stack to node arena, or into a splice and then into the arena), and with a
// std::variant those moves and destructions took 10-12% of the parse's
// instructions.
class TreeValue {
 public:
  TreeValue() noexcept : p_(plain(0)), kind_(TreeValueKind::None) {}
  TreeValue(TreeValue&& o) noexcept : p_(o.p_), kind_(o.kind_) { o.kind_ = TreeValueKind::None; }
  TreeValue& operator=(TreeValue&& o) noexcept {
    // Take the source first: it may be this value itself or live inside the
    // Splice this value is about to release.
    const Payload p = o.p_;
    const TreeValueKind k = o.kind_;
    o.kind_ = TreeValueKind::None;
    if (owns()) release();
    p_ = p;
    kind_ = k;
    return *this;
  }
  TreeValue(const TreeValue&) = delete;
  TreeValue& operator=(const TreeValue&) = delete;
  ~TreeValue() {
    if (owns()) release();
  }

  // Values of the plain kinds built where they are stored, e.g.
  // `values.emplace_back(TokenValue{i})`: no temporary to write and move.
  explicit TreeValue(TokenValue t) noexcept : p_(plain(t.index)), kind_(TreeValueKind::Token) {}
  explicit TreeValue(TreeNode n) noexcept
      : p_(plain(n.data_id, n.children_start, n.children_len, n.meta)), kind_(TreeValueKind::Tree) {}
  explicit TreeValue(HandleValue h) noexcept : p_(plain(h.raw)), kind_(TreeValueKind::Handle) {}

  static TreeValue token(TokenArenaIdx i) noexcept { return TreeValue(TokenValue{i}); }
  static TreeValue tree(DisplayId d, ArenaIdx start, std::uint32_t len, MetaIdx meta = kAbsentIdx) noexcept {
    return TreeValue(TreeNode{d, start, len, meta});
  }
  static TreeValue none() noexcept { return TreeValue(); }
  static TreeValue splice(std::vector<TreeValue> children, std::optional<ValueSpan> span = std::nullopt);
  static TreeValue foreign(std::shared_ptr<const ForeignObject> obj);
  static TreeValue handle(std::uint32_t raw) noexcept { return TreeValue(HandleValue{raw}); }

  TreeValueKind kind() const noexcept { return kind_; }
  bool is(TreeValueKind k) const noexcept { return kind_ == k; }
  // A Splice that owns its record. Every Splice does: moving one out leaves None.
  bool holds_splice_data() const noexcept { return kind_ == TreeValueKind::Splice && p_.splice != nullptr; }

  // Typed access; asking for the wrong kind is a broken invariant.
  TokenArenaIdx token_index() const {
    if (kind_ != TreeValueKind::Token) wrong_kind("Token");
    return p_.node.data_id;
  }
  const TreeNode& tree() const {
    if (kind_ != TreeValueKind::Tree) wrong_kind("Tree");
    return p_.node;
  }
  TreeNode& tree() {
    if (kind_ != TreeValueKind::Tree) wrong_kind("Tree");
    return p_.node;
  }
  const SpliceData& splice() const {
    if (!holds_splice_data()) wrong_kind("Splice");
    return *p_.splice;
  }
  SpliceData& splice() {
    if (!holds_splice_data()) wrong_kind("Splice");
    return *p_.splice;
  }
  const std::shared_ptr<const ForeignObject>& foreign() const {
    if (kind_ != TreeValueKind::Foreign || p_.foreign == nullptr) wrong_kind("Foreign");
    return *p_.foreign;
  }
  std::uint32_t handle() const {
    if (kind_ != TreeValueKind::Handle) wrong_kind("Handle");
    return p_.node.data_id;
  }

 private:
  // The payload. `node` holds the plain kinds: a Tree is the node itself, a
  // Token and a Handle keep their number in its first field, a None is all
  // zeros. Splice owns the SpliceData it points to, Foreign owns a heap-held
  // shared pointer to the host object (one allocation per Foreign value,
  // which only the transformer bridge makes, buys a payload that moves as
  // plain bytes).
  union Payload {
    TreeNode node;
    SpliceData* splice;
    std::shared_ptr<const ForeignObject>* foreign;
  };
  static_assert(std::is_trivially_copyable_v<Payload> && sizeof(TreeNode) == 16);

  // A plain payload, assembled as one 16-byte vector so that it is stored
  // with one 16-byte store. A move reads the payload with one 16-byte load,
  // and a load that spans several narrower stores still in flight cannot be
  // forwarded from them. A value made by a factory and moved right away (a
  // shifted token pushed on the value stack, a reduction's result returned
  // and assigned) stalled on it; building the payload this way made the JSON
  // parse benchmark 4-5% faster.
  static Payload plain(std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0) noexcept {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    return Payload{.node = std::bit_cast<TreeNode>(Lanes{a, b, c, d})};
  }

  TreeValue(TreeValueKind k, Payload p) noexcept : p_(p), kind_(k) {}
  // Splice (3) and Foreign (4) own what they point to; one unsigned compare.
  bool owns() const noexcept {
    return static_cast<unsigned>(kind_) - static_cast<unsigned>(TreeValueKind::Splice) < 2u;
  }
  // Frees the owned payload; the value is left None.
  void release() noexcept;
  [[noreturn]] static void wrong_kind(const char* want);

  // Releasing a splice detaches nested splices from its children directly.
  friend struct SpliceData;
  Payload p_;
  TreeValueKind kind_;
};

static_assert(sizeof(TreeValue) <= 24, "a node costs one TreeValue in the arena; keep it to three words");

// A Splice: children to be merged into whatever parent takes the value, with
// the optional span of those children.
struct SpliceData {
  std::vector<TreeValue> children;
  std::optional<ValueSpan> span;
  SpliceData() = default;
  SpliceData(std::vector<TreeValue> c, std::optional<ValueSpan> s) : children(std::move(c)), span(std::move(s)) {}
  // Nested splices are released iteratively.
  ~SpliceData();
};

inline TreeValue TreeValue::splice(std::vector<TreeValue> children, std::optional<ValueSpan> span) {
  Payload p = plain(0);
  p.splice = new SpliceData(std::move(children), std::move(span));
  return TreeValue(TreeValueKind::Splice, p);
}
inline TreeValue TreeValue::foreign(std::shared_ptr<const ForeignObject> obj) {
  Payload p = plain(0);
  p.foreign = new std::shared_ptr<const ForeignObject>(std::move(obj));
  return TreeValue(TreeValueKind::Foreign, p);
}

// The result of one parse. The token type is the lexers' token record
// (LexedToken); any record with the six position fields serves.
template <class Token>
struct BasicTreeArena {
  std::vector<TreeValue> nodes;
  std::vector<Token> tokens;
  std::vector<NodeMeta> metas;
  TreeValue root;
  bool no_transformer = true;
  // Shifted tokens of terminals that the tree leaves out, which the parse did
  // not store in `tokens` (0 when it stored every token).
  std::uint64_t filtered_token_count = 0;

  BasicTreeArena() = default;
  BasicTreeArena(BasicTreeArena&&) noexcept = default;
  BasicTreeArena& operator=(BasicTreeArena&&) noexcept = default;
};

using TreeArena = BasicTreeArena<LexedToken>;

// What a child contributes to its parent's span.
struct ChildSpan {
  enum class Kind : std::uint8_t { Known, Empty, Opaque };
  Kind kind = Kind::Empty;
  Positions positions;  // Known
};

// The six positions of a token record, read by field name.
template <class Token>
Positions token_positions(const Token& t) {
  return {t.line, t.column, t.start_pos, t.end_line, t.end_column, t.end_pos};
}

namespace model_detail {
[[noreturn]] void meta_outside_arena();
[[noreturn]] void token_positions_missing();
ChildSpan splice_span(const SpliceData& s);
void merge_child_meta_rest(TreeValue& value, const std::optional<Positions>& span, bool poison,
                           std::vector<NodeMeta>& metas);
}  // namespace model_detail

// child_span for a child whose token positions (if it is a Token) are given.
// Inline: a parse with positions reads the first and last child of every
// reduction.
[[gnu::always_inline]] inline ChildSpan child_span_with(const TreeValue& child, const Positions* token,
                                                        const std::vector<NodeMeta>& metas) {
  constexpr ChildSpan kEmpty{ChildSpan::Kind::Empty, {}};
  constexpr ChildSpan kOpaque{ChildSpan::Kind::Opaque, {}};
  switch (child.kind()) {
    case TreeValueKind::Token:
      if (!token) model_detail::token_positions_missing();
      return token->complete() ? ChildSpan{ChildSpan::Kind::Known, *token} : kEmpty;
    case TreeValueKind::Tree: {
      const TreeNode& t = child.tree();
      if (t.meta == kAbsentIdx) return kEmpty;
      if (t.meta >= metas.size()) model_detail::meta_outside_arena();
      const NodeMeta& m = metas[t.meta];
      switch (m.kind) {
        case MetaKind::Empty:
          return kEmpty;
        case MetaKind::Poisoned:
        case MetaKind::Pending:
          return kOpaque;
        case MetaKind::Known:
          return m.container.complete() ? ChildSpan{ChildSpan::Kind::Known, m.container} : kOpaque;
      }
      return kOpaque;
    }
    case TreeValueKind::Splice:
      return model_detail::splice_span(child.splice());
    case TreeValueKind::None:
      return kEmpty;
    case TreeValueKind::Foreign:
    case TreeValueKind::Handle:
      return kOpaque;
  }
  return kOpaque;
}

// Forced inline: a parse with positions calls it for the first and last child
// of every reduction, and inlined into that loop it costs a fraction of a call
// that returns the result through memory.
template <class Token>
[[gnu::always_inline]] inline ChildSpan child_span(const TreeValue& child, const std::vector<Token>& tokens,
                                                   const std::vector<NodeMeta>& metas) {
  if (child.is(TreeValueKind::Token)) {
    TokenArenaIdx i = child.token_index();
    if (i >= tokens.size()) throw InternalError("token index outside the token arena");
    Positions p = token_positions(tokens[i]);
    return child_span_with(child, &p, metas);
  }
  return child_span_with(child, nullptr, metas);
}

// Applies a reduction's computed span (or poison) to the value it produced.
// The cases of a native parse (a new node gets its first meta; a node handed
// up unchanged gets a new container span; a token passes through) are forced
// inline into the reduction step, the rest is in model.cpp. As a call of its
// own it spent 16 of its ~57 instructions per reduction saving registers.
[[gnu::always_inline]] inline void merge_child_meta(TreeValue& value, const std::optional<Positions>& span, bool poison,
                                                    std::vector<NodeMeta>& metas) {
  if (value.is(TreeValueKind::Tree)) {
    TreeNode& t = value.tree();
    if (t.meta == kAbsentIdx) {
      if (metas.size() >= kAbsentIdx) throw InternalError("meta arena full");
      if (span)
        metas.emplace_back(MetaKind::Known, *span, *span, nullptr);
      else
        metas.emplace_back(poison ? MetaKind::Poisoned : MetaKind::Empty, Positions{}, Positions{}, nullptr);
      t.meta = static_cast<MetaIdx>(metas.size() - 1);
      return;
    }
    if (t.meta >= metas.size()) model_detail::meta_outside_arena();
    NodeMeta& m = metas[t.meta];
    if (!poison && m.kind == MetaKind::Known && m.node.complete() && m.container.complete()) {
      if (span) m.container = *span;
      return;
    }
  } else if (!value.is(TreeValueKind::Splice)) {
    return;
  }
  model_detail::merge_child_meta_rest(value, span, poison, metas);
}
// The same for a span collected under an embedded transformer.
void merge_child_span(TreeValue& value, PendingSpan span, std::vector<NodeMeta>& metas);
NodeMeta make_pending_meta(SpanEnd start, SpanEnd end, std::optional<NodeMeta> base);

// Deep copies (a Foreign value shares its host object).
TreeValue clone_tree_value(const TreeValue& v);
std::vector<TreeValue> clone_tree_value_slice(const TreeValue* first, std::size_t count);
NodeMeta clone_node_meta(const NodeMeta& m);

// Moves the rest of [first, last) to the end of `out`.
template <class It>
void extend_tree_values(std::vector<TreeValue>& out, It first, It last) {
  for (; first != last; ++first) out.push_back(std::move(*first));
}

}  // namespace quenvik
