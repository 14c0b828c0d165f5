// ICU-backed code-point sets for the regex dialect (see unicode.h). Tables are
// built once per process on first use and are immutable afterwards. Those
// made with ICU are EngineOnce values, and every set ICU builds is built
// under one engine lock: ICU's first use of a property's data takes ICU's
// own locks, and a child forked while another thread was inside would wait
// for them for ever (engine/threads/engine_once.h).
#include "engine/regex/unicode.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "engine/base/common.h"
#include "engine/threads/engine_lock.h"
#include "engine/threads/engine_once.h"

namespace quenvik::regex {

namespace {

constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;

RangeSet from_icu(const icu::UnicodeSet& set) {
  RangeSet out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.push_back({static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i))});
  }
  // Surrogates never occur in UTF-8 text; keeping them out keeps every class
  // a set of scalar values.
  return subtract_ranges(normalize_ranges(std::move(out)), RangeSet{{kSurrogateLo, kSurrogateHi}});
}

constinit std::mutex icu_sets;

std::optional<RangeSet> set_from_pattern(const std::u16string& pattern) {
  EngineLock lock(icu_sets);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text(pattern.data(), static_cast<int32_t>(pattern.size()));
  icu::UnicodeSet set(text, status);
  if (U_FAILURE(status)) return std::nullopt;
  return from_icu(set);
}

RangeSet required_set(const char16_t* pattern) {
  auto set = set_from_pattern(pattern);
  if (!set) throw InternalError("regex: built-in Unicode set failed to build");
  return std::move(*set);
}

// Case partners of every character whose partner set is more than itself.
struct CaseTable {
  std::vector<char32_t> keys;                   // sorted
  std::vector<std::vector<char32_t>> partners;  // parallel to keys
};

constinit EngineOnce<CaseTable> case_table_once;
constinit EngineOnce<RangeSet> digit_set_once;
constinit EngineOnce<RangeSet> word_set_once;
constinit EngineOnce<RangeSet> space_set_once;

// Walks every code point: some milliseconds, once.
const CaseTable& case_table() {
  return case_table_once.get([] {
    std::vector<char32_t> interesting;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      if (c == kSurrogateLo) c = kSurrogateHi + 1;
      auto lo = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      auto up = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      if (lo != c || up != c) {
        interesting.push_back(c);
        interesting.push_back(lo);
        interesting.push_back(up);
      }
    }
    std::sort(interesting.begin(), interesting.end());
    interesting.erase(std::unique(interesting.begin(), interesting.end()), interesting.end());
    std::unordered_map<char32_t, std::vector<char32_t>> by_lower, by_upper;
    for (char32_t c : interesting) {
      by_lower[static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))].push_back(c);
      by_upper[static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)))].push_back(c);
    }
    CaseTable t;
    for (char32_t c : interesting) {
      std::vector<char32_t> p = by_lower[static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))];
      const auto& q = by_upper[static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)))];
      p.insert(p.end(), q.begin(), q.end());
      std::sort(p.begin(), p.end());
      p.erase(std::unique(p.begin(), p.end()), p.end());
      if (p.size() > 1) {
        t.keys.push_back(c);
        t.partners.push_back(std::move(p));
      }
    }
    return t;
  });
}

}  // namespace

RangeSet normalize_ranges(RangeSet ranges) {
  // Most sets come here in order already (ICU's, and those that the set
  // operations below make), some of thousands of ranges: the check is one
  // pass, the sort it spares about twenty.
  const auto before = [](const ClassRange& a, const ClassRange& b) {
    return a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi);
  };
  if (!std::is_sorted(ranges.begin(), ranges.end(), before)) std::sort(ranges.begin(), ranges.end(), before);
  RangeSet out;
  for (const auto& r : ranges) {
    if (r.lo > r.hi) continue;
    if (!out.empty() && (r.lo <= out.back().hi || r.lo == out.back().hi + 1)) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

RangeSet union_ranges(const RangeSet& a, const RangeSet& b) {
  RangeSet all = a;
  all.insert(all.end(), b.begin(), b.end());
  return normalize_ranges(std::move(all));
}

RangeSet complement_ranges(const RangeSet& a) {
  RangeSet out;
  char32_t next = 0;
  bool done = false;
  for (const auto& r : a) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    if (r.hi >= kMaxCodePoint) {
      done = true;
      break;
    }
    next = r.hi + 1;
  }
  if (!done) out.push_back({next, kMaxCodePoint});
  RangeSet surrogates{{kSurrogateLo, kSurrogateHi}};
  // Subtract surrogates without recursion through complement_ranges.
  RangeSet res;
  for (const auto& r : out) {
    if (r.hi < kSurrogateLo || r.lo > kSurrogateHi) {
      res.push_back(r);
      continue;
    }
    if (r.lo < kSurrogateLo) res.push_back({r.lo, kSurrogateLo - 1});
    if (r.hi > kSurrogateHi) res.push_back({kSurrogateHi + 1, r.hi});
  }
  return res;
}

