// Second phase of the table builder: the canonical collection of LR(0) item
// sets, one start state per start name, found again by their kernels. The
// closure of each non-terminal (the position-0 items it adds) is computed once
// and cached; a state's items are its kernel followed by the closures of the
// non-terminals after its kernel items, without repeats. One state can make
// all the others (a chain of rules that each offer their own keywords), so
// the pause points count the items read and made, not the states.
#include <algorithm>
#include <deque>

#include "engine/lalr/build_internal.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {

std::uint32_t Lr0State::target(std::uint32_t symbol) const {
  auto it = std::lower_bound(transitions.begin(), transitions.end(), symbol,
                             [](const auto& t, std::uint32_t s) { return t.first < s; });
  return it != transitions.end() && it->first == symbol ? it->second : kNoState;
}

namespace {

struct KernelHash {
  std::size_t operator()(const std::vector<std::uint64_t>& k) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ k.size();
    for (std::uint64_t x : k) {
      h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      h *= 0xBF58476D1CE4E5B9ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

class Lr0Builder {
 public:
  explicit Lr0Builder(const BuildGrammar& g)
      : g_(g), closures_(g.symbols.names.size()), rule_mark_(g.rules.size(), 0) {}

  Lr0Automaton run() {
    for (std::uint32_t root : g_.start_root_rule) out_.start_state.push_back(get_or_create({LrItem{root, 0}}));
    std::vector<std::uint32_t> group_of(g_.symbols.names.size(), kNoState);
    while (!worklist_.empty()) {
      std::uint32_t p = worklist_.front();
      worklist_.pop_front();
      pause_.tick(out_.states[p].items.size());
      // Group the items that have a next symbol by that symbol, keeping item order.
      std::vector<std::pair<std::uint32_t, std::vector<LrItem>>> groups;
      for (const LrItem& it : out_.states[p].items) {
        const BuildRule& r = g_.rule(it.rule);
        if (it.pos >= r.expansion.size()) continue;
        std::uint32_t sym = r.expansion[it.pos];
        if (group_of[sym] == kNoState) {
          group_of[sym] = static_cast<std::uint32_t>(groups.size());
          groups.push_back({sym, {}});
        }
        groups[group_of[sym]].second.push_back(LrItem{it.rule, it.pos + 1});
      }
      std::vector<std::pair<std::uint32_t, std::uint32_t>> transitions;
      transitions.reserve(groups.size());
      for (auto& [sym, kernel] : groups) {
        group_of[sym] = kNoState;
        std::sort(kernel.begin(), kernel.end());
        kernel.erase(std::unique(kernel.begin(), kernel.end()), kernel.end());
        transitions.emplace_back(sym, get_or_create(kernel));
      }
      std::sort(transitions.begin(), transitions.end());
      out_.states[p].transitions = std::move(transitions);
    }
    return std::move(out_);
  }

 private:
  const std::vector<std::uint32_t>& closure(std::uint32_t a) {
    if (closures_[a]) return *closures_[a];
    std::vector<std::uint32_t> result;
    std::vector<bool> visited(g_.symbols.names.size(), false);
    std::vector<bool> taken(g_.rules.size(), false);
    std::deque<std::uint32_t> queue{a};
    visited[a] = true;
    while (!queue.empty()) {
      std::uint32_t b = queue.front();
      queue.pop_front();
      pause_.tick(g_.rules_by_origin[b].size());
      for (std::uint32_t r : g_.rules_by_origin[b]) {
        if (!taken[r]) {
          taken[r] = true;
          result.push_back(r);
        }
        const BuildRule& rule = g_.rule(r);
        if (!rule.expansion.empty()) {
          std::uint32_t first = rule.expansion[0];
          if (!g_.is_terminal(first) && !visited[first]) {
            visited[first] = true;
            queue.push_back(first);
          }
        }
      }
    }
    closures_[a] = std::move(result);
    return *closures_[a];
  }

  std::uint32_t get_or_create(const std::vector<LrItem>& kernel) {
    std::vector<std::uint64_t> key;
    key.reserve(kernel.size());
    for (const LrItem& it : kernel) key.push_back((std::uint64_t{it.rule} << 32) | it.pos);
    auto found = kernel_map_.find(key);
    if (found != kernel_map_.end()) return found->second;

    Lr0State st;
    st.items = kernel;
    st.kernel_size = static_cast<std::uint32_t>(kernel.size());
    ++stamp_;
    for (const LrItem& it : kernel)
      if (it.pos == 0) rule_mark_[it.rule] = stamp_;
    for (const LrItem& it : kernel) {
      const BuildRule& r = g_.rule(it.rule);
      if (it.pos >= r.expansion.size()) continue;
      std::uint32_t sym = r.expansion[it.pos];
      if (g_.is_terminal(sym)) continue;
      const std::vector<std::uint32_t>& added = closure(sym);
      pause_.tick(added.size());
      for (std::uint32_t cr : added) {
        if (rule_mark_[cr] == stamp_) continue;
        rule_mark_[cr] = stamp_;
        st.items.push_back(LrItem{cr, 0});
      }
    }
    if (out_.states.size() >= kNoState) throw InternalError("too many LR(0) states");
    auto index = static_cast<std::uint32_t>(out_.states.size());
    keep_room_with_pauses(out_.states, 1);
    out_.states.push_back(std::move(st));
    kernel_map_.emplace(std::move(key), index);
    worklist_.push_back(index);
    return index;
  }

  const BuildGrammar& g_;
  Lr0Automaton out_;
  std::unordered_map<std::vector<std::uint64_t>, std::uint32_t, KernelHash> kernel_map_;
  std::vector<std::optional<std::vector<std::uint32_t>>> closures_;
  std::vector<std::uint32_t> rule_mark_;
  std::uint32_t stamp_ = 0;
  std::deque<std::uint32_t> worklist_;
  BuildPauses pause_;
};

}  // namespace

Lr0Automaton build_lr0_automaton(const BuildGrammar& g) { return Lr0Builder(g).run(); }

}  // namespace quenvik
