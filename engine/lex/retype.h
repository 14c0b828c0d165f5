// Shadowed literals and keyword retyping. A regexp terminal (a name pattern)
// often matches the whole text of literal terminals of the same priority
// (the keywords). Such literals are shadowed by it; those whose flag letters
// the regexp also has are embedded: left out of the main scanner, and a
// token of the regexp whose whole text is one of them is given the
// literal's id by a retype callback in the regexp terminal's slot.
//
// A regexp with an assertion or a look-around is matched in context, so its
// standalone match of a literal proves nothing about other positions (with
// NAME /(?<!\.)[a-z]+/ the text ".if" must still give IF): its shadowed
// literals are retyped but stay in the main scanner.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/lex/lexer_build_error.h"
#include "engine/lex/lexer_callback.h"
#include "engine/lex/scanner.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

struct RetypeMatcher {
  // (literal text, literal id), sorted bytewise by text, no duplicate texts.
  struct ExactTexts {
    std::vector<std::pair<std::string, std::uint32_t>> entries;
  };
  std::variant<ExactTexts, Scanner> value;
};

// The id of the literal whose text equals `s`, by binary search over the
// sorted texts; none when there is none.
std::optional<std::uint32_t> find_exact_text(const RetypeMatcher::ExactTexts& exact, std::string_view s);

// The token with its type replaced by the literal whose text equals the
// token's whole text; unchanged when there is none.
LexedToken retype_token(const RetypeMatcher& matcher, LexedToken token);

class RetypeCallback : public LexerCallback {
 public:
  explicit RetypeCallback(std::shared_ptr<const RetypeMatcher> matcher) : matcher_(std::move(matcher)) {}
  std::expected<LexedToken, LexError> call(LexedToken token) override;
  const RetypeMatcher& matcher() const { return *matcher_; }

 private:
  std::shared_ptr<const RetypeMatcher> matcher_;
};

// Retypes first; the user's callback sees only tokens that kept the regexp
// terminal's id.
class ChainedCallback : public LexerCallback {
 public:
  ChainedCallback(std::shared_ptr<const RetypeMatcher> matcher, std::shared_ptr<LexerCallback> user,
                  std::uint32_t regexp_id)
      : matcher_(std::move(matcher)), user_(std::move(user)), regexp_id_(regexp_id) {}
  std::expected<LexedToken, LexError> call(LexedToken token) override;

 private:
  std::shared_ptr<const RetypeMatcher> matcher_;
  std::shared_ptr<LexerCallback> user_;
  std::uint32_t regexp_id_;
};

// A regexp terminal's shadowed literals by name, with their embedded flags,
// as kept for per-state builds.
using ShadowedByName = std::map<std::string, std::vector<std::pair<std::string, bool>>>;

struct RetypeInput {
  std::span<const TerminalDef> terminals;
  std::span<const std::string> names;
  std::span<const std::string> translated;
  std::span<const std::shared_ptr<const regex::AlonePattern>> alone;  // by id, as TerminalTexts::alone
  std::span<const std::uint32_t> regexp_list;                         // regexp terminal ids in terminal order
  std::span<const std::uint32_t> literal_list;                        // literal terminal ids in terminal order
  std::uint32_t g_regex_flags = 0;
  FastEngine fast_engine = FastEngine::Lazy;
  const std::unordered_map<std::string, std::uint32_t>* name_index = nullptr;
  const std::map<std::string, std::shared_ptr<LexerCallback>>* user_callbacks = nullptr;
  // For a per-state build: the parent's shadow lists, used instead of scanning.
  const ShadowedByName* parent_shadows = nullptr;
};

struct RetypeTables {
  std::vector<bool> embedded;  // by terminal id: left out of the main scanner
  CallbackSlots callbacks;     // by terminal id
  // (retype-only slots, user-only slots); present only with user callbacks.
  std::optional<std::pair<CallbackSlots, CallbackSlots>> split_callbacks;
  ShadowedByName shadowed_by_name;
};

std::expected<RetypeTables, LexerBuildError> build_retype_tables(const RetypeInput& in);

}  // namespace quenvik
