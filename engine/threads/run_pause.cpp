// The thread's installed pause (see run_pause.h).
#include "engine/threads/run_pause.h"

namespace quenvik {
namespace {

// A plain pointer: no thread-local with a destructor, which the C library
// would register (and allocate for) on first use.
constinit thread_local RunPause* installed = nullptr;

}  // namespace

void run_pause_point() {
  if (installed != nullptr) installed->pause();
}

RunPause* thread_run_pause() noexcept { return installed; }

RunPauseScope::RunPauseScope(RunPause* pause) noexcept : outer_(installed) { installed = pause; }

RunPauseScope::~RunPauseScope() { installed = outer_; }

}  // namespace quenvik
