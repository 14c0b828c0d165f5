// The refusals of the lexer build as values: the error type, its message
// texts (shown to users as the lexer error's message), its debug form (used
// in the internal stop of a failed per-state build), and the divergent-
// construct table that names and explains the Python-only regexp constructs
// that the pattern translation reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/pattern/py_regex.h"

namespace quenvik {

struct LexerBuildError {
  // A terminal's regexp is refused by the scanner or by width analysis, or
  // has global flags in mid-pattern.
  struct Uncompilable {
    std::string terminal;
    std::string reason;
    friend bool operator==(const Uncompilable&, const Uncompilable&) = default;
  };
  // A terminal can match the empty string.
  struct ZeroWidth {
    std::string terminal;
    friend bool operator==(const ZeroWidth&, const ZeroWidth&) = default;
  };
  // An %ignore name is not a terminal.
  struct UnknownIgnore {
    std::string name;
    friend bool operator==(const UnknownIgnore&, const UnknownIgnore&) = default;
  };
  // g_regex_flags has a bit outside re.I, re.M, re.S, re.U, re.X.
  struct UnsupportedGlobalFlags {
    std::uint32_t flags = 0;  // the whole g_regex_flags value
    friend bool operator==(const UnsupportedGlobalFlags&, const UnsupportedGlobalFlags&) = default;
  };
  // A regexp uses a construct that Python reads differently from the engines.
  struct DivergentConstruct {
    std::string terminal;
    std::string construct;  // the table row's name
    std::uint64_t at = 0;   // byte offset in the regexp text
    std::string reason;
    std::string pattern;  // excerpt of the regexp text around `at`
    std::optional<std::string> hint;
    friend bool operator==(const DivergentConstruct&, const DivergentConstruct&) = default;
  };

  using Variant = std::variant<Uncompilable, ZeroWidth, UnknownIgnore, UnsupportedGlobalFlags, DivergentConstruct>;
  Variant value;

  // The text users see.
  std::string message() const;
  // `Variant { field: value, ... }` with strings quoted and escaped.
  std::string debug_form() const;

  friend bool operator==(const LexerBuildError&, const LexerBuildError&) = default;
};

// One row of the divergent-construct table, indexed by ConstructKind; the
// construct name is the kind's display name.
struct DivergentConstructRow {
  std::string_view construct;  // display name
  std::string_view reason;
  bool rewritable;  // the translation can rewrite it: the hint names the setting
};

// The row of `kind`; throws InternalError for a value outside the table.
DivergentConstructRow divergent_construct_row(ConstructKind kind);

// The setting named by the hint of rewritable constructs.
inline constexpr std::string_view kTranslateHint = "translate_python_regex";

// The part of `text` shown around byte `at`: up to 30 bytes before and 60 in
// all, widened to whole UTF-8 characters, with "…" where text was cut.
std::string construct_excerpt(std::string_view text, std::uint64_t at);

// The DivergentConstruct error for a construct found at byte `at` of a
// terminal's regexp text (its Python `re` text).
LexerBuildError build_divergent_construct_error(std::string_view terminal, ConstructKind kind, std::uint64_t at,
                                                std::string_view regexp);

// A per-state lexer build of the contextual lexer failed although the root
// build succeeded over the same terminals: a broken invariant. Throws
// InternalError with the error's debug form.
[[noreturn]] void per_state_build_failed(const LexerBuildError& error);

}  // namespace quenvik
