// The Earley parse driver (see driver.h). Everything it builds (the prepared
// grammar, the input, the recognition, the plans) lives for the call; only
// the TreeArena leaves it, and the storage of the input's tables, the
// recognition and the passes over the forest goes back to the kept storage
// when there is some. The input is dropped as soon as recognition has found
// a root, before the tree is built.
#include "engine/earley/driver.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "engine/base/utf8.h"
#include "engine/earley/dynamic_scan.h"
#include "engine/earley/extract.h"
#include "engine/earley/prioritizer.h"
#include "engine/earley/token_stream.h"
#include "engine/lalr/run.h"
#include "engine/lex/lexer_run_step.h"

namespace quenvik {

namespace {

// The whole text lexed by the basic lexer, through the post-lexer when there
// is one (bound before anything is lexed, so that a refusal comes first).
std::expected<std::vector<LexedToken>, ParseError> prelex(const BasicLexer& lexer, std::string_view text,
                                                          const std::shared_ptr<const PostLex>& postlex,
                                                          const ParseTable& table) {
  auto bound = bind_run_postlex(postlex, table);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const std::unique_ptr<PostLexProcessor> processor = std::move(*bound);
  // The pool is built on first use; the run returns its record when dropped.
  LexerRun run = begin_lexer_run(lexer.cache_pool(), text);
  std::vector<LexedToken> tokens;
  if (processor) {
    LexerRunStep step(lexer, text, run.scratch());
    PostLexUpstream upstream{PostLexUpstream::BasicRun{&step, false, false}};
    std::deque<LexedToken> queue;
    for (;;) {
      std::expected<bool, ParseError> more = processor->postlex_next(upstream, queue);
      if (!more) return std::unexpected(std::move(more.error()));
      for (LexedToken& t : queue) tokens.push_back(std::move(t));
      queue.clear();
      if (!*more) return tokens;
    }
  }
  for (;;) {
    LexResult r = next_token(lexer, text, run.scratch());
    if (!r) return std::unexpected(convert_lex_error(std::move(r.error()), std::nullopt));
    if (r->is_end_of_input()) return tokens;
    tokens.push_back(std::move(*r));
  }
}

// The ids of the `%ignore` names: each name's first terminal id; a name that
// is no terminal is left out.
std::vector<std::uint32_t> ignore_terminal_ids(std::span<const std::string> ignore, const ParseTable& table) {
  std::vector<std::uint32_t> ids;
  for (const std::string& name : ignore) {
    const auto hit = std::find(table.id_to_token.begin(), table.id_to_token.end(), name);
    if (hit != table.id_to_token.end()) ids.push_back(static_cast<std::uint32_t>(hit - table.id_to_token.begin()));
  }
  return ids;
}

// The error of dynamic input without a root: the text ended, or no expected
// terminal matches at the stall position.
ParseError dynamic_error(const Recognition& r, const DynamicScanner& input, std::string_view text,
                         const ParseTable& table) {
  if (!r.stall_expected) return {ParseError::UnexpectedEof{expected_terminal_names(r.end_expected, table)}};
  const std::uint64_t p = r.position;
  if (p >= input.char_count()) throw InternalError("stall column is a valid code-point position");
  ParseError::UnexpectedCharacters e;
  char32_t cp = 0;
  int length = 0;
  if (!decode_utf8(text, static_cast<std::size_t>(input.char_offset(p)), cp, length))
    throw InternalError("stall column is a valid code-point position");
  e.char_ = static_cast<std::uint32_t>(cp);
  e.char_pos = static_cast<std::uint32_t>(p);
  e.line = input.char_line(p);
  e.column = input.char_column(p);
  e.allowed = expected_terminal_names(*r.stall_expected, table);
  return {std::move(e)};
}

// A run's prepared grammar and its one input, with what the driver reads of
// the input afterwards.
struct RunInput {
  EarleyGrammar grammar;
  std::unique_ptr<EarleyInput> input;
  const DynamicScanner* dynamic = nullptr;
  const LazyTokenStream* stream = nullptr;
  std::span<const std::int32_t> terminal_priorities;  // dynamic input only
};

// The input ceiling, then the grammar and the input (dynamic input in
// `tables` when given).
std::expected<RunInput, ParseError> open_run(const EarleyRunConfig& config, DynamicScanTables* tables = nullptr) {
  if (std::optional<ParseError> refused = earley_input_ceiling(config.text.size()))
    return std::unexpected(std::move(*refused));
  if (!config.tables) throw InternalError("Earley parse without a parse table");
  const ParseTable& table = *config.tables;
  RunInput out;
  out.grammar = prepare_earley_grammar(config.tables);
  if (const auto* basic = std::get_if<EarleyScanSource::Basic>(&config.source.value)) {
    if (!basic->lexer) throw InternalError("Earley basic-lexer source without a lexer");
    auto tokens = prelex(*basic->lexer, config.text, config.postlex, table);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    out.input = std::make_unique<PrelexedTokens>(std::move(*tokens));
  } else if (const auto* d = std::get_if<EarleyScanSource::Dynamic>(&config.source.value)) {
    if (!d->matchers) throw InternalError("dynamic matchers");
    auto scanner = std::make_unique<DynamicScanner>(config.text, d->matchers, ignore_terminal_ids(d->ignore, table),
                                                    d->complete, tables);
    out.dynamic = scanner.get();
    out.terminal_priorities = d->matchers->priorities;
    out.input = std::move(scanner);
  } else {
    const auto& custom = std::get<EarleyScanSource::Custom>(config.source.value);
    auto bound = bind_run_postlex(config.postlex, table);
    if (!bound) return std::unexpected(std::move(bound.error()));
    auto lazy = std::make_unique<LazyTokenStream>(custom.source, config.tables, std::move(*bound));
    out.stream = lazy.get();
    out.input = std::move(lazy);
  }
  return out;
}

}  // namespace

std::optional<ParseError> earley_input_ceiling(std::uint64_t bytes) {
  if (bytes < kInputCeiling) return std::nullopt;
  return convert_lex_error(LexError::input_too_large(bytes), std::nullopt);
}

std::vector<std::string> expected_terminal_names(std::span<const std::uint32_t> ids, const ParseTable& table) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (std::uint32_t id : ids)
    if (id < table.id_to_token.size()) names.push_back(table.id_to_token[id]);
  // std::string compares its bytes as unsigned values: bytewise order.
  std::sort(names.begin(), names.end());
  return names;
}

