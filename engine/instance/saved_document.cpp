// The flat JSON document of saved grammars (see saved_document.h): its
// reader, the copy of a library tree, and the value handles.
//
// The reader is iterative: containers open on an explicit stack, so no
// nesting reaches the native stack; past the depth limit it stops. Values
// are laid out in document order (a container before its contents); when a
// container closes, the indexes of its values move from a scratch stack into
// `kids_`, an object's pairs sorted by key with the last of equal keys kept,
// as the library's map keeps them. A document the writer made has its keys
// sorted already, so the sort is a check.
#include "engine/instance/saved_document.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/base/utf8.h"
#include "engine/threads/run_pause.h"

namespace quenvik {

namespace {

using json = nlohmann::json;

// The stack one level of printing a value takes below its check: dump_to's
// frame and the library's printing of a scalar or key (1.8 KiB, x86-64 with
// g++ 12 -O3), and an allocation (up to 1.5 KiB).
constexpr std::size_t kDumpLevelRoom = 3 * 1024 + 512;

}  // namespace

// Bytes a string holds as they are: not the quote, the backslash, a control
// character or the start of a multi-byte sequence.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// The document's side of reading: values added in document order, an
// explicit stack of open containers, and each container's values gathered
// on a scratch stack until it closes.
class DocumentBuilder {
 protected:
  explicit DocumentBuilder(SavedDocument& doc) : doc_(doc) {}

  struct Open {
    std::uint32_t node;
    bool object;
    std::size_t scratch_start;
  };

  [[gnu::always_inline]] std::uint32_t add(JsonKind kind) {
    const std::size_t index = doc_.nodes_.size();
    if (index >= std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
      throw std::bad_alloc();
    doc_.nodes_.emplace_back().kind = kind;
    return static_cast<std::uint32_t>(index);
  }

  void open(JsonKind kind) {
    const std::uint32_t index = add(kind);
    open_.push_back({index, kind == JsonKind::Object, scratch_.size()});
  }

  void close() {
    const Open o = open_.back();
    open_.pop_back();
    SavedDocument::Node& n = doc_.nodes_[o.node];
    const std::uint32_t* kids = scratch_.data() + o.scratch_start;
    const std::size_t count = scratch_.size() - o.scratch_start;
    n.first = doc_.kids_.size();
    if (n.kind == JsonKind::Array) {
      n.count = static_cast<std::uint32_t>(count);
      doc_.kids_.insert(doc_.kids_.end(), kids, kids + count);
    } else {
      add_members(n, kids, count / 2);
    }
    scratch_.resize(o.scratch_start);
    last_value_ = o.node;
  }

  // An object's (key, value) pairs in key order, the last of equal keys kept.
  void add_members(SavedDocument::Node& n, const std::uint32_t* pairs, std::size_t count) {
    auto key_of = [&](std::uint32_t k) {
      const SavedDocument::Node& s = doc_.nodes_[k];
      return std::string_view(doc_.strings_.data() + s.first, s.u);
    };
    bool sorted = true;
    for (std::size_t m = 1; m < count && sorted; ++m) sorted = key_of(pairs[2 * m - 2]) < key_of(pairs[2 * m]);
    if (sorted) {
      n.count = static_cast<std::uint32_t>(count);
      doc_.kids_.insert(doc_.kids_.end(), pairs, pairs + 2 * count);
      return;
    }
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key_of(pairs[2 * a]) < key_of(pairs[2 * b]); });
    std::uint32_t kept = 0;
    for (std::size_t m = 0; m < count; ++m) {
      // Of equal keys the stable sort keeps document order: the last one wins.
      if (m + 1 < count && key_of(pairs[2 * order[m]]) == key_of(pairs[2 * order[m + 1]])) continue;
      doc_.kids_.push_back(pairs[2 * order[m]]);
      doc_.kids_.push_back(pairs[2 * order[m] + 1]);
      ++kept;
    }
    n.count = kept;
  }

