// qv-dev op of the basic lexer: build a lexer from terminal definitions and
// lex a whole text, giving every token with its positions and the error that
// stopped the run, if any. The token list is as long as the text allows (a
// token per byte), so it is streamed: each token is written as it is lexed
// and none is kept, and the error follows the list.
#include <string>
#include <vector>

#include "engine/base/common.h"
#include "engine/lex/lexer.h"
#include "engine_field.h"
#include "registry.h"
#include "terminal_field.h"

namespace qvdev {
namespace {

using namespace quenvik;

json error_json(const LexError& error) {
  if (const auto* u = std::get_if<LexError::UnexpectedCharacters>(&error.value)) {
    return {{"kind", "unexpected_characters"}, {"allowed", u->allowed}, {"char", u->char_},
            {"char_pos", u->char_pos},         {"line", u->line},       {"column", u->column}};
  }
  if (const auto* m = std::get_if<LexError::Message>(&error.value)) return {{"kind", "callback"}, {"message", m->text}};
  if (const auto* t = std::get_if<LexError::InputTooLarge>(&error.value))
    return {{"kind", "callback"}, {"message", describe_input_too_large(t->length)}};
  return {{"kind", "callback"}, {"message", "internal: WrongContextToken outside the contextual path"}};
}

AnswerWriter lex(const json& req) {
  LexerConf conf;
  auto terms = req.find("terminals");
  if (terms == req.end() || !terms->is_array()) throw BadRequest("field \"terminals\" must be a list");
  for (const json& t : *terms) conf.terminals.push_back(terminal_field(t));
  conf.ignore = field_or<std::vector<std::string>>(req, "ignore", {});
  conf.g_regex_flags = field_or<std::uint32_t>(req, "g_regex_flags", 0);
  conf.translate_python_regex = field_or<bool>(req, "translate_python_regex", false);
  conf.rewrite_escaped_strings = field_or<bool>(req, "rewrite_escaped_strings", false);
  conf.fast_engine = engine_field(req);
  std::string text = field<std::string>(req, "text");

  auto built = build_basic_lexer(std::move(conf), LexerBuildOptions{LexerBuildOptions::Full{false}});
  if (!built) return write_json({{"error", built.error().message()}});
  return [lexer = std::move(*built), text = std::move(text)](std::ostream& out) {
    const BasicLexer& l = *lexer;
    json error = nullptr;
    out << "{\"tokens\":[";
    try {
      LexerRun run = begin_lexer_run(l.cache_pool(), text);
      for (bool first = true;; first = false) {
        LexResult r = next_token(l, text, run.scratch());
        if (!r) {
          error = error_json(r.error());
          break;
        }
        if (r->is_end_of_input()) break;
        const std::string type = r->type_id < l.names->size() ? (*l.names)[r->type_id] : std::to_string(r->type_id);
        if (!first) out << ',';
        out << dump_json(
            {type, r->text.str(), r->start_pos, r->end_pos, r->line, r->end_line, r->column, r->end_column});
      }
    } catch (const InternalError& e) {
      // The tokens so far are written already: the list is closed and the
      // invariant's message stands where the lexer's error would.
      error = e.what();
    }
    out << "],\"error\":" << dump_json(error) << '}';
  };
}

QV_DEV_STREAM_OP("lex", lex);

}  // namespace
}  // namespace qvdev
