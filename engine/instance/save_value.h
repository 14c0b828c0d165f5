// A JSON value as the saved-grammar writer builds it, and its two-space text
// form.
//
// The writer does not use the JSON library's tree: that tree allocates while
// it is destroyed (it moves a container's children into a fresh vector before
// freeing them), and a destructor cannot throw, so running out of memory
// while a document or one of its temporaries dies ends the process. These
// values die without allocating; running out of memory while they are built
// or written is an ordinary std::bad_alloc.
//
// The text form is the one the saved format fixes: two spaces per level,
// `": "` after a key, empty containers as `{}` and `[]`, members ordered
// bytewise by key (the last of equal keys kept), only `"`, `\` and control
// characters escaped (as \b \t \n \f \r or \u00xx), everything else as it is.
// Strings and keys are written by the JSON library itself, one at a time, so
// one that is not UTF-8 is refused with the library's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/threads/run_pause.h"

namespace quenvik {

class SaveValue {
 public:
  using Array = std::vector<SaveValue>;
  // Members in the order they were set; the text form sorts them.
  using Object = std::vector<std::pair<std::string, SaveValue>>;

  SaveValue() = default;  // null
  SaveValue(std::nullptr_t) {}
  SaveValue(bool b) : v_(b) {}
  SaveValue(std::int32_t n) : v_(static_cast<std::int64_t>(n)) {}
  SaveValue(std::int64_t n) : v_(n) {}
  SaveValue(std::uint32_t n) : v_(static_cast<std::uint64_t>(n)) {}
  SaveValue(std::uint64_t n) : v_(n) {}
  SaveValue(std::string s) : v_(std::move(s)) {}
  SaveValue(const char* s) : v_(std::string(s)) {}
  SaveValue(Array a) : v_(std::move(a)) {}
  SaveValue(Object o) : v_(std::move(o)) {}

  static SaveValue array() { return SaveValue(Array{}); }
  static SaveValue object() { return SaveValue(Object{}); }
  static SaveValue strings(const std::vector<std::string>& items);
  static SaveValue bools(const std::vector<bool>& items);

  // Appends to an array; sets a member of an object (a later set of the same
  // key wins). Both throw InternalError on a value of another kind.
  void push_back(SaveValue item);
  void set(std::string key, SaveValue value);

  // The two-space text form, without a final line end, or the message of a
  // string that is not UTF-8.
  std::expected<std::string, std::string> dump() const;

 private:
  // A pause point every so many values: a saved table is millions of them.
  using Pauses = PauseCountdown<4096>;
  void write(std::string& out, std::size_t indent, Pauses& pauses) const;

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, std::string, Array, Object> v_;
};

}  // namespace quenvik
