// Releasing from a dealloc with bounded nesting (see nested_release.h).
#include "python/runtime/objects/nested_release.h"

#include <new>
#include <type_traits>
#include <utility>

#include "engine/base/stack_room.h"

namespace quenvik::py {
namespace {

// How many releases may nest on one thread before references are parked.
constexpr int kMaxNestedReleases = 32;

// Trivially destructible on purpose: the C library registers the destructor
// of a thread-local on its first use on each thread, that registration
// allocates, and when memory is short it aborts the process. The first
// release on a thread is often a dealloc run while memory is short, and a
// dealloc cannot even report the failure.
struct ReleaseNesting {
  int depth = 0;
  // References parked by nested releases, made when the first is parked and
  // freed by the outermost release once it has dropped them, so that no
  // thread ever leaves one behind; all of it inside deallocs, under the lock.
  std::vector<PyRef>* parked = nullptr;
};
static_assert(std::is_trivially_destructible_v<ReleaseNesting>);

constinit thread_local ReleaseNesting nesting;

bool too_deep() noexcept { return nesting.depth >= kMaxNestedReleases; }

void park(PyRef reference) noexcept {
  if (!reference) return;
  try {
    if (nesting.parked == nullptr) nesting.parked = new std::vector<PyRef>;
    nesting.parked->push_back(std::move(reference));
  } catch (const std::bad_alloc&) {
    // No memory to park it: released here, nested one level deeper, while
    // the stack has room for that level's deallocs; past that it is kept
    // for good, as memory is short already and a deeper release would
    // overflow the stack.
    if (!stack_has_room(kWalkLevelRoom)) (void)reference.release();
  }
}

// One level of release; the outermost drops what nested levels parked.
class ReleaseLevel {
 public:
  ReleaseLevel() noexcept { ++nesting.depth; }
  ReleaseLevel(const ReleaseLevel&) = delete;
  ReleaseLevel& operator=(const ReleaseLevel&) = delete;
  ~ReleaseLevel() {
    if (nesting.depth == 1 && nesting.parked != nullptr) {
      // Dropping one may park more (a chain continues below it).
      while (!nesting.parked->empty()) {
        PyRef next = std::move(nesting.parked->back());
        nesting.parked->pop_back();
      }
      delete std::exchange(nesting.parked, nullptr);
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
