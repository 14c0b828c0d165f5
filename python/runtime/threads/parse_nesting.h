// The bounds on native entries that Python code the package runs can enter
// again on the same thread (an import loader, a post-lexer, a lexer
// callback, a transformer, on_error, a custom lexer, the error builder).
// Each level keeps the entry's native frames on the thread's C stack, which
// Python's recursion limit does not see (it counts Python frames, and may
// be set high), so two bounds hold:
//
// - The count: nested parses and builds, eight on one thread; the ninth is
//   refused with RecursionError, whatever the lexer. Counted are Tolm.parse,
//   Tolm.lex, parse_interactive, the steps of an interactive parser, its
//   copy, commit_gate_open and the $END commit of iter_commit (the parse
//   road, whose refusal keeps its text: "parsing re-entered more than 8
//   levels deep ..."), and a Tolm build (the constructor, from_json_str,
//   from_json_file), find_grammar_errors, list_grammar_imports and
//   build_lexers_eagerly (the build road, whose refusal says "building
//   re-entered ..."). Parses and builds share the one count: a road that
//   alternates them (a transformer that builds and parses) is refused by
//   the kind of the ninth entry.
// - The stack's room: every counted entry, and the entries of a custom
//   lexer's basic lexer (RawBasicLexer(conf), its cursor(), and
//   RawLexCursor.next, which run under their parse and take no level of
//   their own), refuse with RecursionError when the thread's stack has less
//   room than one more level of their road takes (engine/base/
//   stack_room.h; the import recursion of a build checks the same way). On
//   a thread of the default 8 MiB the count ends a road first; on a small
//   one (threading.stack_size, down to 32 KiB) the room does.
//
// A road's room is measured: the native frames from the entry down to where
// it calls Python, plus kPythonCallMargin for a callback's Python frames and
// the next entry's frames down to its check, or the deepest frames of the
// entry's own engine work when those go further. The figures (beside each
// road below) are of x86-64 with g++ 12 -O2, read as the address of a local
// at the entry, at the next entry and at the callout (a C function that the
// callback calls), and as the lowest byte written of a stack painted before
// the entry; on CPython 3.11.7, 3.12.1 and 3.13.0, which differ by less than
// 200 bytes (the largest is written). What is not in them: the walks of the
// grammar and pattern compilers are bounded, not re-entered, and at their
// limits take more (a rule nested 40 deep, 75-103 KiB; a pattern nested 250
// deep, 357 KiB), which a thread of the default size holds.
//
// The next of a Python post-lexer's upstream takes no level: it runs inside
// its parse, and a pull of a stream that is already pulling (or has ended)
// is refused, so a pull never runs under itself without a parse between.
// Entries that only read what they hold, or call no more Python code than
// the value protocol of their arguments (a token's str methods, a tree's
// node reads, an attribute of a token fed by hand), are not bounded: their
// frames are as shallow as those of CPython's own builtins.
//
// Entering and leaving are inline: a step of an interactive parser takes a
// level each time, and its check is two thread-local reads and two compares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/stack_room.h"

