// Running a check in a forked child, for the tests of what a fork leaves to
// the child (locks that other threads held, hooks, the engine's gate).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace quenvik::testing {

// Forks; the child runs `check` and exits 0 when it gives true. Gives the
// child's exit status (0 when the check held).
template <typename Check>
int in_forked_child(Check&& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace quenvik::testing
