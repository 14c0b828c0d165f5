// The contextual lexer: an LALR parser lexes each token with only the
// terminals its current state can accept, so that overlapping terminals (a
// keyword and a name, two kinds of number) do not take text from each other
// where only one is valid.
//
// `build_contextual_lexer` computes every parser state's accepted terminal
// set, lets states with equal sets share one slot, builds one eager root
// lexer over all terminals and, unless QV_NO_LEXER_COVER is set, gives a slot
// a cover slot whose (larger) lexer may lex for it under a per-token test.
// The slot lexers themselves are built lazily, once, from the root build's
// prepared terminals (`ensure_state_lexer`); a slot lexer numbers its
// terminals locally and maps them to global ids (`StateLexer::id_map`), and
// user callbacks run in it through `StateCallbackAdaptor`s that translate ids
// both ways. `next_contextual_token` (contextual_lex.cpp) lexes one token for
// a parser state.
//
// A ContextualLexer is immutable after its build and shared between threads;
// only the slots' once-cells change, each built by the first thread that
// needs it while the others wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/lex/lexer.h"
#include "engine/lex/parse_table_view.h"
#include "engine/lex/token_source.h"
#include "engine/threads/engine_lock.h"

namespace quenvik {

// A lexer over a subset of the terminals: entry i of `id_map` is the global
// terminal id of the lexer's local id i.
struct StateLexer {
  std::shared_ptr<const std::vector<std::uint32_t>> id_map;
  std::shared_ptr<const BasicLexer> lexer;

  // The global id of a local id; an id outside the map is a broken invariant.
  std::uint32_t global_id(std::uint32_t local) const {
    if (!id_map || local >= id_map->size()) [[unlikely]]
      throw_local_id_out_of_range(local);
    return (*id_map)[local];
  }
  [[noreturn, gnu::cold]] static void throw_local_id_out_of_range(std::uint32_t local);
};

// Built once on first use, whichever thread comes first; the others wait. A
// failed build leaves the cell unusable: every later use stops again with the
// same message.
class StateLexerCell {
 public:
  // The built lexer, or null while the cell is empty.
  const StateLexer* built() const noexcept {
    return state_.load(std::memory_order_acquire) == kBuilt ? &value_ : nullptr;
  }

  template <typename Build>
  const StateLexer& get_or_build(Build&& build) const;

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kBuilt = 1;
  static constexpr int kFailed = 2;

  mutable std::mutex mutex_;
  mutable std::atomic<int> state_{kEmpty};
  mutable StateLexer value_;
  mutable std::string failure_;
};

struct LexerSlot {
  std::vector<std::uint32_t> accepted;  // ascending, no duplicates
  std::optional<std::uint32_t> cover;   // index of the cover slot
  // One entry per configuration terminal, true for `accepted`; empty unless
  // the slot has a cover.
  std::vector<std::uint8_t> accepted_mask;
  std::unique_ptr<StateLexerCell> state_lexer = std::make_unique<StateLexerCell>();
};

class ContextualLexer {
 public:
  std::vector<std::uint32_t> state_slots;  // by LALR state id
  std::vector<LexerSlot> slots;            // one per distinct accepted set
  StateLexer root_lexer;                   // all terminals, built eagerly
  LexerConf build_conf;                    // for the per-state builds
  std::uint64_t table_terminal_count = 0;  // T: the table's terminals, $END included

  // The root build's prepared terminals, parent of every per-state build.
  const PreparedTerminals& prepared() const;
  ScratchPool& cache_pool() const { return *cache_pool_; }
  // How many slot lexers were built so far (diagnostics and tests).
  std::uint64_t state_lexer_builds() const noexcept { return builds_.load(std::memory_order_relaxed); }

 private:
  friend const StateLexer& ensure_state_lexer(const ContextualLexer&, std::uint32_t);

  std::unique_ptr<ScratchPool> cache_pool_ = new_scratch_pool();
  mutable std::atomic<std::uint64_t> builds_{0};
};

// QV_NO_LEXER_COVER, read once per process: present with any value (the
// empty one included) turns cover slots off.
bool cover_enabled_from_env();

// `always_accept`: terminal names every state must accept (a post-lexer's).
// The table and the configuration are only read. The error is the root
// lexer's build error.
std::expected<std::shared_ptr<const ContextualLexer>, LexerBuildError> build_contextual_lexer(
    const ParseTableView& table, const LexerConf& conf, std::span<const std::string> always_accept, bool use_cover);

// All of `ids` in order, then every id below `count` that `ids` lacks,
// ascending.
std::vector<std::uint32_t> complete_id_list(std::span<const std::uint32_t> ids, std::uint64_t count);

// Slot `slot`'s own lexer, built on first use.
const StateLexer& ensure_state_lexer(const ContextualLexer& lexer, std::uint32_t slot);

// Builds every slot lexer that has no cover and is not built yet.
void prebuild_state_lexers(const ContextualLexer& lexer);

// Runs a user callback of a per-state lexer in global ids: the token's local
// id is mapped to its global id before the call and back after it; a type the
// lexer's id space lacks is refused with a Message.
class StateCallbackAdaptor final : public LexerCallback {
 public:
  using Inverse = std::unordered_map<std::uint32_t, std::uint32_t>;
  StateCallbackAdaptor(std::shared_ptr<const std::vector<std::uint32_t>> id_map, std::shared_ptr<LexerCallback> inner,
                       std::shared_ptr<const Inverse> inverse)
      : id_map_(std::move(id_map)), inner_(std::move(inner)), inverse_(std::move(inverse)) {}
  std::expected<LexedToken, LexError> call(LexedToken token) override;

 private:
  std::shared_ptr<const std::vector<std::uint32_t>> id_map_;
  std::shared_ptr<LexerCallback> inner_;
  std::shared_ptr<const Inverse> inverse_;
};

// The next token for parser state `state` from the contextual lexer: the
// slot's cover lexer while the slot's own lexer is unbuilt (under the cover
// test), else its own lexer; when that finds nothing, the root lexer tells a
// wrongly placed token (WrongContextToken) from bad characters. Tokens carry
// global ids. `scratch` belongs to a run begun on the lexer's cache_pool().
StateLexResult next_contextual_token(const ContextualLexer& lexer, std::uint32_t state, std::string_view text,
                                     LexerScratch& scratch);
// (next_contextual_lex, the same as a LexResult, is declared with the token
// sources.)

template <typename Build>
const StateLexer& StateLexerCell::get_or_build(Build&& build) const {
  if (const StateLexer* done = built()) return *done;
  // The build reaches no pause point (a pause waits between builds:
  // prebuild_state_lexers), so a thread that waits here holding the
  // interpreter lock waits only for the build.
  EngineLock lock(mutex_);
  const int s = state_.load(std::memory_order_acquire);
  if (s == kBuilt) return value_;
  if (s == kFailed) throw InternalError(failure_);
  try {
    value_ = build();
  } catch (const InternalError& e) {
    failure_ = e.what();
    state_.store(kFailed, std::memory_order_release);
    throw;
  }
  state_.store(kBuilt, std::memory_order_release);
  return value_;
}

}  // namespace quenvik
