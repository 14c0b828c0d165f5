// The bounds on native entries that Python code the package runs can enter
// again on the same thread (an import loader, a post-lexer, a lexer
// callback, a transformer, on_error, a custom lexer, the error builder).
// Each level keeps the entry's native frames on the thread's C stack, which
// Python's recursion limit does not see (it counts Python frames, and may
// be set high), so two bounds hold:
//
// - The counts: nested parses and builds, eight on one thread; the ninth is
//   refused with RecursionError, whatever the lexer. Counted are Tolm.parse,
//   Tolm.lex, parse_interactive, the steps of an interactive parser, its
//   copy, commit_gate_open and iter_commit (the parse road, whose refusal
//   keeps its text: "parsing re-entered more than 8 levels deep ..."), and
//   a Tolm build (the constructor, from_json_str,
//   from_json_file), find_grammar_errors, list_grammar_imports and
//   build_lexers_eagerly (the build road, whose refusal says "building
//   re-entered ..."). Parses and builds share the one count: a road that
//   alternates them (a transformer that builds and parses) is refused by
//   the kind of the ninth entry. to_json (the save road) has a count of its
//   own: it calls no Python code but the signal handlers that its pauses
//   run, so it nests only in itself (a handler that saves while a save
//   runs), eight deep ("saving re-entered ..."), and a save under nested
//   parses and builds takes none of their levels: it saves at every depth
//   they reach.
// - The stack's room: every counted entry, and the entries of a custom
//   lexer's basic lexer (RawBasicLexer(conf), its cursor(), and
//   RawLexCursor.next, which run under their parse and take no level of
//   their own), refuse with RecursionError when the thread's stack has less
//   room than one more level of their road takes (engine/base/
//   stack_room.h; the import recursion of a build checks the same way). On
//   a thread of the default 8 MiB the counts end a road first; on a small
//   one (threading.stack_size, down to 32 KiB) the room does. A refusal for
//   want of room says what the caller did: on a thread that holds no level
//   of either count, that it has no room for a parse (a build, reading a
//   grammar, lexing a text, a lexing step); under a level, the road's text,
//   which names the nesting. Its advice fits the stack: on the process's
//   initial stack (the main thread's), to raise the stack limit (`ulimit
//   -s`); on another (a thread's, which a child forked from that thread runs
//   on too), to give the thread a bigger stack.
//
// An entry makes its check before anything else, before the frame of its
// body is set up: the method (enter_nested, enter_with_room) compares in a
// frame that holds only its return address, and jumps to its body, which
// runs in a frame of its own (run_entered), or to the slow road (the
// thread's first check, which reads the stack's bounds, and the refusal).
// A body's frame, the locals of its cold part included, is large, and a
// check inside it came after it was set up: a thread that Python code had
// filled to where a plain call still returns crashed in the entry instead
// of refusing it. From the method's entry, its return address included,
// down to its check (-fstack-usage, the frames on the way summed), before
// and after the split: parse_interactive 4208 and 8 bytes, copy 3760 and 8,
// a build 1536-1584 and 8, find_grammar_errors 1040 and 8, Tolm.parse 912
// and 8, RawBasicLexer(conf) 880 and 8, feed_next 864 and 8, feed_token
// 800 and 8, list_grammar_imports 688 and 8, Tolm.lex 672 and 8, the other
// steps 512-672 and 8, iter_commit 640 and 8, RawLexCursor.next 528 and 8,
// cursor() 304 and 8, build_lexers_eagerly 192 and 8, commit_gate_open 144
// and 8. At a refusal the entries now write 0.3-0.5 KiB below the frame of
// their Python caller, as much as a builtin that raises (0.4-0.9 KiB).
//
// A road's room is measured: from the entry's check to the next entry's
// check, through a callback that calls in at once, plus kPythonCallMargin
// for a callback's own Python frames; or the deepest frames of the entry's
// own engine work when those go further. The figures (beside each road
// below) are of x86-64 with g++ 12 -O2, read as the address of a local at
// each check, and as the lowest byte written of a stack painted below the
// outermost check; on CPython 3.11.7, 3.12.1 and 3.13.0, which differ by
// less than 200 bytes (the largest is written). What is not in them: the walks of the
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
// level each time, and its check is two thread-local reads, two compares and
// a jump (a step of feed_token, some 1,700 instructions, takes 4-7 more than
// with the check inside the body's frame).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/base/stack_room.h"

namespace quenvik::py {

inline constexpr std::uint32_t kMaxParseNesting = 8;

// The per-thread count that a counted road's levels take.
enum class NestingCount : std::uint8_t {
  calls,  // parses and builds, together
  saves,  // saves, which only a save's own pauses nest
};

// A refusal for want of room, in the words that fit the stack: the
// process's initial stack (the main thread's) is sized by the stack limit,
// another by the size its thread was made with.
struct RoomText {
  const char* on_main_thread;
  const char* on_other_threads;

