#include "transport/device_id_storage.h"

#include <mutex>
#include <string>

#include "transport/credential_storage.h"

namespace vexil::backend {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::optional<json::Guid>& Known() {
  static std::optional<json::Guid> id;
  return id;
}

}  // namespace

std::optional<json::Guid> DeviceIdStorage::ParseAnyForm(std::string_view text) {
  if (text.size() >= 2 && ((text.front() == '{' && text.back() == '}') || (text.front() == '(' && text.back() == ')'))) {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32 && text.find('-') == std::string_view::npos) {
    std::string d(text);
    d.insert(20, 1, '-');
    d.insert(16, 1, '-');
    d.insert(12, 1, '-');
    d.insert(8, 1, '-');
    return json::Guid::Parse(d);
  }
  return json::Guid::Parse(text);
}

json::Guid DeviceIdStorage::Get() {
  std::lock_guard lock(Lock());
  if (Known()) return *Known();
  if (auto stored = CredentialStorage::Get(kEntry)) {
    if (auto id = ParseAnyForm(*stored); id && *id != json::Guid{}) {
      Known() = *id;
      return *id;
    }
  }
  const json::Guid id = json::Guid::NewGuid();
  (void)CredentialStorage::Save(kEntry, id.ToString());
  Known() = id;
  return id;
}

void DeviceIdStorage::ResetForTesting() {
  std::lock_guard lock(Lock());
  Known().reset();
}

}  // namespace vexil::backend
