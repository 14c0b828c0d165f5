// Contextual lexer build, cover slots and the lazily built per-state lexers
// (see contextual.h). Only the root lexer is compiled at build time; a slot
// lexer is a subset build over the root's prepared terminals, so no pattern
// is translated or analysed twice.
#include "engine/lex/contextual.h"
#include "engine/threads/run_pause.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>

namespace quenvik {

namespace {

using NameIndex = std::unordered_map<std::string, std::uint32_t>;

// Terminal ids or words of id sets read between two pause points: a build
// reads every terminal of every state's row and compares the states' sets,
// quadratic in a grammar whose states each offer their own keywords.
constexpr std::uint32_t kIdsPerPause = 1 << 16;

// Terminal ids as bits, 64 per word.
class IdBits {
 public:
  explicit IdBits(std::size_t n) : words_((n + 63) / 64, 0) {}
  void set(std::uint32_t id) { words_.at(id / 64) |= std::uint64_t{1} << (id % 64); }
  bool test(std::uint32_t id) const { return (words_.at(id / 64) >> (id % 64)) & 1; }
  void reset(std::uint32_t id) { words_.at(id / 64) &= ~(std::uint64_t{1} << (id % 64)); }
  bool subset_of(const IdBits& other) const {
    for (std::size_t i = 0; i < words_.size(); ++i)
      if ((words_[i] & ~other.words_[i]) != 0) return false;
    return true;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// Decides, for each slot, whether the lexer of a larger slot may lex for it.
// A cover must accept everything the slot accepts (A), keep in its scanner
// every literal the slot's scanner keeps (B: a literal embedded in an
// accepted name pattern is only reachable by retyping), and must not hide a
// literal behind an %ignore'd pattern that the slot lexes as a literal (I).
void assign_covers(std::vector<LexerSlot>& slots, std::size_t n, const PreparedTerminals& prepared,
                   const std::vector<std::string>& ignore, const NameIndex& index) {
  // For each literal id: (regexp id, embedded) of the patterns shadowing it.
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> shadowed(n);
  for (const auto& [regexp, literals] : prepared.shadowed_by_name) {
    auto r = index.find(regexp);
    if (r == index.end()) continue;
    for (const auto& [literal, embedded] : literals) {
      auto l = index.find(literal);
      if (l == index.end()) continue;
      shadowed.at(l->second).push_back({r->second, embedded});
    }
  }
  std::vector<std::uint8_t> ignored(n, 0);
  for (const std::string& name : ignore) {
    auto it = index.find(name);
    if (it != index.end()) ignored.at(it->second) = 1;
  }
  std::vector<std::uint8_t> ignore_shadowed(n, 0);
  for (std::uint32_t l = 0; l < n; ++l) {
    for (const auto& [r, embedded] : shadowed[l])
      if (ignored.at(r)) ignore_shadowed[l] = 1;
  }

  struct Sets {
    IdBits a, b, i;
  };
  std::vector<Sets> sets;
  sets.reserve(slots.size());
  PauseCountdown<kIdsPerPause> pause;
  for (const LexerSlot& slot : slots) {
    pause.tick(3 * (n / 64 + 1) + 2 * slot.accepted.size());
    Sets s{IdBits(n), IdBits(n), IdBits(n)};
    for (std::uint32_t id : slot.accepted) {
      s.a.set(id);
      s.b.set(id);
      if (ignore_shadowed.at(id)) s.i.set(id);
    }
    for (std::uint32_t l : slot.accepted) {
      for (const auto& [r, embedded] : shadowed[l])
        if (embedded && s.a.test(r)) s.b.reset(l);
    }
    sets.push_back(std::move(s));
  }

  std::vector<std::uint32_t> order(slots.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return slots[x].accepted.size() > slots[y].accepted.size();
  });
  std::vector<std::uint32_t> candidates;
  // Slots times candidates: quadratic in the parser's states (the 18,000
  // states of a grammar of 3,000 rules spent nearly half a second here).
  for (std::uint32_t x : order) {
    const Sets& sx = sets[x];
    std::optional<std::uint32_t> cover;
    for (std::uint32_t c : candidates) {
      pause.tick(3 * (n / 64 + 1));
      const Sets& sc = sets[c];
      if (sx.a.subset_of(sc.a) && sx.b.subset_of(sc.b) && sc.i.subset_of(sx.i)) {
        cover = c;
        break;
      }
    }
    if (!cover) {
      candidates.push_back(x);
      continue;
    }
    LexerSlot& slot = slots[x];
    slot.cover = *cover;
    pause.tick(n + slot.accepted.size());
    slot.accepted_mask.assign(n, 0);
    for (std::uint32_t id : slot.accepted) slot.accepted_mask.at(id) = 1;
  }
}

StateLexer build_state_lexer(const ContextualLexer& lexer, const LexerSlot& slot) {
  const PreparedTerminals& prepared = lexer.prepared();
  const LexerConf& base = lexer.build_conf;
  LexerConf conf;
  conf.terminals.reserve(slot.accepted.size());
  for (std::uint32_t id : slot.accepted) {
    if (id >= prepared.terminals.size())
      throw InternalError("internal: accepted terminal " + std::to_string(id) + " outside the prepared terminals");
    conf.terminals.push_back(prepared.terminals[id]);
  }
  StateLexer out;
  if (!base.callbacks.empty()) {
    auto id_map =
        std::make_shared<const std::vector<std::uint32_t>>(complete_id_list(slot.accepted, lexer.table_terminal_count));
    auto inverse = std::make_shared<StateCallbackAdaptor::Inverse>();
    for (std::uint32_t i = 0; i < id_map->size(); ++i) (*inverse)[(*id_map)[i]] = i;
    std::shared_ptr<const StateCallbackAdaptor::Inverse> shared_inverse = std::move(inverse);
    // An empty entry stays empty (the build skips it) but keeps the map as
    // non-empty as the root's, so both lexers have split callback slots.
    for (const auto& [name, callback] : base.callbacks)
      conf.callbacks[name] =
          callback ? std::make_shared<StateCallbackAdaptor>(id_map, callback, shared_inverse) : nullptr;
    out.id_map = std::move(id_map);
  } else {
    out.id_map = std::make_shared<const std::vector<std::uint32_t>>(slot.accepted);
  }
  conf.ignore = base.ignore;
  conf.g_regex_flags = base.g_regex_flags;
  conf.prechecked = true;
  conf.translate_python_regex = base.translate_python_regex;
  conf.rewrite_escaped_strings = base.rewrite_escaped_strings;
  conf.fast_engine = base.fast_engine;
  auto built =
      build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Subset{&prepared, slot.accepted}});
  if (!built) per_state_build_failed(built.error());
  out.lexer = std::move(*built);
  return out;
}

}  // namespace

