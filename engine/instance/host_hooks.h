// What a host installs on the engine beside the instance: a pause for the
// long loops of a run (run_pause.h) and the resetting of held locks in a
// forked child (fork_reset.h). The binding reaches them through here.
#pragma once

#include "engine/threads/fork_reset.h"
#include "engine/threads/run_pause.h"