  SavedDocument& doc_;
  std::vector<Open> open_;
  std::vector<std::uint32_t> scratch_;
  std::uint32_t last_value_ = 0;
};

// The reader. A method returns false when the text is refused, with the
// place and the reason kept for the message.
class JsonReader : DocumentBuilder {
 public:
  JsonReader(std::string_view text, int max_depth, SavedDocument& doc) : DocumentBuilder(doc), max_depth_(max_depth) {
    // A byte order mark may lead the document (an editor may write one);
    // places in messages are counted after it, as an editor shows them.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    begin_ = p_ = text.data();
    end_ = text.data() + text.size();
  }

  bool read() {
    // The document keeps a copy of the text: a string without escapes is
    // its place there, the others are decoded after it.
    const auto size = static_cast<std::size_t>(end_ - p_);
    doc_.strings_.reserve(size + size / 16 + 16);
    doc_.strings_.assign(p_, size);
    doc_.nodes_.reserve(size / 16 + 16);
    skip_space();
    // A saved grammar's table is read as millions of values: a pause point
    // every so many.
    PauseCountdown<4096> pause;
    for (;;) {
      pause.tick();
      // A value starts here.
      if (p_ == end_) return expected("a value");
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (static_cast<int>(open_.size()) >= max_depth_) {
          error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
          return false;
        }
        open(c == '{' ? JsonKind::Object : JsonKind::Array);
        ++p_;
        skip_space();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          close();
          if (!after_value()) return false;
          if (open_.empty()) break;
          continue;
        }
        if (c == '{' && !key()) return false;
        continue;
      }
      if (!scalar()) return false;
      if (!after_value()) return false;
      if (open_.empty()) break;
    }
    skip_space();
    // The whole text is the document: a NUL byte ends nothing.
    if (p_ != end_) return expected("nothing but white space after the document's value");
    return true;
  }

  // Why the text was refused: where, and what is wrong.
  std::string error() const {
    if (error_at_ == nullptr) return error_;
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q != error_at_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
        ++column;  // characters, not the bytes that continue one
      }
    }
    return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + error_;
  }

 private:
  bool fail(const char* at, std::string what) {
    error_at_ = at;
    error_ = std::move(what);
    return false;
  }

  // What stands at p_, for a message.
  std::string found() const {
    if (p_ == end_) return "the end of the document";
    const auto b = static_cast<unsigned char>(*p_);
    if (b > 0x20 && b < 0x7F) return std::string("character '") + *p_ + "'";
    char32_t cp = b;
    int len = 1;
    if (b >= 0x80 &&
        !decode_utf8(reinterpret_cast<const std::uint8_t*>(p_), static_cast<std::size_t>(end_ - p_), 0, cp, len))
      return "byte " + hex_code("0x", b, 2);
    return "character " + hex_code("U+", cp, 4);
  }

  static std::string hex_code(const char* prefix, std::uint32_t value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, static_cast<unsigned>(value));
    return buf;
  }

  bool expected(std::string_view what) { return fail(p_, "expected " + std::string(what) + ", found " + found()); }

  // Saved documents are indented two spaces a level, so most of their bytes
  // are runs of spaces: eight bytes are read at a time, and the spaces before
  // the first other byte among them are passed at once.
  void skip_space() {
    while (p_ != end_) {
      if (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        const std::uint64_t other = w ^ 0x2020202020202020ull;  // zero bytes: spaces
        if (other == 0) {
          p_ += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(other) / 8;
      }
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  // After a value: its index goes to the open container's scratch; then a
  // comma (and, in an object, the next key) or the container's end.
  bool after_value() {
    for (;;) {
      if (open_.empty()) return true;
      scratch_.push_back(last_value_);
      skip_space();
      const bool object = open_.back().object;
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        return object ? key() : true;
      }
      if (p_ == end_ || *p_ != (object ? '}' : ']')) return expected(object ? "',' or '}'" : "',' or ']'");
      ++p_;
      close();
      // The closed container is a value of the one around it.
    }
  }

  // An object's key and its colon; the value follows.
  bool key() {
    if (p_ == end_ || *p_ != '"') return expected("a key in double quotes");
    if (!string()) return false;
    scratch_.push_back(last_value_);
    skip_space();
    if (p_ == end_ || *p_ != ':') return expected("':'");
    ++p_;
    skip_space();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail(p_, "expected " + std::string(word));
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
      case 'f': {
        const bool v = *p_ == 't';
        if (!literal(v ? "true" : "false")) return false;
        last_value_ = add(JsonKind::Boolean);
        doc_.nodes_.back().u = v ? 1 : 0;
        return true;
      }
      case 'n':
        if (!literal("null")) return false;
        last_value_ = add(JsonKind::Null);
        return true;
      default:
        if (*p_ != '-' && !digit(*p_)) return expected("a value");
        return number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (p_ == end_ || !digit(*p_)) return expected("a digit");
    while (p_ != end_ && digit(*p_)) ++p_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; what follows is the
  // caller's. Integers that fit are Unsigned or Integer, the rest doubles;
  // a double too small for its type reads as zero.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ != end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      is_float = true;
    }
    if (!is_float) {
      const char* magnitude = start + (negative ? 1 : 0);
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(magnitude, p_, u);
      if (ec == std::errc() && ptr == p_) {
        if (!negative) {
          last_value_ = add(JsonKind::Unsigned);
          doc_.nodes_.back().u = u;
          return true;
        }
        if (u <= std::uint64_t{1} << 63) {
          last_value_ = add(JsonKind::Integer);
          doc_.nodes_.back().i =
              u == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
          return true;
        }
      }
      // Past the integer types: a double.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (too_large(std::string_view(start, static_cast<std::size_t>(p_ - start))))
        return fail(start, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      throw InternalError("internal: a JSON number that does not convert");
    }
    last_value_ = add(JsonKind::Float);
    doc_.nodes_.back().d = d;
    return true;
  }

  // Of a number that a double cannot hold: whether it is too large rather
  // than too small. The place of its first significant digit, moved by the
  // exponent, tells; the two are hundreds of places apart.
  static bool too_large(std::string_view number) {
    std::size_t i = number.starts_with('-') ? 1 : 0;
    std::int64_t place = 0;  // 10^place is at most the number, ignoring its exponent
    if (number[i] != '0') {
      for (; i < number.size() && digit(number[i]); ++i) ++place;
    } else {
      ++i;
      if (i < number.size() && number[i] == '.') ++i;
      for (; i < number.size() && number[i] == '0'; ++i) --place;
    }
    while (i < number.size() && number[i] != 'e' && number[i] != 'E') ++i;
    std::int64_t exponent = 0;
    if (i < number.size()) {
      ++i;
      const bool down = number[i] == '-';
      if (number[i] == '+' || number[i] == '-') ++i;
      // Saturates: a billion places is past either edge.
      for (; i < number.size(); ++i)
        exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), 1'000'000'000);
      if (down) exponent = -exponent;
    }
    return place + exponent > 0;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits of a \u escape whose backslash is at `escape`.
  bool hex4(const char* escape, std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ + k == end_ || hex(p_[k]) < 0) return fail(escape, "expected four hex digits after \\u");
      out = out << 4 | static_cast<std::uint32_t>(hex(p_[k]));
    }
    p_ += 4;
    return true;
  }

  // Passes the bytes a string holds as they are, eight at a time while
  // eight remain: a byte is plain unless it is a quote, a backslash, below
  // 0x20 or at 0x80 and above.
  void skip_plain() {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      // A high bit per byte that is zero in `x` (exact for the lowest such
      // byte, which is all that is read).
      const auto zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
      const std::uint64_t special =
          zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs) | (w & highs);
      if (special != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p_ += std::countr_zero(special) / 8;
          return;
        }
        break;
      }
      p_ += 8;
    }
    while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // A string at '"': its place in the copy of the text when it has no
  // escapes, else its decoded bytes appended to the document's buffer.
  bool string() {
    const char* quote = p_;
    ++p_;
    const char* start = p_;
    skip_plain();
    if (p_ != end_ && *p_ == '"') {
      last_value_ = add(JsonKind::String);
      doc_.nodes_.back().first = static_cast<std::uint64_t>(start - begin_);
      doc_.nodes_.back().u = static_cast<std::uint64_t>(p_ - start);
      ++p_;
      return true;
    }
    std::string& out = doc_.strings_;
    const std::size_t first = out.size();
    out.append(start, static_cast<std::size_t>(p_ - start));
    for (;;) {
      const char* run = p_;
      skip_plain();
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail(quote, "string without its closing quote");
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        break;
      }
      if (b < 0x20) return fail(p_, found() + " in a string (write it as an escape)");
      if (b >= 0x80) {
        char32_t cp = 0;
        int len = 0;
        if (!decode_utf8(reinterpret_cast<const std::uint8_t*>(p_), static_cast<std::size_t>(end_ - p_), 0, cp, len))
          return fail(p_, "invalid UTF-8 in a string");
        out.append(p_, static_cast<std::size_t>(len));
        p_ += len;
        continue;
      }
      // An escape.
      const char* escape = p_++;
      if (p_ == end_) return fail(quote, "string without its closing quote");
      const char e = *p_++;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(escape, cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(escape, "\\u escape of a lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const char* second = p_;
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
              return fail(escape, "\\u escape of a high surrogate without its low surrogate");
            p_ += 2;
            if (!hex4(second, low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return fail(escape, "\\u escape of a high surrogate without its low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          p_ = escape + 1;
          return fail(escape, "invalid escape: backslash followed by " + found());
      }
    }
    last_value_ = add(JsonKind::String);
    doc_.nodes_.back().first = first;
    doc_.nodes_.back().u = out.size() - first;
    return true;
  }

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  int max_depth_;
  const char* error_at_ = nullptr;  // none: the message stands alone (the depth limit)
  std::string error_;
};

SavedDocument::SavedDocument() { nodes_.push_back(Node{}); }

SavedDocument::SavedDocument(const nlohmann::json& tree) { add_tree(tree); }

std::expected<SavedDocument, std::string> SavedDocument::parse(std::string_view text, int max_depth) {
  SavedDocument doc;
  doc.nodes_.clear();
  JsonReader reader(text, max_depth, doc);
  if (!reader.read()) return std::unexpected(reader.error());
  return doc;
}

// The tree's values in document order, containers before their contents,
// walked with a stack of its own.
void SavedDocument::add_tree(const nlohmann::json& tree) {
  struct Pending {
    const json* value;
    std::uint32_t node;
  };
  std::vector<Pending> work;
  auto add_value = [&](const json& v) {
    Node n;
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
      case json::value_t::binary:
        n.kind = JsonKind::Null;
        break;
      case json::value_t::boolean:
        n.kind = JsonKind::Boolean;
        n.u = v.get<bool>() ? 1 : 0;
        break;
      case json::value_t::number_unsigned:
        n.kind = JsonKind::Unsigned;
        n.u = v.get<std::uint64_t>();
        break;
      case json::value_t::number_integer:
        n.kind = JsonKind::Integer;
        n.i = v.get<std::int64_t>();
        break;
      case json::value_t::number_float:
        n.kind = JsonKind::Float;
        n.d = v.get<double>();
        break;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        n.kind = JsonKind::String;
        n.first = strings_.size();
        n.u = s.size();
        strings_ += s;
        break;
      }
      case json::value_t::array:
        n.kind = JsonKind::Array;
        break;
      case json::value_t::object:
        n.kind = JsonKind::Object;
        break;
    }
    nodes_.push_back(n);
    const auto index = static_cast<std::uint32_t>(nodes_.size() - 1);
    if (n.kind == JsonKind::Array || n.kind == JsonKind::Object) work.push_back({&v, index});
    return index;
  };
  auto add_key = [&](const std::string& key) {
    Node n;
    n.kind = JsonKind::String;
    n.first = strings_.size();
    n.u = key.size();
    strings_ += key;
    nodes_.push_back(n);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  };
  add_value(tree);
  while (!work.empty()) {
    const Pending p = work.back();
    work.pop_back();
    std::vector<std::uint32_t> kids;
    if (p.value->is_array()) {
      for (const json& e : *p.value) kids.push_back(add_value(e));
    } else {
      // The library's objects are maps: keys unique and in bytewise order.
      for (const auto& [key, value] : p.value->items()) {
        kids.push_back(add_key(key));
        kids.push_back(add_value(value));
      }
    }
    Node& n = nodes_[p.node];
    n.first = kids_.size();
    n.count = static_cast<std::uint32_t>(p.value->is_array() ? kids.size() : kids.size() / 2);
    kids_.insert(kids_.end(), kids.begin(), kids.end());
  }
}

