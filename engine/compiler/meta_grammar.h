// The meta-grammar: the grammar of the tolm grammar language itself, held as
// two static tables (30 terminals, 38 rules) and compiled on first use, by
// the same LALR table builder and basic lexer builder that serve user
// grammars, into the one MetaParser of the process. Every grammar text (and
// every imported one) is read by a whole-text LALR parse over it; the walk in
// meta_walk.h turns the resulting tree into statements.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "engine/lalr/parse_table.h"
#include "engine/lex/lexer.h"
#include "engine/lex/parse_error.h"
#include "engine/tree/model.h"

namespace quenvik {

struct MetaParser {
  std::shared_ptr<const ParseTable> table;
  std::shared_ptr<const BasicLexer> lexer;
};

// The process's MetaParser, built by the first caller (others wait) and never
// freed. A build that fails throws InternalError and leaves nothing behind, so
// the next call tries again.
const MetaParser& ensure_meta_parser();

// Builds a MetaParser from the tables; only ensure_meta_parser (and the
// benchmark of the build) calls it. Throws InternalError: the fixed tables
// always build; StackExhausted where the thread's stack has no room for the
// build (some 30 KiB).
MetaParser bootstrap_meta_grammar();

// The start rule of the meta-grammar.
inline constexpr std::string_view kMetaStart = "start";

// The stack a parse of grammar text takes below its entry (stack_room.h):
// the LALR run, its reductions and the lexer's scan, 3.7 KiB measured (x86-64
// with g++ 12 -O3; 5.1 KiB on the deepest path of its frames, which the
// parse of grammar text never takes). Its entries check it before they
// parse, so that a thread too small for the parse (a sanitizer's frames are
// four times as large) is refused, not overrun.
inline constexpr std::size_t kMetaParseRoom = 6 * 1024;
inline constexpr const char* kNoRoomToReadGrammar = "this thread's stack has no room left to read grammar text";

// The whole-text parse of `text` (exactly as given) over the MetaParser, from
// the start rule, with tokens from its basic lexer. Throws StackExhausted
// where the thread's stack has less than kMetaParseRoom.
std::expected<TreeArena, ParseError> parse_with_meta_grammar(std::string_view text);

}  // namespace quenvik
