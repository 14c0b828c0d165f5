// The thread's installed pause and the check of the rule (see run_pause.h).
#include "engine/threads/run_pause.h"

#include "engine/threads/engine_lock.h"

namespace quenvik {
namespace {

// A plain pointer: no thread-local with a destructor, which the C library
// would register (and allocate for) on first use.
constinit thread_local RunPause* installed = nullptr;
// PauselessScopes open on this thread.
constinit thread_local std::uint32_t pauseless = 0;

}  // namespace

void run_pause_point() {
  // The sanitizer build checks every point, with a pause installed or not,
  // so that each engine test checks the rule on the paths it takes.
  if (pauseless == 0) check_no_engine_lock("a pause point reached");
  if (installed == nullptr) return;
  // Elsewhere the pause is skipped: the sound way on.
  if (engine_locks_held() != 0) [[unlikely]]
    return;
  installed->pause();
}

RunPause* thread_run_pause() noexcept { return installed; }

RunPauseScope::RunPauseScope(RunPause* pause) noexcept : outer_(installed) { installed = pause; }

RunPauseScope::~RunPauseScope() { installed = outer_; }

PauselessScope::PauselessScope() noexcept : scope_(nullptr) { ++pauseless; }

PauselessScope::~PauselessScope() { --pauseless; }

}  // namespace quenvik