void throw_bad_json_read(const char* what) { throw InternalError(what); }

const SavedDocument::Node& SavedDocument::node(std::uint32_t index) const {
  if (index >= nodes_.size()) throw_bad_json_read("internal: JSON value outside its document");
  return nodes_[index];
}

double JsonValue::float_number() const {
  const JsonKind k = kind();
  const auto& n = doc_->node(index_);
  switch (k) {
    case JsonKind::Unsigned:
      return static_cast<double>(n.u);
    case JsonKind::Integer:
      return static_cast<double>(n.i);
    case JsonKind::Float:
      return n.d;
    default:
      throw InternalError("internal: JSON value read as a number");
  }
}

JsonValue JsonValue::find(std::string_view key) const {
  if (!doc_ || !is_object()) return {};
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < size() && key_at(lo) == key) return value_at(lo);
  return {};
}

// Scalars and keys are printed by the library, each from a value of its
// own; containers are written here, so that no library container is built
// (destroying one allocates, which must not happen while memory may be
// short). The nesting is the document's, which its reading limits, and each
// level checks that the thread's stack has room for it (128 levels take 30
// KiB).
std::string JsonValue::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void JsonValue::dump_to(std::string& out) const {
  require_stack_room("saved document nested too deeply for this thread's stack", kDumpLevelRoom);
  const auto scalar = [&out](const json& v) { out += v.dump(-1, ' ', false, json::error_handler_t::replace); };
  switch (kind()) {
    case JsonKind::Null:
      scalar(json(nullptr));
      return;
    case JsonKind::Boolean:
      scalar(json(boolean()));
      return;
    case JsonKind::Unsigned:
      scalar(json(unsigned_number()));
      return;
    case JsonKind::Integer:
      scalar(json(integer_number()));
      return;
    case JsonKind::Float:
      scalar(json(float_number()));
      return;
    case JsonKind::String:
      scalar(json(std::string(string())));
      return;
    case JsonKind::Array:
      out += '[';
      for (std::size_t i = 0; i < size(); ++i) {
        if (i > 0) out += ',';
        (*this)[i].dump_to(out);
      }
      out += ']';
      return;
    case JsonKind::Object:
      out += '{';
      for (std::size_t i = 0; i < size(); ++i) {
        if (i > 0) out += ',';
        scalar(json(std::string(key_at(i))));
        out += ':';
        value_at(i).dump_to(out);
      }
      out += '}';
      return;
  }
  throw InternalError("internal: JSON value of an unknown kind");
}

}  // namespace quenvik
