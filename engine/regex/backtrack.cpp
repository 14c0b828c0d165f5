// The PCRE2 adapter (see backtrack.h): emits PCRE2 syntax from our syntax
// tree, compiles it with JIT where available, and searches with per-thread
// match data, match context and JIT stack.
//
// Emission choices and why:
// - Classes are explicit code-point ranges; sets with more than
//   kSharedSetRanges ranges (\w, \p{L}, ...) are written once inside a
//   trailing "(?(DEFINE)...)" block and called by number, because the
//   compiled pattern is limited to about 64K code units and a Unicode letter
//   class alone takes several KB. The DEFINE groups come after every other
//   group, so they do not shift the numbers of real groups.
// - '^'/'$' in multi-line mode become look-arounds on '\n' (PCRE2's own '^'
//   does not match after a final newline); '\b'/'\B' become look-arounds on
//   our word set.
// - Case-insensitive literals and classes are written as their case closure;
//   only back-references keep PCRE2's "(?i)".
// - Look-behind bodies must have one fixed width; we check that ourselves.
//
// Stack: the emitter's walks check the thread's stack for room at each
// level, and pcre2_compile, which recurses inside the library per level of
// parenthesis nesting, gets the room it takes for the emitted text's depth
// before it starts. Matching never runs on the thread's stack: the JIT code
// runs on a JIT stack of its own on the heap, and the interpreter (where
// there is no JIT, or no JIT stack) keeps its backtracking frames on the
// heap (2.3 KiB of the thread's stack at most, measured).
#include "engine/regex/backtrack.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/regex/unicode.h"
#include "engine/regex/utf8.h"

namespace quenvik::regex {

namespace {

constexpr std::size_t kSharedSetRanges = 16;
constexpr std::uint32_t kParensNestLimit = 4096;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;
constexpr std::size_t kDepthGuard = 8 * kNestLimit + 64;
// The thread's stack that pcre2_compile takes (PCRE2 10.42, x86-64, read
// from a painted stack): 18.6 KiB of work areas and 640 bytes per level of
// parenthesis nesting, over which it recurses; the JIT compile after it
// takes less (2.5 KiB and 580 bytes per level), so the room asked for the
// one covers both. A twentieth more than measured.
constexpr std::size_t kPcre2CompileRoom = 20 * 1024;
constexpr std::size_t kPcre2NestingLevelRoom = 672;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

struct EmitError {
  std::string message;
};

// Calls fn with each code point of a literal run (UTF-8, as the parser
// checked the pattern to be).
template <typename Fn>
void for_each_code_point(const std::string& text, Fn fn) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int len = 0;
    if (!decode_utf8(text, i, cp, len)) throw InternalError("regex: literal run is not UTF-8");
    fn(cp);
    i += static_cast<std::size_t>(len);
  }
}

std::uint64_t code_point_count(const std::string& text) {
  std::uint64_t n = 0;
  for_each_code_point(text, [&](char32_t) { ++n; });
  return n;
}

// Fixed width of a look-behind body, none when it varies or cannot be known.
std::optional<std::uint64_t> fixed_width(const Ast& a, std::size_t depth) {
  require_stack_room(kPatternTooDeepForStack);
  if (depth > kDepthGuard) return std::nullopt;
  switch (a.kind) {
    case AstKind::Empty:
    case AstKind::Assertion:
    case AstKind::LookAround:
      return 0;
    case AstKind::Literal:
      return code_point_count(a.literal());
    case AstKind::Class:
    case AstKind::Dot:
      return 1;
    case AstKind::Concat: {
      std::uint64_t sum = 0;
      for (const auto& c : a.children) {
        auto w = fixed_width(c, depth + 1);
        if (!w) return std::nullopt;
        sum += *w;
        if (sum > 0xFFFFFFFFull) return std::nullopt;
      }
      return sum;
    }
    case AstKind::Alternation: {
      std::optional<std::uint64_t> width;
      for (const auto& c : a.children) {
        auto w = fixed_width(c, depth + 1);
        if (!w || (width && *width != *w)) return std::nullopt;
        width = w;
      }
      return width ? *width : 0;
    }
    case AstKind::Group:
    case AstKind::Atomic:
      return fixed_width(a.children.at(0), depth + 1);
    case AstKind::Repetition: {
      auto w = fixed_width(a.children.at(0), depth + 1);
      if (!w) return std::nullopt;
      if (*w == 0) return 0;  // any count of an empty match is empty
      if (!a.max || *a.max != a.min) return std::nullopt;
      std::uint64_t p = *w * a.min;
      if (p > 0xFFFFFFFFull) return std::nullopt;
      return p;
    }
    case AstKind::BackRef:
      return std::nullopt;
  }
  return std::nullopt;
}

