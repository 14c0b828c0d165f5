// The dialect parser (see syntax.h). A recursive-descent parser whose depth is
// bounded by kNestLimit levels of groups and classes; failures inside it are
// carried out by a private exception and returned as SyntaxError values.
// Meanings follow Python's `re` where the dialect shares its syntax: flags
// reach to the end of the enclosing group, `\12` is group 12, an invalid `{`
// is a literal, verbose mode skips every White_Space character and `#`
// comments (inside classes too).
#include "engine/regex/syntax.h"

#include <unicode/uchar.h>

#include "engine/common.h"
#include "engine/regex/unicode.h"
#include "engine/regex/utf8.h"

namespace quenvik::regex {

namespace {

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool x = false;
};

struct Fail {
  std::string message;
  std::size_t offset;
};

// Decodes one UTF-8 sequence at `pos` of a text already checked to be valid.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* len) {
  char32_t c = 0;
  int n = 0;
  if (!decode_utf8(s, pos, c, n)) throw InternalError("regex: invalid UTF-8 in a checked pattern");
  *len = static_cast<std::size_t>(n);
  return c;
}

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

struct Counted {
  std::uint32_t min;
  std::optional<std::uint32_t> max;
  std::size_t length;  // bytes from '{' through '}'
};

// One element of a class: a single character or a set. Under case
// insensitivity a set is already case-closed where it must be (class
// shorthands are never closed, as Python leaves them under IGNORECASE).
struct ClassAtom {
  bool is_char = true;
  char32_t ch = 0;
  RangeSet set;
};

class Parser {
 public:
  Parser(std::string_view src, const SyntaxSettings& settings) : src_(src) {
    flags_.i = settings.case_insensitive;
    flags_.m = settings.multi_line;
    flags_.s = settings.dot_matches_newline;
    flags_.x = settings.ignore_whitespace;
  }

  std::expected<ParsedPattern, SyntaxError> run() {
    try {
      std::size_t bad = find_invalid_utf8(src_);
      if (bad != std::string_view::npos) throw Fail{"invalid UTF-8 in pattern", bad};
      ParsedPattern out;
      Flags flags = flags_;
      out.root = parse_alternation(flags, 0);
      if (pos_ < src_.size()) throw Fail{"unbalanced parenthesis", pos_};
      out.source = std::string(src_);
      out.capture_count = static_cast<std::uint32_t>(names_.size());
      out.group_names = std::move(names_);
      return out;
    } catch (const Fail& f) {
      return std::unexpected(SyntaxError{f.message, f.offset});
    }
  }

 private:
  bool at_end() const { return pos_ >= src_.size(); }

  char32_t peek(std::size_t* len = nullptr) const {
    std::size_t l = 0;
    char32_t c = decode_at(src_, pos_, &l);
    if (len) *len = l;
    return c;
  }

