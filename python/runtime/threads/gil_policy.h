// When a native run gives the interpreter lock up, and what the estimates
// behind that choice are.
//
// Giving the lock up lets other threads run Python code while the engine
// works; getting it back costs nothing when no other thread wants it, but up
// to a switch interval (sys.getswitchinterval(), 5 ms by default) when one
// runs Python code: such a thread keeps a lock it was handed until the
// waiter has waited an interval and asks for it. A run that hands the lock
// over for less than that loses its time to the wait (a 2 KiB parse, 46
// microseconds alone, took 5.4 ms beside a busy thread), and eight threads
// handing it to each other for such short runs got through a third of one
// thread's work with six times its processor time. So a run gives the lock
// up when its expected work is at least kReleaseFloorNs and at least twice
// the expected cost of getting it back:
//
// - the work: this parser's cost per byte (or per build) from its earlier
//   runs, times the text's size;
// - getting the lock back: what recent take-backs cost, an average that
//   halves every kHandBackHalfLifeNs without news, so that a busy thread
//   that went away is tried again. Only take-backs of a run that was the
//   process's only one count: beside other runs the wait depends on
//   whether they give the lock up themselves (eight threads that all keep
//   it wait a switch interval for it each; eight that all give it up hardly
//   wait), and learning from it would hold them in whichever habit they
//   fell into first.
//
// A run that kept the lock finds out at its pause points when it was wrong
// (gil.h): one that turns out long, or that took the lock back for a
// callback into Python and then went on without calling Python again for as
// long, gives it up there for the rest.
//
// Measured with bench_python_lock.py on 8 cores: beside one thread running
// a Python loop, calls over 40 B to 1 MB took 1.1 to 3.2 times as long as
// alone (json.loads 1.2 to 2.7 times; with the fixed 2 KiB threshold this
// replaces, a 2 KiB parse took 117 times as long); 8 threads on one parser
// got through 0.8 to 1.2 times one thread's work on 2 kB texts (json.loads
// 0.8 to 1) and 2.6 to 6 times on 16 kB to 1 MB; a busy thread beside a
// 12 MB parse with one early callback made 0.8 to 1 times its progress
// beside a plain parse (2% when the callback kept the lock for good).
#pragma once

#include <atomic>
#include <cstdint>

namespace quenvik::py {

// Below this, a run never gives the lock up: handing it over and back costs
// about a microsecond when nobody waits, and several microseconds of futex
// traffic for each thread when many threads hand it round.
inline constexpr std::uint64_t kReleaseFloorNs = 100'000;
// A run that kept the lock gives it up in its course only after this long
// without calling Python: a run estimated short that is only slower than
// its estimate (a loaded machine) would else pay a hand-back near its end.
inline constexpr std::uint64_t kRestFloorNs = 500'000;
// How fast the hand-back estimate forgets.
inline constexpr std::uint64_t kHandBackHalfLifeNs = 250'000'000;
// A run on the main thread without the lock takes it back to run due signal
// handlers (Ctrl-C) at most this often, so that a take, which may wait a
// switch interval beside a busy thread, costs at most a twentieth of the
// run; and at least this often, so that Ctrl-C ends the run within a
// quarter of a second (a take of the lock, a handler and the unwinding
// after the last look included).
inline constexpr std::uint64_t kSignalLookFloorNs = 50'000'000;
inline constexpr std::uint64_t kSignalLookCeilingNs = 150'000'000;
inline constexpr std::uint64_t kSignalLookCostShare = 20;

// Monotonic nanoseconds.
std::uint64_t now_ns() noexcept;

// sys.getswitchinterval() in nanoseconds, read again at most every 100 ms;
// needs the interpreter lock.
std::uint64_t switch_interval_ns() noexcept;

// The cost of some kind of work per unit (a byte of text, a build), learnt
// from the runs that did it. Shared by the threads that run it.
class WorkRate {
 public:
  // Runs of fewer than `learn_from_units` units are not learnt from: a
  // call's own cost dominates them.
  WorkRate(float initial_ns_per_unit, std::uint64_t learn_from_units) noexcept
      : ns_per_unit_(initial_ns_per_unit), learn_from_units_(learn_from_units) {}
  std::uint64_t expected_ns(std::uint64_t units) const noexcept;
  void record(std::uint64_t units, std::uint64_t ns) noexcept;

 private:
  std::atomic<float> ns_per_unit_;
  std::uint64_t learn_from_units_;
};

// The work rates of one parser, per byte of text: its parses (interactive
// steps included, Earley's too) and Tolm.lex.
struct ParserRates {
  WorkRate parse{30.0f, 1024};
  WorkRate lex{20.0f, 1024};
};

// Process-wide rates per call: a grammar build; find_grammar_errors and
// list_grammar_imports (which read grammar texts and import files); a save
// (to_json).
WorkRate& build_rate() noexcept;
WorkRate& grammar_tooling_rate() noexcept;
WorkRate& save_rate() noexcept;

// The expected cost of getting the lock back now.
std::uint64_t expected_hand_back_ns(std::uint64_t now) noexcept;
// What one take-back cost (measured from giving the lock up to having it
// again, less the work done meanwhile: only the wait).
void record_hand_back(std::uint64_t waited_ns, std::uint64_t now) noexcept;

// Whether work expected to take `expected_ns` is long enough to give the
// lock up for.
bool worth_releasing(std::uint64_t expected_ns, std::uint64_t now) noexcept;
// Whether a run that has held the lock for `quiet_ns` without calling Python
// should give it up for the rest: a stretch that long is likely to go on.
bool worth_resting(std::uint64_t quiet_ns, std::uint64_t now) noexcept;

// How long a run without the lock goes between two looks for due signal
// handlers: kSignalLookCostShare hand-backs, within the floor and ceiling.
std::uint64_t signal_look_spacing_ns(std::uint64_t now) noexcept;

}  // namespace quenvik::py