ParseError earley_token_error(const Recognition& recognition, std::span<const LexedToken> tokens,
                              const ExtraTokenNames* extra_names, const ParseTable& table) {
  if (!recognition.stall_expected)
    return {ParseError::UnexpectedEof{expected_terminal_names(recognition.end_expected, table)}};
  if (recognition.position >= tokens.size()) throw InternalError("Earley stall past the last token");
  const LexedToken& token = tokens[static_cast<std::size_t>(recognition.position)];
  std::string type;
  if (extra_names != nullptr && token.type_id >= extra_names->base) {
    const std::uint64_t index = token.type_id - extra_names->base;
    if (index >= extra_names->types.size()) throw InternalError("custom token type outside the extra type names");
    type = extra_names->types[static_cast<std::size_t>(index)];
  } else if (token.type_id < table.id_to_token.size()) {
    type = table.id_to_token[token.type_id];
  }
  ParseError::UnexpectedToken e = unexpected_token_fields(token, std::move(type));
  e.expected = expected_terminal_names(*recognition.stall_expected, table);
  return {std::move(e)};
}

std::expected<Recognition, ParseError> recognize_earley(const EarleyRunConfig& config) {
  std::expected<RunInput, ParseError> run = open_run(config);
  if (!run) return std::unexpected(std::move(run.error()));
  return recognize(run->grammar, *run->input, config.start);
}

namespace {

// The tree of a recognition, or the error of one without a root. The input
// is dropped once the root is known.
std::expected<TreeArena, ParseError> tree_of(const EarleyRunConfig& config, EmbeddedTransformer* transformer,
                                             RunInput& built, Recognition& r, TokenRecords records,
                                             EarleyStorage* kept) {
  const ParseTable& table = *config.tables;
  std::unique_ptr<EarleyInput>& input = built.input;
  if (!r.root) {
    if (built.dynamic != nullptr) return std::unexpected(dynamic_error(r, *built.dynamic, config.text, table));
    const auto& token_input = static_cast<const TokenListInput&>(*input);
    const ExtraTokenNames* extra = built.stream != nullptr ? built.stream->extra_names().get() : nullptr;
    return std::unexpected(earley_token_error(r, token_input.tokens(), extra, table));
  }
  if (records == TokenRecords::ByPosition) r.tokens = static_cast<TokenListInput&>(*input).take_tokens();
  input.reset();

  if (forest_needs_priorities(r.forest, table.rules, built.terminal_priorities))
    prioritize_forest(r.forest, *r.root, table.rules, kept != nullptr ? &kept->prioritizer : nullptr);
  const std::vector<RuleTreePlan> plans = build_tree_plans(table.rules, config.explicit_ambiguity);
  TreeBuildContext ctx;
  ctx.arena.tokens = std::move(r.tokens);
  ctx.transformer = transformer;
  ctx.propagate_positions = config.propagate_positions;
  std::optional<TreeValue> root = extract_tree(r.forest, *r.root, plans, table.rules, config.explicit_ambiguity, ctx,
                                               kept != nullptr ? &kept->extractor : nullptr);
  if (ctx.error) return std::unexpected(std::move(*ctx.error));
  if (root) ctx.arena.root = std::move(*root);
  ctx.arena.no_transformer = false;
  return std::move(ctx.arena);
}

// The whole run; `need` becomes the bytes of the forest, when there is one.
std::expected<TreeArena, ParseError> run_earley(const EarleyRunConfig& config, EmbeddedTransformer* transformer,
                                                EarleyStorage* kept, std::uint64_t& need) {
  std::expected<RunInput, ParseError> built = open_run(config, kept != nullptr ? &kept->dynamic : nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  // Token nodes of token inputs refer to the input's own list, which then
  // becomes the result's token arena: the tokens are never held twice.
  const TokenRecords records = built->dynamic != nullptr ? TokenRecords::Copied : TokenRecords::ByPosition;
  std::expected<Recognition, ParseError> recognized =
      recognize(built->grammar, *built->input, config.start, records, kept != nullptr ? &kept->recognizer : nullptr);
  if (!recognized) return std::unexpected(std::move(recognized.error()));
  Recognition& r = *recognized;
  need = r.forest.nodes.size() * sizeof(ForestNode) + r.forest.packed.size() * sizeof(PackedChild);
  std::expected<TreeArena, ParseError> out = tree_of(config, transformer, *built, r, records, kept);
  if (kept != nullptr) kept->recognizer.forest_.reuse(std::move(r.forest));
  return out;
}

}  // namespace

std::expected<TreeArena, ParseError> parse_earley(const EarleyRunConfig& config, EmbeddedTransformer* transformer) {
  EarleyScratchHold hold(config.scratch);
  std::uint64_t need = 0;
  std::expected<TreeArena, ParseError> result = run_earley(config, transformer, hold.storage(), need);
  hold.settle(need);
  if (!result) hide_never_expected(result.error(), config.postlex.get());
  return result;
}

}  // namespace quenvik
