// Lexing a whole text (see lex_text.h).
#include "engine/instance/lex_text.h"

#include <algorithm>
#include <deque>

#include "engine/lex/lexer_run_step.h"
#include "engine/lex/lexer_scratch.h"
#include "engine/threads/paused_growth.h"

namespace quenvik {

std::expected<void, ParseError> lex_text(const TolmInstance& instance, std::string_view text, bool dont_ignore,
                                         std::vector<LexedToken>& out) {
  // Texts under 4 bytes reserve nothing; one of 400 bytes reserves 100 tokens. This is only a
  // first guess, since both loops below grow `out` as needed.
  if (text.size() >= 4) out.reserve(std::min(text.size() / 4, kLexReserveCap));
  if (!instance.basic_lexer) throw InternalError("internal: instance without its basic lexer");
  const BasicLexer& lexer = *instance.basic_lexer;
  auto bound = bind_run_postlex(instance.postlex, *instance.tables);
  if (!bound) return std::unexpected(std::move(bound.error()));
  LexerRun run = begin_lexer_run(lexer.cache_pool(), text);
  if (*bound) {
    LexerRunStep step(lexer, text, run.scratch());
    PostLexUpstream upstream{PostLexUpstream::BasicRun{&step, false, dont_ignore}};
    std::deque<LexedToken> queue;
    // Each round lets the post-lexer pull what it needs and fill the queue. The queue is emptied
    // into `out` before the answer is tested, because the last round may deliver tokens too.
    for (;;) {
      std::expected<bool, ParseError> more = (*bound)->postlex_next(upstream, queue);
      if (!more) {
        hide_never_expected(more.error(), instance.postlex.get());
        return std::unexpected(std::move(more.error()));
      }
      for (LexedToken& token : queue) {
        keep_room_with_pauses(out, 1);
        out.push_back(std::move(token));
      }
      queue.clear();
      if (!*more) return {};
    }
  }
  for (;;) {
    LexResult r =
        dont_ignore ? next_token_dont_ignore(lexer, text, run.scratch()) : next_token(lexer, text, run.scratch());
    // Tokens appended before the error stay in `out`.
    if (!r) return std::unexpected(convert_lex_error(std::move(r.error()), std::nullopt));
    // The end-of-input token only stops this loop and is not appended.
    if (r->is_end_of_input()) return {};
    keep_room_with_pauses(out, 1);
    out.push_back(std::move(*r));
  }
}

}  // namespace quenvik
