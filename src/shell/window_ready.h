#pragma once
#include <atomic>

namespace vexil::shell {

// False until the window's creation step has finished, then true for good. Every message
// to the page is dropped while it is false.
class WindowReady {
public:
  [[nodiscard]] static bool Get() noexcept { return flag().load(std::memory_order_acquire); }
  static void Set() noexcept { flag().store(true, std::memory_order_release); }
  // Tests start each case from a window that is not ready.
  static void ResetForTests() noexcept { flag().store(false, std::memory_order_release); }

private:
  static std::atomic<bool>& flag() noexcept {
    static std::atomic<bool> ready{false};
    return ready;
  }
};

}  // namespace vexil::shell
