// The post-lexer upstream (`next_stream_token`) and the Indenter.
//
// The Indenter measures only the text after the last line end of each
// line-feed token: a line feed, or a carriage return, which ends a line on
// its own in the grammars that take it for one (Python's) and is never a
// blank elsewhere. Its bracket flags are an array indexed by terminal id,
// built once per bind. One upstream token may yield several output tokens,
// all appended to the caller's queue.
//
// Python's rules need to know where the text ends: the upstream's lexer run
// tells where it stands after each token, so a line-feed token that runs to
// the end of the text is known as it arrives, without reading ahead (which a
// contextual lexer could not do before the parser has taken the token).
#include "engine/lex/postlex.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "engine/base/quoted.h"
#include "engine/base/utf8.h"

namespace quenvik {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

StreamToken pull_state_source(PostLexUpstream::StateSource& up) {
  if (up.step == nullptr) throw InternalError("post-lexer upstream has no token source");
  std::expected<LexedToken, ParseError> r = up.step->next_token_for_state(up.state);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->is_end_of_input()) return std::nullopt;
  return std::optional<LexedToken>(std::move(*r));
}

StreamToken pull_basic_run(PostLexUpstream::BasicRun& up) {
  if (up.exhausted) return std::nullopt;
  if (up.lexer == nullptr) throw InternalError("post-lexer upstream has no lexer run");
  LexResult r = up.lexer->next_token(up.dont_ignore);
  if (!r) {
    up.exhausted = true;
    return std::unexpected(convert_lex_error(std::move(r.error()), std::nullopt));
  }
  if (r->is_end_of_input()) {
    up.exhausted = true;
    return std::nullopt;
  }
  return std::optional<LexedToken>(std::move(*r));
}

// The id of a custom token's type: the first terminal with that name, or a
// fresh id past the terminals for a name the grammar lacks (every unmatched
// occurrence gets its own id).
std::expected<std::uint32_t, ParseError> custom_type_id(PostLexUpstream::Custom& up, const std::string& type_name) {
  const auto& names = up.names;
  const auto hit = std::find(names.begin(), names.end(), type_name);
  if (hit != names.end()) return static_cast<std::uint32_t>(hit - names.begin());
  if (!up.extra_types) {
    up.extra_types = std::make_shared<ExtraTokenNames>();
    up.extra_types->base = names.size();
  }
  const std::uint64_t id = static_cast<std::uint64_t>(names.size()) + up.extra_types->types.size();
  // Ids must stay distinct from every terminal id; past u32 they would wrap
  // onto real terminals.
  if (id > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ParseError::callback("internal: custom token source produced too many unknown token types"));
  }
  up.extra_types->types.push_back(type_name);
  return static_cast<std::uint32_t>(id);
}

StreamToken pull_custom(PostLexUpstream::Custom& up) {
  if (!up.source) throw InternalError("post-lexer upstream has no custom token source");
  std::optional<std::span<const std::uint32_t>> accepted;
  if (up.accepted) accepted = std::span<const std::uint32_t>(*up.accepted);
  std::optional<CustomNext> next = up.source->pull(std::nullopt, accepted);
  if (!next) return std::unexpected(ParseError::callback(std::string(kPoisonedCustomSourceMessage)));
  if (std::holds_alternative<CustomEnd>(*next)) return std::nullopt;
  if (auto* error = std::get_if<SourceError>(&*next)) return std::unexpected(convert_source_error(std::move(*error)));
  CustomTokenRecord& record = std::get<CustomTokenRecord>(*next);
  std::expected<std::uint32_t, ParseError> id = custom_type_id(up, record.type_name);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<LexedToken>(custom_record_to_token(std::move(record), *id));
}

}  // namespace

StreamToken next_stream_token(PostLexUpstream& upstream) {
  return std::visit(
      [](auto& up) -> StreamToken {
        using T = std::decay_t<decltype(up)>;
        if constexpr (std::is_same_v<T, PostLexUpstream::StateSource>) {
          return pull_state_source(up);
        } else if constexpr (std::is_same_v<T, PostLexUpstream::BasicRun>) {
          return pull_basic_run(up);
        } else {
          return pull_custom(up);
        }
      },
      upstream.value);
}

