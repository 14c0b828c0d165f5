// The dialect parser (see syntax.h). A recursive-descent parser whose depth is
// bounded by kNestLimit levels of groups and classes, and by the room of the
// thread's stack: each group and class level checks for it, and a stack
// without room ends the parse in StackExhausted, which passes every catch
// here. Its other failures are carried out by a private exception and
// returned as SyntaxError values.
// Both trees are charged against kSyntaxTreeBudget as they grow; literal
// characters gather into runs, sequences are collected in blocks and moved
// into vectors of their exact size (a doubling vector would hold up to three
// times a long sequence while it grows), and class sets are stored once per
// distinct set.
// Meanings follow Python's `re` where the dialect shares its syntax: flags
// reach to the end of the enclosing group, `\12` is group 12, an invalid `{`
// is a literal, verbose mode skips every White_Space character and `#`
// comments (inside classes too).
#include "engine/regex/syntax.h"

#include <unicode/uchar.h>

#include <deque>
#include <unordered_map>
#include <variant>

#include "engine/base/common.h"
#include "engine/base/quoted.h"
#include "engine/base/stack_room.h"
#include "engine/regex/unicode.h"
#include "engine/regex/utf8.h"
#include "engine/threads/engine_once.h"

namespace quenvik::regex {

const std::string& Ast::literal() const { return data_.get<std::string>(kind == AstKind::Literal, "literal text"); }

const std::vector<ClassRange>& Ast::ranges() const {
  return data_.get<std::vector<ClassRange>>(kind == AstKind::Class, "class set");
}

std::shared_ptr<const std::string> Ast::shared_literal() const {
  return data_.shared<std::string>(kind == AstKind::Literal, "literal text");
}

SharedRanges Ast::shared_ranges() const {
  return data_.shared<std::vector<ClassRange>>(kind == AstKind::Class, "class set");
}

void Ast::set_literal(std::shared_ptr<const std::string> text) {
  if (kind != AstKind::Literal || !text) throw InternalError("internal: literal text set on a non-literal node");
  data_.set(std::move(text));
}

void Ast::set_ranges(SharedRanges set) {
  if (kind != AstKind::Class || !set) throw InternalError("internal: class set set on a non-class node");
  data_.set(std::move(set));
}

namespace {

static_assert(kSyntaxTreeBudget < 0xFFFFFFFFu, "tree offsets are 32-bit");

struct Fail {
  std::string message;
  std::size_t offset;
};

// The refusal of a group or class one level deeper than kNestLimit.
Fail nesting_failure(std::size_t offset) {
  return {"nesting limit of " + std::to_string(kNestLimit) + " exceeded", offset};
}

// Counts what a tree takes against kSyntaxTreeBudget.
class TreeBudget {
 public:
  void charge(std::size_t bytes, std::size_t offset) {
    spent_ += bytes;
    if (spent_ > kSyntaxTreeBudget)
      throw Fail{
          "pattern too large: its syntax tree would take more than " + std::to_string(kSyntaxTreeBudget) + " bytes",
          offset};
  }

