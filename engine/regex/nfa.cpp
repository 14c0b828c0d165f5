// The Thompson compiler. It builds each pattern backwards from its match
// state: every node is compiled knowing the state that follows it, so states
// are written once into flat tables; only a loop reserves its union state
// before its body and fills it in afterwards. Classes become a trie of UTF-8
// byte ranges whose identical suffixes are shared, which keeps large Unicode
// classes small. The size limit is checked as states are added, so a huge
// counted repetition fails early instead of exhausting memory.
// The walk over the tree checks the thread's stack for room at each level
// (compile and compile_repetition: 150 to 290 bytes); a class's trie is at most
// four bytes deep (five frames, 1 KiB), which the room of the level that
// compiles the class covers.
#include "engine/regex/nfa.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/regex/syntax.h"
#include "engine/regex/utf8.h"

namespace quenvik::regex {

void throw_nfa_out_of_range(const char* what) { throw InternalError(what); }

StateId Nfa::start_pattern(PatternId p) const {
  if (p >= starts_.size()) throw InternalError("internal: NFA pattern id out of range");
  return starts_[p];
}

std::size_t Nfa::memory_usage() const {
  return states_.size() * sizeof(NfaState) + transitions_.size() * sizeof(NfaTransition) +
         alternates_.size() * sizeof(StateId) + starts_.size() * sizeof(StateId);
}

namespace {

// Thrown inside the compiler only, turned into the error value at its entry.
struct CompileFailure {
  std::string message;
};

// Every compiled node is charged this much on top of the states it adds, so
// that repeating a node that adds no state still runs into the limit.
constexpr std::size_t kNodeCost = 8;

std::string size_limit_message(std::size_t limit) {
  return "compiled automaton exceeds the size limit of " + std::to_string(limit) + " bytes";
}

// Byte classes: bytes that no transition's bounds (and no line assertion)
// tell apart share a class.
ByteClasses byte_classes_of(std::span<const NfaTransition> transitions, LookSet looks) {
  std::array<bool, 257> boundary{};  // boundary[b]: a new class starts at byte b
  boundary[0] = true;
  for (const NfaTransition& t : transitions) {
    boundary[t.lo] = true;
    boundary[std::size_t{t.hi} + 1] = true;
  }
  if (looks & kLineLooks) {
    boundary['\n'] = true;
    boundary['\n' + 1] = true;
  }
  ByteClasses c;
  int cls = -1;
  for (int b = 0; b < 256; ++b) {
    if (boundary[b]) {
      ++cls;
      c.representative[cls] = static_cast<std::uint8_t>(b);
    }
    c.map[b] = static_cast<std::uint8_t>(cls);
  }
  c.count = static_cast<std::uint32_t>(cls + 1);
  return c;
}

}  // namespace

class NfaCompiler {
 public:
  explicit NfaCompiler(std::size_t limit) : limit_(limit) {}

  Nfa run(std::span<const Hir> patterns) {
    if (patterns.size() > kMaxPatterns) throw CompileFailure{"too many patterns"};
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      NfaState m;
      m.kind = NfaKind::Match;
      m.pattern = static_cast<PatternId>(p);
      StateId match = add(m);
      nfa_.starts_.push_back(compile(patterns[p], match, 0));
    }
    if (patterns.empty()) {
      nfa_.start_all_ = fail();
    } else if (patterns.size() == 1) {
      nfa_.start_all_ = nfa_.starts_[0];
    } else {
      nfa_.start_all_ = add_union(nfa_.starts_);
    }
    nfa_.classes_ = byte_classes_of(nfa_.transitions_, nfa_.looks_);
    nfa_.charged_ = used_;
    return std::move(nfa_);
  }