std::string_view upstream_text(const PostLexUpstream& upstream) {
  if (const auto* up = std::get_if<PostLexUpstream::StateSource>(&upstream.value))
    return up->step != nullptr ? up->step->source_text() : std::string_view();
  if (const auto* up = std::get_if<PostLexUpstream::BasicRun>(&upstream.value))
    return up->lexer != nullptr ? up->lexer->source_text() : std::string_view();
  return {};
}

const LineCounter* upstream_counter(const PostLexUpstream& upstream) {
  if (const auto* up = std::get_if<PostLexUpstream::StateSource>(&upstream.value))
    return up->step != nullptr ? up->step->counter() : nullptr;
  if (const auto* up = std::get_if<PostLexUpstream::BasicRun>(&upstream.value))
    return up->lexer != nullptr ? up->lexer->counter() : nullptr;
  return nullptr;
}

namespace {

// The upstream's run stands at the end of its text (a source without a text
// never does).
bool at_text_end(const PostLexUpstream& upstream) {
  const LineCounter* counter = upstream_counter(upstream);
  return counter != nullptr && counter->byte_pos >= upstream_text(upstream).size();
}

bool ends_with_line_end(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

// The refusal of an unterminated triple-quoted string, at its first character.
ParseError unterminated_string_error(const LexedToken& token) {
  ParseError::UnexpectedCharacters e;
  char32_t first = 0;
  int length = 0;
  if (!token.text.empty() && decode_utf8(token.text.view(), 0, first, length)) e.char_ = first;
  e.char_pos = token.start_pos;
  e.line = token.line;
  e.column = token.column;
  e.reason = "Unterminated triple-quoted string";
  return {std::move(e)};
}

}  // namespace

void hide_never_expected(ParseError& error, const PostLex* postlex) {
  if (postlex == nullptr) return;
  std::vector<std::string>* names = nullptr;
  if (auto* u = error.get_if<ParseError::UnexpectedToken>()) {
    names = &u->expected;
  } else if (auto* c = error.get_if<ParseError::UnexpectedCharacters>()) {
    names = &c->allowed;
  } else if (auto* eof = error.get_if<ParseError::UnexpectedEof>()) {
    names = &eof->expected;
  } else {
    return;
  }
  for (const std::string& hidden : postlex->never_expected()) std::erase(*names, hidden);
}

std::expected<std::unique_ptr<PostLexProcessor>, std::string> IndentConfig::bind_postlex(
    std::span<const std::string> names) const {
  if (tab_len == 0) return std::unexpected(std::string("Indenter: tab_len must be > 0"));
  std::unique_ptr<Indenter> ind(new Indenter());
  ind->tab_len_ = tab_len;
  ind->paren_flags_.assign(names.size(), 0);
  for (std::size_t id = 0; id < names.size(); ++id) {
    if (contains(open_paren_types, names[id])) {
      ind->paren_flags_[id] = 1;
    } else if (contains(close_paren_types, names[id])) {
      ind->paren_flags_[id] = -1;
    }
  }
  const std::string* wanted[] = {&nl_type, &indent_type, &dedent_type};
  std::uint32_t* ids[] = {&ind->nl_id_, &ind->indent_id_, &ind->dedent_id_};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto hit = std::find(names.begin(), names.end(), *wanted[i]);
    if (hit == names.end())
      return std::unexpected("Indenter: terminal " + message_excerpt(*wanted[i]) + " is not in the grammar");
    *ids[i] = static_cast<std::uint32_t>(hit - names.begin());
  }
  ind->end_last_line_ = end_last_line;
  if (!unterminated_long_string_type.empty()) {
    // Like a bracket name, a name that is not a terminal is ignored.
    const auto hit = std::find(names.begin(), names.end(), unterminated_long_string_type);
    if (hit != names.end()) ind->unterminated_id_ = static_cast<std::uint32_t>(hit - names.begin());
  }
  return std::unique_ptr<PostLexProcessor>(std::move(ind));
}

std::vector<std::string> IndentConfig::never_expected() const {
  if (unterminated_long_string_type.empty()) return {};
  return {unterminated_long_string_type};
}

