// The Python pattern translation pass: one left-to-right walk over the
// pattern's code points with a little state (modes, repeat state, open groups,
// flag scopes, the open class). Outside classes it handles literals,
// quantifiers, groups, inline flags, verbose whitespace and comments, and
// escapes; inside a class it escapes what the engines read as set syntax and,
// in ASCII case-insensitive mode, adds the other case of every ASCII letter
// when the class closes. The pure rules it uses live in py_regex_rules.cpp.
//
// The output is reserved once (pattern length plus 8 bytes); a possessive
// quantifier is rewritten into atomic groups by inserting into the output in
// place.
#include "engine/pattern/py_regex.h"

#include <unicode/uchar.h>

#include "engine/base/common.h"
#include "engine/base/utf8.h"
#include "engine/pattern/py_regex_internal.h"
#include "engine/regex/unicode.h"

namespace quenvik {

namespace py_regex_detail {

void decode_utf8(std::string_view text, std::vector<char32_t>& chars, std::vector<std::uint64_t>& offsets) {
  chars.clear();
  offsets.clear();
  chars.reserve(text.size());
  offsets.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    int len = 0;
    if (!quenvik::decode_utf8(text, i, cp, len)) {
      cp = kRawByteBase + static_cast<unsigned char>(text[i]);
      len = 1;
    }
    chars.push_back(cp);
    offsets.push_back(i);
    i += static_cast<std::size_t>(len);
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF) {
    out += static_cast<char>(c - kRawByteBase);
  } else {
    quenvik::append_utf8(out, c);
  }
}

void append_hex_escape(std::string& out, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int len = 0;
  do {
    buf[len++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += "\\x{";
  while (len > 0) out += buf[--len];
  out += '}';
}

}  // namespace py_regex_detail

namespace {

using py_regex_detail::append_hex_escape;
using py_regex_detail::append_utf8;
using py_regex_detail::ascii_class_shorthand;
using py_regex_detail::decode_utf8;

// What a quantifier at this point would apply to.
enum class RepeatState : std::uint8_t { NotRepeatable, Atom, QuantifiedNothing, Quantified };

enum class ClassMemberState : std::uint8_t {
  NoRangeStart,    // no member that could begin a range
  AfterMember,     // the last member can begin a range
  AfterRangeDash,  // a range `-` was written; its end is awaited
};

struct Modes {
  bool verbose = false;
  bool multiline = false;
  bool ignore_case = false;
  bool ascii = false;
};

// Modes saved by a flag group, restored when the group depth falls back to
// `depth` at a `)`.
struct FlagScope {
  std::size_t depth = 0;
  Modes modes;
};

bool is_ascii_whitespace(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_whitespace(c);
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_octal_digit(char32_t c) { return c >= U'0' && c <= U'7'; }

bool is_flag_letter(char32_t c) {
  return c == U'L' || c == U'a' || c == U'i' || c == U'm' || c == U's' || c == U'u' || c == U'x';
}

class Translator {
 public:
  Translator(std::string_view pattern, PyRegexFlags flags) {
    decode_utf8(pattern, chars_, offsets_);
    n_ = chars_.size();
    out_.reserve(pattern.size() + 8);
    modes_.verbose = flags.verbose;
    modes_.multiline = flags.multiline;
    modes_.ignore_case = flags.ignore_case;
  }

  PyRegexTranslation run() {
    std::size_t i = 0;
    while (i < n_) i = in_class_ ? step_in_class(i) : step_outside(i);
    PyRegexTranslation result;
    result.constructs = std::move(constructs_);
    result.text = std::move(out_);
    result.ends_in_comment = ends_in_comment_;
    return result;
  }

 private:
  // ---- input ----
  std::vector<char32_t> chars_;
  std::vector<std::uint64_t> offsets_;
  std::size_t n_ = 0;

  // ---- output ----
  std::string out_;
  std::vector<FoundConstruct> constructs_;
  bool ends_in_comment_ = false;

  Modes modes_;

  // ---- repeat bookkeeping ----
  RepeatState repeat_ = RepeatState::NotRepeatable;
  std::size_t atom_start_ = 0;   // output position where the current atom began
  std::size_t quant_start_ = 0;  // output position where the last quantifier began
  // What the previous character outside a class took, and the output length
  // when it started: a step that writes nothing is transparent to a
  // following quantifier.
  bool have_prev_ = false;
  std::size_t prev_len_ = 0;
  RepeatState prev_state_ = RepeatState::NotRepeatable;
  std::size_t prev_atom_ = 0;
  std::size_t prev_quant_ = 0;

  // ---- groups and flags ----
  std::vector<std::size_t> groups_;  // output positions of the open groups
  std::size_t depth_ = 0;
  std::vector<FlagScope> scopes_;
  bool emitted_ = false;       // pattern content written (for mid-pattern global flags)
  bool keep_emitted_ = false;  // the current step is a global flag group

  // ---- the last group reference ("\1" to "\9" written as is) ----
  // The output length after its digits and the pattern index right after
  // them. A digit written at that output length joins the reference's number;
  // when a dropped space or comment separated it in the pattern, it is a
  // literal to Python and is written as a hex escape instead. A quantifier
  // after the joined digits repeats the whole reference.
  std::size_t ref_out_end_ = std::string::npos;
  std::size_t ref_next_index_ = 0;
  std::size_t ref_atom_start_ = 0;

  // ---- the open class ----
  bool in_class_ = false;
  ClassMemberState member_ = ClassMemberState::NoRangeStart;
  std::size_t first_member_ = 0;
  bool wrapped_ = false;           // opened in case-pair mode, after "(?-i:"
  bool last_bare_hyphen_ = false;  // the last class step wrote a bare "-"

  bool case_pair_mode() const { return modes_.ascii && modes_.ignore_case; }
  bool char_is(std::size_t i, char32_t c) const { return i < n_ && chars_[i] == c; }

  void record(ConstructKind kind, std::size_t index) {
    if (index >= offsets_.size()) throw InternalError("construct recorded past the pattern");
    constructs_.push_back({offsets_[index], kind});
  }

  void copy_chars(std::size_t from, std::size_t to_inclusive) {
    for (std::size_t k = from; k <= to_inclusive && k < n_; ++k) append_utf8(out_, chars_[k]);
  }

  void insert_at(std::size_t pos, std::string_view text) {
    if (pos > out_.size()) throw InternalError("possessive rewrite position outside the output");
    out_.insert(pos, text);
  }

  void apply_flags(std::string_view on, std::string_view off) {
    for (char c : on) {
      switch (c) {
        case 'a':
          modes_.ascii = true;
          break;
        case 'u':
          modes_.ascii = false;
          break;
        case 'i':
          modes_.ignore_case = true;
          break;
        case 'm':
          modes_.multiline = true;
          break;
        case 'x':
          modes_.verbose = true;
          break;
        default:
          break;
      }
    }
    for (char c : off) {
      switch (c) {
        case 'i':
          modes_.ignore_case = false;
          break;
        case 'm':
          modes_.multiline = false;
          break;
        case 'x':
          modes_.verbose = false;
          break;
        default:
          break;
      }
    }
  }

  void open_group_at(std::size_t out_pos) {
    groups_.push_back(out_pos);
    ++depth_;
  }

  // A `{` at i that starts a valid repetition: the index of its `}`.
  std::optional<std::size_t> repetition_end(std::size_t i) const {
    std::size_t j = i + 1;
    std::size_t before = 0;
    while (j < n_ && chars_[j] >= U'0' && chars_[j] <= U'9') ++j, ++before;
    bool comma = false;
    if (char_is(j, U',')) {
      comma = true;
      ++j;
      while (j < n_ && chars_[j] >= U'0' && chars_[j] <= U'9') ++j;
    }
    if (!char_is(j, U'}') || (before == 0 && !comma)) return std::nullopt;
    return j;
  }

  // ---- outside a class ----

  std::size_t step_outside(std::size_t i) {
    const char32_t c = chars_[i];

    // Take the repeat state: the previous character's when it wrote nothing.
    const bool took_current = !(have_prev_ && out_.size() == prev_len_);
    if (took_current) {
      prev_state_ = repeat_;
      prev_atom_ = atom_start_;
      prev_quant_ = quant_start_;
    }
    have_prev_ = true;
    const RepeatState taken = prev_state_;
    const std::size_t taken_atom = prev_atom_;

    std::optional<std::size_t> brace_end;
    if (c == U'{') brace_end = repetition_end(i);
    const bool quantifier = c == U'*' || c == U'+' || c == U'?' || brace_end.has_value();
    if (quantifier) {
      if (taken == RepeatState::NotRepeatable) {
        record(ConstructKind::NothingToRepeat, i);
      } else if (taken != RepeatState::Atom && !((c == U'?' || c == U'+') && took_current)) {
        record(ConstructKind::MultipleRepeat, i);
      }
    }

    prev_len_ = out_.size();
    const bool anchor =
        c == U'$' || c == U'|' || c == U'^' ||
        (c == U'\\' && i + 1 < n_ &&
         (chars_[i + 1] == U'A' || chars_[i + 1] == U'B' || chars_[i + 1] == U'Z' || chars_[i + 1] == U'b'));
    if (anchor) {
      repeat_ = RepeatState::NotRepeatable;
    } else {
      repeat_ = RepeatState::Atom;
      atom_start_ = out_.size();
    }

    const std::size_t before = out_.size();
    const bool emitted_before = emitted_;
    keep_emitted_ = false;
    std::size_t next = i + 1;
    if (quantifier) {
      next = quantify(i, taken, taken_atom, brace_end);
    } else {
      switch (c) {
        case U'#':
          next = modes_.verbose ? skip_comment(i) : literal(i);
          break;
        case U'$':
          if (modes_.multiline) {
            out_ += '$';
          } else {
            record(ConstructKind::DollarAnchor, i);
            out_ += "(?=\\n?\\z)";
          }
          break;
        case U'(':
          next = open_group(i);
          break;
        case U')':
          close_group();
          break;
        case U'{':  // not a valid repetition
          out_ += "\\{";
          break;
        case U'[':
          next = open_class(i);
          break;
        case U'\\':
          next = escape(i);
          break;
        default:
          next = literal(i);
          break;
      }
    }
    if (keep_emitted_) {
      emitted_ = emitted_before;
    } else if (out_.size() > before) {
      emitted_ = true;
    }
    return next;
  }

  std::size_t quantify(std::size_t i, RepeatState taken, std::size_t taken_atom, std::optional<std::size_t> brace_end) {
    const char32_t c = chars_[i];
    const bool after_quantifier = taken == RepeatState::QuantifiedNothing || taken == RepeatState::Quantified;
    if (c == U'?' && after_quantifier) {
      out_ += '?';
      repeat_ = RepeatState::NotRepeatable;
      return i + 1;
    }
    if (c == U'+' && taken == RepeatState::Quantified) {
      // Possessive: atom and quantifier inside two atomic groups, as in
      // "a*+" -> "(?>(?>a)*)".
      if (taken_atom > prev_quant_) throw InternalError("possessive atom starts after its quantifier");
      out_ += ')';
      insert_at(prev_quant_, ")");
      insert_at(taken_atom, "(?>(?>");
      repeat_ = RepeatState::NotRepeatable;
      return i + 1;
    }
    if (c == U'+' && taken == RepeatState::QuantifiedNothing) {
      out_ += '+';
      repeat_ = RepeatState::NotRepeatable;
      return i + 1;
    }
    quant_start_ = out_.size();
    atom_start_ = taken_atom;
    repeat_ = taken == RepeatState::NotRepeatable ? RepeatState::QuantifiedNothing
              : taken == RepeatState::Atom        ? RepeatState::Quantified
                                                  : taken;
    if (!brace_end) {
      append_utf8(out_, c);
      return i + 1;
    }
    out_ += '{';
    if (char_is(i + 1, U',')) out_ += '0';  // "{,n}" means "{0,n}"
    copy_chars(i + 1, *brace_end);
    return *brace_end + 1;
  }

  std::size_t literal(std::size_t i) {
    const char32_t c = chars_[i];
    if (modes_.verbose && is_white_space(c)) {
      if (is_ascii_whitespace(c)) return i + 1;  // dropped
      record(ConstructKind::VerboseUnicodeWhitespace, i);
      append_hex_escape(out_, c);
      return i + 1;
    }
    if (c >= U'0' && c <= U'9' && out_.size() == ref_out_end_) {
      if (i != ref_next_index_) {
        append_hex_escape(out_, c);
        return i + 1;
      }
      atom_start_ = ref_atom_start_;
      out_ += static_cast<char>(c);
      ref_out_end_ = out_.size();
      ref_next_index_ = i + 1;
      return i + 1;
    }
    if (case_pair_mode() && is_cased(c)) {
      out_ += case_pair(c);
    } else {
      append_utf8(out_, c);
    }
    return i + 1;
  }

  // A verbose `#` comment, up to and including the next newline.
  std::size_t skip_comment(std::size_t i) {
    std::size_t j = i + 1;
    while (j < n_) {
      if (chars_[j] == U'\\') {
        j += 2;
      } else if (chars_[j] == U'\n') {
        ends_in_comment_ = false;
        return j + 1;
      } else {
        ++j;
      }
    }
    ends_in_comment_ = true;
    return n_;
  }

  std::size_t open_group(std::size_t i) {
    repeat_ = RepeatState::NotRepeatable;
    if (!char_is(i + 1, U'?')) {
      open_group_at(out_.size());
      out_ += '(';
      return i + 1;
    }
    // "(?#...)": a comment group.
    if (char_is(i + 2, U'#')) {
      for (std::size_t j = i + 3; j < n_; ++j) {
        if (chars_[j] == U'\\') {
          ++j;
        } else if (chars_[j] == U')') {
          return j + 1;
        }
      }
      return copy_group_prefix(i);  // unterminated: an unrecognised prefix
    }
    // "(?(...)...)": a conditional, copied.
    if (char_is(i + 2, U'(')) {
      record(ConstructKind::ConditionalGroup, i);
      std::size_t end = n_ - 1;
      for (std::size_t j = i + 3; j < n_; ++j) {
        if (chars_[j] == U')') {
          end = j;
          break;
        }
      }
      open_group_at(out_.size());
      copy_chars(i, end);
      return end + 1;
    }
    // Inline flags.
    std::string on;
    std::string off;
    std::size_t j = i + 2;
    while (j < n_ && is_flag_letter(chars_[j])) on += static_cast<char>(chars_[j++]);
    const bool dash = char_is(j, U'-');
    if (dash) {
      ++j;
      while (j < n_ && is_flag_letter(chars_[j])) off += static_cast<char>(chars_[j++]);
    }
    const bool closes = char_is(j, U')');
    const bool colon = char_is(j, U':');
    if (!on.empty() && !dash && closes) {
      if (emitted_) {
        record(ConstructKind::MidPatternGlobalFlags, i);
      } else {
        apply_flags(on, "");
      }
      out_ += flag_group_text(on, "", false);
      keep_emitted_ = true;
      return j + 1;
    }
    if (!off.empty() && closes) {
      record(ConstructKind::NegatedGlobalFlags, i);
      // Inside a group, the change lasts until that group closes.
      if (depth_ > 0) scopes_.push_back({depth_ - 1, modes_});
      apply_flags(on, off);
      out_ += flag_group_text(on, off, false);
      return j + 1;
    }
    if (colon && (!off.empty() || (!on.empty() && !dash))) {
      scopes_.push_back({depth_, modes_});
      apply_flags(on, off);
      open_group_at(out_.size());
      out_ += flag_group_text(on, off, true);
      return j + 1;
    }
    return copy_group_prefix(i);
  }

  // Copies a group prefix unchanged; a prefix ending in `)` is a complete
  // item (a back-reference or a recursion), anything else opens a group.
  std::size_t copy_group_prefix(std::size_t i) {
    const std::size_t end = group_prefix_end(chars_, n_, i);
    const std::size_t start = out_.size();
    copy_chars(i, end);
    if (chars_[end] != U')') {
      open_group_at(start);
      return end + 1;
    }
    repeat_ = RepeatState::Atom;
    atom_start_ = start;
    const bool recursive = (char_is(i + 2, U'&')) || (char_is(i + 2, U'P') && char_is(i + 3, U'>')) ||
                           (end == i + 3 && char_is(i + 2, U'R'));
    if (recursive) record(ConstructKind::RecursiveSubpattern, i);
    return end + 1;
  }

  void close_group() {
    if (!groups_.empty()) {
      repeat_ = RepeatState::Atom;
      atom_start_ = groups_.back();
      groups_.pop_back();
    } else {
      repeat_ = RepeatState::NotRepeatable;
    }
    if (depth_ > 0) --depth_;
    while (!scopes_.empty() && scopes_.back().depth == depth_) {
      modes_ = scopes_.back().modes;
      scopes_.pop_back();
    }
    out_ += ')';
  }

  std::size_t escape(std::size_t i) {
    if (i + 1 >= n_) {
      out_ += '\\';
      return i + 1;
    }
    const char32_t c = chars_[i + 1];
    const auto copy_through_brace = [&]() {
      auto close = find_closing_brace(chars_, i + 3, n_);
      const std::size_t end = close ? *close : n_ - 1;
      copy_chars(i, end);
      return end + 1;
    };
    if ((c == U'p' || c == U'P' || c == U'x') && char_is(i + 2, U'{')) return copy_through_brace();
    if ((c == U'x' || c == U'u' || c == U'U') && !char_is(i + 2, U'{')) {
      const std::size_t h = c == U'x' ? 2 : c == U'u' ? 4 : 8;
      bool all_hex = i + 2 + h <= n_;
      std::uint32_t value = 0;
      for (std::size_t k = i + 2; all_hex && k < i + 2 + h; ++k) {
        const char32_t d = chars_[k];
        all_hex = (d >= U'0' && d <= U'9') || (d >= U'a' && d <= U'f') || (d >= U'A' && d <= U'F');
        value = value * 16 + (d <= U'9' ? d - U'0' : (d | 0x20) - U'a' + 10);
      }
      // The escaped character is a literal like any other: in case-pair mode
      // a cased one becomes its case pair, or the engines' Unicode folding
      // would match partners (U+212A for \x6b) that Python's ASCII mode does
      // not.
      if (all_hex && case_pair_mode() && value <= 0x10FFFF && is_cased(value)) {
        out_ += case_pair(value);
        return i + 2 + h;
      }
      const std::size_t end = all_hex ? i + 1 + h : i + 1;
      copy_chars(i, end);
      return end + 1;
    }
    if (modes_.ascii) {
      if (auto text = ascii_shorthand(c)) {
        out_ += *text;
        return i + 2;
      }
    }
    if (c == U'0') {
      record(ConstructKind::OctalEscape, i);
      std::uint32_t v = 0;
      std::size_t j = i + 2;
      for (int digits = 0; digits < 2 && j < n_ && is_octal_digit(chars_[j]); ++digits, ++j)
        v = v * 8 + (chars_[j] - U'0');
      append_hex_escape(out_, v);
      return j;
    }
    if (c >= U'1' && c <= U'7' && i + 3 < n_ && is_octal_digit(chars_[i + 2]) && is_octal_digit(chars_[i + 3])) {
      const std::uint32_t v = (c - U'0') * 64 + (chars_[i + 2] - U'0') * 8 + (chars_[i + 3] - U'0');
      if (v < 0400) {
        record(ConstructKind::OctalEscape, i);
        if (case_pair_mode() && is_cased(v)) {
          out_ += case_pair(v);
        } else {
          append_hex_escape(out_, v);
        }
        return i + 4;
      }
    }
    if (c == U'N' && char_is(i + 2, U'{')) {
      record(ConstructKind::NamedCharEscape, i);
      return copy_through_brace();
    }
    if (c == U'Z') {
      record(ConstructKind::EndOfTextZ, i);
      out_ += "\\z";
      return i + 2;
    }
    if (c >= 0x80 && case_pair_mode() && is_cased(c)) {
      out_ += case_pair(c);  // an identity escape: a literal like any other
      return i + 2;
    }
    const std::size_t start = out_.size();
    out_ += '\\';
    append_utf8(out_, c);
    if (c >= U'1' && c <= U'9') {
      ref_atom_start_ = start;
      ref_out_end_ = out_.size();
      ref_next_index_ = i + 2;
    }
    return i + 2;
  }

  // ---- classes ----

  std::size_t open_class(std::size_t i) {
    wrapped_ = case_pair_mode();
    if (wrapped_) out_ += "(?-i:";
    out_ += '[';
    std::size_t j = i + 1;
    if (char_is(j, U'^')) {
      out_ += '^';
      ++j;
    }
    if (char_is(j, U']')) {  // a leading `]` is a member
      out_ += "\\]";
      ++j;
      member_ = ClassMemberState::AfterMember;
    } else {
      member_ = ClassMemberState::NoRangeStart;
    }
    first_member_ = j;
    in_class_ = true;
    last_bare_hyphen_ = false;
    return j;
  }

  void member_written() {
    member_ =
        member_ == ClassMemberState::AfterRangeDash ? ClassMemberState::NoRangeStart : ClassMemberState::AfterMember;
  }

  std::size_t step_in_class(std::size_t i) {
    const char32_t c = chars_[i];
    bool bare_hyphen = false;
    std::size_t next = i + 1;
    switch (c) {
      case U']':
        close_class(i);
        return i + 1;
      case U'[':
        record(ConstructKind::BracketInClass, i);
        out_ += "\\[";
        member_written();
        break;
      case U'-': {
        const bool last = i + 1 >= n_;
        if (member_ == ClassMemberState::AfterMember && !last && chars_[i + 1] != U']') {
          out_ += '-';
          member_ = ClassMemberState::AfterRangeDash;
          bare_hyphen = true;
        } else if (char_is(i + 1, U'-') || (i > 0 && chars_[i - 1] == U'-')) {
          out_ += "\\-";
          member_written();
        } else {
          out_ += '-';
          member_written();
          bare_hyphen = true;
        }
        break;
      }
      case U'\\':
        next = class_escape(i);
        member_written();
        break;
      default:
        if ((c == U'&' || c == U'~') && char_is(i + 1, c)) {
          // "&&" and "~~" are set operations to the engines.
          out_ += '\\';
          append_utf8(out_, c);
        } else if (modes_.verbose && c == U'#') {
          record(ConstructKind::VerboseClassHash, i);
          out_ += "\\x{23}";
        } else if (modes_.verbose && is_white_space(c)) {
          record(
              is_ascii_whitespace(c) ? ConstructKind::VerboseClassWhitespace : ConstructKind::VerboseUnicodeWhitespace,
              i);
          append_hex_escape(out_, c);
        } else {
          append_utf8(out_, c);
        }
        member_written();
        break;
    }
    last_bare_hyphen_ = bare_hyphen;
    return next;
  }

  std::size_t class_escape(std::size_t i) {
    if (i + 1 >= n_) {
      out_ += '\\';
      return i + 1;
    }
    const char32_t c = chars_[i + 1];
    if (is_octal_digit(c)) {
      std::uint32_t v = 0;
      std::size_t j = i + 1;
      for (int digits = 0; digits < 3 && j < n_ && is_octal_digit(chars_[j]); ++digits, ++j)
        v = v * 8 + (chars_[j] - U'0');
      if (v <= 0377) {
        record(ConstructKind::OctalEscape, i);
        append_hex_escape(out_, v);
      } else {
        copy_chars(i, j - 1);
      }
      return j;
    }
    if (modes_.ascii) {
      if (auto text = ascii_class_shorthand(c)) {
        out_ += *text;
        return i + 2;
      }
    }
    out_ += '\\';
    append_utf8(out_, c);
    return i + 2;
  }

  // Appends to `variants` the other case of the ASCII letters in [lo, hi].
  static void add_range_variants(std::string& variants, char32_t lo, char32_t hi) {
    const auto add_part = [&](char32_t first, char32_t last) {
      const char32_t a = std::max(lo, first);
      const char32_t b = std::min(hi, last);
      if (a > b) return;
      variants += static_cast<char>(a ^ 0x20);
      if (a != b) {
        variants += '-';
        variants += static_cast<char>(b ^ 0x20);
      }
    };
    add_part(U'A', U'Z');
    add_part(U'a', U'z');
  }

  void close_class(std::size_t close) {
    if (wrapped_) {
      // Python folds only ASCII letters in this mode, and the engines' folding
      // is off inside "(?-i:": add the other case of every ASCII letter.
      std::string variants;
      std::size_t p = first_member_;
      while (p < close) {
        const auto [c, next] = read_class_member(chars_, close, p);
        if (!c) {
          p = next;
          continue;
        }
        if (next < close && chars_[next] == U'-') {
          const auto [c2, next2] = read_class_member(chars_, close, next + 1);
          if (c2) {
            add_range_variants(variants, *c, *c2);
            p = next2;
            continue;
          }
        }
        if (chars_[p] != U'\\' && *c == U'-' && next == close) {
          // A trailing hyphen must stay a literal in front of the variants.
          if (!variants.empty() && last_bare_hyphen_) {
            if (out_.empty() || out_.back() != '-') throw InternalError("trailing class hyphen not in the output");
            out_.back() = '\\';
            out_ += '-';
          }
          break;
        }
        if ((*c >= U'a' && *c <= U'z') || (*c >= U'A' && *c <= U'Z')) variants += static_cast<char>(*c ^ 0x20);
        p = next;
      }
      out_ += variants;
    }
    out_ += ']';
    if (wrapped_) out_ += ')';
    in_class_ = false;
  }
};

}  // namespace

PyRegexTranslation translate_py_regex(std::string_view pattern, PyRegexFlags flags) {
  if (pattern.empty()) return {};
  return Translator(pattern, flags).run();
}

}  // namespace quenvik