 private:
  void charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ > limit_) throw CompileFailure{size_limit_message(limit_)};
  }

  StateId add(const NfaState& s) {
    charge(sizeof(NfaState));
    if (nfa_.states_.size() >= 0x7FFFFFFF) throw CompileFailure{"too many automaton states"};
    nfa_.states_.push_back(s);
    return static_cast<StateId>(nfa_.states_.size() - 1);
  }

  StateId fail() {
    NfaState s;
    s.kind = NfaKind::Fail;
    return add(s);
  }

  StateId add_union(std::span<const StateId> alts) {
    NfaState s;
    s.kind = NfaKind::Union;
    StateId id = add(s);
    fill_union(id, alts);
    return id;
  }

  void fill_union(StateId id, std::span<const StateId> alts) {
    charge(alts.size() * sizeof(StateId));
    NfaState& s = nfa_.states_[id];
    s.kind = NfaKind::Union;
    s.first = static_cast<std::uint32_t>(nfa_.alternates_.size());
    s.count = static_cast<std::uint32_t>(alts.size());
    nfa_.alternates_.insert(nfa_.alternates_.end(), alts.begin(), alts.end());
  }

  StateId add_sparse(std::span<const NfaTransition> ts) {
    charge(ts.size() * sizeof(NfaTransition));
    NfaState s;
    s.kind = NfaKind::Sparse;
    s.first = static_cast<std::uint32_t>(nfa_.transitions_.size());
    s.count = static_cast<std::uint32_t>(ts.size());
    nfa_.transitions_.insert(nfa_.transitions_.end(), ts.begin(), ts.end());
    return add(s);
  }

  StateId compile(const Hir& h, StateId out, std::size_t depth) {
    require_stack_room(kPatternTooDeepForStack);
    if (depth > kNfaDepthLimit) throw CompileFailure{"pattern nested too deeply"};
    charge(kNodeCost);
    switch (h.kind) {
      case HirKind::Empty:
        return out;
      case HirKind::Literal: {
        StateId next = out;
        const std::string& text = h.literal();
        for (std::size_t i = text.size(); i-- > 0;) {
          auto b = static_cast<std::uint8_t>(text[i]);
          NfaTransition t{b, b, next};
          next = add_sparse({&t, 1});
        }
        return next;
      }
      case HirKind::Class:
        return compile_class(h.ranges(), out);
      case HirKind::Look: {
        NfaState s;
        s.kind = NfaKind::Look;
        s.look = h.look;
        s.next = out;
        nfa_.looks_ |= look_bit(h.look);
        return add(s);
      }
      case HirKind::Repetition:
        if (h.children.size() != 1) throw InternalError("internal: repetition without exactly one child");
        return compile_repetition(h, out, depth);
      case HirKind::Capture:
        if (h.children.size() != 1) throw InternalError("internal: capture without exactly one child");
        return compile(h.children[0], out, depth + 1);
      case HirKind::Concat: {
        StateId next = out;
        for (std::size_t i = h.children.size(); i-- > 0;) next = compile(h.children[i], next, depth + 1);
        return next;
      }
      case HirKind::Alternation: {
        if (h.children.empty()) return fail();
        if (h.children.size() == 1) return compile(h.children[0], out, depth + 1);
        std::vector<StateId> alts;
        alts.reserve(h.children.size());
        for (const Hir& c : h.children) alts.push_back(compile(c, out, depth + 1));
        return add_union(alts);
      }
    }
    throw InternalError("internal: unknown syntax tree node kind");
  }

  StateId compile_repetition(const Hir& h, StateId out, std::size_t depth) {
    const Hir& body = h.children[0];
    if (h.max && *h.max < h.min) throw CompileFailure{"repetition maximum below its minimum"};
    StateId next = out;
    if (!h.max) {
      // body{min,} = body{min-1} body+ (or body* when min is 0): a union that
      // loops back into the body or leaves, in the quantifier's preference.
      NfaState placeholder;
      StateId loop = add(placeholder);
      StateId entry = compile(body, loop, depth + 1);
      StateId alts[2] = {entry, out};
      if (!h.greedy) std::swap(alts[0], alts[1]);
      fill_union(loop, alts);
      nfa_.states_[loop].loop = true;
      nfa_.states_[loop].next = out;
      if (h.min == 0) return loop;
      next = entry;
      for (std::uint32_t i = 1; i < h.min; ++i) next = compile(body, next, depth + 1);
      return next;
    }
    // body{min,max} = body^min (body (body ...)?)?: each optional copy either
    // goes on to the next copy or leaves, so at most one skip is taken.
    for (std::uint32_t i = h.min; i < *h.max; ++i) {
      StateId entry = compile(body, next, depth + 1);
      StateId alts[2] = {entry, out};
      if (!h.greedy) std::swap(alts[0], alts[1]);
      next = add_union(alts);
    }
    for (std::uint32_t i = 0; i < h.min; ++i) next = compile(body, next, depth + 1);
    return next;
  }

  // A trie over the UTF-8 sequences of the class; node 0 is the root.
  struct TrieEdge {
    Utf8Range range;
    int child;  // -1: the sequence ends here
  };
  struct TrieNode {
    std::vector<TrieEdge> edges;
  };

  StateId compile_class(const std::vector<ClassRange>& ranges, StateId out) {
    std::vector<Utf8Sequence> seqs = utf8_sequences(ranges);
    if (seqs.empty()) return fail();
    std::vector<TrieNode> trie(1);
    for (const Utf8Sequence& s : seqs) {
      int node = 0;
      for (int k = 0; k < s.len; ++k) {
        bool last = k + 1 == s.len;
        auto& edges = trie[node].edges;
        if (!last && !edges.empty() && edges.back().range == s.ranges[k] && edges.back().child >= 0) {
          node = edges.back().child;
          continue;
        }
        int child = -1;
        if (!last) {
          child = static_cast<int>(trie.size());
          trie.emplace_back();
        }
        trie[node].edges.push_back({s.ranges[k], child});
        node = child;
      }
    }
    std::map<std::vector<std::uint32_t>, StateId> shared;
    return compile_trie(trie, 0, out, shared, 0);
  }

  StateId compile_trie(const std::vector<TrieNode>& trie, int node, StateId out,
                       std::map<std::vector<std::uint32_t>, StateId>& shared, int depth) {
    if (depth > 4) throw InternalError("internal: UTF-8 trie deeper than four bytes");
    std::vector<NfaTransition> ts;
    for (const TrieEdge& e : trie[node].edges) {
      StateId target = e.child < 0 ? out : compile_trie(trie, e.child, out, shared, depth + 1);
      ts.push_back({e.range.lo, e.range.hi, target});
    }
    std::sort(ts.begin(), ts.end(), [](const NfaTransition& a, const NfaTransition& b) { return a.lo < b.lo; });
    std::vector<std::uint32_t> key;
    for (const NfaTransition& t : ts) {
      key.push_back((std::uint32_t{t.lo} << 8) | t.hi);
      key.push_back(t.next);
    }
    auto it = shared.find(key);
    if (it != shared.end()) return it->second;
    StateId id = add_sparse(ts);
    shared.emplace(std::move(key), id);
    return id;
  }

  std::size_t limit_;
  std::size_t used_ = 0;
  Nfa nfa_;
};