void Indenter::handle_line_feed(LexedToken&& token, bool ends_text, std::deque<LexedToken>& queue) {
  const std::string_view text = token.text.view();
  const std::size_t last_nl = text.find_last_of("\r\n");
  // A line feed that runs to the end of the text ends the last line: nothing
  // after it indents, as when a line end followed.
  const std::string_view blanks =
      last_nl == std::string_view::npos || ends_text ? std::string_view{} : text.substr(last_nl + 1);
  // A sum, not tab stops: a tab counts tab_len columns wherever it stands.
  std::uint64_t indent = 0;
  for (char c : blanks) {
    if (c == '\t') {
      indent = saturating_add(indent, tab_len_);
    } else if (c == ' ') {
      indent = saturating_add(indent, 1);
    }
  }
  TokenText blank_text(blanks);  // copied before the token moves into the queue
  const TokenPositions positions = token.positions();
  queue.push_back(std::move(token));

  std::uint64_t top = indent_stack_.back();
  if (indent > top) {
    indent_stack_.push_back(indent);
    queue.emplace_back(std::move(blank_text), indent_id_, positions);
    return;
  }
  // The base entry 0 is never popped: no indent is below 0.
  while (indent < top && indent_stack_.size() > 1) {
    indent_stack_.pop_back();
    queue.emplace_back(blank_text, dedent_id_, positions);
    top = indent_stack_.back();
  }
  if (indent != top) {
    // The place is where the badly indented line's first token begins: the
    // end of the line feed, whose text runs through that line's blanks. The
    // line feed's own start is on the line before, which is not the one to
    // fix.
    ParseError::Postlex e;
    e.message = "Unexpected dedent to column " + std::to_string(indent) + ". Expected dedent to " + std::to_string(top);
    e.line = present_pos(positions[3]);
    e.column = present_pos(positions[5]);
    latched_error_ = std::move(e);
  }
}

// The line feed that the text lacks, at its end: empty, where the run stands
// (a custom source has no run: just after the last token). Later end-of-input
// dedents take its positions.
void Indenter::end_open_line(const PostLexUpstream& upstream, std::deque<LexedToken>& queue) {
  TokenPositions at;
  if (const LineCounter* c = upstream_counter(upstream)) {
    const auto pos = static_cast<Pos>(c->char_pos);
    const auto line = static_cast<Pos>(c->line);
    const auto column = static_cast<Pos>(c->column);
    at = {pos, pos, line, line, column, column};
  } else {
    const TokenPositions& p = last_positions_;
    at = {p[1], p[1], p[3], p[3], p[5], p[5]};
  }
  queue.emplace_back(TokenText(""), nl_id_, at);
  line_open_ = false;
  has_last_positions_ = true;
  last_positions_ = at;
}

std::expected<bool, ParseError> Indenter::postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) {
  if (latched_error_) return std::unexpected(ParseError{*latched_error_});
  if (refusal_) return std::unexpected(*refusal_);
  for (;;) {
    StreamToken pulled = next_stream_token(upstream);
    if (!pulled) return std::unexpected(std::move(pulled.error()));
    if (latched_error_) return std::unexpected(ParseError{*latched_error_});

    if (!pulled->has_value()) {
      // A text that ends with a line end needs none; one that ends inside
      // brackets would have its line end dropped.
      if (end_last_line_ && line_open_ && paren_level_ <= 0 && !ends_with_line_end(upstream_text(upstream)))
        end_open_line(upstream, queue);
      // End of input: close every open level.
      const TokenPositions positions = has_last_positions_ ? last_positions_ : TokenPositions{0, 0, 0, 0, 0, 0};
      while (indent_stack_.size() > 1) {
        indent_stack_.pop_back();
        queue.emplace_back(TokenText(""), dedent_id_, positions);
      }
      return false;
    }

    LexedToken token = std::move(**pulled);
    if (unterminated_id_ && token.type_id == *unterminated_id_) {
      refusal_ = unterminated_string_error(token);
      return std::unexpected(*refusal_);
    }
    has_last_positions_ = !token.text.empty();
    last_positions_ = token.positions();
    const std::uint32_t type_id = token.type_id;
    line_open_ = type_id != nl_id_;
    if (type_id == nl_id_) {
      // Line feeds inside brackets vanish.
      if (paren_level_ <= 0) handle_line_feed(std::move(token), end_last_line_ && at_text_end(upstream), queue);
    } else {
      queue.push_back(std::move(token));
    }
    if (type_id < paren_flags_.size()) paren_level_ += paren_flags_[type_id];
    if (!queue.empty()) return true;
  }
}

}  // namespace quenvik
