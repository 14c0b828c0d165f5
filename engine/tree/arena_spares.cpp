// Spare storage of big arenas. The node, token and meta vectors of a big
// result (over 100 MB for a 10 MB JSON text) were fresh memory for every
// parse: the system hands it out zeroed, a page fault per 4 KiB page, and
// takes it back when the result is freed; ten parses of a 10 MB JSON text took
// 254,000 page faults and 10% more CPU time than with the storage reused (35,000
// faults, all in the first parse). Now a freed result leaves its storage here
// and the next parse that grows an arena as far takes it. Only storage of
// kMinSpareBytes or more is kept (smaller blocks are reused by the allocator
// anyway), one vector per element type, the larger one: what stays held once
// parsing stops is at most the storage of the largest result freed since.
//
// The store is never destroyed: a result may be freed while the process
// exits, after static objects are gone.
#include <iterator>
#include <mutex>

#include "engine/tree/model.h"

namespace quenvik {

namespace {

constexpr std::size_t kMinSpareBytes = std::size_t{8} << 20;

struct Spares {
  std::mutex mutex;
  std::vector<TreeValue> nodes;
  std::vector<LexedToken> tokens;
  std::vector<NodeMeta> metas;

  std::vector<TreeValue>& slot(std::vector<TreeValue>*) { return nodes; }
  std::vector<LexedToken>& slot(std::vector<LexedToken>*) { return tokens; }
  std::vector<NodeMeta>& slot(std::vector<NodeMeta>*) { return metas; }
};

union ImmortalSpares {
  constexpr ImmortalSpares() : spares() {}
  ~ImmortalSpares() {}
  Spares spares;
};

constinit ImmortalSpares g_store;

template <class T>
void keep(std::vector<T>& v) noexcept {
  if (v.capacity() < kMinSpareBytes / sizeof(T)) return;
  v.clear();
  // A busy store (another thread keeping or taking) just lets this storage go.
  std::unique_lock lock(g_store.spares.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::vector<T>& slot = g_store.spares.slot(static_cast<std::vector<T>*>(nullptr));
  // The smaller of the two is freed by the caller, outside the lock.
  if (v.capacity() > slot.capacity()) slot.swap(v);
}

template <class T>
bool reserve(std::vector<T>& v, std::size_t n) {
  if (n < kMinSpareBytes / sizeof(T)) return false;
  std::vector<T> spare;
  {
    const std::lock_guard lock(g_store.spares.mutex);
    std::vector<T>& slot = g_store.spares.slot(static_cast<std::vector<T>*>(nullptr));
    if (slot.capacity() < n) return false;
    spare.swap(slot);
  }
  // Moves do not throw and the room suffices: no reallocation.
  spare.insert(spare.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(spare);
  return true;
}

}  // namespace

void keep_spare_storage(std::vector<TreeValue>& v) noexcept { keep(v); }
void keep_spare_storage(std::vector<LexedToken>& v) noexcept { keep(v); }
void keep_spare_storage(std::vector<NodeMeta>& v) noexcept { keep(v); }
bool reserve_from_spare(std::vector<TreeValue>& v, std::size_t n) { return reserve(v, n); }
bool reserve_from_spare(std::vector<LexedToken>& v, std::size_t n) { return reserve(v, n); }
bool reserve_from_spare(std::vector<NodeMeta>& v, std::size_t n) { return reserve(v, n); }

void release_spare_storage() {
  std::vector<TreeValue> nodes;
  std::vector<LexedToken> tokens;
  std::vector<NodeMeta> metas;
  const std::lock_guard lock(g_store.spares.mutex);
  nodes.swap(g_store.spares.nodes);
  tokens.swap(g_store.spares.tokens);
  metas.swap(g_store.spares.metas);
}

}  // namespace quenvik
