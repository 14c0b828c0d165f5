// The basic lexer: `build_basic_lexer` turns a lexer configuration into an
// immutable `BasicLexer` (checked terminals, their match-priority order, the
// main scanner, keyword retyping, the first-byte table, per-terminal ignore
// and newline flags), and `next_token` runs it over a text one token at a
// time, positioning every token in characters with the run's line counter.
//
// A BasicLexer is shared by reference count between threads; its only later
// change is its scratch pool, created on first use. A run holds one scratch
// record (lexer_scratch.h) and keeps all of its state there, so it can be
// resumed, saved and restored by copying the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/lex/first_byte.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/lexer_build_error.h"
#include "engine/lex/lexer_callback.h"
#include "engine/lex/lexer_scratch.h"
#include "engine/lex/retype.h"
#include "engine/lex/scanner.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

struct LexerConf {
  std::vector<TerminalDef> terminals;                               // a terminal's id is its index here
  std::vector<std::string> ignore;                                  // %ignore names
  std::map<std::string, std::shared_ptr<LexerCallback>> callbacks;  // user callbacks by terminal name
  std::uint32_t g_regex_flags = 0;
  bool prechecked = false;  // skip the per-terminal and %ignore checks
  bool translate_python_regex = false;
  bool rewrite_escaped_strings = false;
  FastEngine fast_engine = FastEngine::Lazy;
};

// What a per-state build reuses of its parent's analysis.
struct PreparedTerminals {
  std::vector<TerminalDef> terminals;
  std::vector<std::string> names;
  std::vector<std::string> regexps;     // Python `re` text of each terminal
  std::vector<std::string> translated;  // what the scanners compile
  std::vector<std::uint32_t> order;     // ids in match-priority order
  std::vector<std::uint8_t> newline_flags;
  ShadowedByName shadowed_by_name;
  // Each translated regexp compiled alone with the build's global flags:
  // the per-state scanners join these instead of compiling again.
  std::vector<std::shared_ptr<const regex::AlonePattern>> alone;
  // The first-byte probes that the per-state lexers' tables share.
  std::shared_ptr<FirstByteShare> first_bytes;
};

struct LexerBuildOptions {
  struct Full {
    bool keep_prepared = false;
  };
  // `ids[i]` is the parent id of the configuration's terminal i.
  struct Subset {
    const PreparedTerminals* parent = nullptr;
    std::vector<std::uint32_t> ids;
  };
  std::variant<Full, Subset> value;
};

// Bits of BasicLexer::terminal_flags.
inline constexpr std::uint8_t kTerminalIgnored = 1;
inline constexpr std::uint8_t kTerminalNewline = 2;   // may match a newline
inline constexpr std::uint8_t kTerminalCallback = 4;  // has a callback slot
// The callback is the keyword retype alone, over exact texts, and
// keyword_texts points to them: the run applies it inline.
inline constexpr std::uint8_t kTerminalKeywords = 8;

class BasicLexer {
 public:
  std::shared_ptr<const Scanner> scanner;  // pattern terminals are terminal ids
  std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const std::unordered_map<std::string, std::uint32_t>> name_index;
  std::vector<std::uint8_t> ignore_flags;
  std::shared_ptr<const std::vector<std::uint8_t>> newline_flags;
  std::shared_ptr<const CallbackSlots> callbacks;
  std::shared_ptr<const FirstByteTable> first_byte_table;
  std::shared_ptr<const std::pair<CallbackSlots, CallbackSlots>> split_callbacks;
  std::optional<PreparedTerminals> prepared;
  // By terminal id: ignore_flags, newline_flags and callbacks as the bits
  // above, so that a token costs one read for what were three bounds-checked
  // lookups. Filled last by the build from those three; a lexer assembled
  // without it (or an id beyond it) reads them instead.
  std::vector<std::uint8_t> terminal_flags;
  // By terminal id: the exact texts of the retype callback of a terminal
  // flagged kTerminalKeywords (owned by that callback, in `callbacks`).
  std::vector<const RetypeMatcher::ExactTexts*> keyword_texts;

  // The lexer's scratch pool, created on first use.
  ScratchPool& cache_pool() const;

 private:
  mutable std::mutex pool_mutex_;
  mutable std::unique_ptr<ScratchPool> pool_;      // under pool_mutex_
  mutable std::atomic<ScratchPool*> pool_made_{};  // pool_ once made
};

std::expected<std::shared_ptr<const BasicLexer>, LexerBuildError> build_basic_lexer(LexerConf conf,
                                                                                    LexerBuildOptions options);

// The next token that is not %ignore'd, the end of input (a token with an
// absent text), or an error. The run continues at the scratch's counter.
// `text` must be valid UTF-8.
LexResult next_token(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch);
// The same, returning %ignore'd tokens too.
LexResult next_token_dont_ignore(const BasicLexer& lexer, std::string_view text, LexerScratch& scratch);

// No terminal matches at byte `byte_pos` (a character start before the end):
// the error with the main scanner's terminal names, sorted, less the ignored
// ones unless `keep_ignored`.
LexError unexpected_characters_error(const BasicLexer& lexer, std::string_view text, std::uint64_t byte_pos,
                                     const LineCounter& counter, bool keep_ignored = false);

}  // namespace quenvik