void StateLexer::throw_local_id_out_of_range(std::uint32_t local) {
  throw InternalError("internal: local terminal id " + std::to_string(local) + " outside the lexer's id map");
}

const PreparedTerminals& ContextualLexer::prepared() const {
  if (!root_lexer.lexer || !root_lexer.lexer->prepared)
    throw InternalError("internal: contextual lexer without its prepared terminals");
  return *root_lexer.lexer->prepared;
}

bool cover_enabled_from_env() {
  static const bool enabled = std::getenv("QV_NO_LEXER_COVER") == nullptr;
  return enabled;
}

std::vector<std::uint32_t> complete_id_list(std::span<const std::uint32_t> ids, std::uint64_t count) {
  std::vector<std::uint8_t> marked(count, 0);
  for (std::uint32_t id : ids)
    if (id < count) marked[id] = 1;
  std::vector<std::uint32_t> out(ids.begin(), ids.end());
  for (std::uint64_t id = 0; id < count; ++id)
    if (!marked[id]) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

std::expected<std::shared_ptr<const ContextualLexer>, LexerBuildError> build_contextual_lexer(
    const ParseTableView& table, const LexerConf& conf, std::span<const std::string> always_accept, bool use_cover) {
  const std::size_t n = conf.terminals.size();
  NameIndex index;
  for (std::uint32_t i = 0; i < n; ++i) index[conf.terminals[i].name] = i;  // a later duplicate wins

  std::vector<std::uint8_t> base(n, 0);
  if (n != 0) {
    for (const std::string& name : conf.ignore)
      if (auto it = index.find(name); it != index.end()) base[it->second] = 1;
    for (const std::string& name : always_accept)
      if (auto it = index.find(name); it != index.end()) base[it->second] = 1;
  }

  auto lexer = std::make_shared<ContextualLexer>();
  lexer->state_slots.assign(table.state_count, 0);
  std::map<std::vector<std::uint32_t>, std::uint32_t> slot_of;
  std::vector<std::uint8_t> entries;
  PauseCountdown<kIdsPerPause> pause;
  for (std::uint32_t s = 0; s < table.state_count; ++s) {
    pause.tick(3 * n);
    entries = base;
    std::span<const std::int32_t> row = table.action_row(s);
    const std::size_t columns = std::min(n, row.size());
    for (std::size_t c = 0; c < columns; ++c)
      if (row[c] != kNoAction) entries[c] = 1;
    std::vector<std::uint32_t> accepted;
    for (std::uint32_t id = 0; id < n; ++id)
      if (entries[id]) accepted.push_back(id);
    auto [it, added] = slot_of.try_emplace(accepted, static_cast<std::uint32_t>(lexer->slots.size()));
    if (added) {
      LexerSlot slot;
      slot.accepted = std::move(accepted);
      lexer->slots.push_back(std::move(slot));
    }
    lexer->state_slots[s] = it->second;
  }

  LexerConf root_conf = conf;
  root_conf.prechecked = false;
  auto root = build_basic_lexer(std::move(root_conf), LexerBuildOptions{LexerBuildOptions::Full{true}});
  if (!root) return std::unexpected(std::move(root.error()));
  if (!(*root)->prepared) throw InternalError("capture requested");
  lexer->root_lexer.lexer = std::move(*root);
  std::vector<std::uint32_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0u);
  const std::uint64_t terminal_count = table.terminal_count();
  lexer->root_lexer.id_map = std::make_shared<const std::vector<std::uint32_t>>(
      conf.callbacks.empty() ? std::move(identity) : complete_id_list(identity, terminal_count));
  lexer->build_conf = conf;
  lexer->table_terminal_count = terminal_count;
  if (use_cover) assign_covers(lexer->slots, n, lexer->prepared(), conf.ignore, index);
  return std::shared_ptr<const ContextualLexer>(std::move(lexer));
}

