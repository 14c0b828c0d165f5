// Running a check in a forked child, for the tests of what a fork leaves to
// the child (locks that other threads held, hooks, the engine's gate).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quenvik::testing {

// Forks; the child runs `check` and exits 0 when it gives true. Gives the
// child's exit status (0 when the check held), or -1 when the child had not
// ended within `limit` and was killed: a fork that hangs fails the test
// rather than the whole run.
template <typename Check>
int in_forked_child(Check&& check, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

}  // namespace quenvik::testing
