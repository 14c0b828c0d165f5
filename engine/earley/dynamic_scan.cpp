// Dynamic Earley input: the per-character tables and per-terminal matching.
//
// The shorter prefixes of the complete variant are found by running the
// terminal's scanner on the match cut short, the cut being the whole text the
// pattern sees (so `$` and look-aheads see the cut's end); each cut that the
// pattern matches, fully or partly, gives the end of that match.
#include "engine/earley/dynamic_scan.h"

#include <algorithm>

namespace quenvik {

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx. Every other byte starts a character, so
// skipping these while walking the text counts characters.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void sort_unique(std::vector<std::uint64_t>& v) {
  if (v.size() < 2) return;
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The tables are a base class, so they are taken from `kept` before the members are set up. While
// the scanner lives, `*kept` is only a moved-from shell; the destructor moves the storage back.
DynamicScanner::DynamicScanner(std::string_view text, std::shared_ptr<const DynamicMatchers> matchers,
                               std::vector<std::uint32_t> ignore_terminals, bool complete_lex, DynamicScanTables* kept)
    : DynamicScanTables(kept != nullptr ? std::move(*kept) : DynamicScanTables{}),
      text_(text),
      matchers_(std::move(matchers)),
      ignore_terminals_(std::move(ignore_terminals)),
      complete_lex_(complete_lex),
      kept_(kept) {
  // Offsets, line starts and the count are narrowed to 32 bits below, which relies on this bound.
  if (text.size() >= kInputCeiling) throw InternalError("dynamic input past the position ceiling");
  if (!matchers_) throw InternalError("dynamic input without matchers");
  const bool ascii = text_is_ascii(text);
  // Clearing keeps the capacity but drops the last text's entries. An empty `offsets_` is also how
  // the lookups recognise ASCII text, so leftovers would be read as this text's offsets.
  offsets_.clear();
  line_starts_.clear();
  ends_.clear();
  line_starts_.push_back(0);
  std::uint32_t chars = 0;
  if (ascii) {
    for (std::size_t b = 0; b < text.size(); ++b)
      if (text[b] == '\n') line_starts_.push_back(static_cast<std::uint32_t>(b + 1));
    chars = static_cast<std::uint32_t>(text.size());
  } else {
    offsets_.reserve(text.size() + 1);
    for (std::size_t b = 0; b < text.size(); ++b) {
      if (is_continuation(text[b])) continue;
      offsets_.push_back(static_cast<std::uint32_t>(b));
      ++chars;
      // `chars` already counts the line feed here, so it is the index of the next character.
      // "é\nx" gives offsets 0, 2, 3, 4 and line starts 0, 2.
      if (text[b] == '\n') line_starts_.push_back(chars);
    }
    // The extra entry lets a match that ends with the text have an end offset.
    offsets_.push_back(static_cast<std::uint32_t>(text.size()));
    // Kept tables keep their room for the next text.
    if (kept == nullptr) offsets_.shrink_to_fit();
  }
  char_count_ = chars;
}

std::uint64_t DynamicScanner::char_offset(std::uint64_t p) const {
  if (p > char_count_) throw InternalError("character index past the dynamic input");
  return offsets_.empty() ? p : offsets_[static_cast<std::size_t>(p)];
}

// A byte inside a character gives the next character's index. In "aéb" (offsets 0, 1, 3, 4), from
// 1 and byte 3 limit the search to entries 1 to 3 and give 2; byte 2 gives 2 as well.
std::uint64_t DynamicScanner::char_at_byte(std::uint64_t from, std::uint64_t byte) const {
  if (offsets_.empty()) return byte;
  // A character takes at least one byte, so the answer is at most `from`
  // plus the bytes between.
  const std::uint64_t from_byte = offsets_[static_cast<std::size_t>(from)];
  const std::uint64_t last = std::min<std::uint64_t>(char_count_, from + (byte - from_byte));
  const auto first_it = offsets_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last_it = offsets_.begin() + static_cast<std::ptrdiff_t>(last) + 1;
  return static_cast<std::uint64_t>(std::lower_bound(first_it, last_it, byte) - offsets_.begin());
}

// Tries the remembered line first and searches only when `p` lies outside it. Though const, a
// lookup can rewrite `line_hint_`, so one scanner must not be queried from two threads at once.
std::pair<Pos, Pos> DynamicScanner::line_of(std::uint64_t p) const {
  if (p >= char_count_) throw InternalError("character index past the dynamic input");
  std::size_t line = line_hint_;
  const auto starts_at = [&](std::size_t l) { return std::uint64_t{line_starts_[l]}; };
  const bool hint_holds = line < line_starts_.size() && starts_at(line) <= p &&
                          (line + 1 == line_starts_.size() || p < starts_at(line + 1));
  if (!hint_holds) {
    line =
        static_cast<std::size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), p) - line_starts_.begin()) -
        1;
    line_hint_ = line;
  }
  return {static_cast<Pos>(line + 1), static_cast<Pos>(p - starts_at(line) + 1)};
}