namespace quenvik::py {

inline constexpr std::uint32_t kMaxParseNesting = 8;

// A road back into the package, as its bounds see it.
struct NestedRoad {
  std::size_t room;          // the stack one level takes below the entry's frame
  const char* nesting_text;  // the refusal of the ninth level; null for a road not counted
  const char* room_text;     // the refusal for want of room
};

// What the Python code of a callback may take of the C stack before it
// enters the package again: each call into Python from C code (a callback
// called, a property read, an __init__, a generator resumed) takes 0.5-0.85
// KiB on 3.11-3.13, so this is some ten of them.
inline constexpr std::size_t kPythonCallMargin = 8 * 1024;

// Parses and interactive steps. Down to the callout, entry to next entry: a
// transformer 3.3 KiB (3.2 under an interactive step), on_error 4.3, a
// post-lexer's process() 5.8, a lexer callback 6.6 (basic lexer), 6.8
// (Earley), 7.6 (contextual lexer), 6.7 (interactive step), 11.0 (under a
// Python post-lexer), a custom lexer's lex() 7.7, the callback of its basic
// lexer 9.6 (3.0 of them below RawLexCursor.next). Own work: 7 KiB (Earley),
// 12.8 (an interactive step), 13.6 (a JSON parse), 16 (the Python grammar's
// parse with its indenter), 17 (with a custom lexer, its Python frames
// included): within the callout's 11.0, rounded up, and the margin.
inline constexpr NestedRoad kParseRoad{
    12 * 1024 + kPythonCallMargin,
    "parsing re-entered more than 8 levels deep on one thread (a custom lexer or transformer callback that parses, "
    "or drives an interactive parser); each level costs a native parse frame, so this would overflow the stack",
    "this thread's stack has no room left for another nested parse (a callback that parses, or drives an "
    "interactive parser, under native frames that fill it); give the thread a bigger stack "
    "(threading.stack_size) or nest fewer calls",
};

// Builds, loads, find_grammar_errors, list_grammar_imports and
// build_lexers_eagerly. Down to the callout: find_grammar_errors's error
// builder 2.5 KiB, a post-lexer's always_accept 4.9, list_grammar_imports's
// loader 4.7, the error builder of a build 5.6, a custom lexer class 5.7,
// an import loader that builds 10.3 (8.9 of them down to the loader, one
// import level included; each further level is the import recursion's,
// kImportLevelRoom). Own work: 16 KiB (a small grammar), 19 (one import),
// 21 (the Python grammar, built or loaded from its saved form), and on the
// first build of a process, which builds the grammar language's own parser,
// 36 KiB: beyond the loader's 10.3 and the margin.
inline constexpr NestedRoad kBuildRoad{
    40 * 1024,
    "building re-entered more than 8 levels deep on one thread (an import loader, post-lexer, custom lexer or "
    "callback that builds, loads or checks a grammar, inside nested parses and builds); each level costs native "
    "build frames, so this would overflow the stack",
    "this thread's stack has no room left for another nested build (an import loader, post-lexer, custom lexer "
    "or callback that builds, loads or checks a grammar, under native frames that fill it); give the thread a "
    "bigger stack (threading.stack_size) or nest fewer calls",
};

// A custom lexer's basic lexer: not counted (it runs under its parse).
// RawLexCursor.next down to a lexer callback: 3.0 KiB, and the margin; own
// work: next 1.3 KiB, RawBasicLexer(conf) of the Python grammar's terminals
// 13.9 KiB.
inline constexpr NestedRoad kLexerRoad{
    16 * 1024,
    nullptr,
    "this thread's stack has no room left for another lexing step (a lexer callback that lexes or parses, under "
    "native frames that fill it); give the thread a bigger stack (threading.stack_size) or nest fewer calls",
};

namespace nesting_detail {

inline constinit thread_local std::uint32_t depth = 0;

// Sets the road's RecursionError; false.
[[gnu::cold, gnu::noinline]] bool refuse(const NestedRoad& road) noexcept;

}  // namespace nesting_detail

// One level of a counted road for the current thread, held until the scope
// ends; entered() is false, with RecursionError set, when the thread is
// kMaxParseNesting levels deep already or its stack has no room for the
// road's level. Neither copied nor moved: a local of the entry.
class NestingLevel {
 public:
  [[gnu::always_inline]] explicit NestingLevel(const NestedRoad& road) noexcept {
    if (nesting_detail::depth >= kMaxParseNesting || !stack_has_room(road.room)) [[unlikely]] {
      nesting_detail::refuse(road);
      return;
    }
    ++nesting_detail::depth;
    entered_ = true;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
  [[gnu::always_inline]] ~NestingLevel() {
    if (entered_) --nesting_detail::depth;
  }

  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// The room check of a road that is not counted: false, with RecursionError
// set, when the thread's stack has no room for the road's level.
[[nodiscard, gnu::always_inline]] inline bool has_stack_room(const NestedRoad& road) noexcept {
  if (stack_has_room(road.room)) [[likely]]
    return true;
  return nesting_detail::refuse(road);
}

}  // namespace quenvik::py
