/*
 * Keeps a three-state answer in one atomic int, so Set and Get need no lock; a negative value
 * reads as none.
 */
#include "backend/login_forced_flag.h"

#include <atomic>

namespace vexil::backend {
namespace {

// -1 unset, 0 not forced, 1 forced.
std::atomic<int> g_flag{-1};

}  // namespace

void LoginForcedFlag::Set(bool forced) noexcept { g_flag.store(forced ? 1 : 0); }

std::optional<bool> LoginForcedFlag::Get() noexcept {
  const int v = g_flag.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void LoginForcedFlag::ResetForTesting() noexcept { g_flag.store(-1); }

}  // namespace vexil::backend