// Null covers both an id past the list and an empty slot; callers skip such terminals.
const Scanner* DynamicScanner::scanner_for(std::uint32_t terminal) const noexcept {
  const auto& scanners = matchers_->scanners;
  return terminal < scanners.size() ? scanners[terminal].get() : nullptr;
}

void DynamicScanner::collect_ends(const Scanner& scanner, std::uint64_t p) {
  const std::uint64_t b = char_offset(p);
  const std::optional<ScanHit> hit = scan_at(scanner, text_, b);
  if (!hit) return;
  const std::uint64_t e = char_at_byte(p, b + hit->length);
  ends_.push_back(e);
  // A one-character match has no shorter non-empty prefix, and for an empty match `e - p - 1`
  // below would wrap around.
  if (!complete_lex_ || e - p < 2) return;
  // Cuts go from longest to shortest, one scan each: a match "abc" tries "ab", then "a". Lengths
  // count characters, so no cut splits a UTF-8 sequence.
  for (std::uint64_t k = e - p - 1; k >= 1; --k) {
    const std::string_view cut = text_.substr(static_cast<std::size_t>(b), char_offset(p + k) - b);
    if (const std::optional<ScanHit> h = scan_at(scanner, cut, 0)) ends_.push_back(char_at_byte(p, b + h->length));
  }
}

// Matches come out in the order of `expected`, and by ascending end within one terminal.
void DynamicScanner::matches_at(std::uint64_t position, std::span<const std::uint32_t> expected,
                                std::vector<ScanMatch>& out) {
  out.clear();
  if (position >= char_count_) return;
  const std::uint64_t p = position;
  const auto [line, column] = line_of(p);
  for (std::uint32_t terminal : expected) {
    const Scanner* scanner = scanner_for(terminal);
    if (scanner == nullptr) continue;
    ends_.clear();
    collect_ends(*scanner, p);
    // Different cuts can stop at the same end, as when "ab" matches only its "a"; each end must
    // yield one match.
    sort_unique(ends_);
    const std::vector<std::int32_t>& priorities = matchers_->priorities;
    const std::int32_t priority = terminal < priorities.size() ? priorities[terminal] : 0;
    for (std::uint64_t e : ends_) {
      // An empty match could never be taken (the recognizer only moves
      // forward), and it has no last character to position its end by.
      if (e <= p) continue;
      const std::uint64_t from = char_offset(p);
      const std::uint64_t to = char_offset(e);
      const std::string_view matched =
          text_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
      // Looks up the last character rather than `e`, which may equal the character count and would
      // be refused.
      const auto [last_line, last_column] = line_of(e - 1);
      const bool ends_line = matched.back() == '\n';
      const TokenPositions positions{static_cast<Pos>(p),
                                     static_cast<Pos>(e),
                                     line,
                                     ends_line ? last_line + 1 : last_line,
                                     column,
                                     ends_line ? 1 : last_column + 1};
      out.push_back({LexedToken(matched, terminal, positions), e, priority});
    }
  }
}

// False means the position is at or past the end of the text, and `out` is then left as it was.
// True with an empty `out` means that nothing matched there.
std::expected<bool, ParseError> DynamicScanner::try_matches_at(std::uint64_t position,
                                                               std::span<const std::uint32_t> expected,
                                                               std::span<const std::uint32_t>,
                                                               std::vector<ScanMatch>& out) {
  if (position >= char_count_) return false;
  matches_at(position, expected, out);
  return true;
}

// Takes just the scanner's own match for each ignored terminal; shorter prefixes are not tried,
// even for the complete variant.
std::expected<void, ParseError> DynamicScanner::ignore_ends_at(std::uint64_t position,
                                                               std::vector<std::uint64_t>& out) {
  out.clear();
  if (position >= char_count_) return {};
  const std::uint64_t b = char_offset(position);
  for (std::uint32_t terminal : ignore_terminals_) {
    const Scanner* scanner = scanner_for(terminal);
    if (scanner == nullptr) continue;
    if (const std::optional<ScanHit> hit = scan_at(*scanner, text_, b))
      out.push_back(char_at_byte(position, b + hit->length));
  }
  // Two ignored terminals that end at the same character give one end.
  sort_unique(out);
  return {};
}

}  // namespace quenvik
