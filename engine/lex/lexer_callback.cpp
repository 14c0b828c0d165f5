// The fast-lexing switch (see lexer_callback.h).
#include "engine/lex/lexer_callback.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quenvik {

namespace {
// 0 = not read yet, 1 = on, 2 = off.
std::atomic<std::uint8_t> g_fast_lexing{0};
}  // namespace

bool fast_lexing_enabled() {
  std::uint8_t v = g_fast_lexing.load(std::memory_order_acquire);
  if (v == 0) {
    const char* env = std::getenv("QV_FASTLEX");
    std::uint8_t want = (env != nullptr && std::strcmp(env, "0") == 0) ? 2 : 1;
    std::uint8_t expected = 0;
    g_fast_lexing.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
    v = g_fast_lexing.load(std::memory_order_acquire);
  }
  return v == 1;
}

}  // namespace quenvik
