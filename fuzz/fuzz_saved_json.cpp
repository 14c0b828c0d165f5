// Fuzz harness of saved grammars: a document goes through the instance
// build from saved JSON (the reader, the saved options, the loader's checks,
// the rebuilt table and its check, the lexers). A load ends in an instance
// or a load error, never a crash; a loaded instance parses a text to a tree
// or an error without a broken-invariant message (a loop of reductions that
// never shifts is the parse's own finding), and saves a text that loads
// again to the same text.
//
// The seeds are real saved documents. So that mutations reach past the
// reader, the input carries edits that the harness applies to the
// document's number and string literals in place, keeping it JSON.
//
// Input: a byte of options (bit 0: basic lexer, else contextual; bit 1:
// maybe_placeholders false), a byte holding the number of edits (mod 8),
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

#include "engine/instance/tolm.h"
#include "engine/lex/parse_error.h"
#include "engine/regex/utf8.h"
#include "harness.h"

namespace {

using namespace quenvik;

constexpr std::size_t kMaxEdits = 8;
constexpr std::size_t kMaxTextBytes = 64;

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
  if (text.size() > kMaxTextBytes || regex::find_invalid_utf8(text) != std::string_view::npos ||
      regex::find_invalid_utf8(doc) != std::string_view::npos)
    return 0;

  InstanceOptions options;
  options.lexer = (opts & 1) ? RequestedLexer::Basic : RequestedLexer::Contextual;
  if (opts & 2) options.maybe_placeholders = false;
  auto loaded = TolmInstance::from_json(doc, std::move(options));
  if (!loaded) return 0;

  auto parsed = loaded->parse(text, std::nullopt, nullptr);
  if (!parsed) {
    const std::string m = message_of(parsed.error());
    if (m.starts_with("internal") && m != "internal: reduction cycle without shift") fuzz::fault("parse: " + m);
  }
  auto saved = loaded->to_canonical_json();
  if (!saved) return 0;  // the writer may refuse what the loader takes (a custom lexer, say)
  InstanceOptions reload;
  reload.lexer = (opts & 1) ? RequestedLexer::Basic : RequestedLexer::Contextual;
  auto again = TolmInstance::from_json(*saved, std::move(reload));
  if (!again) fuzz::fault("a loaded grammar saves a text that does not load: " + display_build_error(again.error()));
  auto resaved = again->to_canonical_json();
  if (!resaved || *resaved != *saved) fuzz::fault("a loaded grammar saved twice gives two texts");
  return 0;
}