  // The byte at pos_ + k, or 0 past the end (only used to look for ASCII).
  char byte_at(std::size_t k) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }

  char32_t next() {
    std::size_t l = 0;
    char32_t c = decode_at(src_, pos_, &l);
    pos_ += l;
    return c;
  }

  bool eat(char c) {
    if (!at_end() && src_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_verbose(const Flags& flags) {
    if (!flags.x) return;
    while (!at_end()) {
      std::size_t l = 0;
      char32_t c = decode_at(src_, pos_, &l);
      if (c == '#') {
        while (!at_end() && src_[pos_] != '\n') ++pos_;
        if (!at_end()) ++pos_;
      } else if (is_white_space(c)) {
        pos_ += l;
      } else {
        break;
      }
    }
  }

  static Ast node(AstKind kind, std::size_t start, std::size_t end) {
    Ast a;
    a.kind = kind;
    a.start = start;
    a.end = end;
    return a;
  }

  Ast parse_alternation(Flags& flags, std::size_t depth) {
    std::size_t start = pos_;
    std::vector<Ast> branches;
    branches.push_back(parse_concat(flags, depth));
    while (!at_end() && src_[pos_] == '|') {
      ++pos_;
      branches.push_back(parse_concat(flags, depth));
    }
    if (branches.size() == 1) return std::move(branches[0]);
    Ast a = node(AstKind::Alternation, start, pos_);
    a.children = std::move(branches);
    return a;
  }

  enum class Last { None, Fixed, Repeatable, Repeated };

  static bool is_quantifier_start(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  Ast parse_concat(Flags& flags, std::size_t depth) {
    std::size_t start = pos_;
    std::vector<Ast> items;
    Last last = Last::None;
    while (true) {
      skip_verbose(flags);
      if (at_end() || src_[pos_] == '|' || src_[pos_] == ')') break;
      char c = src_[pos_];
      if (is_quantifier_start(c)) {
        std::optional<Counted> counted;
        if (c == '{') {
          counted = try_counted();
          if (!counted) {  // a literal brace
            items.push_back(literal_node(next_literal_start(), '{', flags));
            last = Last::Repeatable;
            continue;
          }
        }
        if (last == Last::None || last == Last::Fixed) throw Fail{"nothing to repeat", pos_};
        if (last == Last::Repeated) throw Fail{"multiple repeat", pos_};
        std::uint32_t lo = 0;
        std::optional<std::uint32_t> hi;
        if (c == '*') {
          ++pos_;
        } else if (c == '+') {
          lo = 1;
          ++pos_;
        } else if (c == '?') {
          hi = 1;
          ++pos_;
        } else {
          lo = counted->min;
          hi = counted->max;
          pos_ += counted->length;
        }
        bool greedy = !eat('?');
        Ast body = std::move(items.back());
        items.pop_back();
        Ast rep = node(AstKind::Repetition, body.start, pos_);
        rep.min = lo;
        rep.max = hi;
        rep.greedy = greedy;
        rep.children.push_back(std::move(body));
        items.push_back(std::move(rep));
        last = Last::Repeated;
        continue;
      }
      std::optional<Ast> atom = parse_atom(flags, depth, last);
      if (atom) items.push_back(std::move(*atom));
    }
    if (items.empty()) return node(AstKind::Empty, start, start);
    if (items.size() == 1) return std::move(items[0]);
    Ast a = node(AstKind::Concat, start, pos_);
    a.children = std::move(items);
    return a;
  }

  std::size_t next_literal_start() {
    std::size_t s = pos_;
    next();
    return s;
  }

  Ast literal_node(std::size_t start, char32_t ch, const Flags& flags) {
    Ast a = node(AstKind::Literal, start, pos_);
    a.ch = ch;
    a.case_insensitive = flags.i;
    return a;
  }

  Ast class_node(std::size_t start, RangeSet set, bool negated, const Flags& flags) {
    if (flags.i) set = case_closure(set);
    if (negated) set = complement_ranges(set);
    Ast a = node(AstKind::Class, start, pos_);
    a.ranges = std::move(set);
    a.case_insensitive = flags.i;
    return a;
  }

  Ast assertion_node(std::size_t start, AssertKind k) {
    Ast a = node(AstKind::Assertion, start, pos_);
    a.assertion = k;
    return a;
  }

  // A '{' at pos_ that forms a counted repetition, or none for a literal '{'.
  std::optional<Counted> try_counted() {
    std::size_t p = pos_ + 1;
    auto read_num = [&](std::optional<std::uint32_t>& out) {
      std::uint64_t v = 0;
      bool any = false;
      while (p < src_.size() && src_[p] >= '0' && src_[p] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(src_[p] - '0');
        if (v > 0xFFFFFFFFull) throw Fail{"the repetition number is too large", pos_};
        any = true;
        ++p;
      }
      if (any) out = static_cast<std::uint32_t>(v);
    };
    std::optional<std::uint32_t> lo, hi;
    read_num(lo);
    bool comma = false;
    if (p < src_.size() && src_[p] == ',') {
      comma = true;
      ++p;
      read_num(hi);
    }
    if (p >= src_.size() || src_[p] != '}') return std::nullopt;
    if (!lo) {
      if (!comma) return std::nullopt;  // "{}" is literal text
      throw Fail{"a repetition needs a lower bound", pos_};
    }
    Counted c;
    c.min = *lo;
    c.max = comma ? hi : lo;
    if (c.max && *c.max < c.min) throw Fail{"min repeat greater than max repeat", pos_};
    c.length = p + 1 - pos_;
    return c;
  }

  std::optional<Ast> parse_atom(Flags& flags, std::size_t depth, Last& last) {
    std::size_t start = pos_;
    char c = src_[pos_];
    switch (c) {
      case '(': {
        std::optional<Ast> g = parse_group(flags, depth, last);
        return g;
      }
      case '[': {
        RangeSet set;
        bool negated = false;
        parse_class(flags, depth + 1, set, negated);
        last = Last::Repeatable;
        if (negated) set = complement_ranges(set);
        Ast a = node(AstKind::Class, start, pos_);
        a.ranges = std::move(set);
        a.case_insensitive = flags.i;
        return a;
      }
      case '.': {
        ++pos_;
        Ast a = node(AstKind::Dot, start, pos_);
        a.dot_all = flags.s;
        last = Last::Repeatable;
        return a;
      }
      case '^':
        ++pos_;
        last = Last::Fixed;
        return assertion_node(start, flags.m ? AssertKind::StartLine : AssertKind::StartText);
      case '$':
        ++pos_;
        last = Last::Fixed;
        return assertion_node(start, flags.m ? AssertKind::EndLine : AssertKind::EndText);
      case '\\':
        return parse_escape(flags, last);
      default: {
        char32_t ch = next();
        last = Last::Repeatable;
        return literal_node(start, ch, flags);
      }
    }
  }

  std::string read_group_name(char terminator) {
    std::size_t name_start = pos_;
    std::string name;
    bool first = true;
    while (true) {
      if (at_end()) throw Fail{"missing " + std::string(1, terminator) + ", unterminated name", name_start};
      std::size_t l = 0;
      char32_t ch = decode_at(src_, pos_, &l);
      if (ch == static_cast<char32_t>(terminator)) break;
      bool ok = ch == '_' || (first ? u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_XID_START)
                                    : u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_XID_CONTINUE));
      if (!ok) throw Fail{"bad character in group name", pos_};
      name.append(src_.substr(pos_, l));
      pos_ += l;
      first = false;
    }
    if (name.empty()) throw Fail{"missing group name", name_start};
    ++pos_;
    return name;
  }

  std::optional<Ast> parse_group(Flags& flags, std::size_t depth, Last& last) {
    std::size_t start = pos_;
    if (depth + 1 > kNestLimit) throw Fail{"nesting limit of 250 exceeded", start};
    ++pos_;  // '('
    Flags inner = flags;
    AstKind kind = AstKind::Group;
    LookDir dir = LookDir::Ahead;
    bool capturing = false;
    std::optional<std::string> name;
    if (eat('?')) {
      char c = byte_at(0);
      if (c == ':') {
        ++pos_;
      } else if (c == '=' || c == '!') {
        ++pos_;
        kind = AstKind::LookAround;
        dir = c == '=' ? LookDir::Ahead : LookDir::AheadNegated;
      } else if (c == '<' && (byte_at(1) == '=' || byte_at(1) == '!')) {
        kind = AstKind::LookAround;
        dir = byte_at(1) == '=' ? LookDir::Behind : LookDir::BehindNegated;
        pos_ += 2;
      } else if (c == '>') {
        ++pos_;
        kind = AstKind::Atomic;
      } else if (c == 'P' && byte_at(1) == '<') {
        pos_ += 2;
        capturing = true;
        name = read_group_name('>');
      } else if (c == '<') {
        ++pos_;
        capturing = true;
        name = read_group_name('>');
      } else if (c == 'P' && byte_at(1) == '=') {
        pos_ += 2;
        std::size_t name_at = pos_;
        std::string ref = read_group_name(')');
        std::uint32_t found = 0;
        for (std::size_t k = 0; k < names_.size(); ++k)
          if (names_[k] && *names_[k] == ref) {
            found = static_cast<std::uint32_t>(k + 1);
            break;
          }
        if (found == 0) throw Fail{"unknown group name '" + ref + "'", name_at};
        if (is_open(found)) throw Fail{"cannot refer to an open group", start};
        Ast a = node(AstKind::BackRef, start, pos_);
        a.capture_index = found;
        a.case_insensitive = flags.i;
        last = Last::Repeatable;
        return a;
      } else if (c == '#') {
        while (!at_end() && src_[pos_] != ')') ++pos_;
        if (at_end()) throw Fail{"missing ), unterminated comment", start};
        ++pos_;
        return std::nullopt;  // a comment leaves `last` as it was
      } else {
        // Inline flags: on-letters, optionally '-' and off-letters, then ')'
        // (applies to the end of the enclosing group) or ':' (a scoped group).
        Flags changed = flags;
        bool negative = false;
        bool any_on = false, any_off = false;
        while (true) {
          if (at_end()) throw Fail{"missing -, : or )", pos_};
          char f = src_[pos_];
          if (f == ')' || f == ':') break;
          if (f == '-') {
            if (negative) throw Fail{"bad inline flags: '-' twice", pos_};
            negative = true;
            ++pos_;
            continue;
          }
          bool on = !negative;
          switch (f) {
            case 'i': changed.i = on; break;
            case 'm': changed.m = on; break;
            case 's': changed.s = on; break;
            case 'x': changed.x = on; break;
            case 'u':
              if (!on) throw Fail{"the Unicode flag cannot be turned off", pos_};
              break;
            default:
              if ((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))
                throw Fail{std::string("unknown flag ") + f, pos_};
              throw Fail{"unknown extension ?" + std::string(1, f), pos_ - 1};
          }
          (on ? any_on : any_off) = true;
          ++pos_;
        }
        if (!any_on && !any_off) throw Fail{"missing flag", pos_};
        if (src_[pos_] == ')') {
          ++pos_;
          flags = changed;
          last = Last::Fixed;
          return std::nullopt;
        }
        ++pos_;  // ':'
        inner = changed;
      }
    } else {
      capturing = true;
    }
    std::uint32_t index = 0;
    if (capturing) {
      if (name) {
        for (const auto& n : names_)
          if (n && *n == *name) throw Fail{"redefinition of group name '" + *name + "'", start};
      }
      names_.push_back(name);
      index = static_cast<std::uint32_t>(names_.size());
      open_.push_back(index);
    }
    Ast body = parse_alternation(inner, depth + 1);
    if (!eat(')')) throw Fail{"missing ), unterminated subpattern", start};
    if (capturing) open_.pop_back();
    Ast a = node(kind, start, pos_);
    a.look_dir = dir;
    a.capturing = capturing;
    a.capture_index = index;
    a.name = std::move(name);
    a.children.push_back(std::move(body));
    last = Last::Repeatable;
    return a;
  }

  bool is_open(std::uint32_t group) const {
    for (auto g : open_)
      if (g == group) return true;
    return false;
  }

  // Reads the code point of \x.., \u...., \U........ after the letter.
  char32_t read_hex_escape(char letter, std::size_t esc_start) {
    std::size_t digits = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
    if (letter == 'x' && byte_at(0) == '{') {
      ++pos_;
      std::uint64_t v = 0;
      std::size_t n = 0;
      while (!at_end() && src_[pos_] != '}') {
        int h = hex_value(static_cast<unsigned char>(src_[pos_]));
        if (h < 0) throw Fail{"bad hexadecimal escape", esc_start};
        v = v * 16 + static_cast<std::uint64_t>(h);
        if (v > kMaxCodePoint) throw Fail{"hexadecimal escape out of range", esc_start};
        ++n;
        ++pos_;
      }
      if (at_end() || n == 0) throw Fail{"bad hexadecimal escape", esc_start};
      ++pos_;
      if (v >= 0xD800 && v <= 0xDFFF) throw Fail{"hexadecimal escape names a surrogate", esc_start};
      return static_cast<char32_t>(v);
    }
    if (letter == 'u' && byte_at(0) == '{') throw Fail{"bad escape \\u{", esc_start};
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      int h = at_end() ? -1 : hex_value(static_cast<unsigned char>(src_[pos_]));
      if (h < 0) throw Fail{std::string("incomplete escape \\") + letter, esc_start};
      v = v * 16 + static_cast<std::uint64_t>(h);
      ++pos_;
    }
    if (v > kMaxCodePoint) throw Fail{"hexadecimal escape out of range", esc_start};
    if (v >= 0xD800 && v <= 0xDFFF) throw Fail{"hexadecimal escape names a surrogate", esc_start};
    return static_cast<char32_t>(v);
  }

  RangeSet read_property(bool negated, std::size_t esc_start) {
    std::string name;
    if (byte_at(0) == '{') {
      ++pos_;
      std::size_t close = src_.find('}', pos_);
      if (close == std::string_view::npos) throw Fail{"unterminated property name", esc_start};
      name = std::string(src_.substr(pos_, close - pos_));
      pos_ = close + 1;
    } else {
      if (at_end()) throw Fail{"missing property name", esc_start};
      std::size_t l = 0;
      decode_at(src_, pos_, &l);
      name = std::string(src_.substr(pos_, l));
      pos_ += l;
    }
    auto set = property_set(name);
    if (!set) throw Fail{"unknown property name '" + name + "'", esc_start};
    return negated ? complement_ranges(*set) : *set;
  }

  // A shorthand class letter: d D s S w W.
  static std::optional<RangeSet> shorthand_set(char c) {
    switch (c) {
      case 'd': return digit_set();
      case 'D': return complement_ranges(digit_set());
      case 's': return space_set();
      case 'S': return complement_ranges(space_set());
      case 'w': return word_set();
      case 'W': return complement_ranges(word_set());
      default: return std::nullopt;
    }
  }

  static std::optional<char32_t> control_escape(char c) {
    switch (c) {
      case 'a': return 7;
      case 'f': return 12;
      case 'n': return 10;
      case 'r': return 13;
      case 't': return 9;
      case 'v': return 11;
      default: return std::nullopt;
    }
  }

  std::optional<Ast> parse_escape(Flags& flags, Last& last) {
    std::size_t start = pos_;
    ++pos_;  // backslash
    if (at_end()) throw Fail{"bad escape (end of pattern)", start};
    char32_t c = next();
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (auto set = shorthand_set(a)) {
        // Shorthands are not case-closed (here nor inside classes): Python
        // leaves them as they are under IGNORECASE.
        Ast n = node(AstKind::Class, start, pos_);
        n.ranges = std::move(*set);
        n.case_insensitive = flags.i;
        last = Last::Repeatable;
        return n;
      }
      if (a == 'p' || a == 'P') {
        RangeSet set = read_property(false, start);
        last = Last::Repeatable;
        return class_node(start, std::move(set), a == 'P', flags);
      }
      switch (a) {
        case 'b': last = Last::Fixed; return assertion_node(start, AssertKind::WordBoundary);
        case 'B': last = Last::Fixed; return assertion_node(start, AssertKind::NotWordBoundary);
        case 'A': last = Last::Fixed; return assertion_node(start, AssertKind::StartText);
        case 'z': last = Last::Fixed; return assertion_node(start, AssertKind::EndText);
        case 'x':
        case 'u':
        case 'U': {
          char32_t v = read_hex_escape(a, start);
          last = Last::Repeatable;
          return literal_node(start, v, flags);
        }
        default: break;
      }
      if (auto ctl = control_escape(a)) {
        last = Last::Repeatable;
        return literal_node(start, *ctl, flags);
      }
      if (a >= '1' && a <= '9') {
        std::uint32_t group = static_cast<std::uint32_t>(a - '0');
        if (byte_at(0) >= '0' && byte_at(0) <= '9') {
          group = group * 10 + static_cast<std::uint32_t>(byte_at(0) - '0');
          ++pos_;
        }
        if (group > names_.size()) throw Fail{"invalid group reference " + std::to_string(group), start + 1};
        if (is_open(group)) throw Fail{"cannot refer to an open group", start};
        Ast n = node(AstKind::BackRef, start, pos_);
        n.capture_index = group;
        n.case_insensitive = flags.i;
        last = Last::Repeatable;
        return n;
      }
      if (a == '0') throw Fail{"octal escapes are not supported", start};
      if (is_ascii_alnum(c)) throw Fail{std::string("bad escape \\") + a, start};
    }
    last = Last::Repeatable;
    return literal_node(start, c, flags);
  }

  ClassAtom read_class_atom(const Flags& flags, std::size_t depth) {
    ClassAtom atom;
    std::size_t start = pos_;
    if (src_[pos_] == '[') {
      if (byte_at(1) == ':') {
        std::size_t close = src_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = src_.substr(pos_ + 2, close - pos_ - 2);
          auto set = posix_ascii_set(name);
          if (!set) throw Fail{"unknown POSIX class name '" + std::string(name) + "'", start};
          pos_ = close + 2;
          atom.is_char = false;
          atom.set = flags.i ? case_closure(*set) : std::move(*set);
          return atom;
        }
      }
      if (depth + 1 > kNestLimit) throw Fail{"nesting limit of 250 exceeded", start};
      RangeSet set;
      bool negated = false;
      parse_class(flags, depth + 1, set, negated);
      if (negated) set = complement_ranges(set);
      atom.is_char = false;
      atom.set = std::move(set);
      return atom;
    }
    if (src_[pos_] != '\\') {
      atom.ch = next();
      return atom;
    }
    ++pos_;
    if (at_end()) throw Fail{"unterminated character set", start};
    char32_t c = next();
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (auto set = shorthand_set(a)) {
        atom.is_char = false;
        atom.set = std::move(*set);
        return atom;
      }
      if (a == 'p' || a == 'P') {
        // Closed before a \P negation, as outside classes.
        atom.is_char = false;
        RangeSet set = read_property(false, start);
        if (flags.i) set = case_closure(set);
        atom.set = a == 'P' ? complement_ranges(set) : std::move(set);
        return atom;
      }
      if (a == 'x' || a == 'u' || a == 'U') {
        atom.ch = read_hex_escape(a, start);
        return atom;
      }
      if (a == 'b') {
        atom.ch = 8;
        return atom;
      }
      if (auto ctl = control_escape(a)) {
        atom.ch = *ctl;
        return atom;
      }
      if (a >= '0' && a <= '9') throw Fail{"octal escapes are not supported", start};
      if (is_ascii_alnum(c)) throw Fail{std::string("bad escape \\") + a, start};
    }
    atom.ch = c;
    return atom;
  }

  static RangeSet apply_op(char op, const RangeSet& a, const RangeSet& b) {
    switch (op) {
      case '&': return intersect_ranges(a, b);
      case '-': return subtract_ranges(a, b);
      case '~': return symmetric_difference_ranges(a, b);
      default: return union_ranges(a, b);
    }
  }

  // Parses a bracket class at pos_ ('['); gives the set before negation,
  // which the caller applies. Under case insensitivity each member is
  // case-closed on its own (characters and ranges here, other sets by
  // read_class_atom), so that class shorthands stay as they are.
  void parse_class(const Flags& flags, std::size_t depth, RangeSet& out, bool& negated) {
    std::size_t start = pos_;
    if (depth > kNestLimit) throw Fail{"nesting limit of 250 exceeded", start};
    ++pos_;
    negated = eat('^');
    RangeSet result;
    bool have_result = false;
    char op = 0;
    RangeSet cur;    // the sets of the current operand
    RangeSet chars;  // its characters and ranges, closed when the operand ends
    auto operand = [&] { return union_ranges(cur, flags.i ? case_closure(chars) : chars); };
    bool first = true;
    auto unterminated = [&] { return Fail{"unterminated character set", start}; };
    while (true) {
      skip_verbose(flags);
      if (at_end()) throw unterminated();
      char c = src_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      if (!first && (c == '&' || c == '-' || c == '~') && byte_at(1) == c) {
        result = have_result ? apply_op(op, result, operand()) : operand();
        have_result = true;
        op = c;
        cur.clear();
        chars.clear();
        pos_ += 2;
        continue;
      }
      first = false;
      std::size_t item_at = pos_;
      ClassAtom atom = read_class_atom(flags, depth);
      if (!atom.is_char) {
        cur = union_ranges(cur, atom.set);
        continue;
      }
      std::size_t save = pos_;
      skip_verbose(flags);
      if (!at_end() && src_[pos_] == '-' && byte_at(1) != ']' && byte_at(1) != '-') {
        ++pos_;
        skip_verbose(flags);
        if (at_end()) throw unterminated();
        if (src_[pos_] == ']') {
          // "a -]" under verbose: the '-' is a member after all.
          chars.push_back({atom.ch, atom.ch});
          chars.push_back({'-', '-'});
          chars = normalize_ranges(std::move(chars));
          continue;
        }
        ClassAtom hi = read_class_atom(flags, depth);
        if (!hi.is_char || hi.ch < atom.ch) throw Fail{"bad character range", item_at};
        chars.push_back({atom.ch, hi.ch});
      } else {
        pos_ = save;
        chars.push_back({atom.ch, atom.ch});
      }
      chars = normalize_ranges(std::move(chars));
    }
    out = have_result ? apply_op(op, result, operand()) : operand();
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  Flags flags_;
  std::vector<std::optional<std::string>> names_;
  std::vector<std::uint32_t> open_;
};

