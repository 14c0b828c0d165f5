// Shadowed literals, retype matchers and callback slots (see retype.h).
#include "engine/lex/retype.h"

#include <algorithm>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/lex/terminal_compile.h"
#include "engine/pattern/re_flags.h"
#include "engine/regex/syntax.h"

namespace quenvik {

namespace {

// Whether a parsed pattern matches differently depending on the text around
// the match: an assertion or a look-around anywhere in it. The parser bounds
// the nesting depth, and so the depth of this walk; each level checks the
// thread's stack for room.
bool context_sensitive(const regex::Ast& node) {
  require_stack_room(regex::kPatternTooDeepForStack);
  if (node.kind == regex::AstKind::Assertion || node.kind == regex::AstKind::LookAround) return true;
  for (const regex::Ast& child : node.children)
    if (context_sensitive(child)) return true;
  return false;
}

// Parses the translated text under the global flags, as the pattern's meaning depends on them,
// then walks the tree from its root.
bool regexp_is_context_sensitive(const std::string& translated, std::uint32_t g_regex_flags) {
  auto parsed = regex::parse_pattern(translated, syntax_settings_from_flags(g_regex_flags));
  if (!parsed) return true;  // cannot tell: keep the literals in the main scanner
  return context_sensitive(parsed->root);
}

// Empty literal flags pass for any regexp. Literal "i" passes against "im" but not against "".
bool letters_subset(const std::string& literal_flags, const std::string& regexp_flags) {
  return std::all_of(literal_flags.begin(), literal_flags.end(),
                     [&](char c) { return regexp_flags.find(c) != std::string::npos; });
}

template <typename T>
const T& at(std::span<const T> v, std::size_t i, const char* what) {
  if (i >= v.size()) throw InternalError(std::string("internal: terminal id out of range in ") + what);
  return v[i];
}

}  // namespace

// Needs the bytewise order that build_retype_tables gives the entries; on unsorted ones the search
// could miss a text that is there.
std::optional<std::uint32_t> find_exact_text(const RetypeMatcher::ExactTexts& exact, std::string_view s) {
  const auto& e = exact.entries;
  auto it = std::lower_bound(
      e.begin(), e.end(), s,
      [](const std::pair<std::string, std::uint32_t>& a, std::string_view b) { return std::string_view(a.first) < b; });
  // The lower bound is just the first entry not below `s`: looking up "i" among "if" and "in"
  // lands on "if", so equality still has to be tested.
  if (it != e.end() && it->first == s) return it->second;
  return std::nullopt;
}

LexedToken retype_token(const RetypeMatcher& matcher, LexedToken token) {
  const std::string_view s = token.text.view();
  if (const auto* exact = std::get_if<RetypeMatcher::ExactTexts>(&matcher.value)) {
    if (auto id = find_exact_text(*exact, s)) token.type_id = *id;
    return token;
  }
  const Scanner& scanner = std::get<Scanner>(matcher.value);
  std::optional<PatternSlot> fast;
  if (scanner.fast) {
    const auto& f = *scanner.fast;
    if (f.fast_ids.size() > regex::kMaxPatterns) throw InternalError("internal: retype matcher has too many patterns");
    // Each pattern is searched on its own, because a joint search could report one that stops
    // short. For the token "if" with patterns "i" and "if", the first ends at 1 and is passed
    // over, the second ends at 2, the full size. `fast_ids` follows list order, so the first full
    // match has the lowest index.
    for (std::size_t p = 0; p < f.fast_ids.size(); ++p) {
      auto m = f.automaton.search(s, 0, static_cast<regex::PatternId>(p));
      if (m && m->end == s.size()) {
        fast = f.fast_ids[p];
        break;
      }
    }
  }
  std::optional<PatternSlot> slow;
  if (scanner.slow) {
    // An engine error counts as no match here, so the token then keeps its type unless the fast
    // part matched.
    auto r = scanner.slow->fullmatch.search(s, 0, true);
    if (r && r->has_value() && (*r)->pattern && *(*r)->pattern < scanner.slow->slow_ids.size())
      slow = scanner.slow->slow_ids[*(*r)->pattern];
  }
  // `index` is the place in the pattern list, so the earlier pattern wins as in scan_at: fast
  // index 2 against slow index 0 gives the slow terminal.
  if (fast && slow) {
    token.type_id = fast->index <= slow->index ? fast->terminal : slow->terminal;
  } else if (fast) {
    token.type_id = fast->terminal;
  } else if (slow) {
    token.type_id = slow->terminal;
  }
  return token;
}

std::expected<LexedToken, LexError> RetypeCallback::call(LexedToken token) {
  return retype_token(*matcher_, std::move(token));
}

std::expected<LexedToken, LexError> ChainedCallback::call(LexedToken token) {
  LexedToken t = retype_token(*matcher_, std::move(token));
  // A changed id means a literal took over; the token goes back at once, without `user_` being
  // called.
  if (t.type_id != regexp_id_) return t;
  return user_->call(std::move(t));
}

// Works in stages: find the literals each regexp shadows, build one matcher per such regexp, merge
// in the user's callbacks, then store the lists by name so that a later build can take them as
// `parent_shadows`.
std::expected<RetypeTables, LexerBuildError> build_retype_tables(const RetypeInput& in) {
  if (in.name_index == nullptr) throw InternalError("internal: retype analysis without a name index");
  const std::size_t n = in.terminals.size();
  auto check = [n](std::uint32_t id) {
    if (id >= n)
      throw InternalError("internal: terminal id " + std::to_string(id) + " out of range in the retype analysis");
    return id;
  };
  // Checking every listed id up front, together with the table lengths below, is what lets later
  // steps index `terminals`, `names` and `matcher_of` directly.
  for (std::uint32_t id : in.regexp_list) check(id);
  for (std::uint32_t id : in.literal_list) check(id);
  if (in.names.size() != n || in.translated.size() != n)
    throw InternalError("internal: retype analysis over tables of different lengths");
  RetypeTables out;
  out.embedded.assign(n, false);
  out.callbacks.assign(n, nullptr);

  // Shadow lists: (regexp id, [(literal id, embedded)]).
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, bool>>>> shadows;
  // The parent's lists are keyed by name, so they are mapped to this build's ids. The embedded
  // flags are taken over unchanged, and literals missing from `name_index` drop out.
  if (in.parent_shadows != nullptr) {
    for (std::uint32_t r : in.regexp_list) {
      auto it = in.parent_shadows->find(at(in.names, r, "the retype analysis"));
      if (it == in.parent_shadows->end()) continue;
      std::vector<std::pair<std::uint32_t, bool>> list;
      for (const auto& [literal, embedded] : it->second) {
        auto id = in.name_index->find(literal);
        if (id != in.name_index->end()) list.push_back({check(id->second), embedded});
      }
      if (!list.empty()) shadows.push_back({r, std::move(list)});
    }
  } else {
    TerminalTexts texts{in.names, in.translated, in.g_regex_flags, in.alone};
    for (std::uint32_t r : in.regexp_list) {
      // Compiled by itself so that a match can only be this regexp's, not a competing terminal's.
      auto alone = compile_single_terminal(texts, r);
      if (!alone) return std::unexpected(alone.error());
      const TerminalDef& rt = at(in.terminals, r, "the retype analysis");
      // Filled at most once per regexp, and only when a literal passes the flag test, since
      // finding it out means parsing the pattern.
      std::optional<bool> sensitive;
      std::vector<std::pair<std::uint32_t, bool>> list;
      for (std::uint32_t s : in.literal_list) {
        const TerminalDef& st = at(in.terminals, s, "the retype analysis");
        if (st.priority != rt.priority) continue;
        const std::string& text = st.pattern.value;
        auto hit = scan_at(*alone, text, 0);
        // The match must cover the whole literal: /[a-z]+/ matches 2 of 2 bytes of "if", but only
        // 2 of the 6 in "if-not", which is therefore not shadowed.
        if (!hit || hit->length != text.size()) continue;
        bool embedded = letters_subset(st.pattern.flags, rt.pattern.flags);
        if (embedded) {
          if (!sensitive)
            sensitive = regexp_is_context_sensitive(at(in.translated, r, "the retype analysis"), in.g_regex_flags);
          embedded = !*sensitive;
        }
        // A literal that fails the flag test is listed too: it is still retyped, but stays in the
        // main scanner.
        list.push_back({s, embedded});
      }
      if (!list.empty()) shadows.push_back({r, std::move(list)});
    }
  }

  // Matchers and the retype callbacks.
  std::vector<std::shared_ptr<const RetypeMatcher>> matcher_of(n);
  for (const auto& [r, list] : shadows) {
    bool any_letters = false;
    for (const auto& [s, embedded] : list) {
      // Set but never cleared, so one regexp that embeds the literal is enough, even if another
      // shadows it without embedding.
      if (embedded) out.embedded[s] = true;
      if (!at(in.terminals, s, "the retype analysis").pattern.flags.empty()) any_letters = true;
    }
    auto matcher = std::make_shared<RetypeMatcher>();
    // Plain text comparison holds only without flags: with "i", the literal "if" must also match
    // "IF", which a lookup would miss. One flagged literal sends the whole list to a scanner.
    if (in.g_regex_flags == 0 && !any_letters) {
      RetypeMatcher::ExactTexts exact;
      for (const auto& [s, embedded] : list) exact.entries.push_back({in.terminals[s].pattern.value, s});
      // Stability matters for equal texts: the list ("if", 7), ("if", 3) keeps that order, and the
      // removal of duplicates below then keeps 7, the earlier literal, just as a scanner would.
      std::stable_sort(exact.entries.begin(), exact.entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      auto last = std::unique(exact.entries.begin(), exact.entries.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; });
      exact.entries.erase(last, exact.entries.end());
      matcher->value = std::move(exact);
    } else {
      const TerminalTexts texts{in.names, in.translated, in.g_regex_flags, in.alone};
      std::vector<ScanPattern> patterns;
      for (const auto& [s, embedded] : list) patterns.push_back(texts.scan_pattern(s));
      auto scanner = build_scanner(std::move(patterns), in.g_regex_flags, in.fast_engine);
      if (!scanner) return std::unexpected(scanner_error_to_build_error(scanner.error(), in.names, in.translated));
      matcher->value = std::move(*scanner);
    }
    matcher_of[r] = matcher;
    out.callbacks[r] = std::make_shared<RetypeCallback>(matcher);
  }

  if (in.user_callbacks != nullptr && !in.user_callbacks->empty()) {
    // Copied before the loop below overwrites slots in `out.callbacks`, so it holds retype
    // callbacks alone.
    CallbackSlots retype_only = out.callbacks;
    CallbackSlots user_only(n, nullptr);
    for (const auto& [name, user] : *in.user_callbacks) {
      auto it = in.name_index->find(name);
      // Names that are not terminals of this build and null callbacks are skipped without an
      // error.
      if (it == in.name_index->end() || !user) continue;
      const std::uint32_t id = check(it->second);
      user_only[id] = user;
      // A regexp with shadowed literals needs both steps in its single slot; elsewhere the user's
      // callback is used directly.
      if (matcher_of[id]) {
        out.callbacks[id] = std::make_shared<ChainedCallback>(matcher_of[id], user, id);
      } else {
        out.callbacks[id] = user;
      }
    }
    out.split_callbacks = std::make_pair(std::move(retype_only), std::move(user_only));
  }

  for (const auto& [r, list] : shadows) {
    auto& named = out.shadowed_by_name[in.names[r]];
    named.clear();
    for (const auto& [s, embedded] : list) named.push_back({in.names[s], embedded});
  }
  return out;
}

}  // namespace quenvik
