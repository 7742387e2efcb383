/*
 * Reads instances of WMI classes as text and settles once whether WMI answers at all. The two list
 * methods ask IsWmiAvailable first, then build a SELECT from the caller's names, run it through
 * Run and copy the values out. The cell behind Availability is the only state shared between
 * calls. In the list methods a failure becomes an empty list, so a caller cannot tell it from a
 * class without instances.
 */
#include "features/machine/wmi_helper.h"

#include "core/native_dialog.h"
#include "platform/wmi.h"
#include "util/built_once.h"

namespace vexil::features {
namespace {

namespace wmi = platform::wmi;

// Guarded, so that two first readers on two threads run one test and show one box.
BuiltOnce<bool>& Availability() {
  // The cell is never deleted, so a reader that runs while the program's statics are being
  // destroyed still finds it.
  static auto* cell = new BuiltOnce<bool>;
  return *cell;
}

std::string Trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The instances of one query on a connection of its own; none on any failure.
std::optional<std::vector<wmi::WmiObject>> Run(const std::string& query) {
  auto connection = wmi::WmiConnection::Connect(wmi::kCimV2Namespace);
  if (!connection.ok()) return std::nullopt;
  auto result = connection.Value->Query(query);
  return std::move(result.Value);
}

}  // namespace

bool WmiHelper::IsWmiAvailable() {
  try {
    return *Availability().Get([] { return TestWmi(); });
  } catch (...) {
    return false;
  }
}

bool WmiHelper::TestWmi() {
  std::string failure;
  try {
    auto connection = wmi::WmiConnection::Connect(wmi::kCimV2Namespace);
    if (connection.ok()) {
      auto result = connection.Value->Query("SELECT Caption FROM Win32_OperatingSystem");
      // A query that succeeds without an instance answers false here, before the box; only a
      // failed connection, a failed query or an exception reaches Show.
      if (result.ok()) return !result.Value->empty();
      failure = result.Error;
    } else {
      failure = connection.Error;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  shell::NativeDialog::Show(std::string(kUnavailableText) + failure, "Tarvo Vexil", platform::MessageBoxFlags::Ok,
                            platform::MessageBoxFlags::IconError);
  return false;
}

std::vector<std::string> WmiHelper::GetSingleFieldInstances(std::string_view field, std::string_view className) {
  try {
    if (!IsWmiAvailable()) return {};
    auto instances = Run("SELECT " + std::string(field) + " FROM " + std::string(className));
    if (!instances) return {};
    const std::string name = Trim(field);
    std::vector<std::string> out;
    out.reserve(instances->size());
    // An instance without a value still adds an empty text, so the list is as long as the instance
    // count. NvidiaDriverService::IsNotebook relies on that when it only asks whether the list is
    // empty.
    for (const auto& instance : *instances) out.push_back(Trim(instance.Get(name).value_or("")));
    return out;
  } catch (...) {
    return {};
  }
}

std::vector<json::MapOf<std::string>> WmiHelper::GetAllInstances(std::string_view fields,
                                                                 std::string_view className) {
  try {
    if (!IsWmiAvailable()) return {};
    std::vector<std::string> names;
    for (std::size_t start = 0;;) {
      // For "Name, DriverVersion" the first pass finds the comma at 4 and stores "Name"; the
      // second starts at 5, finds none, trims " DriverVersion" and ends the loop.
      const auto comma = fields.find(',', start);
      names.push_back(Trim(fields.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    auto instances = Run("SELECT " + std::string(fields) + " FROM " + std::string(className));
    if (!instances) return {};
    std::vector<json::MapOf<std::string>> out;
    out.reserve(instances->size());
    for (const auto& instance : *instances) {
      json::MapOf<std::string> map;
      for (const auto& name : names) map[name] = instance.Get(name).value_or("");
      out.push_back(std::move(map));
    }
    return out;
  } catch (...) {
    return {};
  }
}

void WmiHelper::ResetForTests() { Availability().Reset(); }

}  // namespace vexil::features
