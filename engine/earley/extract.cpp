// Derivation extraction (see extract.h) as a frame machine. A frame works
// through its node's derivations in order; for each it fetches the left
// sub-node's values, then the right sub-node's, then builds (a symbol node's
// rule node) or keeps (an intermediate node's list of values) the result.
//
// Storage is flat and shared by all frames, which nest strictly: the values
// of the derivation in progress, the alternatives a frame has finished and
// its derivation order are regions at the top of three stacks, and a
// finished frame leaves its result at the top of the value stack, which is
// exactly where its parent collects its own values. In resolve mode a
// frame's first complete derivation is its result, so the values a frame
// collects become its parent's without being moved at all.
#include "engine/earley/extract.h"

#include <vector>

#include "engine/earley/prioritizer.h"
#include "engine/threads/paused_growth.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

class Extractor : ExtractorScratch {
 public:
  Extractor(const Forest& forest, std::span<const RuleTreePlan> plans, std::span<const RuleRecord> rules,
            bool explicit_ambiguity, TreeBuildContext& ctx, ExtractorScratch* kept)
      : ExtractorScratch(kept != nullptr ? std::move(*kept) : ExtractorScratch{}),
        forest_(forest),
        plans_(plans),
        rules_(rules),
        explicit_(explicit_ambiguity),
        ctx_(ctx),
        kept_(kept) {
    in_progress_.assign(forest.size(), 0);
    if (explicit_) memo_slot_.assign(forest.size(), kNoEntry);
    frames_.clear();
    order_.clear();
    alt_lens_.clear();
    memo_entries_.clear();
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;
  // The values still held are dropped here, as a run without kept storage
  // drops them; the storage goes back, whatever the run's outcome.
  ~Extractor() {
    values_.clear();
    alts_.clear();
    memo_values_.clear();
    flat_.clear();
    if (kept_ != nullptr) *kept_ = std::move(static_cast<ExtractorScratch&>(*this));
  }

  std::optional<TreeValue> run(std::uint32_t root);

 private:
  enum class Found : std::uint8_t { Pushed, InProgress, Unvisited };

  // Pushes a token's value or a remembered result onto the value stack.
  Found lookup(std::uint32_t node);
  void open_frame(std::uint32_t node);
  // Fetches sub-node `node` for the top frame: its values are pushed (go on
  // at `then`), its frame is opened (come back at `wait`), or it is in
  // progress (the derivation is skipped).
  void visit(std::uint32_t node, Step wait, Step then);
  void skip_derivation(Frame& f) {
    ++f.next;
    f.step = Step::NextDerivation;
  }
  void complete_derivation();
  // Pops the top frame, leaving its result at the top of the value stack;
  // `yielded` says whether there is one.
  void pop_frame(bool yielded);
  void finish_frame();
  void truncate_values(std::uint32_t size) { values_.erase(values_.begin() + size, values_.end()); }

  const Forest& forest_;
  std::span<const RuleTreePlan> plans_;
  std::span<const RuleRecord> rules_;
  bool explicit_;
  TreeBuildContext& ctx_;
  ExtractorScratch* kept_;
  std::uint32_t root_ = kNoNode;
  PauseCountdown<4096> pause_;
  bool returned_ = false;  // the frame popped last yielded a result
};

Extractor::Found Extractor::lookup(std::uint32_t node) {
  const ForestNode& n = forest_.node(node);
  if (n.key.is_token()) {
    const std::uint32_t index = n.key.first();
    if (index >= ctx_.arena.tokens.size()) throw InternalError("token node outside the token arena");
    values_.emplace_back(TokenValue{index});
    return Found::Pushed;
  }
  if (in_progress_[node]) return Found::InProgress;
  if (explicit_ && memo_slot_[node] != kNoEntry) {
    const MemoEntry& m = memo_entries_[memo_slot_[node]];
    for (std::uint32_t k = 0; k < m.count; ++k) values_.push_back(clone_tree_value(memo_values_[m.begin + k]));
    return Found::Pushed;
  }
  return Found::Unvisited;
}

void Extractor::open_frame(std::uint32_t node) {
  in_progress_[node] = 1;
  const std::span<const PackedChild> children = forest_.children(node);
  Frame f;
  f.node = node;
  f.order_count = static_cast<std::uint32_t>(children.size());
  if (children.size() > 1) {
    f.order_begin = static_cast<std::uint32_t>(order_.size());
    sorter_.append_sorted(children, rules_, order_);
  }
  f.values_begin = static_cast<std::uint32_t>(values_.size());
  f.alts_begin = static_cast<std::uint32_t>(alts_.size());
  f.lens_begin = static_cast<std::uint32_t>(alt_lens_.size());
  f.intermediate = forest_.node(node).key.kind() == ForestNodeKind::Intermediate;
  frames_.push_back(f);
}

void Extractor::visit(std::uint32_t node, Step wait, Step then) {
  Frame& f = frames_.back();
  switch (lookup(node)) {
    case Found::Pushed:
      f.step = then;
      return;
    case Found::InProgress:
      skip_derivation(f);
      return;
    case Found::Unvisited:
      f.step = wait;
      open_frame(node);  // `f` is no longer valid
      return;
  }
}

void Extractor::complete_derivation() {
  Frame& f = frames_.back();
  const std::span<TreeValue> values(values_.data() + f.values_begin, values_.size() - f.values_begin);
  if (f.intermediate) {
    // Resolve: the first list is the result, already where the parent
    // collects its values.
    if (!explicit_) return pop_frame(true);
    alt_lens_.push_back(static_cast<std::uint32_t>(values.size()));
    extend_tree_values(alts_, values.begin(), values.end());
  } else {
    const BuildTarget target = f.node == root_ ? BuildTarget::Node : BuildTarget::Inner;
    TreeValue built = build_rule_node(plans_, f.current.rule, values, ctx_, target);
    truncate_values(f.values_begin);
    if (!explicit_) {
      values_.push_back(std::move(built));
      return pop_frame(true);
    }
    alts_.push_back(std::move(built));
  }
  truncate_values(f.values_begin);
  skip_derivation(f);  // explicit: on to the next derivation
}

void Extractor::pop_frame(bool yielded) {
  const Frame& f = frames_.back();
  if (f.order_count > 1) order_.resize(f.order_begin);
  in_progress_[f.node] = 0;
  if (explicit_ && yielded) {
    if (memo_values_.size() + (values_.size() - f.values_begin) >= kNoEntry)
      throw InternalError("extraction memo exceeds the u32 index range");
    keep_room_with_pauses(memo_values_, values_.size() - f.values_begin);
    memo_slot_[f.node] = static_cast<std::uint32_t>(memo_entries_.size());
    memo_entries_.push_back(
        {static_cast<std::uint32_t>(memo_values_.size()), static_cast<std::uint32_t>(values_.size() - f.values_begin)});
    for (std::size_t k = f.values_begin; k < values_.size(); ++k) memo_values_.push_back(clone_tree_value(values_[k]));
  }
  frames_.pop_back();
  returned_ = yielded;
}

void Extractor::finish_frame() {
  Frame& f = frames_.back();
  const std::span<TreeValue> alts(alts_.data() + f.alts_begin, alts_.size() - f.alts_begin);
  bool yielded = true;
  if (f.intermediate) {
    const std::size_t lists = alt_lens_.size() - f.lens_begin;
    if (lists == 0) {
      yielded = false;
    } else if (lists == 1) {
      extend_tree_values(values_, alts.begin(), alts.end());
    } else {
      flat_.clear();
      std::size_t at = 0;
      for (std::size_t k = 0; k < lists; ++k) {
        const std::uint32_t len = alt_lens_[f.lens_begin + k];
        flat_.push_back(append_tree(ctx_, kInterDisplayId, alts.subspan(at, len)));
        at += len;
      }
      values_.push_back(append_tree(ctx_, kIambigDisplayId, flat_));
    }
  } else {
    flat_.clear();
    for (TreeValue& v : alts) {
      if (v.is(TreeValueKind::Tree) && v.tree().data_id == kAmbigDisplayId) {
        for (TreeValue& c : children_of(v, ctx_)) flat_.push_back(std::move(c));
      } else {
        flat_.push_back(std::move(v));
      }
    }
    if (flat_.empty())
      yielded = false;
    else if (flat_.size() == 1)
      values_.push_back(std::move(flat_.front()));
    else
      values_.push_back(append_tree(ctx_, kAmbigDisplayId, flat_));
  }
  alts_.erase(alts_.begin() + f.alts_begin, alts_.end());
  alt_lens_.resize(f.lens_begin);
  pop_frame(yielded);
}

std::optional<TreeValue> Extractor::run(std::uint32_t root) {
  if (forest_.node(root).key.kind() != ForestNodeKind::Symbol) throw InternalError("extraction root is no symbol node");
  root_ = root;
  if (lookup(root) != Found::Unvisited) throw InternalError("extraction root visited before the walk");
  open_frame(root);
  while (!frames_.empty()) {
    pause_.tick();
    Frame& f = frames_.back();
    switch (f.step) {
      case Step::NextDerivation: {
        truncate_values(f.values_begin);
        if (f.next >= f.order_count) {
          finish_frame();
          break;
        }
        const std::uint32_t index = f.order_count == 1 ? 0 : order_[f.order_begin + f.next];
        f.current = forest_.children(f.node)[index];
        f.step = Step::Left;
        break;
      }
      case Step::Left:
        if (f.current.left == kNoNode)
          f.step = Step::Right;
        else
          visit(f.current.left, Step::LeftDone, Step::Right);
        break;
      case Step::LeftDone:
        if (returned_)
          f.step = Step::Right;
        else
          skip_derivation(f);
        break;
      case Step::Right:
        if (f.current.right == kNoNode)
          f.step = Step::Complete;
        else
          visit(f.current.right, Step::RightDone, Step::Complete);
        break;
      case Step::RightDone:
        if (returned_)
          f.step = Step::Complete;
        else
          skip_derivation(f);
        break;
      case Step::Complete:
        complete_derivation();
        break;
    }
  }
  if (!returned_) return std::nullopt;
  if (values_.size() != 1) throw InternalError("extraction left other than one root value");
  return std::move(values_.back());
}

}  // namespace

std::optional<TreeValue> extract_tree(const Forest& forest, std::uint32_t root, std::span<const RuleTreePlan> plans,
                                      std::span<const RuleRecord> rules, bool explicit_ambiguity, TreeBuildContext& ctx,
                                      ExtractorScratch* scratch) {
  Extractor extractor(forest, plans, rules, explicit_ambiguity, ctx, scratch);
  return extractor.run(root);
}

}  // namespace quenvik
