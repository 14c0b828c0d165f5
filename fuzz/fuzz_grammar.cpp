// Fuzz harness of the grammar compile: grammar text, with the files it
// imports served from memory, goes through the whole build of an instance
// (meta parse, imports, EBNF and templates, terminals, rules, the LALR table
// or the Earley grammar, the lexers). A build ends in an instance or an
// error, never a crash or a broken-invariant message. An LALR instance is
// saved; its text must load again, save to the same text, and parse a text
// as the compiled instance does.
//
// Input: a byte of options (bit 0: Earley; bits 1-2: lexer auto, basic,
// contextual, dynamic; bit 3: keep_all_tokens; bit 4: no placeholders; bit
// 5: the grammar has a source path in dir/, so relative imports have a
// base; bits 6-7: priority mode), then fields: the grammar, the text to
// parse, then pairs of (import path, file text) that the loader serves; a
// path is matched against "<base>/<import path>" when there is a base.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/utf8.h"
#include "engine/instance/tolm.h"
#include "engine/lex/parse_error.h"
#include "harness.h"

namespace {

using namespace quenvik;

constexpr std::size_t kMaxFiles = 4;
constexpr std::size_t kMaxTextBytes = 64;

class MemoryLoader : public ImportLoader {
 public:
  explicit MemoryLoader(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                          const std::string& import_path) const override {
    std::string joined = base ? *base + "/" + import_path : import_path;
    auto it = files_.find(joined);
    if (it == files_.end()) return std::nullopt;
    return std::pair{joined, it->second};
  }

 private:
  std::map<std::string, std::string> files_;
};

// A broken invariant's text starts so; a message that quotes user text may
// hold the word anywhere else.
bool internal_text(std::string_view message) { return message.starts_with("internal"); }

std::string message_of(const BuildError& e) { return display_build_error(e); }

std::string message_of(const ParseError& e) { return std::string(parse_error_message(e).value_or("")); }

// A parse outcome reduced to what two instances of one grammar must share.
std::string outcome(const std::expected<InstanceParse, ParseError>& r) {
  if (r) return "tree " + std::to_string(r->result->nodes.size()) + " " + std::to_string(r->result->tokens.size());
  return "error " + std::string(parse_error_kind_name(r.error().kind())) + " " + message_of(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t opts = in.byte();
  const std::string grammar(in.field());
  const std::string text(in.field());
  std::map<std::string, std::string> files;
  while (!in.at_end() && files.size() < kMaxFiles) {
    std::string path(in.field());
    files[path] = std::string(in.field());
  }
  // Texts reach the engine as UTF-8 (from Python str objects).
  auto utf8 = [](std::string_view s) { return find_invalid_utf8(s) == std::string_view::npos; };
  if (text.size() > kMaxTextBytes || !utf8(text) || !utf8(grammar)) return 0;
  for (const auto& [path, file] : files)
    if (!utf8(path) || !utf8(file)) return 0;

  const bool earley = opts & 1;
  const RequestedLexer lexers[] = {RequestedLexer::Auto, RequestedLexer::Basic, RequestedLexer::Contextual,
                                   RequestedLexer::Dynamic};
  const PriorityMode priorities[] = {PriorityMode::Auto, PriorityMode::Normal, PriorityMode::Invert,
                                     PriorityMode::None};
  InstanceOptions options;
  options.parser = earley ? ParserKind::Earley : ParserKind::Lalr;
  options.lexer = lexers[(opts >> 1) & 3];
  options.keep_all_tokens = opts & 8;
  if (opts & 16) options.maybe_placeholders = false;
  if (opts & 32) options.source_path = "dir/main.tolm";
  options.priority = priorities[opts >> 6];
  options.import_paths.push_back(std::make_unique<MemoryLoader>(std::move(files)));

  auto built = TolmInstance::from_grammar(grammar, std::move(options));
  if (!built) {
    if (internal_text(message_of(built.error()))) fuzz::fault("build: " + message_of(built.error()));
    return 0;
  }
  if (earley) return 0;
  const auto first = built->parse(text, std::nullopt, nullptr);
  if (!first && internal_text(message_of(first.error()))) fuzz::fault("parse: " + message_of(first.error()));
  const std::string parsed = outcome(first);

  auto saved = built->to_canonical_json();
  if (!saved) fuzz::fault("save: " + saved.error());
  InstanceOptions reload;
  reload.lexer = built->lexer == ResolvedLexer::Basic ? RequestedLexer::Basic : RequestedLexer::Contextual;
  auto loaded = TolmInstance::from_json(*saved, std::move(reload));
  if (!loaded) fuzz::fault("the saved grammar does not load: " + message_of(loaded.error()));
  auto again = loaded->to_canonical_json();
  if (!again || *again != *saved) fuzz::fault("the loaded grammar saves another text");
  const std::string reparsed = outcome(loaded->parse(text, std::nullopt, nullptr));
  if (reparsed != parsed) fuzz::fault("compiled and loaded instances disagree: " + parsed + " / " + reparsed);
  return 0;
}
