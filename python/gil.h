// Releasing the interpreter lock around native work. Engine runs (a parse,
// eager lexer builds) touch no Python object, so other Python threads may
// run meanwhile; the lock is taken back before the caller sees any result,
// also when the work throws.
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

// Runs `work` without the interpreter lock and gives its result. `work` must
// not touch Python objects (reference counts included).
template <typename F>
decltype(auto) without_gil(F&& work) {
  ReleasedGil released;
  return std::forward<F>(work)();
}

}  // namespace quenvik::py
