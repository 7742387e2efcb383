#pragma once
// Work that changes this PC (tweaks, BIOS settings, drivers, cleanup, services, policies)
// holds a scope while it runs, so that a restart for an update never ends the process in
// the middle of a change: the update's apply closes the gate only when nothing runs, and no
// new change starts once it is closed.

#include <string>
#include <string_view>

namespace vexil::shell {

class SystemWork {
public:
  // Held by one piece of work while it runs. Move-only.
  class Scope {
  public:
    Scope(Scope&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Scope& operator=(Scope&&) = delete;
    ~Scope();

  private:
    friend class SystemWork;
    Scope() noexcept = default;
    bool held_ = true;
  };

  // Starts a piece of work. Throws InvalidOperationError "The program is restarting for an
  // update." once the gate is closed.
  [[nodiscard]] static Scope Begin();
  // Closes the gate when no work runs and gives true; false (gate left open) otherwise.
  [[nodiscard]] static bool TryClose() noexcept;
  // Opens the gate again after an apply that did not end the process.
  static void Reopen() noexcept;
  [[nodiscard]] static int Running() noexcept;
  static void ResetForTests() noexcept;
};

}  // namespace vexil::shell