RangeSet intersect_ranges(const RangeSet& a, const RangeSet& b) {
  RangeSet out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t lo = std::max(a[i].lo, b[j].lo);
    char32_t hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].hi < b[j].hi)
      ++i;
    else
      ++j;
  }
  return normalize_ranges(std::move(out));
}

RangeSet subtract_ranges(const RangeSet& a, const RangeSet& b) {
  RangeSet out;
  std::size_t j = 0;
  for (const auto& r : a) {
    char32_t lo = r.lo;
    bool gone = false;
    while (j < b.size() && b[j].hi < lo) ++j;
    std::size_t k = j;
    while (k < b.size() && b[k].lo <= r.hi) {
      if (b[k].lo > lo) out.push_back({lo, b[k].lo - 1});
      if (b[k].hi >= r.hi) {
        gone = true;
        break;
      }
      lo = b[k].hi + 1;
      ++k;
    }
    if (!gone) out.push_back({lo, r.hi});
  }
  return normalize_ranges(std::move(out));
}

RangeSet symmetric_difference_ranges(const RangeSet& a, const RangeSet& b) {
  return union_ranges(subtract_ranges(a, b), subtract_ranges(b, a));
}

bool ranges_contain(const RangeSet& a, char32_t c) {
  auto it = std::upper_bound(a.begin(), a.end(), c, [](char32_t v, const ClassRange& r) { return v < r.lo; });
  if (it == a.begin()) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

const RangeSet& any_char_set() {
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& set = *new RangeSet{{0, kSurrogateLo - 1}, {kSurrogateHi + 1, kMaxCodePoint}};
  return set;
}

const RangeSet& any_but_newline_set() {
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& set = *new RangeSet{{0, 9}, {11, kSurrogateLo - 1}, {kSurrogateHi + 1, kMaxCodePoint}};
  return set;
}

const RangeSet& digit_set() {
  return digit_set_once.get([] { return required_set(u"[\\p{Nd}]"); });
}

const RangeSet& word_set() {
  // Python's str.isalnum() or '_': letters, every character with a numeric type.
  return word_set_once.get([] { return required_set(u"[\\p{L}\\P{Numeric_Type=None}_]"); });
}

const RangeSet& space_set() {
  // Python's str.isspace(): White_Space plus the four information separators.
  return space_set_once.get([] { return required_set(u"[\\p{White_Space}\\u001C-\\u001F]"); });
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

bool is_word_char(char32_t c) { return ranges_contain(word_set(), c); }

std::optional<RangeSet> property_set(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::u16string pattern = u"\\p{";
  for (unsigned char b : name) {
    // Property names are ASCII; anything else (or ICU set syntax) is unknown.
    if (b >= 0x80 || b == '[' || b == ']' || b == '\\' || b == '{' || b == '}' || b == '$' || b == '&' || b == '^' ||
        b == ':')
      return std::nullopt;
    pattern.push_back(static_cast<char16_t>(b));
  }
  pattern += u"}";
  return set_from_pattern(pattern);
}

std::optional<RangeSet> posix_ascii_set(std::string_view name) {
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& kTable = *new std::vector<std::pair<std::string_view, RangeSet>>{
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const auto& [n, set] : kTable)
    if (n == name) return set;
  return std::nullopt;
}

std::vector<char32_t> case_partners(char32_t c) {
  const auto& t = case_table();
  auto it = std::lower_bound(t.keys.begin(), t.keys.end(), c);
  if (it == t.keys.end() || *it != c) return {c};
  return t.partners[static_cast<std::size_t>(it - t.keys.begin())];
}

RangeSet case_closure(const RangeSet& a) {
  const auto& t = case_table();
  RangeSet extra;
  for (const auto& r : a) {
    auto it = std::lower_bound(t.keys.begin(), t.keys.end(), r.lo);
    for (; it != t.keys.end() && *it <= r.hi; ++it) {
      for (char32_t p : t.partners[static_cast<std::size_t>(it - t.keys.begin())]) extra.push_back({p, p});
    }
  }
  if (extra.empty()) return a;
  return union_ranges(a, extra);
}

}  // namespace quenvik::regex
