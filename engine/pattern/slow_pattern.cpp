// Slow-pattern analysis (see slow_pattern.h). The walks recurse over trees
// whose depth the dialect parser bounds; past kDepthGuard a walk answers
// none, the answer that turns the optimisation it feeds off. Each level
// checks the thread's stack for room, as every walk of a pattern does.
#include "engine/pattern/slow_pattern.h"

#include <algorithm>
#include <string_view>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/base/utf8.h"
#include "engine/regex/unicode.h"

namespace quenvik {

using regex::ExprAssertion;
using regex::ExprKind;
using regex::ExprNode;
using regex::kUnboundedCount;
using regex::LookDir;

namespace {

constexpr std::size_t kDepthGuard = 4096;
constexpr std::uint64_t kU = kUnboundedCount;

// A width that saturates in a sum or product must compare equal to "unbounded"; were the two
// constants to differ, an overflowed width would pass for a real count.
static_assert(kU == kSaturated);

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two bytes C3 A9 count
// as one character.
std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char b : s)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

bool is_ascii_alnum_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A bracket piece "[...]" longer than one byte without a further '['.
bool plain_bracket(std::string_view d) {
  if (d.size() < 2 || d.front() != '[' || d.back() != ']') return false;
  // The inner '[' rules out nested classes and also two classes in a row: "[a][b]" begins and ends
  // with brackets but matches two characters.
  return d.substr(1, d.size() - 2).find('[') == std::string_view::npos;
}

bool two_byte_letter_escape(std::string_view d) {
  return d.size() == 2 && d[0] == '\\' && is_ascii_alnum_byte(static_cast<unsigned char>(d[1]));
}

// Everything except the two end assertions is treated as depending on the character in front of
// the position, word boundaries included.
bool is_backward(ExprAssertion a) { return a != ExprAssertion::EndText && a != ExprAssertion::EndLine; }

// Computes a lower bound on the width while carrying `before`, the characters certain to precede
// the node within the match. None means that something could look left of the match start; a
// single such node makes the whole answer none.
std::optional<std::uint64_t> min_before(const ExprNode& n, std::uint64_t before, std::size_t depth) {
  require_stack_room(regex::kPatternTooDeepForStack);
  if (depth > kDepthGuard) return std::nullopt;
  switch (n.kind) {
    case ExprKind::Empty:
      return 0;
    case ExprKind::AnyChar:
      return 1;
    case ExprKind::Assertion:
      if (!is_backward(n.assertion)) return 0;
      // One character of the match in front is enough for an assertion to decide the same way on a
      // slice.
      if (before > 0) return 0;
      return std::nullopt;
    case ExprKind::Literal:
      return count_chars(n.text);
    case ExprKind::Concat: {
      std::uint64_t sum = 0;
      for (const auto& c : n.children) {
        // Each child sees the widths of its left siblings added to `before`. In ab\b the assertion
        // sees 2 and passes, while in \bab it sees 0 and the result is none.
        auto w = min_before(c, saturating_add(before, sum), depth + 1);
        if (!w) return std::nullopt;
        sum = saturating_add(sum, *w);
      }
      return sum;
    }
    case ExprKind::Alternation: {
      std::uint64_t best = kU;
      for (const auto& c : n.children) {
        auto w = min_before(c, before, depth + 1);
        if (!w) return std::nullopt;
        best = std::min(best, *w);
      }
      // If best never dropped below its start value, for instance with no branches, 0 is returned
      // as the bound that claims least.
      return best == kU ? 0 : best;
    }
    case ExprKind::Group:
    case ExprKind::Atomic:
      if (n.children.empty()) return std::nullopt;
      return min_before(n.children[0], before, depth + 1);
    case ExprKind::LookAround: {
      if (n.children.empty()) return std::nullopt;
      if (n.look_dir == LookDir::Ahead || n.look_dir == LookDir::AheadNegated) {
        // The look-ahead consumes nothing, but its body is still walked, since a look-behind
        // nested in it could reach before the match start.
        if (!min_before(n.children[0], before, depth + 1)) return std::nullopt;
        return 0;
      }
      // A look-behind reaches back at most its body's maximum width. ab(?<=b) needs 1 and has 2,
      // so it passes; (?<=a)b needs 1 and has 0.
      auto w = max_width(n.children[0]);
      if (w && *w <= before) return 0;
      return std::nullopt;
    }
    case ExprKind::Repetition: {
      if (n.children.empty()) return std::nullopt;
      // The body is checked with the `before` of the first round, the smallest one; later rounds
      // have at least as much in front. A body that gives none does so even when lo is 0.
      auto w = min_before(n.children[0], before, depth + 1);
      if (!w) return std::nullopt;
      return saturating_mul(*w, n.lo);
    }
    case ExprKind::Delegated: {
      std::string_view d = n.text;
      if (d.empty()) return 0;
      if (d.front() == '[') return plain_bracket(d) ? 1 : 0;
      // Delegated text of unrecognised form counts as 0, which is still a valid minimum.
      return two_byte_letter_escape(d) ? 1 : 0;
    }
    case ExprKind::BackRef:
    case ExprKind::BackRefRecursion:
      // The referenced group may have matched the empty string, so nothing can be counted.
      return 0;
    default:
      return std::nullopt;
  }
}

// The counterpart upper bound: where min_before may fall back to 0, this walk must answer none,
// because too small a maximum would let a look-behind pass that reaches too far.
std::optional<std::uint64_t> max_w(const ExprNode& n, std::size_t depth) {
  require_stack_room(regex::kPatternTooDeepForStack);
  if (depth > kDepthGuard) return std::nullopt;
  switch (n.kind) {
    case ExprKind::Empty:
      return 0;
    case ExprKind::AnyChar:
      return 1;
    case ExprKind::Literal:
      return count_chars(n.text);
    case ExprKind::Concat: {
      std::uint64_t sum = 0;
      for (const auto& c : n.children) {
        auto w = max_w(c, depth + 1);
        if (!w) return std::nullopt;
        sum = saturating_add(sum, *w);
      }
      return sum;
    }
    case ExprKind::Alternation: {
      std::uint64_t best = 0;
      for (const auto& c : n.children) {
        auto w = max_w(c, depth + 1);
        if (!w) return std::nullopt;
        best = std::max(best, *w);
      }
      return best;
    }
    case ExprKind::Group:
    case ExprKind::Atomic:
      if (n.children.empty()) return std::nullopt;
      return max_w(n.children[0], depth + 1);
    case ExprKind::Repetition: {
      if (n.children.empty()) return std::nullopt;
      auto w = max_w(n.children[0], depth + 1);
      if (!w) return std::nullopt;
      // This must come before the unbounded check: a zero-width body stays zero-width however
      // often it repeats.
      if (*w == 0) return 0;
      if (n.hi == kU) return std::nullopt;
      // Tests by division whether the product would exceed the limit, before multiplying; hi of 0
      // is excluded to avoid dividing by zero. (?:ab){2,5} gives 2 * 5 = 10.
      if (n.hi != 0 && *w > kU / n.hi) return std::nullopt;
      return *w * n.hi;
    }
    case ExprKind::Delegated:
      if (plain_bracket(n.text) || two_byte_letter_escape(n.text)) return 1;
      return std::nullopt;
    default:
      return std::nullopt;  // assertions, look-around, back-references and the rest
  }
}

// Adds c and, when ci, its other ASCII case and the lead bytes of its
// non-ASCII case partners.
void add_with_case(FirstBytes& fb, std::uint8_t c, bool ci) {
  for (std::uint8_t b : ascii_case_variants({c}, ci)) fb.bytes[b] = 1;
  if (!ci) return;
  for (char32_t p : regex::case_partners(c)) {
    if (p < 0x80) continue;
    std::string enc;
    append_utf8(enc, p);
    // Only the lead byte matters to a first-byte set: for k this adds E2, the first byte of
    // U+212A, beside k and K.
    fb.bytes[static_cast<unsigned char>(enc[0])] = 1;
  }
}

std::optional<FirstBytes> delegated_first(const ExprNode& n) {
  std::string_view d = n.text;
  if (d.empty()) return std::nullopt;
  FirstBytes fb;
  auto c0 = static_cast<unsigned char>(d[0]);
  if (is_ascii_alnum_byte(c0) || c0 == '_') {
    add_with_case(fb, c0, n.case_insensitive);
    return fb;
  }
  if (c0 != '[') return std::nullopt;
  // A negated class is refused because its matches include non-ASCII characters, which this
  // byte-wise reading does not enumerate.
  if (d.size() < 3 || d.back() != ']' || d[1] == '^') return std::nullopt;
  std::string_view body = d.substr(1, d.size() - 2);
  // Nested classes, escapes and non-ASCII members cannot be read byte by byte, so they make the
  // whole class unknown instead of being skipped.
  auto bad = [](unsigned char c) { return c >= 0x80 || c == '[' || c == '\\' || c == ']'; };
  std::vector<std::uint8_t> members;
  for (std::size_t i = 0; i < body.size();) {
    auto c = static_cast<unsigned char>(body[i]);
    if (bad(c)) return std::nullopt;
    // A hyphen forms a range only with a member after it; in [a-] it is a plain member.
    if (i + 2 < body.size() && body[i + 1] == '-' && body[i + 2] != ']') {
      auto e = static_cast<unsigned char>(body[i + 2]);
      if (e >= 0x80 || e == '\\' || e < c) return std::nullopt;
      for (unsigned v = c; v <= e; ++v) members.push_back(static_cast<std::uint8_t>(v));
      i += 3;
    } else {
      members.push_back(c);
      ++i;
    }
  }
  for (std::uint8_t m : members) add_with_case(fb, m, n.case_insensitive);
  return fb;
}

// The set may contain too many bytes but must not lack one, or a prefilter using it would skip
// real matches. Whatever cannot be bounded therefore gives none.
std::optional<FirstBytes> first(const ExprNode& n, std::size_t depth) {
  require_stack_room(regex::kPatternTooDeepForStack);
  if (depth > kDepthGuard) return std::nullopt;
  switch (n.kind) {
    case ExprKind::Empty:
    case ExprKind::Assertion:
    case ExprKind::LookAround: {
      FirstBytes fb;
      // A zero-width node adds no bytes and is marked nullable, so an enclosing Concat goes on to
      // the next child; ignoring its condition can only widen the set.
      fb.nullable = true;
      return fb;
    }
    case ExprKind::Literal: {
      FirstBytes fb;
      if (n.text.empty()) {
        fb.nullable = true;
        return fb;
      }
      auto c = static_cast<unsigned char>(n.text[0]);
      if (n.case_insensitive) {
        // With a non-ASCII first character, a case partner may begin with a different lead byte,
        // which this byte alone does not reveal.
        if (c >= 0x80) return std::nullopt;
        add_with_case(fb, c, true);
      } else {
        fb.bytes[c] = 1;
      }
      return fb;
    }
    case ExprKind::Concat: {
      FirstBytes fb;
      for (const auto& c : n.children) {
        auto sub = first(c, depth + 1);
        if (!sub) return std::nullopt;
        for (int b = 0; b < 256; ++b) fb.bytes[b] |= sub->bytes[b];
        // Children past the first one that must consume something cannot begin the match: a?bc
        // gives a and b, not c. Only a sequence of nullable children reaches the end of the loop.
        if (!sub->nullable) return fb;
      }
      fb.nullable = true;
      return fb;
    }
    case ExprKind::Alternation: {
      FirstBytes fb;
      for (const auto& c : n.children) {
        auto sub = first(c, depth + 1);
        if (!sub) return std::nullopt;
        for (int b = 0; b < 256; ++b) fb.bytes[b] |= sub->bytes[b];
        fb.nullable = fb.nullable || sub->nullable;
      }
      return fb;
    }
    case ExprKind::Group:
    case ExprKind::Atomic:
      if (n.children.empty()) return std::nullopt;
      return first(n.children[0], depth + 1);
    case ExprKind::Repetition: {
      if (n.children.empty()) return std::nullopt;
      auto sub = first(n.children[0], depth + 1);
      if (!sub) return std::nullopt;
      // With a minimum of 0 the body may be skipped, so whatever follows can also begin the match.
      sub->nullable = sub->nullable || n.lo == 0;
      return sub;
    }
    case ExprKind::Delegated:
      return delegated_first(n);
    default:
      return std::nullopt;  // any character, back-references and the rest
  }
}

}  // namespace

std::optional<std::uint64_t> min_width_before(const ExprNode& node, std::uint64_t before) {
  return min_before(node, before, 0);
}

std::optional<std::uint64_t> max_width(const ExprNode& node) { return max_w(node, 0); }

std::optional<FirstBytes> first_bytes(const ExprNode& node) { return first(node, 0); }

std::vector<std::uint8_t> ascii_case_variants(const std::vector<std::uint8_t>& bytes, bool case_insensitive) {
  std::vector<std::uint8_t> out = bytes;
  if (!case_insensitive) return out;
  // Iterates over the input, not `out`, so the appended letters are not flipped again and the
  // growing vector is not walked while it reallocates. {k, 1} becomes {k, 1, K}.
  for (std::uint8_t b : bytes) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
  }
  return out;
}

}  // namespace quenvik