class Emitter {
 public:
  // `define_base`: the number of groups in the whole emitted pattern before
  // the DEFINE block.
  explicit Emitter(std::uint32_t define_base) : define_base_(define_base) {}

  void emit(const Ast& a, std::uint32_t group_offset, std::string& out, std::size_t depth = 0) {
    require_stack_room(kPatternTooDeepForStack);
    if (depth > kDepthGuard) throw InternalError("regex: syntax tree deeper than the nesting limit allows");
    switch (a.kind) {
      case AstKind::Empty:
        return;
      case AstKind::Literal:
        for_each_code_point(a.literal(), [&](char32_t c) {
          if (a.case_insensitive) {
            auto partners = case_partners(c);
            if (partners.size() > 1) {
              RangeSet set;
              for (char32_t p : partners) set.push_back({p, p});
              emit_set(normalize_ranges(std::move(set)), out);
              return;
            }
          }
          emit_char(c, out);
        });
        return;
      case AstKind::Class:
        emit_set(a.ranges(), out);
        return;
      case AstKind::Dot:
        out += a.dot_all ? "[\\x{0}-\\x{10ffff}]" : "[^\\n]";
        return;
      case AstKind::Assertion:
        switch (a.assertion) {
          case AssertKind::StartText:
            out += "\\A";
            return;
          case AssertKind::EndText:
            out += "\\z";
            return;
          case AssertKind::StartLine:
            out += "(?<![^\\n])";
            return;
          case AssertKind::EndLine:
            out += "(?![^\\n])";
            return;
          case AssertKind::WordBoundary:
          case AssertKind::NotWordBoundary: {
            std::string w;
            emit_set(word_set(), w);
            if (a.assertion == AssertKind::WordBoundary)
              out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
            else
              out += "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
            return;
          }
        }
        return;
      case AstKind::Concat:
        for (const auto& c : a.children) emit(c, group_offset, out, depth + 1);
        return;
      case AstKind::Alternation:
        out += "(?:";
        for (std::size_t i = 0; i < a.children.size(); ++i) {
          if (i) out += "|";
          emit(a.children[i], group_offset, out, depth + 1);
        }
        out += ")";
        return;
      case AstKind::Group:
        out += a.capturing ? "(" : "(?:";
        emit(a.children.at(0), group_offset, out, depth + 1);
        out += ")";
        return;
      case AstKind::LookAround: {
        bool behind = a.look_dir == LookDir::Behind || a.look_dir == LookDir::BehindNegated;
        if (behind && !fixed_width(a.children.at(0), 0)) throw EmitError{"look-behind requires fixed-width pattern"};
        switch (a.look_dir) {
          case LookDir::Ahead:
            out += "(?=";
            break;
          case LookDir::AheadNegated:
            out += "(?!";
            break;
          case LookDir::Behind:
            out += "(?<=";
            break;
          case LookDir::BehindNegated:
            out += "(?<!";
            break;
        }
        emit(a.children.at(0), group_offset, out, depth + 1);
        out += ")";
        return;
      }
      case AstKind::Repetition: {
        if (a.min > kBacktrackMaxRepeat || (a.max && *a.max > kBacktrackMaxRepeat))
          throw EmitError{"repetition count above " + std::to_string(kBacktrackMaxRepeat)};
        // A single character item is repeated as it stands, which PCRE2
        // compiles to one repeat opcode; anything else goes in a group.
        std::string body;
        emit(a.children.at(0), group_offset, body, depth + 1);
        const Ast& child = a.children.at(0);
        if (a.max != 0u && fixed_width(child, 0) == 0u) {
          // A body that only ever matches the empty text matches the same
          // after one round as after many. Written with at most one round,
          // and an optional round as an alternation with the empty text, a
          // look-behind that holds it keeps a fixed length for PCRE2.
          if (a.min > 0)
            out += "(?:" + body + ")";
          else
            out += a.greedy ? "(?:" + body + "|)" : "(?:|" + body + ")";
          return;
        }
        // (A quantified literal is one character: the parser splits runs.)
        bool atom = ((child.kind == AstKind::Literal && code_point_count(child.literal()) == 1) ||
                     child.kind == AstKind::Class || child.kind == AstKind::Dot) &&
                    !body.starts_with("(");
        out += atom ? body : "(?:" + body + ")";
        out += "{" + std::to_string(a.min);
        if (!a.max) {
          out += ",";
        } else if (*a.max != a.min) {
          out += "," + std::to_string(*a.max);
        }
        out += "}";
        if (!a.greedy) out += "?";
        return;
      }
      case AstKind::BackRef: {
        std::string ref = "\\g{" + std::to_string(group_offset + a.capture_index) + "}";
        out += a.case_insensitive ? "(?i:" + ref + ")" : ref;
        return;
      }
      case AstKind::Atomic:
        out += "(?>";
        emit(a.children.at(0), group_offset, out, depth + 1);
        out += ")";
        return;
    }
  }

