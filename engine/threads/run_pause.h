// Pause points: the long loops of the engine (the lexers, the Earley
// recognizer, priority pass, extractor and tree building, the moves of long
// inlined lists, the LALR table build and the searches of its reductions,
// the contextual lexer's build, a saved grammar's save and load) give their
// host a chance to act every so often, without knowing what the host does
// there. Each loop whose work can grow faster than its text or its grammar
// has one, counted by the work it really does. The Python binding shares the interpreter lock
// with other threads and answers signals at these points.
//
// A host installs a RunPause on its thread for the length of a run
// (RunPauseScope); a loop calls run_pause_point() every so much work. A pause
// may throw to end the run: the engine's state stays as consistent as after
// an allocation failure at the same place, which every loop already allows.
// Without an installed pause a pause point does nothing but the lookup.
//
// The rule: no pause under an engine lock. At a pause the host may give the
// interpreter lock up and wait to get it back, give another thread its turn,
// run signal handlers (which may call into the engine again on this very
// thread), park the thread for good at the interpreter's exit, or be forked
// around. An engine lock (engine_lock.h) is a short critical section (a
// cache fill, a pool take, a one-time build), and a thread that holds one
// reaches no pause point, waits for no host lock and never calls the host:
// else a signal handler that takes the same lock on the same thread, or a
// thread that holds the interpreter lock and waits for the engine lock, or
// the exit that parks its holder, or a child forked while it was held, would
// wait for ever. Work that must hold an engine lock across loops that pause
// runs them in a PauselessScope. The same goes for the initialisation of a
// function-local static, whose guard is a lock as well: such an
// initialisation takes no engine lock, reaches no pause and calls no host
// (EngineOnce, engine_once.h, is the form for one-time work that does).
//
// The rule is checked: a pause point reached while the thread holds an
// engine lock, outside a PauselessScope, is a broken rule, and so is a give
// or take of the host's lock (check_no_engine_lock, engine_lock.h, at the
// host's door). The sanitizer build (QV_SANITIZE) says so on stderr and
// aborts, at every point, with a pause installed or not; the release build
// skips the installed pause, which is the sound way on.
#pragma once

#include <cstdint>

namespace quenvik {

class RunPause {
 public:
  virtual void pause() = 0;

 protected:
  ~RunPause() = default;
};

// Calls the pause installed on this thread, if any. Out of line: loops call it
// rarely and keep their registers for the common path.
[[gnu::cold, gnu::noinline]] void run_pause_point();

// The pause installed on this thread (null when none).
RunPause* thread_run_pause() noexcept;

// Installs `pause` on this thread for one scope; the one it replaces comes
// back when the scope ends.
class RunPauseScope {
 public:
  explicit RunPauseScope(RunPause* pause) noexcept;
  RunPauseScope(const RunPauseScope&) = delete;
  RunPauseScope& operator=(const RunPauseScope&) = delete;
  ~RunPauseScope();

 private:
  RunPause* outer_;
};

// Runs one scope without pauses: its pause points do nothing, under an
// engine lock too. For work done under a lock that others may wait for, so
// short or so rare that the host loses nothing by it (the grammar
// language's own parser, built once per process).
class PauselessScope {
 public:
  PauselessScope() noexcept;
  PauselessScope(const PauselessScope&) = delete;
  PauselessScope& operator=(const PauselessScope&) = delete;
  ~PauselessScope();

 private:
  RunPauseScope scope_;
};

// Bytes of text that a lexer moves past between two pause points: about
// 50 microseconds of lexing and parsing JSON, some 70 of the python grammar.
inline constexpr std::uint64_t kPauseBytes = 2048;

// For loops that count steps rather than bytes: a pause point every
// `Every` ticks.
template <std::uint32_t Every>
class PauseCountdown {
 public:
  void tick() {
    if (--left_ == 0) [[unlikely]] {
      left_ = Every;
      run_pause_point();
    }
  }
  // `units` ticks at once, for steps whose work differs (the values a copy
  // makes): a pause point once `Every` have gone by.
  void tick(std::uint64_t units) {
    if (units < left_) [[likely]] {
      left_ -= static_cast<std::uint32_t>(units);
      return;
    }
    left_ = Every;
    run_pause_point();
  }

 private:
  std::uint32_t left_ = Every;
};

}  // namespace quenvik
