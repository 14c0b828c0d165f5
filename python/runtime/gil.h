// Releasing the interpreter lock around native work, and taking it back
// where the engine calls into Python. Engine runs (a parse, eager lexer
// builds) touch no Python object, so other Python threads may run meanwhile;
// the lock is taken back before the caller sees any result, also when the
// work throws. The bridges that the engine calls (lexer callbacks, post-lexer
// pulls, custom token sources) run on threads that may or may not hold the
// lock, and take it for their whole call.
//
// Short work keeps the lock. Giving it up is cheap when no other thread
// wants it, but a thread that runs Python code takes it and keeps it until
// this one asks for it back and a switch interval (5 ms by default) has
// passed: a parse of 40 bytes, a few microseconds of work, then took 1 ms
// and more beside one busy thread. Work over a text below
// kReleaseGilFromBytes runs with the lock held; work that keeps the lock
// may still call into Python (the bridges' PyGILState_Ensure nests), and
// never waits for a native lock that another thread may hold while it waits
// for the interpreter lock (the parse gate is tried first, and waited for
// with the lock released: parse_gate.h). What it may wait for are the
// once-built lexers of a contextual lexer's states, which another thread may
// be building: a build needs no Python, and those of the built-in python
// grammar take about a millisecond all together.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace quenvik::py {

// Texts of at least this many bytes of UTF-8 are parsed (lexed, stepped
// through) with the interpreter lock released: where releasing it starts to
// pay. Measured here with four threads that parse JSON texts with one
// parser, against one thread: when every parse releases the lock they get
// through 0.4-0.6x of its work at 300-600 bytes (about 1x when they keep
// it), 1.4x at 1 KiB, 2-3x from 1.5 KiB. A parse of 2 KiB takes some 40
// microseconds; hashing in the standard library keeps the lock below the
// same 2 KiB.
inline constexpr std::size_t kReleaseGilFromBytes = 2048;

// Whether work over `bytes` of text is long enough to release the lock for.
constexpr bool long_work(std::size_t bytes) { return bytes >= kReleaseGilFromBytes; }

// Releases the interpreter lock for one scope (when `release`). A bridge
// into Python that runs inside the scope on the same thread ends the release
// for the rest of it (AcquiredGil): work that calls Python code once is
// likely to call it again (a post-lexer, a transformer's batches, a lexer
// callback run for each token of a terminal), and each time the lock would
// have to be won back from the other threads, a switch interval when one of
// them runs Python code. From then on the work keeps the lock, as Python code
// would, and other threads get it at the switch intervals of the callbacks.
class ReleasedGil {
 public:
  explicit ReleasedGil(bool release = true) noexcept
      : state_(release ? PyEval_SaveThread() : nullptr), outer_(innermost_) {
    innermost_ = this;
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() {
    innermost_ = outer_;
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }

  // Takes the lock back for the rest of this thread's innermost scope, if
  // that scope released it and still does.
  static void end_innermost() noexcept {
    if (innermost_ != nullptr && innermost_->state_ != nullptr) {
      PyEval_RestoreThread(std::exchange(innermost_->state_, nullptr));
    }
  }

 private:
  PyThreadState* state_;
  ReleasedGil* outer_;  // the scope this one is nested in, on this thread
  // A plain pointer: no thread-local with a destructor, which the C library
  // would register (and allocate for) on first use.
  static constinit inline thread_local ReleasedGil* innermost_ = nullptr;
};

// Holds the interpreter lock for one scope; a no-op (beyond a count) when
// this thread holds it already. Inside a ReleasedGil scope of this thread,
// the lock is taken back for the rest of that scope.
class AcquiredGil {
 public:
  AcquiredGil() noexcept : state_((ReleasedGil::end_innermost(), PyGILState_Ensure())) {}
  AcquiredGil(const AcquiredGil&) = delete;
  AcquiredGil& operator=(const AcquiredGil&) = delete;
  ~AcquiredGil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Runs `work` and gives its result, without the interpreter lock when
// `release`. Work run without it must not touch Python objects (reference
// counts included) other than through the bridges.
template <typename F>
decltype(auto) without_gil_if(bool release, F&& work) {
  ReleasedGil released(release);
  return std::forward<F>(work)();
}

template <typename F>
decltype(auto) without_gil(F&& work) {
  return without_gil_if(true, std::forward<F>(work));
}

}  // namespace quenvik::py