std::expected<Nfa, std::string> compile_nfa(std::span<const Hir> patterns, std::size_t size_limit) {
  try {
    NfaCompiler c(size_limit);
    return c.run(patterns);
  } catch (const CompileFailure& f) {
    return std::unexpected(f.message);
  }
}

std::expected<Nfa, std::string> join_nfas(std::span<const Nfa* const> parts, std::size_t size_limit) {
  if (parts.empty()) return compile_nfa({}, size_limit);
  // compile_nfa charges each pattern as it charged it alone, then the union
  // of their starts; it fails as soon as the total passes the limit.
  std::size_t charged = 0;
  std::size_t states = 0, transitions = 0, alternates = 0;
  for (const Nfa* part : parts) {
    if (part == nullptr || part->pattern_count() != 1) throw InternalError("internal: NFA part without one pattern");
    charged += part->charged_;
    states += part->states_.size();
    transitions += part->transitions_.size();
    alternates += part->alternates_.size();
  }
  if (parts.size() > 1) charged += sizeof(NfaState) + parts.size() * sizeof(StateId);
  if (charged > size_limit) return std::unexpected(size_limit_message(size_limit));
  if (parts.size() > kMaxPatterns || states + 1 >= 0x7FFFFFFF) return std::unexpected(std::string("too many patterns"));

  Nfa out;
  out.states_.reserve(states + 1);
  out.transitions_.reserve(transitions);
  out.alternates_.reserve(alternates + (parts.size() > 1 ? parts.size() : 0));
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Nfa& part = *parts[p];
    const auto base = static_cast<StateId>(out.states_.size());
    const auto tbase = static_cast<std::uint32_t>(out.transitions_.size());
    const auto abase = static_cast<std::uint32_t>(out.alternates_.size());
    for (NfaState s : part.states_) {
      switch (s.kind) {
        case NfaKind::Sparse:
          s.first += tbase;
          break;
        case NfaKind::Union:
          s.first += abase;
          if (s.loop) s.next += base;
          break;
        case NfaKind::Look:
        case NfaKind::Empty:
          s.next += base;
          break;
        case NfaKind::Match:
          s.pattern = static_cast<PatternId>(p);
          break;
        case NfaKind::Fail:
          break;
      }
      out.states_.push_back(s);
    }
    for (NfaTransition t : part.transitions_) {
      t.next += base;
      out.transitions_.push_back(t);
    }
    for (StateId a : part.alternates_) out.alternates_.push_back(a + base);
    out.starts_.push_back(part.starts_[0] + base);
    out.looks_ |= part.looks_;
  }
  if (parts.size() == 1) {
    out.start_all_ = out.starts_[0];
  } else {
    NfaState u;
    u.kind = NfaKind::Union;
    u.first = static_cast<std::uint32_t>(out.alternates_.size());
    u.count = static_cast<std::uint32_t>(out.starts_.size());
    out.alternates_.insert(out.alternates_.end(), out.starts_.begin(), out.starts_.end());
    out.start_all_ = static_cast<StateId>(out.states_.size());
    out.states_.push_back(u);
  }
  out.classes_ = byte_classes_of(out.transitions_, out.looks_);
  out.charged_ = charged;
  return out;
}

}  // namespace quenvik::regex
