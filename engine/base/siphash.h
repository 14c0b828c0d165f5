// SipHash-1-3: a keyed 64-bit hash over bytes (one compression round per
// 8-byte word, three finalization rounds). The grammar compiler digests the
// texts that imports serve with it, to notice a file that changes between two
// imports of one compile.
#pragma once

#include <cstdint>
#include <string_view>

namespace quenvik {

// Fed in pieces; the digest equals that of the pieces' concatenation.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1);
  void update(std::string_view bytes);
  // The hasher is spent afterwards.
  std::uint64_t finish();

 private:
  void compress(std::uint64_t word);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the bytes of an incomplete word, little-endian
  std::uint64_t length_ = 0;
};

}  // namespace quenvik
