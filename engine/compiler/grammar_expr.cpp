// The grammar expression tree: its iterative release and copy, and the two
// collections over it that loading and the compile checks use. See
// grammar_expr.h.
#include "engine/compiler/grammar_expr.h"

#include <new>

#include "engine/base/stack_room.h"

namespace quenvik {

namespace {

// Moves the alternatives of every group directly below `alts` into `out`, so
// that destroying `alts` afterwards meets only empty nested trees.
void detach_nested(std::vector<ExprAlternative>& alts, std::vector<std::vector<ExprAlternative>>& out) {
  for (auto& alt : alts) {
    for (auto& item : alt.items) {
      GrammarExpr* nested = item.atom.nested();
      if (nested != nullptr && !nested->alternatives.empty()) out.push_back(std::move(nested->alternatives));
    }
  }
}

// How deep releases without a work list nest on this thread (trivially
// destructible: a thread-local with a destructor registers it on first use,
// which allocates).
constinit thread_local int releases_in_place = 0;
// Beyond this nesting, or on a stack without room for one more, a release
// without memory abandons what is left.
constexpr int kMaxReleasesInPlace = 64;
// One nested release in place: this function, and the destructors of an
// alternative, an item and a group down to the next one (0.45 KiB, x86-64
// with g++ 12 -O3), and what freeing calls.
constexpr std::size_t kReleaseInPlaceRoom = 1024;

// Takes `value` over and never destroys it: what it owns stays allocated.
template <typename T>
void abandon(T&& value) noexcept {
  alignas(T) unsigned char storage[sizeof(T)];
  new (storage) T(std::move(value));
}

// Runs in destructors, and its work list needs memory. When there is none
// (an allocation failure, possibly while one unwinds), what is not released
// yet is released in place instead: each nested tree's destructor comes back
// here, one native frame per level, up to kMaxReleasesInPlace levels; deeper
// than that, or where the stack has no room for another level, the rest is
// abandoned (left allocated). Throwing from a destructor would end the
// process, and an unbounded nesting of frames would overflow the stack.
void release_iteratively(std::vector<ExprAlternative>& alts) noexcept {
  std::vector<std::vector<ExprAlternative>> pending;
  try {
    detach_nested(alts, pending);
    while (!pending.empty()) {
      std::vector<ExprAlternative> level = std::move(pending.back());
      pending.pop_back();
      detach_nested(level, pending);
    }
  } catch (const std::bad_alloc&) {
    if (releases_in_place >= kMaxReleasesInPlace || !stack_has_room(kReleaseInPlaceRoom)) {
      abandon(std::move(alts));
      abandon(std::move(pending));
      return;
    }
    ++releases_in_place;
    pending.clear();
    alts.clear();
    --releases_in_place;
  }
}

void collect_value_usages(const ExprValue& value, std::vector<std::pair<std::string, std::size_t>>& out) {
  const auto* usage = std::get_if<ExprValue::TemplateUsage>(&value.value);
  if (usage == nullptr) return;
  require_stack_room(kTemplateUseTooDeepForStack, kTemplateArgLevelRoom);
  out.emplace_back(usage->name, usage->args.size());
  for (const ExprValue& arg : usage->args) collect_value_usages(arg, out);
}

void collect_value_symbols(const ExprValue& value, std::unordered_set<std::string>& names) {
  if (const auto* sym = value.as_symbol()) {
    names.insert(sym->name);
  } else if (const auto* usage = std::get_if<ExprValue::TemplateUsage>(&value.value)) {
    require_stack_room(kTemplateUseTooDeepForStack, kTemplateArgLevelRoom);
    names.insert(usage->name);
    for (const ExprValue& arg : usage->args) collect_value_symbols(arg, names);
  }
}

}  // namespace

ExprTemplateUsage::ExprTemplateUsage(const ExprTemplateUsage& other) : name(other.name) {
  if (other.args.empty()) return;
  require_stack_room(kTemplateUseTooDeepForStack, kTemplateArgLevelRoom);
  args = other.args;
}

ExprTemplateUsage& ExprTemplateUsage::operator=(const ExprTemplateUsage& other) {
  // Through the copy above, so that every level of a copy is checked.
  if (this != &other) *this = ExprTemplateUsage(other);
  return *this;
}

GrammarExpr::GrammarExpr(std::vector<ExprAlternative> alts) : alternatives(std::move(alts)) {}

GrammarExpr& GrammarExpr::operator=(GrammarExpr&& other) noexcept {
  if (this != &other) {
    release_iteratively(alternatives);
    alternatives = std::move(other.alternatives);
  }
  return *this;
}

GrammarExpr::~GrammarExpr() {
  if (!alternatives.empty()) release_iteratively(alternatives);
}

const GrammarExpr* ExprAtom::nested() const {
  if (const auto* g = std::get_if<Group>(&value)) return &g->expr;
  if (const auto* m = std::get_if<Maybe>(&value)) return &m->expr;
  return nullptr;
}

GrammarExpr* ExprAtom::nested() {
  if (auto* g = std::get_if<Group>(&value)) return &g->expr;
  if (auto* m = std::get_if<Maybe>(&value)) return &m->expr;
  return nullptr;
}

ExprValue clone_atom(const ExprValue& value) { return value; }

GrammarExpr clone_definition_tree(const GrammarExpr& tree) {
  GrammarExpr out;
  // Each job fills one destination tree from its source; a destination's
  // vectors are complete before the jobs of its groups are pushed, so the
  // pointers to those groups stay valid.
  struct Job {
    const GrammarExpr* from;
    GrammarExpr* to;
  };
  std::vector<Job> jobs{{&tree, &out}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    auto& dest = job.to->alternatives;
    dest.reserve(job.from->alternatives.size());
    for (const ExprAlternative& alt : job.from->alternatives) {
      ExprAlternative copy;
      copy.alias = alt.alias;
      copy.items.reserve(alt.items.size());
      for (const ExprItem& item : alt.items) {
        ExprItem c;
        c.op = item.op;
        if (const ExprValue* v = item.atom.as_value()) {
          c.atom.value = *v;
        } else if (std::holds_alternative<Group>(item.atom.value)) {
          c.atom.value = Group{};
        } else {
          c.atom.value = Maybe{};
        }
        copy.items.push_back(std::move(c));
      }
      dest.push_back(std::move(copy));
    }
    for (std::size_t a = 0; a < dest.size(); ++a) {
      for (std::size_t i = 0; i < dest[a].items.size(); ++i) {
        if (const GrammarExpr* src = job.from->alternatives[a].items[i].atom.nested())
          jobs.push_back({src, dest[a].items[i].atom.nested()});
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::size_t>> collect_template_usages(const GrammarExpr& tree) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for_each_item(
      tree, [](const ExprAlternative&) {},
      [&](const ExprItem& item) {
        if (const ExprValue* v = item.atom.as_value()) collect_value_usages(*v, out);
        return WalkStep::Descend;
      });
  return out;
}

void collect_used_symbols(const GrammarExpr& tree, std::unordered_set<std::string>& names) {
  for_each_item(
      tree, [](const ExprAlternative&) {},
      [&](const ExprItem& item) {
        if (const ExprValue* v = item.atom.as_value()) collect_value_symbols(*v, names);
        return WalkStep::Descend;
      });
}

}  // namespace quenvik
