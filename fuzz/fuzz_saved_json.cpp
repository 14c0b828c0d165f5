// Fuzz harness of saved grammars: a document goes through the instance
// build from saved JSON (the reader, the saved options, the loader's checks,
// the rebuilt table and its check, the lexers). A load ends in an instance
// or a load error, never a crash; a loaded instance parses texts, also
// resuming after every error and step by step as an interactive parser
// (asking for the accepted terminals and the choices at each step), to
// trees that read to their last leaf (as the binding's readers read them)
// or to errors without a broken-invariant message, and an LALR instance
// saves a text that loads again to the same text. A broken invariant
// anywhere is a finding.
//
// The seeds are real saved documents. So that mutations reach past the
// reader, the input carries edits that the harness applies to the
// document's number and string literals in place, keeping it JSON. The
// texts parsed are the input's own and a few that the seed grammars accept
// or refuse.
//
// Input: a byte of options (bit 0: basic lexer, else contextual, or dynamic
// under Earley; bit 1: maybe_placeholders false; bit 2: the Earley parser;
// bit 3: positions propagated), a byte holding the number of edits (mod 8),
// five bytes per edit (kind, two bytes choosing a literal, two bytes of
// value), then fields: the document and the text to parse. Edit kinds (mod
// 4): set a number to the value; add the value's low byte, as a signed
// delta, to a number; put another number's literal in its place; put
// another string's literal in a string's place.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/base/common.h"
#include "engine/base/utf8.h"
#include "engine/instance/on_error_hook.h"
#include "engine/instance/owned_interactive.h"
#include "engine/instance/tolm.h"
#include "engine/lex/parse_error.h"
#include "harness.h"
#include "tests/engine/support/tree_reading.h"

namespace {

using namespace quenvik;

constexpr std::size_t kMaxEdits = 8;
constexpr std::size_t kMaxTextBytes = 64;

// Texts that the seed grammars (JSON values, sums and products, a templated
// list, statements, pairs, letters) accept, and some that they refuse.
constexpr const char* kSeedTexts[] = {
    "{\"a\": [1, 2.5, true, null]}",
    "1+2*3",
    "a=1, b",
    "a = b\n",
    "(a, b)",
    "aab",
    "[]",
    "",
    "{\"a\": ",
    "1+2*",
    ")(",
    "a = = b",
    "b\na",
    "1 2",
};

struct Span {
  std::size_t begin, end;
};

// The number and string literals of a JSON text, by a scan that knows only
// strings, escapes and number characters (enough for text that a JSON
// writer made; on anything else the edits are merely less meaningful).
void literals(const std::string& doc, std::vector<Span>& numbers, std::vector<Span>& strings) {
  for (std::size_t i = 0; i < doc.size();) {
    const char c = doc[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < doc.size() && doc[j] != '"') j += doc[j] == '\\' ? 2 : 1;
      const std::size_t end = std::min(j + 1, doc.size());
      strings.push_back({i, end});
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < doc.size() && (std::isdigit(static_cast<unsigned char>(doc[j])) || doc[j] == '.' || doc[j] == 'e' ||
                                doc[j] == 'E' || doc[j] == '+' || doc[j] == '-'))
        ++j;
      numbers.push_back({i, j});
      i = j;
    } else {
      ++i;
    }
  }
}

struct Edit {
  std::uint8_t kind;
  std::uint16_t which;
  std::uint16_t value;
};

std::string apply_edits(std::string doc, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    std::vector<Span> numbers, strings;
    literals(doc, numbers, strings);
    const std::vector<Span>& pool = (e.kind % 4 == 3) ? strings : numbers;
    if (pool.empty()) continue;
    const Span at = pool[e.which % pool.size()];
    const std::string old = doc.substr(at.begin, at.end - at.begin);
    std::string now;
    switch (e.kind % 4) {
      case 0:
        now = std::to_string(e.value);
        break;
      case 1: {
        long long v = 0;
        try {
          v = std::stoll(old);
        } catch (...) {
          continue;
        }
        now = std::to_string(v + static_cast<std::int8_t>(e.value & 0xFF));
        break;
      }
      default: {
        const Span from = pool[e.value % pool.size()];
        now = doc.substr(from.begin, from.end - from.begin);
        break;
      }
    }
    doc.replace(at.begin, at.end - at.begin, now);
  }
  return doc;
}

