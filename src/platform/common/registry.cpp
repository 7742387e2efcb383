// The parts of keys and privileges that are the same on every system.
#include "platform/registry.h"

#include <atomic>
#include <fstream>

#include "platform/common/registry_system.h"
#include "platform/machine_root.h"

namespace vexil::platform::registry {
namespace {

// The machine root may hold privileges back from this process, one name a line.
bool Withheld(std::string_view name) {
  // The list is read afresh on each call, so an edit to it counts from the next request. A missing
  // file leaves the stream failed, the loop does not run, and nothing is withheld.
  std::ifstream in(MachineRoot() / "registry" / "withheld-privileges");
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == name) return true;
  }
  return false;
}

}  // namespace

bool Has(KeyAccess granted, KeyAccess wanted) {
  // Each wanted bit must be granted: granted 1 with wanted 3 leaves 1, which is not 3, so false. A
  // wanted value of zero passes whatever was granted.
  return (static_cast<unsigned>(granted) & static_cast<unsigned>(wanted)) == static_cast<unsigned>(wanted);
}

std::string JoinPath(const std::string& base, std::string_view sub) {
  if (base.empty()) return std::string(sub);
  if (sub.empty()) return base;
  return base + "\\" + std::string(sub);
}

// GrantPrivilege may throw, so everything runs inside the try: an exception leaving a noexcept
// function would end the process.
bool EnablePrivilege(std::string_view name) noexcept {
  try {
    if (name != kBackupPrivilege && name != kRestorePrivilege) return false;
    if (Withheld(name)) return false;
    return GrantPrivilege(name);
  } catch (...) {
    return false;
  }
}

std::string RegistryKey::ToString() const {
  return path_.empty() ? std::string(HiveName(hive_)) : std::string(HiveName(hive_)) + "\\" + path_;
}

namespace {
std::atomic<DamageReporter> g_damageReporter{nullptr};
}  // namespace

void SetDamageReporter(DamageReporter reporter) noexcept { g_damageReporter.store(reporter); }

void ReportDamage(const std::string& line) noexcept {
  // One load serves both the test and the call, so a reporter cleared in between by another thread
  // cannot become a null call.
  if (auto reporter = g_damageReporter.load()) reporter(line);
}

}  // namespace vexil::platform::registry
