#pragma once
// How long the program waits for an outside program before it gives up on it. Every wait
// has one, so a program that never ends cannot hold a caller (and whatever it locked) for
// good. Tests shorten it rather than wait out the real limit.

#include <atomic>
#include <chrono>
#include <optional>

namespace vexil {

class TimeLimit {
public:
  constexpr explicit TimeLimit(std::chrono::milliseconds limit) noexcept
      : default_(limit.count()), current_(limit.count()) {}

  [[nodiscard]] std::chrono::milliseconds Get() const noexcept {
    return std::chrono::milliseconds(current_.load(std::memory_order_relaxed));
  }

  // A shorter limit for a test; none puts the real one back.
  void SetForTests(std::optional<std::chrono::milliseconds> limit) noexcept {
    current_.store(limit ? limit->count() : default_, std::memory_order_relaxed);
  }

private:
  std::chrono::milliseconds::rep default_;
  std::atomic<std::chrono::milliseconds::rep> current_;
};

}  // namespace vexil
