// The estimates behind giving the interpreter lock up (see gil_policy.h).
// Several threads update them at once without a lock: a lost update only
// makes an estimate a little older.
#include "python/runtime/threads/gil_policy.h"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {
namespace {

constexpr std::uint64_t kDefaultSwitchIntervalNs = 5'000'000;
constexpr std::uint64_t kSwitchIntervalRefreshNs = 100'000'000;

std::atomic<std::uint64_t> switch_interval{0};
std::atomic<std::uint64_t> switch_interval_read_at{0};

// The hand-back average and when it last changed.
std::atomic<double> hand_back_ns{0.0};
std::atomic<std::uint64_t> hand_back_at{0};

// The average halves with each kHandBackHalfLifeNs since its last change: 8 ms stored two
// half-lives ago counts as 2 ms.
double decayed_hand_back(std::uint64_t now) noexcept {
  const double value = hand_back_ns.load(std::memory_order_relaxed);
  const std::uint64_t at = hand_back_at.load(std::memory_order_relaxed);
  // Another thread may have stored a stamp later than `now`; the unsigned difference would then
  // wrap to a huge age, so the value is taken undecayed.
  if (value <= 0.0 || now <= at) return std::max(value, 0.0);
  return value * std::exp2(-static_cast<double>(now - at) / static_cast<double>(kHandBackHalfLifeNs));
}

std::uint64_t read_switch_interval() noexcept {
  // An import runs Python code (an import hook), which the exit may end.
  const double value = park_on_thread_end([] {
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    PyRef seconds = sys ? PyRef::steal(PyObject_CallMethod(sys.get(), "getswitchinterval", nullptr)) : PyRef();
    const double read = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
    // A failed import, call or conversion leaves an exception set, which must not reach the
    // caller; the result is -1 and the default applies.
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    return read;
  });
  // Written as a negation so that a NaN is refused too; the upper bound keeps the product within
  // 64 bits (1e6 seconds are 1e15 ns).
  if (!(value > 0.0) || value > 1e6) return kDefaultSwitchIntervalNs;
  return static_cast<std::uint64_t>(value * 1e9);
}

}  // namespace

std::uint64_t now_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t switch_interval_ns() noexcept {
  const std::uint64_t now = now_ns();
  const std::uint64_t cached = switch_interval.load(std::memory_order_relaxed);
  if (cached != 0 && now - switch_interval_read_at.load(std::memory_order_relaxed) < kSwitchIntervalRefreshNs)
    return cached;
  // Calls into Python, so the caller must hold the interpreter lock whenever the cached value may
  // be stale.
  const std::uint64_t fresh = read_switch_interval();
  switch_interval.store(fresh, std::memory_order_relaxed);
  switch_interval_read_at.store(now, std::memory_order_relaxed);
  return fresh;
}

std::uint64_t WorkRate::expected_ns(std::uint64_t units) const noexcept {
  return static_cast<std::uint64_t>(static_cast<double>(ns_per_unit_.load(std::memory_order_relaxed)) *
                                    static_cast<double>(units));
}

void WorkRate::record(std::uint64_t units, std::uint64_t ns) noexcept {
  if (units < learn_from_units_) return;
  const float sample = static_cast<float>(static_cast<double>(ns) / static_cast<double>(units));
  const float old = ns_per_unit_.load(std::memory_order_relaxed);
  // Each sample moves the estimate a quarter of the way: from 100 ns per unit, a sample of 200
  // gives 125.
  ns_per_unit_.store(old + (sample - old) / 4.0f, std::memory_order_relaxed);
}

WorkRate& build_rate() noexcept {
  static WorkRate rate(1'000'000.0f, 1);
  return rate;
}

WorkRate& grammar_tooling_rate() noexcept {
  static WorkRate rate(100'000.0f, 1);
  return rate;
}

WorkRate& save_rate() noexcept {
  static WorkRate rate(100'000.0f, 1);
  return rate;
}

std::uint64_t expected_hand_back_ns(std::uint64_t now) noexcept {
  return static_cast<std::uint64_t>(decayed_hand_back(now));
}

// Decays the stored average to `now` before blending, as the new stamp restarts its age: 4 ms
// stored one half-life ago counts as 2 ms, and a wait of 6 ms makes it 3 ms.
void record_hand_back(std::uint64_t waited_ns, std::uint64_t now) noexcept {
  const double old = decayed_hand_back(now);
  hand_back_ns.store(old + (static_cast<double>(waited_ns) - old) / 4.0, std::memory_order_relaxed);
  hand_back_at.store(now, std::memory_order_relaxed);
}

// With an expected hand-back of 3 ms, work below 6 ms keeps the lock; with none measured yet, the
// floor alone decides.
bool worth_releasing(std::uint64_t expected_ns, std::uint64_t now) noexcept {
  return expected_ns >= kReleaseFloorNs && expected_ns >= 2 * expected_hand_back_ns(now);
}

bool worth_resting(std::uint64_t quiet_ns, std::uint64_t now) noexcept {
  return quiet_ns >= kRestFloorNs && quiet_ns >= 2 * expected_hand_back_ns(now);
}

// Looks spread out as taking the lock back gets dearer; the ceiling keeps slow hand-backs from
// putting off due signal handlers without limit.
std::uint64_t signal_look_spacing_ns(std::uint64_t now) noexcept {
  return std::clamp(kSignalLookCostShare * expected_hand_back_ns(now), kSignalLookFloorNs, kSignalLookCeilingNs);
}

}  // namespace quenvik::py
