// Test helpers for the grammar instance: instances assembled by hand from
// terminals and rule lines (as a compiled grammar would give them), a
// transformer fake with a per-reduction hook, a post-lexer fake that fails
// on a chosen token, and the one-line rendering of parse outcomes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/instance/tolm.h"
#include "engine/lex/scanner.h"
#include "lalr_driver_fakes.h"
#include "terminal_defs.h"

namespace instance_test {

using namespace quenvik;
using terminal_test::lit;
using terminal_test::re;

// Sums with parentheses over numbers, blanks ignored; the start is "e".
inline std::vector<TerminalDef> sum_terminals() {
  return {re("NUM", "[0-9]+"), lit("PLUS", "+"), lit("LPAR", "("), lit("RPAR", ")"), re("WS", "[ \n]+")};
}
inline const std::vector<std::string> kSumRules = {"e: e PLUS t", "e: t", "t: NUM", "t: LPAR e RPAR"};

// The table of `rules` (lalr_test::grammar's format) over the terminals'
// names in order, then "$END".
inline std::shared_ptr<const ParseTable> table_over(const std::vector<TerminalDef>& terminals,
                                                    const std::vector<std::string>& rules,
                                                    const std::vector<std::string>& starts) {
  std::vector<std::string> names;
  for (const auto& t : terminals) names.push_back(t.name);
  names.push_back("$END");
  auto table = lalr_test::build(lalr_test::grammar(rules, names), starts);
  if (!table) throw std::runtime_error(table.error());
  return std::make_shared<const ParseTable>(std::move(*table));
}

struct InstanceSpec {
  std::vector<TerminalDef> terminals = sum_terminals();
  std::vector<std::string> rules = kSumRules;
  std::vector<std::string> starts = {"e"};
  std::vector<std::string> ignore = {"WS"};
};

// Assembles an instance as from_grammar would after the compile.
inline std::expected<TolmInstance, BuildError> assemble(ResolvedLexer lexer, InstanceOptions options = {},
                                                        InstanceSpec spec = {}) {
  LexerConf conf;
  conf.terminals = spec.terminals;
  conf.ignore = spec.ignore;
  conf.fast_engine = fast_engine_from_env();
  std::vector<std::string> always;
  if (options.postlex) always = options.postlex->always_accept();
  return TolmInstance::assemble_lexers(table_over(spec.terminals, spec.rules, spec.starts), std::move(conf),
                                       spec.starts, lexer, std::move(always), std::move(options));
}

// The same behind a shared pointer; the build must succeed.
inline std::shared_ptr<const TolmInstance> shared_instance(ResolvedLexer lexer, InstanceOptions options = {},
                                                           InstanceSpec spec = {}) {
  auto built = assemble(lexer, std::move(options), std::move(spec));
  if (!built) throw std::runtime_error(display_build_error(built.error()));
  return std::make_shared<const TolmInstance>(std::move(*built));
}

// "kind: message" for every error; the tree for a result.
inline std::string describe(const ParseError& e) {
  const std::string kind(parse_error_kind_name(e.kind()));
  if (const auto* t = e.get_if<ParseError::UnexpectedToken>())
    return kind + ": " + t->token_type + " '" + t->token_value + "'";
  if (const auto* c = e.get_if<ParseError::UnexpectedCharacters>())
    return kind + ": char " + std::to_string(c->char_) + " at " + std::to_string(c->char_pos);
  std::string message;
  std::visit(
      [&](const auto& v) {
        if constexpr (requires { v.message; }) message = v.message;
      },
      e.value);
  return kind + ": " + message;
}
inline std::string describe(const std::expected<TreeArena, ParseError>& r, const ParseTable& table) {
  return r ? driver_test::show(*r, table.display_names) : describe(r.error());
}
inline std::string describe(const std::expected<InstanceParse, ParseError>& r) {
  return r ? driver_test::show(*r->result, r->tables->display_names) : describe(r.error());
}

// A transformer that builds nothing itself (every reduction becomes a
// Handle) and runs `on_reduce` first on each reduction.
class HookedTransformer : public driver_test::RecordingTransformer {
 public:
  std::function<void()> on_reduce;
  TreeValue queue_reduce(std::optional<PendingSpan>& span, const ReduceArenas& arenas, DisplayId d,
                         std::vector<TreeValue>&& children) override {
    if (on_reduce) on_reduce();
    return RecordingTransformer::queue_reduce(span, arenas, d, std::move(children));
  }
};

// Passes tokens through one at a time; the token whose text is `fail_on`
// makes it fail with a post-lexer error (after appending `extra` tokens to
// the queue, to show they are taken back). Counts its calls.
class FailingPostLex final : public PostLex {
 public:
  struct Settings {
    std::string fail_on;
    int extra = 0;
    bool copyable = true;
    std::vector<std::string> always;  // always_accept
    std::atomic<int> calls{0};
  };
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();

  std::expected<std::unique_ptr<PostLexProcessor>, std::string> bind_postlex(
      std::span<const std::string>) const override {
    return std::make_unique<Processor>(settings);
  }
  std::vector<std::string> always_accept() const override { return settings->always; }

 private:
  class Processor final : public PostLexProcessor {
   public:
    explicit Processor(std::shared_ptr<Settings> s) : s_(std::move(s)) {}
    std::expected<bool, ParseError> postlex_next(PostLexUpstream& upstream, std::deque<LexedToken>& queue) override {
      ++s_->calls;
      StreamToken next = next_stream_token(upstream);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next || (*next)->is_end_of_input()) return false;
      if ((*next)->text == s_->fail_on) {
        for (int i = 0; i < s_->extra; ++i) queue.push_back(**next);
        return std::unexpected(ParseError::postlex("post-lexer refused " + s_->fail_on));
      }
      queue.push_back(std::move(**next));
      return true;
    }
    std::unique_ptr<PostLexProcessor> clone_postlex() const override {
      return s_->copyable ? std::make_unique<Processor>(s_) : nullptr;
    }

   private:
    std::shared_ptr<Settings> s_;
  };
};

}  // namespace instance_test