  const char* for_this_thread() const noexcept { return on_initial_stack() ? on_main_thread : on_other_threads; }
};

// What each refusal for want of room advises, in either case.
#define QV_MAIN_THREAD_ADVICE "raise the main thread's stack limit (ulimit -s)"
#define QV_OTHER_THREAD_ADVICE "give the thread a bigger stack (threading.stack_size)"
#define QV_ROOM_TEXT(what, tail) \
  RoomText { what "; " QV_MAIN_THREAD_ADVICE tail, what "; " QV_OTHER_THREAD_ADVICE tail }

// Sets the error of a check that refused because this thread's stack bounds
// could not be read (StackUnread), in the words of what the readings met:
// MemoryError where one failed for want of memory, RecursionError where the
// initial stack is past its stack limit (with the advice to raise it),
// else OSError.
void raise_stack_unread(const StackReadingFailure& failure) noexcept;

// A road back into the package, as its bounds see it.
struct NestedRoad {
  std::size_t room;          // the stack one level takes below the entry's check
  const char* nesting_text;  // the refusal of the ninth level; null for a road not counted
  RoomText room_text;        // the refusal for want of room under another level
  // The refusal for want of room on a thread that holds no level: it names
  // what the caller did, and no nesting.
  RoomText top_room_text;
  NestingCount count = NestingCount::calls;
};

// What the Python code of a callback may take of the C stack before it
// enters the package again: each call into Python from C code (a callback
// called, a property read, an __init__, a generator resumed) takes 0.5-0.85
// KiB on 3.11-3.13, so this is some ten of them.
inline constexpr std::size_t kPythonCallMargin = 8 * 1024;

// Parses and interactive steps. Check to next check: a transformer 3.3 KiB
// (3.2 under an interactive step), on_error 4.2, a post-lexer's process()
// 5.7, the error builder of parse_interactive's refusal 6.0, a lexer
// callback 6.5 (basic lexer), 6.8 (Earley), 7.5 (contextual lexer), 6.4
// (interactive step), 10.7 (under a Python post-lexer), a custom lexer's
// lex() 7.5, the callback of its basic lexer 9.5 (2.3 of them below
// RawLexCursor.next). Own work: 7.2 KiB (Earley), 13.3 (an interactive
// step; 14.9 with the Python grammar), 14.4 (a JSON parse), 16.9 (the Python
// grammar's parse with its indenter), 17.6 (with a custom lexer, its Python
// frames included): within the 10.7, rounded up, and the margin.
inline constexpr NestedRoad kParseRoad{
    12 * 1024 + kPythonCallMargin,
    "parsing re-entered more than 8 levels deep on one thread (a custom lexer or transformer callback that parses, "
    "or drives an interactive parser); each level costs a native parse frame, so this would overflow the stack",
    QV_ROOM_TEXT("this thread's stack has no room left for another nested parse (a callback that parses, or "
                 "drives an interactive parser, under native frames that fill it)",
                 " or nest fewer calls"),
    QV_ROOM_TEXT("this thread's stack has no room left for a parse", ""),
};

// Tolm.lex: the parse road, in its own words at the top.
inline constexpr NestedRoad kTolmLexRoad{
    kParseRoad.room,
    kParseRoad.nesting_text,
    kParseRoad.room_text,
    QV_ROOM_TEXT("this thread's stack has no room left for lexing a text", ""),
};

// Builds, loads, find_grammar_errors, list_grammar_imports and
// build_lexers_eagerly. Check to next check: find_grammar_errors's error
// builder 2.5 KiB, list_grammar_imports's loader 4.7, a post-lexer's
// always_accept 4.8, the error builder of a build 5.6, a custom lexer class
// 5.7, an import loader that builds 10.2 (one import level included; each
// further level is the import recursion's, kImportLevelRoom). Own work:
// 17.3 KiB (a small grammar, or one import), 22.3 (the Python grammar,
// built or loaded from its saved form), and on the first build of a
// process, which builds the grammar language's own parser, 37.4 KiB: beyond
// the loader's 10.2 and the margin.
inline constexpr NestedRoad kBuildRoad{
    40 * 1024,
    "building re-entered more than 8 levels deep on one thread (an import loader, post-lexer, custom lexer or "
    "callback that builds, loads or checks a grammar, inside nested parses and builds); each level costs native "
    "build frames, so this would overflow the stack",
    QV_ROOM_TEXT("this thread's stack has no room left for another nested build (an import loader, post-lexer, "
                 "custom lexer or callback that builds, loads or checks a grammar, under native frames that fill it)",
                 " or nest fewer calls"),
    QV_ROOM_TEXT("this thread's stack has no room left for a build", ""),
};

// to_json, a run whose pauses run signal handlers, which may save again:
// its levels are counted apart (NestingCount::saves). Own work: 11 KiB (the
// writer's seven levels and the library's printing of a string, read on a
// painted stack; a build's 40 would refuse a save that fits on the smallest
// threads). From a pause to the next check: the writer's frames below the
// check, the pause's, the handler's call, and the margin.
inline constexpr NestedRoad kSaveRoad{
    12 * 1024 + kPythonCallMargin,
    "saving re-entered more than 8 levels deep on one thread (a signal handler that saves a grammar while a save "
    "runs: a save inside a save); each level costs native frames, so this would overflow the stack",
    QV_ROOM_TEXT("this thread's stack has no room left for a nested save (a callback or signal handler that "
                 "saves a grammar, under native frames that fill it)",
                 " or nest fewer calls"),
    QV_ROOM_TEXT("this thread's stack has no room left for saving a grammar", ""),
    NestingCount::saves,
};

// find_grammar_errors and list_grammar_imports: the build road, in their
// own words at the top.
inline constexpr NestedRoad kGrammarReadRoad{
    kBuildRoad.room,
    kBuildRoad.nesting_text,
    kBuildRoad.room_text,
    QV_ROOM_TEXT("this thread's stack has no room left for reading a grammar", ""),
};

// A custom lexer's basic lexer: not counted (it runs under its parse).
// RawLexCursor.next's check to the next check, through a lexer callback:
// 2.3 KiB (3.2 to a build through the Python half's Tolm), and the margin;
// own work: next 1.8 KiB, RawBasicLexer(conf) of the Python grammar's
// terminals 14.7 KiB.
inline constexpr NestedRoad kLexerRoad{
    16 * 1024,
    nullptr,
    QV_ROOM_TEXT("this thread's stack has no room left for another lexing step (a lexer callback that lexes or "
                 "parses, under native frames that fill it)",
                 " or nest fewer calls"),
    QV_ROOM_TEXT("this thread's stack has no room left for a lexing step", ""),
};

namespace nesting_detail {

// The levels the thread holds: of parses and builds, and of saves.
inline constinit thread_local std::uint32_t depth = 0;
inline constinit thread_local std::uint32_t save_depth = 0;

template <const NestedRoad& road>
[[gnu::always_inline]] inline std::uint32_t& count_of() noexcept {
  if constexpr (road.count == NestingCount::saves) {
    return save_depth;
  } else {
    return depth;
  }
}

// Sets the road's RecursionError (raise_stack_unread's error where the
// stack's bounds could not be read); false.
[[gnu::cold, gnu::noinline]] bool refuse(const NestedRoad& road) noexcept;

// Whether the quick compare lets one more level of `road` in; false also
// where only the slow road can tell (the thread's first check, a frame on
// another stack).
template <const NestedRoad& road, bool counted>
[[gnu::always_inline]] inline bool may_enter_quickly() noexcept {
  return (!counted || count_of<road>() < kMaxParseNesting) && stack_room_detail::has_room_quickly(road.room);
}

// The body in a frame of its own, under the level that its entry took
// (given back here: the entry jumps to this frame).
template <const NestedRoad& road, bool counted, auto body, typename... Args>
[[gnu::noinline]] auto run_entered(Args... args) noexcept {
  auto result = body(args...);
  if constexpr (counted) --count_of<road>();
  return result;
}

// The entry's slow road: the full check, and the refusal.
template <const NestedRoad& road, bool counted, auto body, typename... Args>
[[gnu::cold, gnu::noinline]] auto enter_slowly(Args... args) noexcept -> decltype(body(args...)) {
  if ((counted && count_of<road>() >= kMaxParseNesting) || !stack_has_room(road.room)) {
    refuse(road);
    return nullptr;
  }
  if constexpr (counted) ++count_of<road>();
  return run_entered<road, counted, body>(args...);
}

template <const NestedRoad& road, bool counted, auto body, typename... Args>
[[gnu::always_inline]] inline auto enter(Args... args) noexcept -> decltype(body(args...)) {
  if (may_enter_quickly<road, counted>()) [[likely]] {
    if constexpr (counted) ++count_of<road>();
    return run_entered<road, counted, body>(args...);
  }
  return enter_slowly<road, counted, body>(args...);
}

}  // namespace nesting_detail

// An entry of a counted road: `body(args...)` (the entry's work) under one
// level of `road`'s count for the current thread; null, with RecursionError
// set, when that count is kMaxParseNesting levels deep already or the
// thread's stack has no room for the road's level. The check is the entry's
// first work, made in the entry's own frame, which is empty: the entry
// jumps to the body's frame, or to the slow road (the thread's first check,
// a refusal), once the check is made. So no frame of the body (nor the
// locals of its cold part) is set up on a stack without room for it. The
// body must not throw (it runs `guarded`).
template <const NestedRoad& road, auto body, typename... Args>
[[gnu::always_inline]] inline auto enter_nested(Args... args) noexcept {
  static_assert(road.nesting_text != nullptr, "a counted road");
  return nesting_detail::enter<road, true, body>(args...);
}

// An entry of a road that is not counted: `body(args...)` once the room
// check lets it in, made as enter_nested makes it; null, with
// RecursionError set, when the thread's stack has no room for the road's
// level.
template <const NestedRoad& road, auto body, typename... Args>
[[gnu::always_inline]] inline auto enter_with_room(Args... args) noexcept {
  return nesting_detail::enter<road, false, body>(args...);
}

}  // namespace quenvik::py
