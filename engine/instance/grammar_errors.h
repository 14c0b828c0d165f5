// Diagnostics for grammar texts: every syntax error of a text, found by
// parsing it with the meta-grammar and recovering after each error at the
// next line break. Tools show these to grammar authors without building a
// parser. The Python `find_grammar_errors` maps the records to exceptions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/instance/owned_interactive.h"
#include "engine/lex/parse_error.h"

namespace quenvik {

struct ParserState;

struct GrammarErrorRecord {
  // None for what stops the reading of a text that parses (the nesting
  // limit, a number out of range): a grammar error whose text is `message`.
  std::optional<ParseError> error;
  std::string message;  // the error as a reader would want to see it
};

// The errors of `text` (which should end with a line feed) in the order
// they were met, at most one per line: the first of each line, and only the
// first of those without a line. A text without syntax errors is read as a
// build reads it, and what stops the reading is its one error. Fails with
// the error that ends the search:
// an unknown start symbol, a recovery feed that fails, or the end of the
// input met twice without progress.
std::expected<std::vector<GrammarErrorRecord>, ParseError> find_grammar_errors(std::string_view text,
                                                                               std::string_view start);

// The message of one error: the unexpected token with the expected
// terminals, the unexpected character with its line and column, the early
// end of the input, or the error's own text.
std::string grammar_error_message(const ParseError& error);

// An interactive parse of `text` with the meta-grammar from `start`, as
// find_grammar_errors reads it; fails for an unknown start symbol.
std::expected<OwnedInteractiveParser, ParseError> open_meta_parse(std::string_view text, std::string_view start);

// The symbols that recovery feeds before the line break on `state`'s stack
// (a parse over the meta-grammar): the shortest path to a stack that shifts
// the line break, the first such in symbol order; none when no stack within
// reach shifts it. find_grammar_errors uses it; tests compare it with the
// plain search it stands for.
std::optional<std::vector<std::string>> grammar_recovery_path(const ParserState& state);

}  // namespace quenvik
