// Pause points: the long loops of the engine (the lexers, the Earley
// recognizer and extractor, the LALR table build, the contextual lexer's
// build) give their host a chance to act every so often, without knowing
// what the host does there. The Python binding shares the interpreter lock
// with other threads and answers signals at these points.
//
// A host installs a RunPause on its thread for the length of a run
// (RunPauseScope); a loop calls run_pause_point() every so much work. A pause
// may throw to end the run: the engine's state stays as consistent as after
// an allocation failure at the same place, which every loop already allows.
// Without an installed pause a pause point does nothing but the lookup.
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

 private:
  std::uint32_t left_ = Every;
};

}  // namespace quenvik
