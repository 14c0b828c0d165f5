// What the fuzz harnesses share: how they read their input (a few option
// bytes, then fields separated by 0xFF, a byte that valid UTF-8 never holds,
// so that the kept corpus files stay readable and a field can still carry any
// other invalid sequence), and how they report a fault (a message and an
// abort, which both libFuzzer and the replay build treat as a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr unsigned char kFieldEnd = 0xFF;

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool at_end() const { return pos_ >= size_; }

  // The next byte, or 0 past the end.
  std::uint8_t byte() { return at_end() ? 0 : data_[pos_++]; }

  // The bytes up to the next 0xFF (which is skipped) or the end.
  std::string_view field() {
    std::size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != kFieldEnd) ++pos_;
    std::string_view f(reinterpret_cast<const char*>(data_) + start, pos_ - start);
    if (pos_ < size_) ++pos_;
    return f;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

[[noreturn]] inline void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what.c_str());
  std::abort();
}

// The bytes of a field, printable, for fault messages.
inline std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace fuzz
