// The saved-grammar loader: a document written by the saver (json_saver.h)
// becomes a CompiledGrammar again, without compiling anything. Rules go
// through the same rule-record builder as the compiler's and the LALR table is
// rebuilt cell by cell from the saved states.
//
// The document comes from outside and is trusted in nothing: every key read
// is checked for presence and type, every memo reference is resolved and
// verified, every table entry is compared with the numbers of states, rules
// and symbols, the table is checked as a whole (table_check.h), each
// declared start must accept in its start state's goto on its rule, and
// each refusal is one message naming the place. Two limits keep a hostile
// document from exhausting the machine: the nesting depth of the JSON text
// (the messages print JSON values, and printing recurses) and the number of
// table cells that the states and symbols ask for. The text is read into a
// flat document (saved_document.h), not into the JSON library's tree.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/compiler/compiled_grammar.h"
#include "engine/instance/saved_document.h"

namespace quenvik {

// Saved documents nest about eight levels deep; anything past this is refused
// before it is built.
inline constexpr int kMaxSavedJsonDepth = 128;
// Cells of the rebuilt table, states x (terminals + non-terminals): 2^26 cells
// are 256 MiB of action and goto rows. The largest grammars we know ask for a
// few million; a document of a few megabytes could otherwise ask for 10^10.
inline constexpr std::uint64_t kMaxSavedTableCells = std::uint64_t{1} << 26;

// Reads JSON text as saved grammars are read: at most kMaxSavedJsonDepth
// levels of nesting. The error is the reader's message.
std::expected<SavedDocument, std::string> parse_saved_document(std::string_view text);

// The format-version gate: an absent "quenvik_format_version" passes, a
// non-negative integer up to kSaveFormatVersion passes, anything else is
// refused.
std::expected<void, std::string> check_format_version(const SavedDocument& document);

// A saved grammar's text read as every loader reads it: the document, its
// format version checked first (a newer layout must not be judged by this
// one's rules). The messages: "parse grammar JSON: {}" with the reader's
// message, or the version refusal.
std::expected<SavedDocument, std::string> open_saved_document(std::string_view text);

// The compiled grammar of a saved document; `maybe_placeholders` (an unset
// option counts as true) goes to every rule record. The first problem found
// ends the load with its message.
std::expected<CompiledGrammar, std::string> load_saved_grammar(const SavedDocument& document, bool maybe_placeholders);

}  // namespace quenvik
