/*
 * Keeps a count of running work and a closed flag under one mutex, so that checking one and
 * changing the other is a single step in both Begin and TryClose.
 */
#include "core/system_work.h"

#include <mutex>

#include "util/error.h"

namespace vexil::shell {
namespace {

std::mutex g_m;
int g_running = 0;
bool g_closed = false;

}  // namespace

SystemWork::Scope::~Scope() {
  // Moving a scope clears held_ in the source, so one Begin is matched by one decrement.
  if (!held_) return;
  std::lock_guard lock(g_m);
  --g_running;
}

SystemWork::Scope SystemWork::Begin() {
  std::lock_guard lock(g_m);
  if (g_closed) throw InvalidOperationError("The program is restarting for an update.");
  ++g_running;
  return Scope();
}

bool SystemWork::TryClose() noexcept {
  std::lock_guard lock(g_m);
  if (g_running > 0) return false;
  g_closed = true;
  return true;
}

void SystemWork::Reopen() noexcept {
  std::lock_guard lock(g_m);
  g_closed = false;
}

int SystemWork::Running() noexcept {
  std::lock_guard lock(g_m);
  return g_running;
}

void SystemWork::ResetForTests() noexcept {
  std::lock_guard lock(g_m);
  g_running = 0;
  g_closed = false;
}

}  // namespace vexil::shell
