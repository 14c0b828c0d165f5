// The per-thread limit on nested native entries. An entry that runs engine
// work or calls Python code handed to the binding (an import loader, a
// post-lexer, a lexer callback, a transformer, on_error, a custom lexer, the
// error builder) can be entered again by that code on the same thread, and
// each level keeps the entry's native frames on the C stack, which nothing
// else bounds (Python's recursion limit counts only Python frames, and may
// be set high), so the depth is capped. Every such entry shares the one
// counter: a Tolm build (the constructor, from_json_str, from_json_file),
// find_grammar_errors, list_grammar_imports, build_lexers_eagerly,
// Tolm.parse, Tolm.lex, parse_interactive, the steps of an interactive
// parser and its copy and commit_gate_open, a RawBasicLexer's construction
// and cursor, and a RawLexCursor's next. The next of a Python post-lexer's
// upstream is not one: it runs inside its parse, which counts, and a pull
// of a stream that is already pulling (or has ended) is refused, so a pull
// never runs under itself without a parse between.
//
// Entries that only read what they hold, or call no more Python code than
// the value protocol of their arguments (a token's str methods, a tree's
// node reads, an attribute of a token fed by hand), are not counted: their
// frames are as shallow as those of CPython's own builtins, and counting
// them would refuse such a read from the innermost level.
#pragma once

#include <cstdint>
#include <optional>

namespace quenvik::py {

inline constexpr std::uint32_t kMaxParseNesting = 8;

class ParseNesting {
 public:
  // One more level for the current thread; nullopt with RecursionError set
  // when the thread is kMaxParseNesting levels deep already.
  static std::optional<ParseNesting> enter() noexcept;

  ParseNesting(const ParseNesting&) = delete;
  ParseNesting& operator=(const ParseNesting&) = delete;
  ParseNesting(ParseNesting&& other) noexcept : active_(other.active_) { other.active_ = false; }
  ParseNesting& operator=(ParseNesting&&) = delete;
  ~ParseNesting();

 private:
  ParseNesting() noexcept = default;
  bool active_ = true;
};

}  // namespace quenvik::py
