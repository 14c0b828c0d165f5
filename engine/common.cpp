// Out-of-line pieces of the engine's shared basics.
#include "engine/common.h"

namespace quenvik {

std::string describe_input_too_large(std::uint64_t bytes) {
  return "input too large: " + std::to_string(bytes) + " bytes exceeds the u32 position ceiling";
}

}  // namespace quenvik