  // The trailing block that holds the shared sets.
  std::string define_block() const {
    if (shared_.empty()) return "";
    std::vector<const std::string*> ordered(shared_.size());
    for (const auto& [set, entry] : shared_) ordered.at(entry.first) = &entry.second;
    std::string out = "(?(DEFINE)";
    for (const auto* body : ordered) out += "(" + *body + ")";
    return out + ")";
  }

 private:
  static void emit_char(char32_t c, std::string& out) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
      return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    out += buf;
  }

  static std::string bracket(const RangeSet& set, bool negated) {
    std::string out = negated ? "[^" : "[";
    for (const auto& r : set) {
      emit_char_in_class(r.lo, out);
      if (r.hi != r.lo) {
        out += "-";
        emit_char_in_class(r.hi, out);
      }
    }
    return out + "]";
  }

  static void emit_char_in_class(char32_t c, std::string& out) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    out += buf;
  }

  void emit_set(const RangeSet& set, std::string& out) {
    if (set.empty()) {
      out += "(?!)";
      return;
    }
    if (set == any_char_set()) {
      out += "[\\x{0}-\\x{10ffff}]";
      return;
    }
    // Surrogates never occur in UTF-8 text, so a negated class of the
    // complement matches the same characters; take the shorter one.
    RangeSet comp = complement_ranges(set);
    bool negated = comp.size() < set.size();
    const RangeSet& written = negated ? comp : set;
    std::string text = bracket(written, negated);
    if (written.size() <= kSharedSetRanges) {
      out += text;
      return;
    }
    auto it = shared_.find(set);
    if (it == shared_.end()) {
      std::size_t index = shared_.size();
      it = shared_.emplace(set, std::make_pair(index, std::move(text))).first;
    }
    out += "(?" + std::to_string(define_base_ + 1 + it->second.first) + ")";
  }

  struct RangeLess {
    bool operator()(const RangeSet& a, const RangeSet& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](const ClassRange& x, const ClassRange& y) { return x.lo < y.lo || (x.lo == y.lo && x.hi < y.hi); });
    }
  };

  std::uint32_t define_base_;
  std::map<RangeSet, std::pair<std::size_t, std::string>, RangeLess> shared_;
};

