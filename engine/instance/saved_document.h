// A saved grammar's JSON text read into one flat array of values: the form
// in which the loader checks and reads it. A saved python grammar is 2.7 MB
// of about 150,000 values; the JSON library's document tree (a map node and
// an allocation per member, a string per key) took four times as long to
// build as the loader took to read it, and a fifth of a load in malloc and
// free. Here every value is one 24-byte record in one vector, the strings
// sit in one buffer, and an object's members are an index sorted by key.
//
// The reader accepts the documents the JSON library accepts and reads them
// to the same values (numbers of the same kinds, the same decoded strings,
// duplicate keys resolved to the last, members in bytewise key order), with
// one difference: the whole text is the document, so anything but white
// space after its value is refused even behind a NUL byte, where the
// library would stop. Its refusals are its own messages, each with the line
// and column of the fault. No library tree is built on the way, for
// destroying one allocates, and a destructor that runs out of memory ends
// the process.
//
// A document built from a nlohmann::json value (tests, tools) holds the same
// values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvik {

class SavedDocument;

enum class JsonKind : std::uint8_t { Null, Boolean, Unsigned, Integer, Float, String, Array, Object };

// One value of a document, or none (a member that is not there): a handle
// that is only valid while its document lives. The predicates and number
// readings are the JSON library's: a whole number is an integer of either
// sign, and "unsigned" only when written without a minus sign.
class JsonValue {
 public:
  JsonValue() = default;
  explicit operator bool() const { return doc_ != nullptr; }

  inline JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_boolean() const { return kind() == JsonKind::Boolean; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }
  bool is_number() const { return is_number_integer() || kind() == JsonKind::Float; }
  bool is_number_integer() const { return kind() == JsonKind::Unsigned || kind() == JsonKind::Integer; }
  bool is_number_unsigned() const { return kind() == JsonKind::Unsigned; }

  inline bool boolean() const;
  inline std::uint64_t unsigned_number() const;  // an Unsigned value
  inline std::int64_t integer_number() const;    // an Unsigned (cast) or Integer value
  double float_number() const;                   // any number, as a double
  inline std::string_view string() const;

  // Elements of an array or members of an object (distinct keys); 0 else.
  inline std::size_t size() const;
  // Element i of an array.
  inline JsonValue operator[](std::size_t i) const;
  // The member named `key` of an object; none when absent or not an object.
  JsonValue find(std::string_view key) const;
  // Member i of an object, in bytewise key order.
  inline std::string_view key_at(std::size_t i) const;
  inline JsonValue value_at(std::size_t i) const;

  // The value as compact JSON, byte for byte as the JSON library prints it
  // (invalid UTF-8 replaced), for messages that show it.
  std::string dump() const;

 private:
  friend class SavedDocument;
  JsonValue(const SavedDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  // The index in kids_ of entry i of this container (checked).
  inline std::size_t kid(std::size_t i, JsonKind want) const;
  void dump_to(std::string& out) const;
  const SavedDocument* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

[[noreturn, gnu::cold, gnu::noinline]] void throw_bad_json_read(const char* what);

class SavedDocument {
 public:
  SavedDocument();
  // The same values as a tree of the JSON library.
  SavedDocument(const nlohmann::json& tree);  // NOLINT: implicit, for callers that hold a tree

  // Reads `text`; at most `max_depth` levels of nesting. The error is
  // "invalid JSON at line L, column C: {what is wrong}", or the depth
  // refusal.
  static std::expected<SavedDocument, std::string> parse(std::string_view text, int max_depth);

  JsonValue root() const { return JsonValue(this, 0); }

 private:
  friend class JsonValue;
  friend class DocumentBuilder;
  friend class JsonReader;
  struct Node {
    JsonKind kind = JsonKind::Null;
    std::uint32_t count = 0;  // array elements or object members
    std::uint64_t first = 0;  // string: offset in strings_; array, object: offset in kids_
    union {
      std::uint64_t u = 0;  // Unsigned, Boolean; a string's length
      std::int64_t i;       // Integer
      double d;             // Float
    };
  };
  const Node& node(std::uint32_t index) const;
  void add_tree(const nlohmann::json& tree);

  std::vector<Node> nodes_;
  // An array's element indexes; an object's (key, value) index pairs, sorted
  // by key.
  std::vector<std::uint32_t> kids_;
  std::string strings_;
};

// The handles' reads are inline: the loader makes a few for every member of
// every state. Each is checked against its document.
[[gnu::always_inline]] inline JsonKind JsonValue::kind() const {
  if (doc_ == nullptr || index_ >= doc_->nodes_.size()) [[unlikely]]
    throw_bad_json_read("internal: a missing JSON value read");
  return doc_->nodes_[index_].kind;
}

[[gnu::always_inline]] inline bool JsonValue::boolean() const {
  if (kind() != JsonKind::Boolean) [[unlikely]]
    throw_bad_json_read("internal: JSON value read as a bool");
  return doc_->nodes_[index_].u != 0;
}

[[gnu::always_inline]] inline std::uint64_t JsonValue::unsigned_number() const {
  if (kind() != JsonKind::Unsigned) [[unlikely]]
    throw_bad_json_read("internal: JSON value read as an unsigned number");
  return doc_->nodes_[index_].u;
}

[[gnu::always_inline]] inline std::int64_t JsonValue::integer_number() const {
  const JsonKind k = kind();
  if (k == JsonKind::Unsigned) return static_cast<std::int64_t>(doc_->nodes_[index_].u);
  if (k != JsonKind::Integer) [[unlikely]]
    throw_bad_json_read("internal: JSON value read as an integer");
  return doc_->nodes_[index_].i;
}

[[gnu::always_inline]] inline std::string_view JsonValue::string() const {
  if (kind() != JsonKind::String) [[unlikely]]
    throw_bad_json_read("internal: JSON value read as a string");
  const SavedDocument::Node& n = doc_->nodes_[index_];
  if (n.first > doc_->strings_.size() || n.u > doc_->strings_.size() - n.first) [[unlikely]]
    throw_bad_json_read("internal: JSON string outside its document");
  return std::string_view(doc_->strings_.data() + n.first, n.u);
}

[[gnu::always_inline]] inline std::size_t JsonValue::size() const {
  const JsonKind k = kind();
  return k == JsonKind::Array || k == JsonKind::Object ? doc_->nodes_[index_].count : 0;
}

[[gnu::always_inline]] inline std::size_t JsonValue::kid(std::size_t i, JsonKind want) const {
  if (kind() != want || i >= doc_->nodes_[index_].count) [[unlikely]]
    throw_bad_json_read("internal: JSON element out of range");
  const std::size_t at = doc_->nodes_[index_].first + (want == JsonKind::Object ? 2 * i : i);
  if (at + (want == JsonKind::Object ? 1 : 0) >= doc_->kids_.size()) [[unlikely]]
    throw_bad_json_read("internal: JSON element outside its document");
  return at;
}

[[gnu::always_inline]] inline JsonValue JsonValue::operator[](std::size_t i) const {
  return JsonValue(doc_, doc_->kids_[kid(i, JsonKind::Array)]);
}

[[gnu::always_inline]] inline std::string_view JsonValue::key_at(std::size_t i) const {
  return JsonValue(doc_, doc_->kids_[kid(i, JsonKind::Object)]).string();
}

[[gnu::always_inline]] inline JsonValue JsonValue::value_at(std::size_t i) const {
  return JsonValue(doc_, doc_->kids_[kid(i, JsonKind::Object) + 1]);
}

}  // namespace quenvik
