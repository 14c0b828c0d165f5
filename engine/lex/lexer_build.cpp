// Basic lexer build (see lexer.h). The checks run in a fixed order, and the
// first failure is the result: translation of every terminal, then per
// terminal its single compile and its width, then the %ignore names, then
// the retype analysis and the main scanner. A per-state build (Subset) skips
// all analysis and reuses its parent's texts, order and newline flags.
#include <algorithm>
#include <numeric>

#include "engine/base/common.h"
#include "engine/lex/lexer.h"
#include "engine/lex/terminal_compile.h"
#include "engine/lex/terminal_order.h"
#include "engine/pattern/py_regex.h"
#include "engine/pattern/re_flags.h"
#include "engine/pattern/terminal_regexp.h"
#include "engine/pattern/width.h"
#include "engine/threads/engine_lock.h"

namespace quenvik {

namespace {

constexpr std::string_view kMidPatternFlags = "global flags not at the start of the expression";

using NameIndex = std::unordered_map<std::string, std::uint32_t>;

NameIndex make_name_index(const std::vector<std::string>& names) {
  NameIndex index;
  index.reserve(names.size());
  for (std::uint32_t i = 0; i < names.size(); ++i) index[names[i]] = i;  // a later duplicate wins
  return index;
}

// The full build's analysis: texts, translation checks and the order;
// `widths` receives each terminal's width, which the order and the checks
// both read.
std::expected<PreparedTerminals, LexerBuildError> prepare_full(LexerConf& conf,
                                                               std::vector<std::expected<Width, std::string>>& widths) {
  if (conf.rewrite_escaped_strings) rewrite_escaped_string_terminals(conf.terminals, conf.g_regex_flags);
  PreparedTerminals p;
  p.names.reserve(conf.terminals.size());
  for (const TerminalDef& t : conf.terminals) p.names.push_back(t.name);
  for (const TerminalDef& t : conf.terminals) p.regexps.push_back(pattern_to_regexp(t.pattern));
  for (std::size_t i = 0; i < conf.terminals.size(); ++i) {
    const TerminalDef& t = conf.terminals[i];
    PyRegexTranslation tr = translate_py_regex(p.regexps[i], merge_regex_flags(t.pattern.flags, conf.g_regex_flags));
    for (const FoundConstruct& c : tr.constructs) {
      if (c.kind == ConstructKind::MidPatternGlobalFlags)
        return std::unexpected(LexerBuildError{LexerBuildError::Uncompilable{t.name, std::string(kMidPatternFlags)}});
    }
    if (!tr.constructs.empty() && !conf.translate_python_regex) {
      const FoundConstruct& c = tr.constructs.front();
      return std::unexpected(build_divergent_construct_error(t.name, c.kind, c.at, p.regexps[i]));
    }
    for (const FoundConstruct& c : tr.constructs) {
      if (!is_rewritten_construct(c.kind))
        return std::unexpected(build_divergent_construct_error(t.name, c.kind, c.at, p.regexps[i]));
    }
    p.translated.push_back(std::move(tr.text));
  }
  widths = terminal_widths(conf.terminals, conf.g_regex_flags);
  p.order = terminal_order(conf.terminals, widths);
  return p;
}

// The per-state build's copy of its parent's analysis.
PreparedTerminals prepare_subset(const LexerConf& conf, const LexerBuildOptions::Subset& subset) {
  if (subset.parent == nullptr) throw InternalError("internal: per-state lexer build without a parent");
  const PreparedTerminals& parent = *subset.parent;
  const std::size_t pn = parent.names.size();
  if (subset.ids.size() != conf.terminals.size() || parent.regexps.size() != pn || parent.translated.size() != pn ||
      parent.newline_flags.size() != pn)
    throw InternalError("internal: per-state lexer build does not match its parent");
  PreparedTerminals p;
  std::vector<std::int64_t> local(pn, -1);
  for (std::uint32_t i = 0; i < subset.ids.size(); ++i) {
    const std::uint32_t id = subset.ids[i];
    if (id >= pn) throw InternalError("internal: per-state lexer terminal " + std::to_string(id) + " not in parent");
    p.names.push_back(parent.names[id]);
    p.regexps.push_back(parent.regexps[id]);
    p.translated.push_back(parent.translated[id]);
    p.newline_flags.push_back(parent.newline_flags[id]);
    p.alone.push_back(id < parent.alone.size() ? parent.alone[id] : nullptr);
    if (local[id] < 0) local[id] = i;
  }
  for (std::uint32_t id : parent.order) {
    if (id < pn && local[id] >= 0) p.order.push_back(static_cast<std::uint32_t>(local[id]));
  }
  return p;
}

}  // namespace

// Not std::call_once: that runs the maker inside a C library frame, and an
// exception unwinding through such a frame makes the C library load the
// unwinder first, which aborts the process when memory is short, the very
// case in which the maker throws.
ScratchPool& BasicLexer::cache_pool() const {
  if (ScratchPool* made = pool_made_.load(std::memory_order_acquire)) return *made;
  EngineLock lock(pool_mutex_);
  if (!pool_) {
    pool_ = new_scratch_pool();
    pool_made_.store(pool_.get(), std::memory_order_release);
  }
  return *pool_;
}

std::expected<std::shared_ptr<const BasicLexer>, LexerBuildError> build_basic_lexer(LexerConf conf,
                                                                                    LexerBuildOptions options) {
  const auto* subset = std::get_if<LexerBuildOptions::Subset>(&options.value);
  PreparedTerminals prep;
  std::vector<std::expected<Width, std::string>> widths;
  if (subset != nullptr) {
    prep = prepare_subset(conf, *subset);
  } else {
    auto full = prepare_full(conf, widths);
    if (!full) return std::unexpected(std::move(full.error()));
    prep = std::move(*full);
  }
  const std::size_t n = conf.terminals.size();
  const std::uint32_t flags = conf.g_regex_flags;
  NameIndex name_index = make_name_index(prep.names);

  // Every terminal compiled alone once, in id order as the checks reach it,
  // for the checks, the retype analysis and every scanner below (with flags
  // that no scanner accepts, the first scanner build refuses them before it
  // compiles anything).
  const bool compile_once = subset == nullptr && (flags & ~kAllowedRegexFlags) == 0;
  if (compile_once) prep.alone.assign(n, nullptr);
  auto compile_alone_at = [&, settings = syntax_settings_from_flags(flags)](std::uint32_t i) {
    if (i < prep.alone.size() && !prep.alone[i])
      prep.alone[i] = std::make_shared<const regex::AlonePattern>(regex::compile_alone(prep.translated[i], settings));
  };
  const TerminalTexts texts{prep.names, prep.translated, flags, prep.alone};

  // Checks.
  if (!conf.prechecked) {
    for (std::uint32_t i = 0; i < n; ++i) {
      compile_alone_at(i);
      auto alone = compile_single_terminal(texts, i);
      if (!alone) return std::unexpected(std::move(alone.error()));
      // The full build measured every width for the order already.
      auto width = i < widths.size() ? widths[i] : pattern_width(pattern_to_regexp(conf.terminals[i].pattern), flags);
      if (!width) return std::unexpected(LexerBuildError{LexerBuildError::Uncompilable{prep.names[i], width.error()}});
      if (width->min == 0) return std::unexpected(LexerBuildError{LexerBuildError::ZeroWidth{prep.names[i]}});
    }
    for (const std::string& name : conf.ignore) {
      if (!name_index.contains(name)) return std::unexpected(LexerBuildError{LexerBuildError::UnknownIgnore{name}});
    }
  }

  for (std::uint32_t i = 0; compile_once && i < n; ++i) compile_alone_at(i);

  // Newline flags (a per-state build has its parent's).
  if (subset == nullptr) {
    prep.newline_flags.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      prep.newline_flags.push_back(regexp_may_match_newline(prep.regexps[i], (flags & kReDotAll) != 0) ? 1 : 0);
  }

  // Regexp and literal lists in terminal order.
  std::vector<std::uint32_t> regexp_list;
  std::vector<std::uint32_t> literal_list;
  for (std::uint32_t id : prep.order) {
    if (id >= n) throw InternalError("internal: terminal order holds an unknown id");
    (conf.terminals[id].pattern.kind == PatternKind::PatternRE ? regexp_list : literal_list).push_back(id);
  }

  // Shadowed literals and callback slots.
  RetypeInput rin;
  rin.terminals = conf.terminals;
  rin.names = prep.names;
  rin.translated = prep.translated;
  rin.alone = prep.alone;
  rin.regexp_list = regexp_list;
  rin.literal_list = literal_list;
  rin.g_regex_flags = flags;
  rin.fast_engine = conf.fast_engine;
  rin.name_index = &name_index;
  rin.user_callbacks = &conf.callbacks;
  if (subset != nullptr) rin.parent_shadows = &subset->parent->shadowed_by_name;
  auto retype = build_retype_tables(rin);
  if (!retype) return std::unexpected(std::move(retype.error()));

  // The main scanner, without the embedded literals.
  std::vector<ScanPattern> entries;
  for (std::uint32_t id : prep.order) {
    if (retype->embedded[id]) continue;
    entries.push_back(texts.scan_pattern(id));
  }
  auto scanner = build_scanner(std::move(entries), flags, conf.fast_engine);
  if (!scanner) return std::unexpected(scanner_error_to_build_error(scanner.error(), prep.names, prep.translated));

  // The first-byte table; the lexers of one contextual lexer share their
  // probes.
  const auto* full_options = std::get_if<LexerBuildOptions::Full>(&options.value);
  if (full_options != nullptr && full_options->keep_prepared)
    prep.first_bytes = std::make_shared<FirstByteShare>(prep.alone);
  FirstByteShare* share = subset != nullptr ? subset->parent->first_bytes.get() : prep.first_bytes.get();
  auto lexer = std::make_shared<BasicLexer>();
  lexer->first_byte_table = build_first_byte_table(
      *scanner, share,
      subset != nullptr ? std::span<const std::uint32_t>(subset->ids) : std::span<const std::uint32_t>());

  // Ignore flags; names a per-state lexer lacks are skipped.
  lexer->ignore_flags.assign(n, 0);
  for (const std::string& name : conf.ignore) {
    auto it = name_index.find(name);
    if (it != name_index.end()) lexer->ignore_flags[it->second] = 1;
  }

  lexer->scanner = std::make_shared<const Scanner>(std::move(*scanner));
  lexer->names = std::make_shared<const std::vector<std::string>>(prep.names);
  lexer->name_index = std::make_shared<const NameIndex>(std::move(name_index));
  lexer->newline_flags = std::make_shared<const std::vector<std::uint8_t>>(prep.newline_flags);
  lexer->callbacks = std::make_shared<const CallbackSlots>(std::move(retype->callbacks));
  if (retype->split_callbacks)
    lexer->split_callbacks =
        std::make_shared<const std::pair<CallbackSlots, CallbackSlots>>(std::move(*retype->split_callbacks));

  // The three per-terminal flags in one byte each, for the run, and the
  // keyword texts of the terminals whose only callback is the exact-text
  // keyword retype.
  lexer->terminal_flags.assign(n, 0);
  for (std::size_t id = 0; id < n; ++id) {
    std::uint8_t f = 0;
    if (lexer->ignore_flags[id] != 0) f |= kTerminalIgnored;
    if (id < lexer->newline_flags->size() && (*lexer->newline_flags)[id] != 0) f |= kTerminalNewline;
    if (id < lexer->callbacks->size() && (*lexer->callbacks)[id]) {
      f |= kTerminalCallback;
      const auto* retype = dynamic_cast<const RetypeCallback*>((*lexer->callbacks)[id].get());
      const auto* exact =
          retype != nullptr ? std::get_if<RetypeMatcher::ExactTexts>(&retype->matcher().value) : nullptr;
      if (exact != nullptr) {
        lexer->keyword_texts.resize(n, nullptr);
        lexer->keyword_texts[id] = exact;
        f |= kTerminalKeywords;
      }
    }
    lexer->terminal_flags[id] = f;
  }

  // What a per-state build will reuse.
  const auto* full = std::get_if<LexerBuildOptions::Full>(&options.value);
  if (full != nullptr && full->keep_prepared) {
    prep.terminals = conf.terminals;
    prep.shadowed_by_name = std::move(retype->shadowed_by_name);
    lexer->prepared = std::move(prep);
  }
  return std::shared_ptr<const BasicLexer>(std::move(lexer));
}

}  // namespace quenvik
