// The shortest of several timed runs of the same work, in seconds.
#pragma once

#include <algorithm>
#include <chrono>

template <typename F>
double bestOf(int runs, F&& work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}
