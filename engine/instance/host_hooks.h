// What a host installs on the engine beside the instance: a pause for the
// long loops of a run (run_pause.h), the resetting of held locks in a forked
// child (fork_reset.h), and the engine lock guard for a host's own short
// critical sections, which then keep the engine's rule and are freed around
// a fork like the engine's (engine_lock.h). The binding reaches them through
// here.
#pragma once

#include "engine/threads/engine_lock.h"
#include "engine/threads/fork_reset.h"
#include "engine/threads/run_pause.h"