// Per-thread search state: match data sized for the largest pattern seen,
// a match context with the step limit and a JIT stack.
struct ThreadState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;

  ThreadState() {
    context = pcre2_match_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    pcre2_set_match_limit(context, kBacktrackMatchLimit);
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadState() {
    if (data) pcre2_match_data_free(data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  pcre2_match_data* data_for(std::uint32_t needed_pairs) {
    if (!data || pairs < needed_pairs) {
      if (data) pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed_pairs, nullptr);
      if (!data) throw std::bad_alloc();
      pairs = needed_pairs;
    }
    return data;
  }
};

// The calling thread's state, freed when the thread ends through a POSIX
// key. A C++ thread-local with a destructor would be registered with the C
// library on first use, and a registration without memory aborts the
// process; the key's registration fails as an ordinary allocation failure.
// The process's main thread never runs key destructors: its state lives as
// long as the process.
constinit thread_local ThreadState* thread_state_of_thread = nullptr;

void free_thread_state(void* state) {
  delete static_cast<ThreadState*>(state);
  thread_state_of_thread = nullptr;
}

pthread_key_t thread_state_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, free_thread_state) != 0) throw std::bad_alloc();
    return made;
  }();
  return key;
}

ThreadState& thread_state() {
  if (thread_state_of_thread == nullptr) {
    const pthread_key_t key = thread_state_key();
    auto made = std::make_unique<ThreadState>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    thread_state_of_thread = made.release();
  }
  return *thread_state_of_thread;
}

}  // namespace

struct BacktrackRegex::Compiled {
  std::unique_ptr<pcre2_code, CodeFree> code;
  std::string emitted;
  std::uint32_t pairs = 1;                   // capture groups + 1
  std::vector<std::uint32_t> branch_groups;  // union: the group number of each pattern
};

std::string describe_parse_error(const SyntaxError& error) {
  return "Parsing error at position " + std::to_string(error.offset) + ": " + error.message;
}

namespace {

// The deepest parenthesis nesting of an emitted text, whose escapes are a
// backslash and one character ("\\x{..}" has no parenthesis) and whose
// classes hold only escapes.
std::size_t nesting_depth(std::string_view emitted) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    const char c = emitted[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<std::shared_ptr<BacktrackRegex::Compiled>, std::string> compile_text(std::string emitted) {
  // A refusal blames the nesting only where the compile's own work areas fit.
  if (!stack_has_room(kPcre2CompileRoom + nesting_depth(emitted) * kPcre2NestingLevelRoom)) [[unlikely]] {
    if (stack_bounds_unread()) throw StackUnread();
    throw StackExhausted(stack_has_room(kPcre2CompileRoom) ? kPatternTooDeepForStack : kNoRoomToCompilePattern);
  }
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (!cctx) throw std::bad_alloc();
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_parens_nest_limit(cctx, kParensNestLimit);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(emitted.data()), emitted.size(),
                                 PCRE2_UTF | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C, &code, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (!re) return std::unexpected("Error compiling regex: " + pcre2_message(code));
  auto out = std::make_shared<BacktrackRegex::Compiled>();
  out->code.reset(re);
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  std::uint32_t captures = 0;
  pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &captures);
  out->pairs = captures + 1;
  out->emitted = std::move(emitted);
  return out;
}

}  // namespace

std::expected<BacktrackRegex, std::string> BacktrackRegex::compile(std::string_view pattern,
                                                                   const SyntaxSettings& settings) {
  auto parsed = parse_pattern(pattern, settings);
  if (!parsed) return std::unexpected(describe_parse_error(parsed.error()));
  return compile_parsed(*parsed);
}

