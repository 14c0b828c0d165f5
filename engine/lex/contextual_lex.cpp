// Lexing one token for a parser state with the contextual lexer (see
// contextual.h).
//
// A slot whose own lexer is not built yet lexes with its cover's lexer and
// tests each token: the matched terminal and the token's final type must both
// be accepted by the slot. A refused token is undone (the counter goes back)
// and the slot's own lexer is built and used from then on. Without user
// callbacks the test costs two id-map reads and two mask reads per token.
// With user callbacks the cover attempt runs its own loop, so that a user
// callback sees only tokens that passed the test; a callback that fails
// leaves the counter as the basic run does (lexer_run.cpp).
#include <optional>

#include "engine/lex/contextual.h"

namespace quenvik {

namespace {

Pos truncate(std::uint64_t v) { return static_cast<Pos>(v); }

struct Match {
  std::uint32_t terminal = 0;
  std::uint64_t length = 0;
};

// The match at `p` as the basic run finds it: the first-byte table, else the
// scanner.
std::optional<Match> find_match(const BasicLexer& lexer, std::string_view text, std::uint64_t p,
                                LexerScratch& scratch) {
  const std::uint8_t b = static_cast<std::uint8_t>(text[p]);
  if (const FirstByteTable* table = lexer.first_byte_table.get()) {
    if (table->first[b].hit) return Match{table->first[b].terminal, table->first[b].length};
    if (table->second[b] && p + 1 < text.size()) {
      const ByteCell& cell = (*table->second[b])[static_cast<std::uint8_t>(text[p + 1])];
      if (cell.hit) return Match{cell.terminal, cell.length};
    }
  }
  auto hit = scan_token_at(*lexer.scanner, text, p, ScanCaches{scratch.dfa_caches, scratch.last_cache});
  if (!hit) return std::nullopt;
  return Match{hit->terminal, hit->length};
}

const std::shared_ptr<LexerCallback>* slot_of(const CallbackSlots& slots, std::uint32_t id) {
  return id < slots.size() && slots[id] ? &slots[id] : nullptr;
}

inline bool slot_accepts(const LexerSlot& slot, std::uint32_t id) {
  return id < slot.accepted_mask.size() && slot.accepted_mask[id] != 0;
}

// The cover test on the matched terminal and the token's type (both local
// ids of the cover lexer); the token's global type when it passes.
inline std::optional<std::uint32_t> cover_test(const LexerSlot& slot, const StateLexer& cover, std::uint32_t matched,
                                               std::uint32_t type) {
  const std::uint32_t a = cover.global_id(matched);
  const std::uint32_t t = cover.global_id(type);
  if (slot_accepts(slot, a) && slot_accepts(slot, t)) return t;
  return std::nullopt;
}

// A slot's lexer: read from its cell once built (every token after the
// first), built otherwise.
inline const StateLexer& slot_lexer(const ContextualLexer& lexer, std::uint32_t slot) {
  if (slot < lexer.slots.size()) [[likely]]
    if (const StateLexer* built = lexer.slots[slot].state_lexer->built()) return *built;
  return ensure_state_lexer(lexer, slot);
}

// The cover attempt when the configuration has user callbacks: the basic run's
// loop, with the user callback of a token run only after the token passed the
// test.
std::optional<LexResult> cover_attempt_with_callbacks(const LexerSlot& slot, const StateLexer& cover,
                                                      std::string_view text, LexerScratch& scratch) {
  if (text.size() >= kInputCeiling) return LexResult(std::unexpect, LexError::input_too_large(text.size()));
  const BasicLexer& lexer = *cover.lexer;
  if (!lexer.split_callbacks) throw InternalError("internal: per-state lexer without its split callbacks");
  const CallbackSlots& full = *lexer.callbacks;
  const CallbackSlots& retype_only = lexer.split_callbacks->first;
  const CallbackSlots& user_only = lexer.split_callbacks->second;
  const std::vector<std::uint8_t>& newline_flags = *lexer.newline_flags;
  LineCounter& counter = scratch.counter;
  if (counter.byte_pos >= scratch.pause_at) [[unlikely]]
    lexer_pause_point(scratch, counter.byte_pos);
  for (;;) {
    const std::uint64_t p = counter.byte_pos;
    if (p >= text.size()) return LexResult(LexedToken::end_of_input());
    std::optional<Match> m = find_match(lexer, text, p, scratch);
    if (!m) return std::nullopt;
    if (m->length == 0 || m->length > text.size() - p ||
        (p + m->length < text.size() && (static_cast<std::uint8_t>(text[p + m->length]) & 0xC0) == 0x80))
      throw InternalError("internal: bad match length of terminal " + std::to_string(m->terminal));
    scratch.last_match_terminal = m->terminal;
    const std::string_view matched = text.substr(p, m->length);
    const bool newline = m->terminal < newline_flags.size() && newline_flags[m->terminal] != 0;
    const LineCounter before = counter;
    advance_line_counter(counter, matched, newline);
    auto make_token = [&] {
      return LexedToken(TokenText(matched), m->terminal,
                        TokenPositions{truncate(before.char_pos), truncate(counter.char_pos), truncate(before.line),
                                       truncate(counter.line), truncate(before.column), truncate(counter.column)});
    };
    auto callback_failed = [&](LexError error) {
      if (scratch.retry_failed_callbacks) counter = before;
      return LexResult(std::unexpect, std::move(error));
    };

    const bool ignored = m->terminal < lexer.ignore_flags.size() && lexer.ignore_flags[m->terminal] != 0;
    if (ignored) {
      if (const auto* cb = slot_of(full, m->terminal)) {
        auto r = (*cb)->call(make_token());
        if (!r) {
          if (std::holds_alternative<LexError::UnexpectedCharacters>(r.error().value)) return std::nullopt;
          return callback_failed(std::move(r.error()));
        }
      }
      // Long ignored text pauses too (lexer_run.cpp).
      if (counter.byte_pos >= scratch.pause_at) [[unlikely]]
        lexer_pause_point(scratch, counter.byte_pos);
      continue;
    }

    LexedToken token = make_token();
    if (const auto* cb = slot_of(retype_only, m->terminal)) {
      auto r = (*cb)->call(std::move(token));
      if (!r) {
        if (std::holds_alternative<LexError::UnexpectedCharacters>(r.error().value)) {
          counter = before;
          return std::nullopt;
        }
        return callback_failed(std::move(r.error()));
      }
      token = std::move(*r);
    }
    if (!cover_test(slot, cover, m->terminal, token.type_id)) {
      counter = before;
      return std::nullopt;
    }
    if (token.type_id == m->terminal) {
      if (const auto* cb = slot_of(user_only, m->terminal)) {
        auto r = (*cb)->call(std::move(token));
        if (!r) return callback_failed(std::move(r.error()));
        token = std::move(*r);
      }
    }
    token.type_id = cover.global_id(token.type_id);
    return LexResult(std::move(token));
  }
}

}  // namespace

namespace {

// A slot's token: through its cover when `through_cover` (the slot's own
// lexer then only when the cover's token is refused), else by its own
// lexer; the root check when its own lexer finds nothing. One result,
// returned from every path, so that a token is built in place and not moved
// on its way out.
[[gnu::always_inline]] inline LexResult lex_in_slot(const ContextualLexer& lexer, const LexerSlot& slot,
                                                    std::uint32_t index, const StateLexer* own, bool through_cover,
                                                    std::string_view text, LexerScratch& scratch) {
  const StateLexer& first = through_cover    ? slot_lexer(lexer, *slot.cover)
                            : own != nullptr ? *own
                                             : ensure_state_lexer(lexer, index);
  LineCounter saved;
  if (through_cover) saved = scratch.counter;
  LexResult r = next_token(*first.lexer, text, scratch);
  if (through_cover) {
    // The cover's token stands when the slot accepts its matched terminal
    // and its type; otherwise it is undone.
    if (r) {
      if (r->is_end_of_input()) return r;
      if (std::optional<std::uint32_t> type = cover_test(slot, first, scratch.last_match_terminal, r->type_id)) {
        r->type_id = *type;
        return r;
      }
    }
    scratch.counter = saved;
    own = &ensure_state_lexer(lexer, index);
    r = next_token(*own->lexer, text, scratch);
  } else {
    own = &first;
  }
  if (r) {
    if (!r->is_end_of_input()) r->type_id = own->global_id(r->type_id);
    return r;
  }
  auto* bad = std::get_if<LexError::UnexpectedCharacters>(&r.error().value);
  if (bad == nullptr) return r;

  // Nothing of this state matches: a token of another state is wrongly
  // placed, anything else is bad characters.
  const StateLexer& root = lexer.root_lexer;
  LexResult q = next_token(*root.lexer, text, scratch);
  if (q) {
    if (q->is_end_of_input()) return r;
    q->type_id = root.global_id(q->type_id);
    r = LexResult(std::unexpect, LexError{LexError::WrongContextToken{std::move(bad->allowed), std::move(*q)}});
    return r;
  }
  if (std::holds_alternative<LexError::UnexpectedCharacters>(q.error().value)) return r;
  r = std::move(q);
  return r;
}

}  // namespace

LexResult next_contextual_lex(const ContextualLexer& lexer, std::uint32_t state, std::string_view text,
                              LexerScratch& scratch) {
  if (state >= lexer.state_slots.size())
    throw InternalError("internal: parser state " + std::to_string(state) + " outside the contextual lexer");
  const std::uint32_t index = lexer.state_slots[state];
  if (index >= lexer.slots.size()) throw InternalError("internal: state slot outside the contextual lexer");
  const LexerSlot& slot = lexer.slots[index];
  const StateLexer* own = slot.state_lexer->built();
  const bool through_cover = slot.cover && own == nullptr;
  if (through_cover && lexer.root_lexer.lexer->split_callbacks) {
    const StateLexer& cover = slot_lexer(lexer, *slot.cover);
    if (std::optional<LexResult> r = cover_attempt_with_callbacks(slot, cover, text, scratch)) return std::move(*r);
    return lex_in_slot(lexer, slot, index, nullptr, false, text, scratch);
  }
  return lex_in_slot(lexer, slot, index, own, through_cover, text, scratch);
}

StateLexResult next_contextual_token(const ContextualLexer& lexer, std::uint32_t state, std::string_view text,
                                     LexerScratch& scratch) {
  LexResult r = next_contextual_lex(lexer, state, text, scratch);
  if (!r) return {StateLexResult::LexFailed{std::move(r.error())}};
  return {StateLexResult::Lexed{std::move(*r)}};
}

}  // namespace quenvik
