// Pattern width analysis (see width.h). The rewrites walk the text by code
// point with one shared scan: a backslash and the character after it form
// one escape; a class opens at '[' (with an optional '^' and an optional ']'
// right after it, all part of the opening) and closes at the first
// unescaped ']'. Bytes that are not valid UTF-8 are walked one by one and
// copied unchanged. The walks over the plain tree check the thread's stack
// for room at each level besides their depth guard.
#include "engine/pattern/width.h"

#include <vector>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"
#include "engine/base/utf8.h"
#include "engine/pattern/py_regex.h"
#include "engine/pattern/re_flags.h"
#include "engine/regex/backtrack.h"
#include "engine/regex/syntax.h"

namespace quenvik {

namespace {

constexpr std::uint64_t kU = kUnboundedWidth;
constexpr std::size_t kDepthGuard = 4096;

static_assert(kU == kSaturated);

// The text split into code points (each as its UTF-8 bytes).
class Chars {
 public:
  explicit Chars(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      char32_t cp = 0;
      int len = 1;
      if (!decode_utf8(text, i, cp, len)) len = 1;  // an invalid byte is a character of its own
      chars_.push_back(text.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    }
  }
  std::size_t size() const { return chars_.size(); }
  bool is(std::size_t i, char c) const { return i < chars_.size() && chars_[i].size() == 1 && chars_[i][0] == c; }
  bool is_digit(std::size_t i) const {
    return i < chars_.size() && chars_[i].size() == 1 && chars_[i][0] >= '0' && chars_[i][0] <= '9';
  }
  char ascii(std::size_t i) const { return i < chars_.size() && chars_[i].size() == 1 ? chars_[i][0] : '\0'; }
  std::string_view at(std::size_t i) const { return chars_.at(i); }
  void copy(std::size_t from, std::size_t to, std::string& out) const {
    for (std::size_t k = from; k < to && k < chars_.size(); ++k) out += chars_[k];
  }
  // The end of a class opening at `i` ('['): past '[', an optional '^' and an
  // optional ']'.
  std::size_t class_opening_end(std::size_t i) const {
    std::size_t j = i + 1;
    if (is(j, '^')) ++j;
    if (is(j, ']')) ++j;
    return j;
  }