const StateLexer& ensure_state_lexer(const ContextualLexer& lexer, std::uint32_t slot) {
  if (slot >= lexer.slots.size())
    throw InternalError("internal: lexer slot " + std::to_string(slot) + " outside the contextual lexer");
  const LexerSlot& s = lexer.slots[slot];
  return s.state_lexer->get_or_build([&] {
    lexer.builds_.fetch_add(1, std::memory_order_relaxed);
    return build_state_lexer(lexer, s);
  });
}

void prebuild_state_lexers(const ContextualLexer& lexer) {
  for (std::uint32_t i = 0; i < lexer.slots.size(); ++i) {
    // Between two builds: a pause never waits inside a cell's build.
    run_pause_point();
    const LexerSlot& s = lexer.slots[i];
    if (!s.cover && s.state_lexer->built() == nullptr) ensure_state_lexer(lexer, i);
  }
}

std::expected<LexedToken, LexError> StateCallbackAdaptor::call(LexedToken token) {
  if (token.type_id >= id_map_->size())
    throw InternalError("internal: local terminal id " + std::to_string(token.type_id) +
                        " outside the per-state lexer's id map");
  token.type_id = (*id_map_)[token.type_id];
  if (!inner_) throw InternalError("internal: lexer callback adaptor without its callback");
  auto result = inner_->call(std::move(token));
  if (!result) return result;
  auto it = inverse_->find(result->type_id);
  if (it == inverse_->end())
    return std::unexpected(LexError::message("lexer callback returned token type id " +
                                             std::to_string(result->type_id) +
                                             " not accepted in this contextual parser state"));
  result->type_id = it->second;
  return result;
}

}  // namespace quenvik