// Lowering to the plain tree. The AST depth is bounded by the nesting limit;
// the guard only catches a broken invariant.
constexpr std::size_t kLowerDepthGuard = 8 * kNestLimit + 64;

Hir lower(const Ast& a, std::size_t depth) {
  if (depth > kLowerDepthGuard) throw InternalError("regex: syntax tree deeper than the nesting limit allows");
  switch (a.kind) {
    case AstKind::Empty:
      return Hir::empty();
    case AstKind::Literal: {
      if (a.case_insensitive) {
        auto partners = case_partners(a.ch);
        if (partners.size() > 1) {
          RangeSet set;
          for (char32_t p : partners) set.push_back({p, p});
          return Hir::cls(normalize_ranges(std::move(set)));
        }
      }
      std::string s;
      append_utf8(s, a.ch);
      return Hir::lit(std::move(s));
    }
    case AstKind::Class:
      return Hir::cls(a.ranges);
    case AstKind::Dot:
      return Hir::cls(a.dot_all ? any_char_set() : any_but_newline_set());
    case AstKind::Assertion:
      switch (a.assertion) {
        case AssertKind::StartText: return Hir::look_at(Look::Start);
        case AssertKind::EndText: return Hir::look_at(Look::End);
        case AssertKind::StartLine: return Hir::look_at(Look::StartLine);
        case AssertKind::EndLine: return Hir::look_at(Look::EndLine);
        case AssertKind::WordBoundary: return Hir::look_at(Look::WordBoundary);
        case AssertKind::NotWordBoundary: return Hir::look_at(Look::NotWordBoundary);
      }
      break;
    case AstKind::Concat: {
      std::vector<Hir> parts;
      for (const auto& c : a.children) {
        Hir h = lower(c, depth + 1);
        if (h.kind == HirKind::Literal && !parts.empty() && parts.back().kind == HirKind::Literal) {
          parts.back().literal += h.literal;
        } else if (h.kind == HirKind::Empty) {
          continue;
        } else {
          parts.push_back(std::move(h));
        }
      }
      if (parts.empty()) return Hir::empty();
      if (parts.size() == 1) return std::move(parts[0]);
      return Hir::concat(std::move(parts));
    }
    case AstKind::Alternation: {
      std::vector<Hir> branches;
      for (const auto& c : a.children) branches.push_back(lower(c, depth + 1));
      return Hir::alternation(std::move(branches));
    }
    case AstKind::Group:
      if (a.capturing) return Hir::capture(lower(a.children.at(0), depth + 1), a.capture_index, a.name);
      return lower(a.children.at(0), depth + 1);
    case AstKind::Repetition:
      return Hir::repeat(lower(a.children.at(0), depth + 1), a.min, a.max, a.greedy);
    case AstKind::LookAround:
      throw Fail{"look-around is not supported here", a.start};
    case AstKind::BackRef:
      throw Fail{"back-references are not supported here", a.start};
    case AstKind::Atomic:
      throw Fail{"atomic groups are not supported here", a.start};
  }
  throw InternalError("regex: unknown syntax node kind");
}

}  // namespace

std::expected<ParsedPattern, SyntaxError> parse_pattern(std::string_view pattern, const SyntaxSettings& settings) {
  return Parser(pattern, settings).run();
}

std::expected<Hir, SyntaxError> lower_to_hir(const ParsedPattern& parsed) {
  try {
    return lower(parsed.root, 0);
  } catch (const Fail& f) {
    return std::unexpected(SyntaxError{f.message, f.offset});
  }
}

std::expected<Hir, SyntaxError> parse_hir(std::string_view pattern, const SyntaxSettings& settings) {
  auto parsed = parse_pattern(pattern, settings);
  if (!parsed) return std::unexpected(parsed.error());
  return lower_to_hir(*parsed);
}

}  // namespace quenvik::regex
