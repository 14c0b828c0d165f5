// Anonymous terminals. See anonymous_terminals.h.
//
// A derived name follows the Unicode definitions (Alphabetic, a numeric type,
// the full upper-case mapping of the root locale, so "ß" gives "SS"); the
// numbered names skip any name that a terminal of the grammar already has, so
// that a new pattern never lands on another terminal.
#include "engine/compiler/anonymous_terminals.h"

#include <functional>
#include <optional>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "engine/base/utf8.h"
#include "engine/compiler/literals.h"

namespace quenvik {

namespace {

// Names of the one-byte strings that have one.
const char* single_char_name(char c) {
  // A null sends derived_name on to identifier_name, which is how "a" becomes "A". Since this
  // table is asked first, "_" is named UNDERSCORE although it would also pass as an identifier.
  switch (c) {
    case '\t':
      return "TAB";
    case '\n':
      return "NEWLINE";
    case ' ':
      return "SPACE";
    case '!':
      return "BANG";
    case '"':
      return "DBLQUOTE";
    case '#':
      return "HASH";
    case '$':
      return "DOLLAR";
    case '%':
      return "PERCENT";
    case '&':
      return "AMPERSAND";
    case '\'':
      return "QUOTE";
    case '(':
      return "LPAR";
    case ')':
      return "RPAR";
    case '*':
      return "STAR";
    case '+':
      return "PLUS";
    case ',':
      return "COMMA";
    case '-':
      return "MINUS";
    case '.':
      return "DOT";
    case '/':
      return "SLASH";
    case ':':
      return "COLON";
    case ';':
      return "SEMICOLON";
    case '<':
      return "LESSTHAN";
    case '=':
      return "EQUAL";
    case '>':
      return "MORETHAN";
    case '?':
      return "QMARK";
    case '@':
      return "AT";
    case '[':
      return "LSQB";
    case '\\':
      return "BACKSLASH";
    case ']':
      return "RSQB";
    case '^':
      return "CIRCUMFLEX";
    case '_':
      return "UNDERSCORE";
    case '`':
      return "BACKQUOTE";
    case '{':
      return "LBRACE";
    case '|':
      return "VBAR";
    case '}':
      return "RBRACE";
    case '~':
      return "TILDE";
    default:
      return nullptr;
  }
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Any numeric type counts, not only decimal digits, so characters such as "²" and "½" may also
// stand inside a derived name.
bool is_numeric(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// The value upper-cased when it reads as an identifier.
std::optional<std::string> identifier_name(const std::string& value) {
  // Without this test the loop below would be skipped and the empty string would come back as a
  // usable name.
  if (value.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  bool first = true;
  for (std::size_t i = 0; i < value.size();) {
    char32_t c = 0;
    int len = 0;
    // Malformed UTF-8 is no error here: the value merely gets no derived name, and the terminal is
    // numbered instead.
    if (!decode_utf8(bytes, value.size(), i, c, len)) return std::nullopt;
    // A number may follow but not lead: "a1" gives A1, while "1a" gives no name.
    const bool ok = c == U'_' || is_alphabetic(c) || (!first && is_numeric(c));
    if (!ok) return std::nullopt;
    first = false;
    i += static_cast<std::size_t>(len);
  }
  std::string upper;
  // The whole string is mapped at once because upper-casing can change its length. The explicit
  // root locale keeps terminal names independent of the host's language settings. Different values
  // can meet in one name, as "if" and "If" both do in IF; anonymous_terminal_for settles that
  // clash.
  icu::UnicodeString::fromUTF8(value).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper;
}

std::optional<std::string> derived_name(const std::string& value) {
  // This pair needs its own test: it is too long for the one-byte table, and neither character is
  // allowed in an identifier.
  if (value == "\r\n") return "CRLF";
  if (value.size() == 1) {
    if (const char* name = single_char_name(value[0])) return name;
  }
  return identifier_name(value);
}

// The counter also moves past names that are taken. If the grammar already has __ANON_0, the first
// call returns __ANON_1 and leaves the counter at 2, so no number is tried twice in a compile.
std::string next_numbered_name(TerminalTable& table) {
  for (;;) {
    std::string name = "__ANON_" + std::to_string(table.anon_count++);
    if (!table.names.contains(name) && !table.declared.contains(name)) return name;
  }
}

// The stack one level of the replacement takes below its check (x86-64, g++
// 12 -O3): a literal's pattern, 2.4 KiB with an allocation's 1.5, or its
// name, 1.2 KiB and ICU's upper-casing, 2.9 KiB on its first call.
constexpr std::size_t kReplaceLevelRoom = 4 * 1024 + 512;

bool is_literal_leaf(const EbnfNode& node) {
  return node.kind == EbnfKind::LiteralLeaf || node.kind == EbnfKind::RangeLeaf;
}

std::expected<void, std::string> replace_literals(EbnfNode& node, TerminalTable& table, bool keep_all_tokens,
                                                  std::size_t depth) {
  check_ebnf_walk_depth(depth, kReplaceLevelRoom);
  // Groups are finished in a pass of their own before this node's leaves are touched, and that
  // fixes the numbering. In a rule such as /x/ (/y/), the inner /y/ gets __ANON_0 and /x/ gets
  // __ANON_1; merging the two loops would swap them.
  for (EbnfNode& child : node.children) {
    if (child.is_leaf()) continue;
    if (auto done = replace_literals(child, table, keep_all_tokens, depth + 1); !done) return done;
  }
  // An Aliased or MaybeGroup node always holds a list, never a literal.
  if (node.kind == EbnfKind::Aliased || node.kind == EbnfKind::MaybeGroup) return {};
  // Only children are rewritten, never the node the walk was started on, so the caller has to pass
  // a containing tree. Children that are neither literal nor range come back unchanged.
  for (EbnfNode& child : node.children)
    if (auto done = literal_leaf_to_terminal(child, table, keep_all_tokens); !done) return done;
  return {};
}

}  // namespace

// Mixes in the same three fields that the defaulted equality compares. The shifts make the result
// depend on order, so that swapping value and flags does not simply give the same hash. A field
// added to the key should be added here too, or keys that differ only in it will collide.
std::size_t PatternKeyHash::operator()(const PatternKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.value);
  h ^= std::hash<std::string>{}(key.flags) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<std::size_t>(key.kind);
}

PatternKey pattern_key(const Pattern& pattern) { return {pattern.value, pattern.kind, pattern.flags}; }

// Has to run before the first anonymous lookup. Otherwise a literal equal to one of the grammar's
// own terminals would find no entry and get a second terminal.
void TerminalTable::index_defs() {
  for (const TerminalDef& def : defs) {
    names.insert(def.name);
    by_pattern.insert_or_assign(pattern_key(def.pattern), def.name);
  }
}

std::pair<std::string, bool> anonymous_terminal_for(const Pattern& pattern, TerminalTable& table,
                                                    bool keep_all_tokens) {
  PatternKey key = pattern_key(pattern);
  const bool is_str = pattern.kind == PatternKind::PatternStr;
  std::string name;
  // A hit gives a name that is already in `names`, so the registration step further down is
  // skipped and the table stays unchanged.
  if (auto it = table.by_pattern.find(key); it != table.by_pattern.end()) {
    name = it->second;
  } else {
    std::optional<std::string> candidate;
    // Only string patterns are named after their text; for any other kind the candidate stays
    // empty and a number is used.
    if (is_str) candidate = derived_name(pattern.value);
    // A name in use belongs to a different pattern, since the lookup above has failed. After "if"
    // has taken IF, the literal "IF" therefore gets a numbered name.
    if (candidate && !table.names.contains(*candidate))
      name = std::move(*candidate);
    else
      name = next_numbered_name(table);
  }
  // True only for a name chosen just now. The three containers are updated together: the name for
  // later clash tests, the pattern for later lookups, and the definition itself with priority 0.
  if (!table.names.contains(name)) {
    table.names.insert(name);
    table.by_pattern.insert_or_assign(std::move(key), name);
    table.defs.push_back({pattern, name, 0});
  }
  // The filter flag follows the pattern's kind, not whether the terminal is new. An inline "(" is
  // filtered even when the grammar defines LPAR itself, while a regular expression is kept.
  return {std::move(name), !keep_all_tokens && is_str};
}

std::expected<void, std::string> literal_leaf_to_terminal(EbnfNode& node, TerminalTable& table, bool keep_all_tokens) {
  if (!is_literal_leaf(node)) return {};
  // A range leaf carries its two ends in `name` and `range_end`; a literal leaf has its text in
  // `name`.
  auto pattern = node.kind == EbnfKind::LiteralLeaf ? literal_to_pattern(node.literal_kind, node.name)
                                                    : range_to_pattern(node.name, node.range_end);
  if (!pattern) return std::unexpected(pattern.error());
  auto [name, filter_out] = anonymous_terminal_for(*pattern, table, keep_all_tokens);
  // Overwrites the leaf in place, which is possible only now that its text has been read into the
  // pattern.
  node = EbnfNode::terminal(std::move(name), filter_out);
  return {};
}

std::expected<void, std::string> replace_literals_with_terminals(EbnfNode& node, TerminalTable& table,
                                                                 bool keep_all_tokens) {
  return replace_literals(node, table, keep_all_tokens, 0);
}

}  // namespace quenvik
