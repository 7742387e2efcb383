#pragma once
// Runs a function when the scope ends, unless released: undoes a half-done step.
#include <utility>

namespace vexil {

template <class F>
class ScopeExit {
public:
  explicit ScopeExit(F f) noexcept : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) f_();
  }
  void release() noexcept { active_ = false; }

private:
  F f_;
  bool active_ = true;
};

template <class F>
[[nodiscard]] ScopeExit<F> scope_exit(F f) noexcept {
  return ScopeExit<F>(std::move(f));
}

}  // namespace vexil