std::expected<BacktrackRegex, std::string> BacktrackRegex::compile_parsed(const ParsedPattern& parsed) {
  Emitter emitter(parsed.capture_count);
  std::string text;
  try {
    emitter.emit(parsed.root, 0, text);
  } catch (const EmitError& e) {
    return std::unexpected("Error compiling regex: " + e.message);
  }
  text += emitter.define_block();
  auto compiled = compile_text(std::move(text));
  if (!compiled) return std::unexpected(compiled.error());
  BacktrackRegex out;
  out.impl_ = std::move(*compiled);
  return out;
}

std::expected<BacktrackRegex, std::string> BacktrackRegex::compile_union(const std::vector<const ParsedPattern*>& parts,
                                                                         UnionForm form) {
  std::uint32_t total = 0;
  for (const auto* p : parts) {
    if (!p) throw InternalError("regex: null pattern in a union");
    total += 1 + p->capture_count;
  }
  Emitter emitter(total);
  std::string text = form == UnionForm::Search ? "" : "\\A(?:";
  std::vector<std::uint32_t> branch_groups;
  std::uint32_t next_group = 1;
  try {
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k) text += "|";
      branch_groups.push_back(next_group);
      text += "(";
      emitter.emit(parts[k]->root, next_group, text);
      text += ")";
      next_group += 1 + parts[k]->capture_count;
    }
  } catch (const EmitError& e) {
    return std::unexpected("Error compiling regex: " + e.message);
  }
  if (form == UnionForm::FullMatch) text += ")\\z";
  if (form == UnionForm::Anchored) text += ")";
  text += emitter.define_block();
  auto compiled = compile_text(std::move(text));
  if (!compiled) return std::unexpected(compiled.error());
  (*compiled)->branch_groups = std::move(branch_groups);
  BacktrackRegex out;
  out.impl_ = std::move(*compiled);
  return out;
}

const std::string& BacktrackRegex::emitted() const {
  if (!impl_) throw InternalError("regex: use of an empty backtracking regex");
  return impl_->emitted;
}

std::expected<std::optional<BacktrackMatch>, std::string> BacktrackRegex::search(std::string_view text, std::size_t pos,
                                                                                 bool anchored, TextCheck check) const {
  if (!impl_) throw InternalError("regex: use of an empty backtracking regex");
  if (pos > text.size()) return std::optional<BacktrackMatch>{};
  if (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
    return std::optional<BacktrackMatch>{};
  if (check == TextCheck::Unchecked && find_invalid_utf8(text) != std::string_view::npos)
    return std::unexpected(std::string("Error executing regex: the text is not valid UTF-8"));
  static const char kEmpty[1] = {0};
  const char* subject = text.empty() ? kEmpty : text.data();
  ThreadState& ts = thread_state();
  pcre2_match_data* md = ts.data_for(impl_->pairs);
  // Without a JIT stack of its own, JIT code would take 32 KiB of the
  // thread's stack, a small thread's whole stack: the interpreter runs.
  std::uint32_t options =
      PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0u) | (ts.jit_stack == nullptr ? PCRE2_NO_JIT : 0u);
  int rc =
      pcre2_match(impl_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), pos, options, md, ts.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<BacktrackMatch>{};
  if (rc < 0) return std::unexpected("Error executing regex: " + pcre2_message(rc));
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::uint32_t count = pcre2_get_ovector_count(md);
  BacktrackMatch m;
  m.start = ov[0];
  m.end = ov[1];
  for (std::size_t k = 0; k < impl_->branch_groups.size(); ++k) {
    std::uint32_t g = impl_->branch_groups[k];
    if (g < count && ov[2 * g] != PCRE2_UNSET) {
      m.pattern = k;
      break;
    }
  }
  return std::optional<BacktrackMatch>{m};
}

std::expected<bool, std::string> BacktrackRegex::matches_empty() const {
  auto r = search(std::string_view(), 0, false, TextCheck::ValidUtf8);
  if (!r) return std::unexpected(r.error());
  return r->has_value();
}

}  // namespace quenvik::regex
