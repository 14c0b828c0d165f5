// The Earley parse driver: one whole-text Earley parse, from the scan source
// to the finished tree. It refuses input whose positions would not fit in 32
// bits, prepares the grammar, builds the one input the source asks for
// (pre-lexing the whole text for the basic lexer), recognizes, turns a
// recognition without a root into the parse error of its input kind, scores
// the forest when the grammar has priorities, and extracts the tree into a
// fresh TreeArena. The grammar instance calls it for every Earley parse,
// holding the transformer hook, with the storage it keeps for its parses
// (scratch.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/earley/recognizer.h"
#include "engine/earley/scratch.h"
#include "engine/lalr/parse_table.h"
#include "engine/lalr/reduce.h"
#include "engine/lex/custom.h"
#include "engine/lex/dynamic_matchers.h"
#include "engine/lex/lexer.h"
#include "engine/lex/postlex.h"

namespace quenvik {

// Where an Earley run takes its input: the instance's basic lexer (the whole
// text lexed first), its dynamic matchers (scannerless, with the `%ignore`
// names; `complete` also tries the shorter prefixes of every match), or a
// caller's custom token source (read as the parse needs it).
struct EarleyScanSource {
  struct Basic {
    std::shared_ptr<const BasicLexer> lexer;
  };
  struct Dynamic {
    std::shared_ptr<const DynamicMatchers> matchers;
    std::span<const std::string> ignore;  // borrowed for the run
    bool complete = false;
  };
  struct Custom {
    std::shared_ptr<GuardedCustomSource> source;
  };
  std::variant<Basic, Dynamic, Custom> value;
};

struct EarleyRunConfig {
  EarleyScanSource source;
  std::shared_ptr<const ParseTable> tables;  // an Earley-form table (no states needed)
  std::string_view text;                     // UTF-8; empty for a custom source
  std::string start;
  std::shared_ptr<const PostLex> postlex;  // optional; not with dynamic input
  bool propagate_positions = false;
  bool explicit_ambiguity = false;
  // The parser's kept storage (scratch.h), borrowed for the run; without
  // it the run's storage is its own.
  EarleyScratchPool* scratch = nullptr;
};

// The whole parse. `transformer` (optional) gets every rule node.
std::expected<TreeArena, ParseError> parse_earley(const EarleyRunConfig& config, EmbeddedTransformer* transformer);

// The recognition alone (no tree): what the recognizer made of the input,
// the forest and the accepted tokens, with or without a root. Errors: the
// input ceiling, a post-lexer's refusal to bind, the input's own.
std::expected<Recognition, ParseError> recognize_earley(const EarleyRunConfig& config);

// The refusal of a text of `bytes` bytes, whose positions would not fit in 32
// bits ("input too large: ..."), or none.
std::optional<ParseError> earley_input_ceiling(std::uint64_t bytes);

// The names of terminal ids (ids beyond the table left out), sorted bytewise,
// repeats kept.
std::vector<std::string> expected_terminal_names(std::span<const std::uint32_t> ids, const ParseTable& table);

// The error of a token input whose recognition found no root: the input ran
// out (unexpected end of input), or the token at the stall position was not
// expected (unexpected token). `extra_names`: the type names of a custom
// source outside the grammar, or null.
ParseError earley_token_error(const Recognition& recognition, std::span<const LexedToken> tokens,
                              const ExtraTokenNames* extra_names, const ParseTable& table);

}  // namespace quenvik
