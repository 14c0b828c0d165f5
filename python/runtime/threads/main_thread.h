// Which thread is the interpreter's main thread: the only one that runs
// signal handlers, so the only one whose waits and runs take the interpreter
// lock back now and then to answer Ctrl-C. Read at every pause point of a
// run, so it is one load and a compare; learnt once with the lock held, as
// the module is made (asking Python later, from a thread that another
// thread's first question keeps waiting, could deadlock), and learnt again in
// a forked child, where the thread that forked is the main thread.
#pragma once

#include <Python.h>

#include <atomic>

namespace quenvik::py {

namespace main_thread_detail {
extern std::atomic<unsigned long> ident;
}  // namespace main_thread_detail

// Whether this thread is the interpreter's main thread.
inline bool on_main_thread() noexcept {
  const unsigned long main = main_thread_detail::ident.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() == main;
}

// Learns the main thread (threading.main_thread()); the lock held. -1 with
// an exception set. In a forked child, where the forking thread is the main
// thread and the only one whose runs are left, a fork watcher learns both
// again.
int learn_main_thread();

}  // namespace quenvik::py
