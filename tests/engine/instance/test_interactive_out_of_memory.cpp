// Running out of memory inside a step of an interactive parse, at every
// allocation of the step in turn, with and without an embedded transformer:
// the step ends in std::bad_alloc or in its usual outcome. A step cut short
// can leave the stacks out of step with each other (a state pushed without
// its value), so after a bad_alloc every later step, and every step of a
// fork, refuses with the interrupted-parse error; none reports an internal
// error or builds a wrong tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "engine/instance/owned_interactive.h"
#include "tests/engine/fixtures/instance_fixtures.h"
#include "tests/engine/support/failing_allocator.h"

using namespace instance_test;
using failing_allocator::fail_after;
using failing_allocator::stop_failing;

namespace {

constexpr const char* kText = "1 + (2 + 3) + (4 + (5)) + 6";

struct Run {
  std::shared_ptr<const TolmInstance> instance;
  driver_test::RecordingTransformer* transformer = nullptr;  // owned by the instance
  std::string text = kText;
  std::optional<OwnedInteractiveParser> parser;
};

// A parser over kText that has fed its first token; a fresh instance each
// time, so that no transformer log is shared between runs.
std::unique_ptr<Run> open_run(bool transformed) {
  auto run = std::make_unique<Run>();
  InstanceOptions options;
  if (transformed) {
    auto transformer = std::make_unique<driver_test::RecordingTransformer>();
    run->transformer = transformer.get();
    options.transformer = std::move(transformer);
  }
  run->instance = shared_instance(ResolvedLexer::Contextual, std::move(options));
  auto opened =
      OwnedInteractiveParser::open(run->instance->run_config(run->instance->lalr_token_source(), run->text, "e"));
  if (!opened) throw std::runtime_error(describe(opened.error()));
  run->parser.emplace(std::move(*opened));
  run->parser->attach_instance(run->instance);
  if (!run->parser->feed_next()) throw std::runtime_error("first token refused");
  return run;
}

// The step's outcome, then the finished parse (by resume_parse when the step
// left it open), with the transformer's log.
std::string finish(Run& run, const std::string& stepped) {
  std::string out = stepped;
  if (!run.parser->finished()) out += " | " + describe(run.parser->resume_parse(), *run.instance->tables);
  if (run.transformer != nullptr)
    for (const std::string& line : run.transformer->log) out += " | " + line;
  return out;
}

// Runs `op` failing after `n` allocations (never, for -1); the outcome is
// described after the failing stops.
template <typename Op>
auto failing(long n, Op op) {
  fail_after(n);
  auto r = op();
  stop_failing();
  return r;
}

using Step = std::function<std::string(OwnedInteractiveParser&, const ParseTable&, long)>;

std::string outcome(const std::expected<std::optional<LexedToken>, ParseError>& r) {
  return r ? (*r ? (*r)->text.str() : "<end>") : describe(r.error());
}

const std::pair<const char*, Step> kSteps[] = {
    {"feed_next", [](OwnedInteractiveParser& p, const ParseTable&,
                     long n) { return outcome(failing(n, [&] { return p.feed_next(); })); }},
    {"peek_next",
     [](OwnedInteractiveParser& p, const ParseTable&, long n) {
       auto r = failing(n, [&] { return p.peek_next(); });
       return r ? (*r ? (*r)->text.str() : "<end>") : describe(r.error());
     }},
    {"feed_token",
     [](OwnedInteractiveParser& p, const ParseTable& t, long n) {
       const auto plus = static_cast<std::uint32_t>(std::find(t.id_to_token.begin(), t.id_to_token.end(), "PLUS") -
                                                    t.id_to_token.begin());
       LexedToken token(TokenText("+"), plus, TokenPositions{});
       auto r = failing(n, [&] { return p.feed_token(std::move(token)); });
       return r ? std::string("fed") : describe(r.error());
     }},
    {"exhaust_lexer",
     [](OwnedInteractiveParser& p, const ParseTable&, long n) {
       auto r = failing(n, [&] { return p.exhaust_lexer(); });
       return r ? std::to_string(r->size()) + " tokens" : describe(r.error());
     }},
    {"feed_eof",
     [](OwnedInteractiveParser& p, const ParseTable& t, long n) {
       if (!p.exhaust_lexer()) return std::string("exhaust_lexer failed");
       return describe(failing(n, [&] { return p.feed_eof(); }), t);
     }},
    {"resume_parse", [](OwnedInteractiveParser& p, const ParseTable& t,
                        long n) { return describe(failing(n, [&] { return p.resume_parse(); }), t); }},
};

}  // namespace

TEST(InteractiveOutOfMemory, AStepCutShortLeavesTheParseRefusingEveryLaterStep) {
  const std::string refused = "callback: " + std::string(kInterruptedParseMessage);
  int total = 0;
  for (bool transformed : {false, true}) {
    for (const auto& [name, step] : kSteps) {
      SCOPED_TRACE(std::string(name) + (transformed ? ", transformed" : ""));
      std::string expected;
      {
        auto run = open_run(transformed);
        expected = finish(*run, step(*run->parser, *run->instance->tables, -1));
      }
      int failures = 0;
      for (long n = 0;; ++n) {
        auto run = open_run(transformed);
        OwnedInteractiveParser& p = *run->parser;
        const ParseTable& table = *run->instance->tables;
        std::string stepped;
        try {
          stepped = step(p, table, n);
        } catch (const std::bad_alloc&) {
          stop_failing();
          ++failures;
          EXPECT_EQ(outcome(p.feed_next()), refused) << n;
          EXPECT_EQ(describe(p.feed_token(LexedToken()).error()), refused) << n;
          EXPECT_EQ(describe(p.exhaust_lexer().error()), refused) << n;
          EXPECT_EQ(describe(p.feed_eof().error()), refused) << n;
          EXPECT_EQ(describe(p.resume_parse().error()), refused) << n;
          auto fork = p.clone(run->text);
          ASSERT_TRUE(fork);
          EXPECT_EQ(describe(fork->resume_parse().error()), refused) << n;
          continue;
        }
        EXPECT_EQ(finish(*run, stepped), expected) << "failing after " << n << " allocations";
        break;
      }
      total += failures;
    }
  }
  // (A natively built end of a short text may find room enough and not
  // allocate at all.)
  EXPECT_GT(total, 100);
}