 private:
  std::size_t spent_ = 0;
};

// What a shared set or string costs beyond its bytes: the block that holds
// the object with its reference counts, and the allocator's header.
constexpr std::size_t kSharedOverhead = 64;

std::size_t set_cost(const RangeSet& set) { return set.size() * sizeof(ClassRange) + kSharedOverhead; }

// Moves a sequence collected in blocks into a vector of its exact size,
// freeing each block as soon as it has been moved.
template <typename T>
std::vector<T> exact_vector(std::deque<T>& items) {
  std::vector<T> out;
  out.reserve(items.size());
  while (!items.empty()) {
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  return out;
}

SharedRanges shared_copy(RangeSet set) { return std::make_shared<const RangeSet>(std::move(set)); }

// Sets by content, so that a set that recurs in a pattern (a class written
// many times, the case partners of a letter) is stored once.
class SetStore {
 public:
  // The stored set equal to `set`, and whether it is new.
  std::pair<SharedRanges, bool> intern(RangeSet set) {
    std::size_t h = 1469598103934665603ull;
    for (const ClassRange& r : set) h = (h ^ ((std::size_t{r.lo} << 21) ^ r.hi)) * 1099511628211ull;
    auto [first, last] = sets_.equal_range(h);
    for (auto it = first; it != last; ++it)
      if (*it->second == set) return {it->second, false};
    SharedRanges shared = shared_copy(std::move(set));
    sets_.emplace(h, shared);
    return {shared, true};
  }

 private:
  std::unordered_multimap<std::size_t, SharedRanges> sets_;
};

struct Shorthands {
  SharedRanges d, nd, s, ns, w, nw;
};

// Made from the ICU sets, which take engine locks: no function-local static
// (engine/threads/engine_once.h).
constinit EngineOnce<Shorthands> shorthands_once;

// The sets that every pattern may use, built once per process.
const SharedRanges& shorthand_shared(char c) {
  const Shorthands& sets = shorthands_once.get([] {
    return Shorthands{shared_copy(digit_set()), shared_copy(complement_ranges(digit_set())),
                      shared_copy(space_set()), shared_copy(complement_ranges(space_set())),
                      shared_copy(word_set()),  shared_copy(complement_ranges(word_set()))};
  });
  switch (c) {
    case 'd':
      return sets.d;
    case 'D':
      return sets.nd;
    case 's':
      return sets.s;
    case 'S':
      return sets.ns;
    case 'w':
      return sets.w;
    case 'W':
      return sets.nw;
    default:
      throw InternalError("internal: not a class shorthand");
  }
}

const SharedRanges& dot_shared(bool dot_all) {
  // Never destroyed: a run on another thread may read it while the process exits.
  static const auto& all = *new SharedRanges(shared_copy(any_char_set()));
  static const auto& but_newline = *new SharedRanges(shared_copy(any_but_newline_set()));
  return dot_all ? all : but_newline;
}

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool x = false;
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

// A literal character as parse_atom reads it; parse_concat gathers them
// into runs.
struct LiteralChar {
  char32_t ch;
  std::size_t start;
  bool case_insensitive;
};

// What parse_atom reads: a node or a literal character.
using Atom = std::variant<Ast, LiteralChar>;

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
      budget_.charge(src_.size(), 0);  // the parsed pattern's copy of its source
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

  // Every node is made here, so that each is charged to the budget.
  Ast node(AstKind kind, std::size_t start, std::size_t end) {
    budget_.charge(sizeof(Ast), start);
    Ast a;
    a.kind = kind;
    a.start = static_cast<std::uint32_t>(start);
    a.end = static_cast<std::uint32_t>(end);
    return a;
  }

  // The recursion through groups runs parse_alternation, parse_concat and
  // parse_group, whose frames are kept small (together 0.3 KiB a level, 0.6
  // KiB with an alternation):
  // the nodes of the open sequences and alternations wait on pending_, and
  // what a level reads besides its groups is read in functions of their
  // own. parse_alternation checks for the room of a level, which also
  // covers the leaf work that no check follows (a \p{..} set made by ICU on
  // its first use, a case closure: up to 5 KiB).
  Ast parse_alternation(Flags& flags, std::size_t depth) {
    require_stack_room(kPatternTooDeepForStack);
    const std::size_t start = pos_;
    Ast whole = parse_concat(flags, depth);
    if (!at_end() && src_[pos_] == '|') parse_branches(whole, flags, depth, start);
    return whole;
  }

  // The other branches after the first, `whole`, which becomes their
  // alternation.
  [[gnu::noinline]] void parse_branches(Ast& whole, Flags& flags, std::size_t depth, std::size_t start) {
    const std::size_t base = pending_.size();
    pending_.push_back(std::move(whole));
    while (!at_end() && src_[pos_] == '|') {
      ++pos_;
      pending_.push_back(parse_concat(flags, depth));
    }
    finish_alternation(whole, base, start);
  }

  [[gnu::noinline]] void finish_alternation(Ast& whole, std::size_t base, std::size_t start) {
    whole = node(AstKind::Alternation, start, pos_);
    whole.children = take_pending(base);
  }

  // The nodes on pending_ from `base` on, in a vector of their exact size;
  // moved from the back, so that each block is freed once it is emptied.
  std::vector<Ast> take_pending(std::size_t base) {
    std::vector<Ast> out(pending_.size() - base);
    for (std::size_t i = out.size(); i-- > 0;) {
      out[i] = std::move(pending_.back());
      pending_.pop_back();
    }
    return out;
  }

  // The literal characters read since the last node of a sequence.
  struct Run {
    std::string text;
    std::size_t start = 0;
    std::size_t last_start = 0;  // where the last character's source begins
    std::size_t end = 0;
    bool case_insensitive = false;
  };

  void add_to_run(Run& run, const LiteralChar& c) {
    if (!run.text.empty() && run.case_insensitive != c.case_insensitive) flush_run(run);
    if (run.text.empty()) {
      run.start = c.start;
      run.case_insensitive = c.case_insensitive;
    }
    run.last_start = c.start;
    run.end = pos_;
    append_utf8(run.text, c.ch);
  }

  // The run's characters as one node; the run is left empty.
  Ast take_run(Run& run) {
    Ast a = node(AstKind::Literal, run.start, run.end);
    budget_.charge(run.text.size() + kSharedOverhead, run.start);
    run.text.shrink_to_fit();
    a.case_insensitive = run.case_insensitive;
    a.set_literal(std::make_shared<const std::string>(std::move(run.text)));
    run.text.clear();
    return a;
  }

  void flush_run(Run& run) {
    if (!run.text.empty()) pending_.push_back(take_run(run));
  }

  // The run's last character as a node of its own (a quantifier follows
  // it); the rest of the run goes to the sequence.
  Ast split_last_char(Run& run) {
    std::size_t cut = run.text.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(run.text[cut]) & 0xC0) == 0x80) --cut;
    Run last;
    last.text = run.text.substr(cut);
    last.start = last.last_start = run.last_start;
    last.end = run.end;
    last.case_insensitive = run.case_insensitive;
    run.text.resize(cut);
    run.end = run.last_start;
    flush_run(run);
    return take_run(last);
  }

