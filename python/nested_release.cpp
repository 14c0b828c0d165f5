// Releasing from a dealloc with bounded nesting (see nested_release.h).
#include "python/nested_release.h"

#include <utility>

namespace quenvik::py {
namespace {

// How many releases may nest on one thread before references are parked.
constexpr int kMaxNestedReleases = 32;

struct ReleaseNesting {
  int depth = 0;
  // References parked by nested releases; empty whenever depth is 0.
  std::vector<PyRef> parked;
};

thread_local ReleaseNesting nesting;

}  // namespace

void release_from_dealloc(std::vector<PyRef> references) noexcept {
  if (nesting.depth >= kMaxNestedReleases) {
    for (PyRef& reference : references) {
      if (!reference) continue;
      try {
        nesting.parked.push_back(std::move(reference));
      } catch (...) {
        // No room to park it: released here, nested one level deeper.
        reference = PyRef();
      }
    }
    return;
  }
  ++nesting.depth;
  references.clear();
  if (nesting.depth == 1) {
    while (!nesting.parked.empty()) {
      PyRef next = std::move(nesting.parked.back());
      nesting.parked.pop_back();
    }
  }
  --nesting.depth;
}

}  // namespace quenvik::py