 private:
  std::vector<std::string_view> chars_;
};

// Walks the text with the shared scan and calls `outside(i, out)` at every
// position outside classes and escapes, and `escape(i, out)` at every escape,
// inside classes too; each returns the number of characters it consumed and
// wrote (0: the walker copies one character, or the two of the escape).
// Class contents are copied.
template <typename Fn, typename EscapeFn>
std::string walk(const Chars& cs, Fn outside, EscapeFn escape) {
  std::string out;
  std::size_t i = 0;
  bool in_class = false;
  while (i < cs.size()) {
    if (cs.is(i, '\\')) {
      std::size_t used = escape(i, out);
      if (used == 0) {
        cs.copy(i, i + 2, out);
        used = 2;
      }
      i += used;
      continue;
    }
    if (in_class) {
      if (cs.is(i, ']')) in_class = false;
      out += cs.at(i);
      ++i;
      continue;
    }
    if (cs.is(i, '[')) {
      std::size_t j = cs.class_opening_end(i);
      cs.copy(i, j, out);
      i = j;
      in_class = true;
      continue;
    }
    std::size_t used = outside(i, out);
    if (used == 0) {
      out += cs.at(i);
      used = 1;
    }
    i += used;
  }
  return out;
}

// The same walk with every escape copied as it stands.
template <typename Fn>
std::string walk(const Chars& cs, Fn outside) {
  return walk(cs, outside, [](std::size_t, std::string&) -> std::size_t { return 0; });
}

struct GroupRecord {
  std::optional<std::string> name;
  std::uint32_t number = 0;
  std::size_t body_start = 0;
  std::optional<std::size_t> body_end;
};

Width width_of(const regex::Hir& h, std::size_t depth) {
  using regex::HirKind;
  require_stack_room(regex::kPatternTooDeepForStack);
  if (depth > kDepthGuard) throw InternalError("width: syntax tree too deep");
  switch (h.kind) {
    case HirKind::Empty:
    case HirKind::Look:
      return {0, 0};
    case HirKind::Literal: {
      std::uint64_t n = 0;
      const std::string& text = h.literal();
      if (find_invalid_utf8(text) != std::string_view::npos) {
        n = text.size();
      } else {
        for (unsigned char b : text)
          if ((b & 0xC0) != 0x80) ++n;
      }
      return {n, n};
    }
    case HirKind::Class:
      return {1, 1};
    case HirKind::Capture:
      return width_of(h.children.at(0), depth + 1);
    case HirKind::Concat: {
      Width w{0, 0};
      for (const auto& c : h.children) {
        Width cw = width_of(c, depth + 1);
        w.min = saturating_add(w.min, cw.min);
        w.max = saturating_add(w.max, cw.max);
      }
      return w;
    }
    case HirKind::Alternation: {
      Width w{kU, 0};
      for (const auto& c : h.children) {
        Width cw = width_of(c, depth + 1);
        w.min = std::min(w.min, cw.min);
        w.max = std::max(w.max, cw.max);
      }
      return w;
    }
    case HirKind::Repetition: {
      Width b = width_of(h.children.at(0), depth + 1);
      Width w;
      w.min = saturating_mul(b.min, h.min);
      w.max = h.max ? saturating_mul(b.max, *h.max) : (b.max == 0 ? 0 : kU);
      return w;
    }
  }
  throw InternalError("width: unknown syntax node kind");
}

bool newline_in(const regex::Hir& h, std::size_t depth) {
  using regex::HirKind;
  require_stack_room(regex::kPatternTooDeepForStack);
  if (depth > kDepthGuard) throw InternalError("width: syntax tree too deep");
  switch (h.kind) {
    case HirKind::Literal:
      return h.literal().find('\n') != std::string::npos;
    case HirKind::Class:
      for (const auto& r : h.ranges())
        if (r.lo <= 10 && r.hi >= 10) return true;
      return false;
    case HirKind::Repetition:
    case HirKind::Capture:
    case HirKind::Concat:
    case HirKind::Alternation:
      for (const auto& c : h.children)
        if (newline_in(c, depth + 1)) return true;
      return false;
    case HirKind::Empty:
    case HirKind::Look:
      return false;
  }
  return false;
}

// Steps 1 and the flag merge: the text translated (with the global verbose
// and multi-line modes, as the lexer translates it), or left as it is when a
// construct has no rewrite; then, as the scanner compiles it, the global flag
// letters in a scoped group, with a newline before the closing parenthesis
// when the pattern ends inside a verbose comment. The flags are merged after
// the translation, so that a pattern that opens with its own inline flags
// does not read as having global flags in mid-pattern.
std::string translate_with_flags(std::string_view text, std::uint32_t flags) {
  PyRegexFlags f;
  f.verbose = (flags & kReVerbose) != 0;
  f.multiline = (flags & kReMultiline) != 0;
  PyRegexTranslation tr = translate_py_regex(text, f);
  bool untranslatable = false;
  for (const auto& c : tr.constructs)
    if (!is_rewritten_construct(c.kind)) untranslatable = true;
  std::string out = untranslatable ? std::string(text) : std::move(tr.text);
  const std::string letters = inline_flag_letters(flags);
  if (letters.empty()) return out;
  return "(?" + letters + ":" + out + (tr.ends_in_comment ? "\n" : "") + ")";
}

}  // namespace

Width tree_width(const regex::Hir& node) { return width_of(node, 0); }

bool may_match_newline(const regex::Hir& node) { return newline_in(node, 0); }

std::optional<regex::Hir> parse_pattern_tree(std::string_view text, bool dot_matches_newline) {
  regex::SyntaxSettings settings;
  settings.dot_matches_newline = dot_matches_newline;
  auto h = regex::parse_hir(text, settings);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::optional<std::string> fill_empty_min_ranges(std::string_view text) {
  Chars cs(text);
  bool filled = false;
  std::string out = walk(cs, [&](std::size_t i, std::string& o) -> std::size_t {
    if (!cs.is(i, '{')) return 0;
    std::size_t j = i + 1;
    std::size_t lo_digits = 0;
    while (cs.is_digit(j)) ++j, ++lo_digits;
    bool comma = cs.is(j, ',');
    if (comma) {
      ++j;
      while (cs.is_digit(j)) ++j;
    }
    if (!cs.is(j, '}') || (lo_digits == 0 && !comma)) return 0;
    if (lo_digits == 0) {
      o += "{0";
      cs.copy(i + 1, j + 1, o);
      filled = true;
    } else {
      cs.copy(i, j + 1, o);
    }
    return j + 1 - i;
  });
  if (!filled) return std::nullopt;
  return out;
}

std::string rewrite_atomic_groups(std::string_view text) {
  Chars cs(text);
  return walk(cs, [&](std::size_t i, std::string& o) -> std::size_t {
    if (cs.is(i, '(') && cs.is(i + 1, '?') && cs.is(i + 2, '>')) {
      o += "(?:";
      return 3;
    }
    return 0;
  });
}

std::expected<std::string, std::string> inline_back_references(std::string_view text) {
  Chars cs(text);
  const std::size_t n = cs.size();
  // Group pass.
  std::vector<GroupRecord> groups;
  std::vector<std::optional<std::size_t>> stack;  // index into groups, or none for non-capturing
  {
    std::size_t i = 0;
    bool in_class = false;
    while (i < n) {
      if (cs.is(i, '\\')) {
        i += 2;
        continue;
      }
      if (in_class) {
        if (cs.is(i, ']')) in_class = false;
        ++i;
        continue;
      }
      if (cs.is(i, '[')) {
        i = cs.class_opening_end(i);
        in_class = true;
        continue;
      }
      if (cs.is(i, '(')) {
        if (!cs.is(i + 1, '?')) {
          groups.push_back({std::nullopt, static_cast<std::uint32_t>(groups.size() + 1), i + 1, std::nullopt});
          stack.push_back(groups.size() - 1);
        } else if ((cs.is(i + 2, 'P') && cs.is(i + 3, '<')) ||
                   (cs.is(i + 2, '<') && !cs.is(i + 3, '=') && !cs.is(i + 3, '!'))) {
          std::size_t name_start = cs.is(i + 2, 'P') ? i + 4 : i + 3;
          std::size_t k = name_start;
          while (k < n && !cs.is(k, '>')) ++k;
          std::string name;
          cs.copy(name_start, k, name);
          groups.push_back({name, static_cast<std::uint32_t>(groups.size() + 1), k + 1, std::nullopt});
          stack.push_back(groups.size() - 1);
        } else {
          stack.push_back(std::nullopt);
        }
        ++i;
        continue;
      }
      if (cs.is(i, ')')) {
        if (!stack.empty()) {
          if (stack.back()) groups.at(*stack.back()).body_end = i;
          stack.pop_back();
        }
      }
      ++i;
    }
  }
  auto fail = [&] {
    return std::unexpected("uncompilable regex `" + message_excerpt(text) + "`: unresolved back-reference");
  };
  auto resolve = [&](const GroupRecord* g, std::size_t at, std::string& out) -> bool {
    if (!g || !g->body_end || *g->body_end >= at || g->body_start > *g->body_end) return false;
    out += "(?:";
    cs.copy(g->body_start, *g->body_end, out);
    out += ")";
    return true;
  };
  auto by_number = [&](std::uint32_t num) -> const GroupRecord* {
    if (num == 0 || num > groups.size()) return nullptr;
    return &groups[num - 1];
  };
  // Output pass. A reference that does not resolve marks the pass failed;
  // the walk then consumes the rest of the reference and its output is dropped.
  bool failed = false;
  std::string out = walk(
      cs,
      [&](std::size_t i, std::string& o) -> std::size_t {
        if (!(cs.is(i, '(') && cs.is(i + 1, '?') && cs.is(i + 2, 'P') && cs.is(i + 3, '='))) return 0;
        std::size_t k = i + 4;
        while (k < n && !cs.is(k, ')')) ++k;
        if (k >= n) {
          failed = true;
          return n - i;
        }
        std::string name;
        cs.copy(i + 4, k, name);
        const GroupRecord* g = nullptr;
        for (const auto& rec : groups)
          if (rec.name && *rec.name == name) {
            g = &rec;
            break;
          }
        if (!resolve(g, i, o)) failed = true;
        return k + 1 - i;
      },
      [&](std::size_t i, std::string& o) -> std::size_t {
        char d = cs.ascii(i + 1);
        if (d < '1' || d > '9') return 0;
        std::uint32_t num = static_cast<std::uint32_t>(d - '0');
        std::size_t len = 2;
        if (cs.is_digit(i + 2)) {
          std::uint32_t two = num * 10 + static_cast<std::uint32_t>(cs.ascii(i + 2) - '0');
          if (by_number(two)) {
            num = two;
            len = 3;
          }
        }
        if (!resolve(by_number(num), i, o)) failed = true;
        return len;
      });
  if (failed) return fail();
  return out;
}

std::string strip_lookarounds(std::string_view text) {
  Chars cs(text);
  const std::size_t n = cs.size();
  return walk(cs, [&](std::size_t i, std::string&) -> std::size_t {
    if (!cs.is(i, '(') || !cs.is(i + 1, '?')) return 0;
    bool look =
        cs.is(i + 2, '=') || cs.is(i + 2, '!') || (cs.is(i + 2, '<') && (cs.is(i + 3, '=') || cs.is(i + 3, '!')));
    if (!look) return 0;
    std::size_t depth = 0;
    std::size_t k = i;
    bool in_class = false;
    while (k < n) {
      if (cs.is(k, '\\')) {
        k += 2;
        continue;
      }
      if (in_class) {
        if (cs.is(k, ']')) in_class = false;
        ++k;
        continue;
      }
      if (cs.is(k, '[')) {
        k = cs.class_opening_end(k);
        in_class = true;
        continue;
      }
      if (cs.is(k, '(')) ++depth;
      if (cs.is(k, ')') && --depth == 0) return k + 1 - i;
      ++k;
    }
    return n - i;  // never closed: the rest of the text goes
  });
}

std::expected<Width, std::string> pattern_width(std::string_view text_in, std::uint32_t g_regex_flags) {
  // 1. Translate, unless a construct has no rewrite; merge the global flags.
  std::string prepared = translate_with_flags(text_in, g_regex_flags);
  // 2. Fill empty lower bounds.
  if (prepared.find('{') != std::string::npos) {
    if (auto filled = fill_empty_min_ranges(prepared)) prepared = std::move(*filled);
  }
  // 3. First parse.
  if (auto tree = regex::parse_hir(prepared, regex::SyntaxSettings{})) return tree_width(*tree);
  // 4. Rewrite and parse again.
  auto inlined = inline_back_references(rewrite_atomic_groups(prepared));
  if (!inlined) return std::unexpected(inlined.error());
  std::string rewritten = strip_lookarounds(*inlined);
  if (auto tree = regex::parse_hir(rewritten, regex::SyntaxSettings{})) return tree_width(*tree);
  // 5. Ask the backtracking engine whether the empty text matches.
  auto compiled = regex::BacktrackRegex::compile(prepared);
  if (!compiled) return std::unexpected("uncompilable regex `" + message_excerpt(prepared) + "`: " + compiled.error());
  auto kept = regex::BacktrackRegex::compile(rewritten);
  const regex::BacktrackRegex& re = kept ? *kept : *compiled;
  auto empty = re.matches_empty();
  if (empty && *empty) return Width{0, kU};
  return Width{1, kU};
}

bool regexp_may_match_newline(std::string_view regexp, bool dot_matches_newline) {
  if (auto tree = parse_pattern_tree(regexp, dot_matches_newline)) return may_match_newline(*tree);
  auto inlined = inline_back_references(rewrite_atomic_groups(regexp));
  if (!inlined) return true;
  if (auto tree = parse_pattern_tree(strip_lookarounds(*inlined), dot_matches_newline)) return may_match_newline(*tree);
  return true;
}

}  // namespace quenvik