std::string message_of(const ParseError& e) { return std::string(parse_error_message(e).value_or("")); }

// Resumes after every error, asking for the accepted terminals first.
class ResumeAlways final : public OnErrorHook {
 public:
  bool call(const ParseError&, RecoveryParser& parser) override {
    parser.accepts();
    return true;
  }
};

void check_error(std::string_view what, std::string_view text, const ParseError& error) {
  const std::string m = message_of(error);
  if (m.starts_with("internal")) fuzz::fault(std::string(what) + " of \"" + fuzz::shown(text) + "\": " + m);
}

void check_tree(std::string_view what, std::string_view text, const TreeArena& tree, const ParseTable& tables) {
  if (auto unreadable = test_support::unreadable_in_tree(tree, tables))
    fuzz::fault(std::string(what) + " of \"" + fuzz::shown(text) + "\": " + *unreadable);
}

// Parses `text` whole, then resuming after every error, then step by step,
// and reads the trees to their leaves; a fault on anything a broken
// invariant would show.
void parse_and_read(const TolmInstance& instance, std::string_view text) {
  auto parsed = instance.parse(text, std::nullopt, nullptr);
  if (parsed)
    check_tree("tree", text, *parsed->result, *parsed->tables);
  else
    check_error("parse", text, parsed.error());
  if (instance.parser != ParserKind::Lalr) return;

  ResumeAlways resume;
  auto recovered = instance.parse(text, std::nullopt, &resume);
  if (recovered)
    check_tree("recovered tree", text, *recovered->result, *recovered->tables);
  else
    check_error("recovered parse", text, recovered.error());

  auto interactive =
      OwnedInteractiveParser::open(instance.run_config(instance.lalr_token_source(), text, instance.starts.front()));
  if (!interactive) return check_error("interactive parse", text, interactive.error());
  for (;;) {
    interactive->accepts();
    interactive->choices();
    auto next = interactive->feed_next();
    if (!next) return check_error("interactive step", text, next.error());
    if (!*next) break;
  }
  auto tree = interactive->feed_eof();
  if (tree)
    check_tree("interactive tree", text, *tree, *instance.tables);
  else
    check_error("interactive end", text, tree.error());
}

void run(std::uint8_t opts, const std::string& doc, const std::string& text) {
  auto options_of = [opts] {
    InstanceOptions options;
    if (opts & 4) {
      options.parser = ParserKind::Earley;
      options.lexer = (opts & 1) ? RequestedLexer::Basic : RequestedLexer::Dynamic;
    } else {
      options.lexer = (opts & 1) ? RequestedLexer::Basic : RequestedLexer::Contextual;
    }
    if (opts & 2) options.maybe_placeholders = false;
    options.propagate_positions = (opts & 8) != 0;
    return options;
  };
  auto loaded = TolmInstance::from_json(doc, options_of());
  if (!loaded) return;

  parse_and_read(*loaded, text);
  for (const char* seed_text : kSeedTexts) parse_and_read(*loaded, seed_text);
  auto saved = loaded->to_canonical_json();
  if (!saved) return;  // the writer may refuse what the loader takes (a custom lexer, an Earley instance)
  auto again = TolmInstance::from_json(*saved, options_of());
  if (!again) fuzz::fault("a loaded grammar saves a text that does not load: " + display_build_error(again.error()));
  auto resaved = again->to_canonical_json();
  if (!resaved || *resaved != *saved) fuzz::fault("a loaded grammar saved twice gives two texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t opts = in.byte();
  std::vector<Edit> edits(in.byte() % kMaxEdits);
  for (Edit& e : edits) {
    e.kind = in.byte();
    e.which = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
    e.value = static_cast<std::uint16_t>(in.byte() | in.byte() << 8);
  }
  const std::string doc = apply_edits(std::string(in.field()), edits);
  const std::string text(in.field());
  // Texts reach the engine as UTF-8 (from Python str objects).
  if (text.size() > kMaxTextBytes || find_invalid_utf8(text) != std::string_view::npos ||
      find_invalid_utf8(doc) != std::string_view::npos)
    return 0;
  try {
    run(opts, doc, text);
  } catch (const InternalError& e) {
    fuzz::fault(std::string("broken invariant: ") + e.what());
  }
  return 0;
}
