// Releasing from a dealloc with bounded nesting (see nested_release.h).
#include "python/runtime/nested_release.h"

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

bool too_deep() noexcept { return nesting.depth >= kMaxNestedReleases; }

void park(PyRef reference) noexcept {
  if (!reference) return;
  try {
    nesting.parked.push_back(std::move(reference));
  } catch (...) {
    // No room to park it: released here, nested one level deeper.
  }
}

// One level of release; the outermost drops what nested levels parked.
class ReleaseLevel {
 public:
  ReleaseLevel() noexcept { ++nesting.depth; }
  ReleaseLevel(const ReleaseLevel&) = delete;
  ReleaseLevel& operator=(const ReleaseLevel&) = delete;
  ~ReleaseLevel() {
    if (nesting.depth == 1) {
      while (!nesting.parked.empty()) {
        PyRef next = std::move(nesting.parked.back());
        nesting.parked.pop_back();
      }
    }
    --nesting.depth;
  }
};

}  // namespace

void release_from_dealloc(PyRef reference) noexcept {
  if (too_deep()) return park(std::move(reference));
  ReleaseLevel level;
  reference = PyRef();
}

void release_from_dealloc(std::vector<PyRef> references) noexcept {
  if (too_deep()) {
    for (PyRef& reference : references) park(std::move(reference));
    return;
  }
  ReleaseLevel level;
  references.clear();
}

}  // namespace quenvik::py
