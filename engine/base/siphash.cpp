// SipHash-1-3 (see siphash.h). Words are read little-endian whatever the
// host's byte order, so digests are the same on every machine.
#include "engine/base/siphash.h"

#include <bit>

namespace quenvik {

namespace {

// Holds references, not copies, so each round changes the hasher's own four words in place, in
// compress and finish alike.
struct State {
  std::uint64_t& v0;
  std::uint64_t& v1;
  std::uint64_t& v2;
  std::uint64_t& v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t word) {
  v3_ ^= word;
  State{v0_, v1_, v2_, v3_}.round();
  v0_ ^= word;
}

void SipHasher13::update(std::string_view bytes) {
  for (unsigned char byte : bytes) {
    // The shift follows the total length, so a word may span calls: with 9 bytes already taken,
    // the next is shifted by 8 bits.
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      // Later bytes are ORed in, so the old word must be gone.
      tail_ = 0;
    }
  }
}

std::uint64_t SipHasher13::finish() {
  // At most 7 bytes are pending, which leaves the top byte free for the length modulo 256.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  State s{v0_, v1_, v2_, v3_};
  s.round();
  s.round();
  s.round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

}  // namespace quenvik
