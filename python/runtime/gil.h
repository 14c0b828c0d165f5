// Releasing the interpreter lock around native work, and taking it back
// where the engine calls into Python. Engine runs (a parse, eager lexer
// builds) touch no Python object, so other Python threads may run meanwhile;
// the lock is taken back before the caller sees any result, also when the
// work throws. The bridges that the engine calls (lexer callbacks, post-lexer
// pulls, custom token sources) run on threads that may or may not hold the
// lock, and take it for their whole call.
#pragma once

#include <Python.h>

#include <utility>

namespace quenvik::py {

class ReleasedGil {
 public:
  ReleasedGil() noexcept : state_(PyEval_SaveThread()) {}
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Holds the interpreter lock for one scope; a no-op (beyond a count) when
// this thread holds it already.
class AcquiredGil {
 public:
  AcquiredGil() noexcept : state_(PyGILState_Ensure()) {}
  AcquiredGil(const AcquiredGil&) = delete;
  AcquiredGil& operator=(const AcquiredGil&) = delete;
  ~AcquiredGil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Runs `work` without the interpreter lock and gives its result. `work` must
// not touch Python objects (reference counts included).
template <typename F>
decltype(auto) without_gil(F&& work) {
  ReleasedGil released;
  return std::forward<F>(work)();
}

}  // namespace quenvik::py