  enum class Last { None, Fixed, Repeatable, Repeated };

  static bool is_quantifier_start(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  // A sequence: its nodes wait on pending_ above `base` until it ends.
  Ast parse_concat(Flags& flags, std::size_t depth) {
    const std::size_t start = pos_;
    const std::size_t base = pending_.size();
    Run run;
    Last last = Last::None;
    while (true) {
      skip_verbose(flags);
      if (at_end() || src_[pos_] == '|' || src_[pos_] == ')') break;
      const char c = src_[pos_];
      if (c == '(') {
        parse_group(flags, depth, last, run);
      } else if (is_quantifier_start(c)) {
        parse_quantifier(flags, base, last, run);
      } else {
        parse_item(flags, depth, last, run);
      }
    }
    return finish_concat(run, base, start);
  }

  [[gnu::noinline]] Ast finish_concat(Run& run, std::size_t base, std::size_t start) {
    flush_run(run);
    const std::size_t count = pending_.size() - base;
    if (count == 0) return node(AstKind::Empty, start, start);
    if (count == 1) {
      Ast only = std::move(pending_.back());
      pending_.pop_back();
      return only;
    }
    Ast a = node(AstKind::Concat, start, pos_);
    a.children = take_pending(base);
    return a;
  }

  // A quantifier at pos_ applied to what precedes it in the sequence (or a
  // '{' that is a literal brace).
  [[gnu::noinline]] void parse_quantifier(const Flags& flags, std::size_t base, Last& last, Run& run) {
    const char c = src_[pos_];
    std::optional<Counted> counted;
    if (c == '{') {
      counted = try_counted();
      if (!counted) {  // a literal brace
        add_to_run(run, literal_char(next_literal_start(), '{', flags));
        last = Last::Repeatable;
        return;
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
    Ast body;
    if (!run.text.empty()) {
      body = split_last_char(run);
    } else {
      if (pending_.size() <= base) throw InternalError("regex: a quantifier with nothing before it in its sequence");
      body = std::move(pending_.back());
      pending_.pop_back();
    }
    Ast rep = node(AstKind::Repetition, body.start, pos_);
    rep.min = lo;
    rep.max = hi;
    rep.greedy = greedy;
    rep.children.push_back(std::move(body));
    pending_.push_back(std::move(rep));
    last = Last::Repeated;
  }

  // An item that is neither a group nor a quantifier: a node of the
  // sequence, or a character of its run.
  [[gnu::noinline]] void parse_item(Flags& flags, std::size_t depth, Last& last, Run& run) {
    Atom atom = parse_atom(flags, depth, last);
    if (const auto* ch = std::get_if<LiteralChar>(&atom)) {
      add_to_run(run, *ch);
    } else if (auto* a = std::get_if<Ast>(&atom)) {
      flush_run(run);
      pending_.push_back(std::move(*a));
    }
  }

  std::size_t next_literal_start() {
    std::size_t s = pos_;
    next();
    return s;
  }

  static LiteralChar literal_char(std::size_t start, char32_t ch, const Flags& flags) { return {ch, start, flags.i}; }

  Ast set_node(std::size_t start, SharedRanges set, const Flags& flags) {
    Ast a = node(AstKind::Class, start, pos_);
    a.set_ranges(std::move(set));
    a.case_insensitive = flags.i;
    return a;
  }

  // A class node of a set made here: stored once per distinct set.
  Ast set_node(std::size_t start, RangeSet set, const Flags& flags) {
    std::size_t cost = set_cost(set);
    auto [shared, fresh] = sets_.intern(std::move(set));
    if (fresh) budget_.charge(cost, start);
    return set_node(start, std::move(shared), flags);
  }

  Ast class_node(std::size_t start, RangeSet set, bool negated, const Flags& flags) {
    if (flags.i) set = case_closure(set);
    if (negated) set = complement_ranges(set);
    return set_node(start, std::move(set), flags);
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

  Atom parse_atom(Flags& flags, std::size_t depth, Last& last) {
    std::size_t start = pos_;
    char c = src_[pos_];
    switch (c) {
      case '[': {
        RangeSet set;
        bool negated = false;
        parse_class(flags, depth + 1, set, negated);
        last = Last::Repeatable;
        if (negated) set = complement_ranges(set);
        return set_node(start, std::move(set), flags);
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
        return literal_char(start, ch, flags);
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

  // A group's opening, as read_group_opening reads it: `body` is false for
  // what ends with its opening (a comment, inline flags, a reference by
  // name, which is in the sequence already).
  struct GroupOpening {
    std::size_t start = 0;
    AstKind kind = AstKind::Group;
    LookDir dir = LookDir::Ahead;
    bool capturing = false;
    bool body = true;
    std::uint32_t index = 0;
    Flags inner;
  };

  void parse_group(Flags& flags, std::size_t depth, Last& last, Run& run) {
    if (depth + 1 > kNestLimit) throw nesting_failure(pos_);
    GroupOpening opening = read_group_opening(flags, last, run);
    if (!opening.body) return;
    Ast body = parse_alternation(opening.inner, depth + 1);
    close_group(opening, body, last, run);
  }

  [[gnu::noinline]] GroupOpening read_group_opening(Flags& flags, Last& last, Run& run) {
    GroupOpening opening;
    opening.start = pos_;
    opening.inner = flags;
    const std::size_t start = pos_;
    ++pos_;  // '('
    Flags& inner = opening.inner;
    AstKind& kind = opening.kind;
    LookDir& dir = opening.dir;
    bool& capturing = opening.capturing;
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
        if (found == 0) throw Fail{"unknown group name '" + message_excerpt(ref) + "'", name_at};
        if (is_open(found)) throw Fail{"cannot refer to an open group", start};
        Ast a = node(AstKind::BackRef, start, pos_);
        a.capture_index = found;
        a.case_insensitive = flags.i;
        flush_run(run);
        pending_.push_back(std::move(a));
        last = Last::Repeatable;
        opening.body = false;
        return opening;
      } else if (c == '#') {
        while (!at_end() && src_[pos_] != ')') ++pos_;
        if (at_end()) throw Fail{"missing ), unterminated comment", start};
        ++pos_;
        opening.body = false;  // a comment leaves `last` as it was
        return opening;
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
            case 'i':
              changed.i = on;
              break;
            case 'm':
              changed.m = on;
              break;
            case 's':
              changed.s = on;
              break;
            case 'x':
              changed.x = on;
              break;
            case 'u':
              if (!on) throw Fail{"the Unicode flag cannot be turned off", pos_};
              break;
            default:
              if ((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z')) throw Fail{std::string("unknown flag ") + f, pos_};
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
          opening.body = false;
          return opening;
        }
        ++pos_;  // ':'
        inner = changed;
      }
    } else {
      capturing = true;
    }
    if (capturing) {
      if (name) {
        for (const auto& n : names_)
          if (n && *n == *name) throw Fail{"redefinition of group name '" + message_excerpt(*name) + "'", start};
      }
      names_.push_back(name);
      opening.index = static_cast<std::uint32_t>(names_.size());
      open_.push_back(opening.index);
    }
    return opening;
  }

  // The group's node after its body, in the sequence after the run.
  [[gnu::noinline]] void close_group(const GroupOpening& opening, Ast& body, Last& last, Run& run) {
    if (!eat(')')) throw Fail{"missing ), unterminated subpattern", opening.start};
    if (opening.capturing) open_.pop_back();
    Ast a = node(opening.kind, opening.start, pos_);
    a.look_dir = opening.dir;
    a.capturing = opening.capturing;
    a.capture_index = opening.index;
    a.children.push_back(std::move(body));
    flush_run(run);
    pending_.push_back(std::move(a));
    last = Last::Repeatable;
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
    if (!set) throw Fail{"unknown property name '" + message_excerpt(name) + "'", esc_start};
    return negated ? complement_ranges(*set) : *set;
  }

  // A shorthand class letter: d D s S w W.
  static bool is_shorthand(char c) { return c == 'd' || c == 'D' || c == 's' || c == 'S' || c == 'w' || c == 'W'; }

  static std::optional<char32_t> control_escape(char c) {
    switch (c) {
      case 'a':
        return 7;
      case 'f':
        return 12;
      case 'n':
        return 10;
      case 'r':
        return 13;
      case 't':
        return 9;
      case 'v':
        return 11;
      default:
        return std::nullopt;
    }
  }

  Atom parse_escape(Flags& flags, Last& last) {
    std::size_t start = pos_;
    ++pos_;  // backslash
    if (at_end()) throw Fail{"bad escape (end of pattern)", start};
    char32_t c = next();
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (is_shorthand(a)) {
        // Shorthands are not case-closed (here nor inside classes): Python
        // leaves them as they are under IGNORECASE.
        last = Last::Repeatable;
        return set_node(start, shorthand_shared(a), flags);
      }
      if (a == 'p' || a == 'P') {
        RangeSet set = read_property(false, start);
        last = Last::Repeatable;
        return class_node(start, std::move(set), a == 'P', flags);
      }
      switch (a) {
        case 'b':
          last = Last::Fixed;
          return assertion_node(start, AssertKind::WordBoundary);
        case 'B':
          last = Last::Fixed;
          return assertion_node(start, AssertKind::NotWordBoundary);
        case 'A':
          last = Last::Fixed;
          return assertion_node(start, AssertKind::StartText);
        case 'z':
          last = Last::Fixed;
          return assertion_node(start, AssertKind::EndText);
        case 'x':
        case 'u':
        case 'U': {
          char32_t v = read_hex_escape(a, start);
          last = Last::Repeatable;
          return literal_char(start, v, flags);
        }
        default:
          break;
      }
      if (auto ctl = control_escape(a)) {
        last = Last::Repeatable;
        return literal_char(start, *ctl, flags);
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
    return literal_char(start, c, flags);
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
          if (!set) throw Fail{"unknown POSIX class name '" + message_excerpt(name) + "'", start};
          pos_ = close + 2;
          atom.is_char = false;
          atom.set = flags.i ? case_closure(*set) : std::move(*set);
          return atom;
        }
      }
      if (depth + 1 > kNestLimit) throw nesting_failure(start);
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
      if (is_shorthand(a)) {
        atom.is_char = false;
        atom.set = *shorthand_shared(a);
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
      case '&':
        return intersect_ranges(a, b);
      case '-':
        return subtract_ranges(a, b);
      case '~':
        return symmetric_difference_ranges(a, b);
      default:
        return union_ranges(a, b);
    }
  }

  // Parses a bracket class at pos_ ('['); gives the set before negation,
  // which the caller applies. Under case insensitivity each member is
  // case-closed on its own (characters and ranges here, other sets by
  // read_class_atom), so that class shorthands stay as they are.
  void parse_class(const Flags& flags, std::size_t depth, RangeSet& out, bool& negated) {
    require_stack_room(kPatternTooDeepForStack);
    std::size_t start = pos_;
    if (depth > kNestLimit) throw nesting_failure(start);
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
  TreeBudget budget_;
  // The nodes of every open sequence and alternation, a level's above those
  // of the levels around it.
  std::deque<Ast> pending_;
  SetStore sets_;
  std::vector<std::optional<std::string>> names_;
  std::vector<std::uint32_t> open_;
};

// Lowering to the plain tree, taking the syntax tree apart as it goes: each
// child's own subtree is released once it is lowered, and literal texts and
// class sets move over shared, not copied. The AST depth is bounded by the
// nesting limit; the guard only catches a broken invariant.
constexpr std::size_t kLowerDepthGuard = 8 * kNestLimit + 64;

class Lowering {
 public:
  explicit Lowering(const std::vector<std::optional<std::string>>& names) : names_(names) {}

  // Each level checks for room; its frames are kept small (0.15 KiB for a
  // group, 0.45 KiB for a sequence around one): what a level does after its
  // children are lowered is done in functions of their own, and the parts of
  // the open sequences and alternations wait on open_ and branches_.
  Hir lower(Ast& a, std::size_t depth) {
    require_stack_room(kPatternTooDeepForStack);
    if (depth > kLowerDepthGuard) throw InternalError("regex: syntax tree deeper than the nesting limit allows");
    switch (a.kind) {
      case AstKind::Concat:
        return lower_concat(a, depth);
      case AstKind::Alternation:
        return lower_alternation(a, depth);
      case AstKind::Group:
      case AstKind::Repetition: {
        Hir body = lower(a.children.at(0), depth + 1);
        wrap(a, body);
        return body;
      }
      default:
        return lower_leaf(a);
    }
  }

 private:
  // The parts of a sequence; adjacent literal texts are joined into one
  // part, and a literal is taken as it stands when nothing joins it.
  struct Sequence {
    std::deque<Hir> parts;
    std::optional<Hir> whole;  // pending: one literal part
    std::string joined;        // pending: texts joined here
  };

  // A sequence, whose parts wait on open_ while its children are lowered.
  [[gnu::noinline]] Hir lower_concat(Ast& a, std::size_t depth) {
    Sequence& seq = open_.emplace_back();
    for (Ast& c : a.children) {
      if (c.kind == AstKind::Literal) {
        add_literal(c, seq);
      } else {
        Hir h = lower(c, depth + 1);
        add_lowered(seq, h, c.start);
      }
      release(c);
    }
    std::vector<Ast>().swap(a.children);
    return finish_open(a.start);
  }

  [[gnu::noinline]] Hir finish_open(std::size_t offset) {
    Hir out = finish(open_.back(), offset);
    open_.pop_back();
    return out;
  }

  // An alternation, whose branches wait on branches_ while the others are
  // lowered.
  [[gnu::noinline]] Hir lower_alternation(Ast& a, std::size_t depth) {
    const std::size_t base = branches_.size();
    for (Ast& c : a.children) {
      branches_.push_back(lower(c, depth + 1));
      release(c);
    }
    std::vector<Ast>().swap(a.children);
    return alternation_of(base, a.start);
  }

  // A child's node once its subtree is lowered.
  [[gnu::noinline]] static void release(Ast& a) { a = Ast{}; }

  // A group's or a repetition's lowered body as the group or repetition.
  [[gnu::noinline]] void wrap(const Ast& a, Hir& body) {
    if (a.kind == AstKind::Repetition) {
      charge_node(a.start);
      body = Hir::repeat(std::move(body), a.min, a.max, a.greedy);
      return;
    }
    if (!a.capturing) return;
    charge_node(a.start);
    std::optional<std::string> name;
    if (a.capture_index >= 1 && a.capture_index <= names_.size()) name = names_[a.capture_index - 1];
    body = Hir::capture(std::move(body), a.capture_index, std::move(name));
  }

  [[gnu::noinline]] void add_lowered(Sequence& seq, Hir& h, std::size_t offset) {
    if (h.kind == HirKind::Literal) {
      add_literal_part(seq, std::move(h));
    } else if (h.kind != HirKind::Empty) {
      add_part(seq, std::move(h), offset);
    }
  }

  // The branches on branches_ from `base` on as their alternation; moved
  // from the back, so that each block is freed once it is emptied.
  [[gnu::noinline]] Hir alternation_of(std::size_t base, std::size_t offset) {
    charge_node(offset);
    std::vector<Hir> branches(branches_.size() - base);
    for (std::size_t i = branches.size(); i-- > 0;) {
      branches[i] = std::move(branches_.back());
      branches_.pop_back();
    }
    return Hir::alternation(std::move(branches));
  }

  // A node without children.
  [[gnu::noinline]] Hir lower_leaf(const Ast& a) {
    switch (a.kind) {
      case AstKind::Empty:
        return Hir::empty();
      case AstKind::Literal: {
        Sequence seq;
        add_literal(a, seq);
        return finish(seq, a.start);
      }
      case AstKind::Class:
        charge_node(a.start);
        return Hir::shared_class(a.shared_ranges());
      case AstKind::Dot:
        charge_node(a.start);
        return Hir::shared_class(dot_shared(a.dot_all));
      case AstKind::Assertion:
        charge_node(a.start);
        switch (a.assertion) {
          case AssertKind::StartText:
            return Hir::look_at(Look::Start);
          case AssertKind::EndText:
            return Hir::look_at(Look::End);
          case AssertKind::StartLine:
            return Hir::look_at(Look::StartLine);
          case AssertKind::EndLine:
            return Hir::look_at(Look::EndLine);
          case AssertKind::WordBoundary:
            return Hir::look_at(Look::WordBoundary);
          case AssertKind::NotWordBoundary:
            return Hir::look_at(Look::NotWordBoundary);
        }
        break;
      case AstKind::LookAround:
        throw Fail{"look-around is not supported here", a.start};
      case AstKind::BackRef:
        throw Fail{"back-references are not supported here", a.start};
      case AstKind::Atomic:
        throw Fail{"atomic groups are not supported here", a.start};
      case AstKind::Concat:
      case AstKind::Alternation:
      case AstKind::Group:
      case AstKind::Repetition:
        break;
    }
    throw InternalError("regex: unknown syntax node kind");
  }

  void charge_node(std::size_t offset) { budget_.charge(sizeof(Hir), offset); }

  void add_text(Sequence& seq, const std::string& text) {
    if (seq.whole) {
      seq.joined = seq.whole->literal();
      seq.whole.reset();
    }
    seq.joined += text;
  }

  void add_literal_part(Sequence& seq, Hir h) {
    if (!seq.whole && seq.joined.empty()) {
      seq.whole = std::move(h);
    } else {
      add_text(seq, h.literal());
    }
  }

  void add_literal(const Ast& a, Sequence& seq) {
    if (!a.case_insensitive) {
      add_literal_part(seq, Hir::shared_literal(a.shared_literal()));
      return;
    }
    // Under case-insensitivity a character with case partners is a class of
    // them; the others stay literal text.
    const std::string& text = a.literal();
    std::string plain;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 0;
      char32_t ch = decode_at(text, i, &len);
      i += len;
      auto partners = case_partners(ch);
      if (partners.size() <= 1) {
        append_utf8(plain, ch);
        continue;
      }
      if (!plain.empty()) {
        add_text(seq, plain);
        plain.clear();
      }
      auto found = partner_sets_.find(ch);
      if (found == partner_sets_.end()) {
        RangeSet set;
        for (char32_t p : partners) set.push_back({p, p});
        set = normalize_ranges(std::move(set));
        budget_.charge(set_cost(set), a.start);
        found = partner_sets_.emplace(ch, shared_copy(std::move(set))).first;
      }
      charge_node(a.start);
      add_part(seq, Hir::shared_class(found->second), a.start);
    }
    if (!plain.empty()) add_text(seq, plain);
  }

  void flush_text(Sequence& seq, std::size_t offset) {
    if (seq.whole) {
      charge_node(offset);
      seq.parts.push_back(std::move(*seq.whole));
      seq.whole.reset();
    } else if (!seq.joined.empty()) {
      charge_node(offset);
      budget_.charge(seq.joined.size() + kSharedOverhead, offset);
      seq.joined.shrink_to_fit();
      seq.parts.push_back(Hir::lit(std::move(seq.joined)));
      seq.joined.clear();
    }
  }

  void add_part(Sequence& seq, Hir h, std::size_t offset) {
    flush_text(seq, offset);
    seq.parts.push_back(std::move(h));
  }

  [[gnu::noinline]] Hir finish(Sequence& seq, std::size_t offset) {
    flush_text(seq, offset);
    if (seq.parts.empty()) return Hir::empty();
    if (seq.parts.size() == 1) return std::move(seq.parts.front());
    charge_node(offset);
    return Hir::concat(exact_vector(seq.parts));
  }

  const std::vector<std::optional<std::string>>& names_;
  TreeBudget budget_;
  std::unordered_map<char32_t, SharedRanges> partner_sets_;
  // The sequences and the branches of the alternations being lowered, the
  // innermost last.
  std::deque<Sequence> open_;
  std::deque<Hir> branches_;
};

}  // namespace

std::expected<ParsedPattern, SyntaxError> parse_pattern(std::string_view pattern, const SyntaxSettings& settings) {
  return Parser(pattern, settings).run();
}

std::expected<Hir, SyntaxError> lower_to_hir(ParsedPattern parsed) {
  try {
    return Lowering(parsed.group_names).lower(parsed.root, 0);
  } catch (const Fail& f) {
    return std::unexpected(SyntaxError{f.message, f.offset});
  }
}

std::expected<Hir, SyntaxError> parse_hir(std::string_view pattern, const SyntaxSettings& settings) {
  auto parsed = parse_pattern(pattern, settings);
  if (!parsed) return std::unexpected(parsed.error());
  return lower_to_hir(std::move(*parsed));
}

}  // namespace quenvik::regex
