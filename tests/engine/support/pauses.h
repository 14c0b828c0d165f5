// Pauses for the tests of pause points: one that counts the points reached,
// one that ends the run (throwing Stop) at a given point.
#pragma once

#include "engine/threads/run_pause.h"

namespace quenvik::testing {

class CountingPause final : public RunPause {
 public:
  void pause() override { ++count; }
  int count = 0;
};

struct Stop {};

class StoppingPause final : public RunPause {
 public:
  // Throws at the `after`th pause point.
  explicit StoppingPause(int after) : left_(after) {}
  void pause() override {
    if (--left_ == 0) throw Stop{};
  }

 private:
  int left_;
};

}  // namespace quenvik::testing
