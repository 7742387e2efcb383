#include "platform/webview_runtime.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <system_error>

#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeFile = "msedgewebview2.exe";

fs::path AbsentMark() { return MachineRoot() / "webview-runtime" / "absent"; }

fs::path ApplicationFolder(const fs::path& drive) {
  return drive / "Program Files (x86)" / "Microsoft" / "EdgeWebView" / "Application";
}

// The file the dynamic loader took the library from: the one that holds its code.
std::optional<fs::path> LoadedLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&webkit_get_major_version), &info) == 0 || !info.dli_fname ||
      !*info.dli_fname) {
    return std::nullopt;
  }
  return fs::path(info.dli_fname);
}

}  // namespace

std::optional<InstalledWebViewRuntime> FindInstalledWebViewRuntime() noexcept {
  try {
    std::error_code ec;
    if (fs::exists(AbsentMark(), ec) || ec) return std::nullopt;
    auto library = LoadedLibrary();
    // The library is loaded in this process; what counts is that its file is still there.
    if (!library || !fs::is_regular_file(*library, ec)) return std::nullopt;
    return InstalledWebViewRuntime{std::to_string(webkit_get_major_version()) + "." +
                                       std::to_string(webkit_get_minor_version()) + "." +
                                       std::to_string(webkit_get_micro_version()),
                                   std::move(*library)};
  } catch (...) {
    return std::nullopt;
  }
}

bool SetMachineWebViewRuntime(bool present) noexcept {
  try {
    const auto mark = AbsentMark();
    std::error_code ec;
    if (present) {
      fs::remove(mark, ec);
      return !ec;
    }
    fs::create_directories(mark.parent_path());
    std::ofstream out(mark, std::ios::trunc);
    return static_cast<bool>(out << "This machine has no web-view runtime of its own.\n");
  } catch (...) {
    return false;
  }
}

namespace webview_runtime {

std::optional<std::vector<std::pair<std::string, registry::RegistryValue>>> RegistrationValues() noexcept {
  try {
    auto runtime = FindInstalledWebViewRuntime();
    if (!runtime) return std::nullopt;
    std::vector<std::pair<std::string, registry::RegistryValue>> values;
    values.emplace_back("pv", registry::RegistryValue::String(runtime->Version));
    values.emplace_back("name", registry::RegistryValue::String("WebKitGTK " + runtime->Version));
    return values;
  } catch (...) {
    return std::nullopt;
  }
}

void LayOutRuntimeFile(const fs::path& drive) noexcept {
  try {
    std::error_code ec;
    const auto runtime = FindInstalledWebViewRuntime();
    const auto library = LoadedLibrary();
    const auto application = ApplicationFolder(drive);
    // Links of ours (to the library) for another version, or for a runtime the machine does
    // not have, go first.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(application, ec), end; library && !ec && it != end; it.increment(ec)) {
      const auto link = it->path() / kRuntimeFile;
      std::error_code e;
      if (!fs::is_symlink(link, e) || fs::read_symlink(link, e) != *library) continue;
      if (runtime && it->path().filename() == runtime->Version) continue;
      stale.push_back(it->path());
    }
    for (const auto& folder : stale) {
      fs::remove(folder / kRuntimeFile, ec);
      fs::remove(folder, ec);  // only when it is empty now
    }
    if (!runtime) return;
    ec.clear();
    const auto folder = application / runtime->Version;
    const auto link = folder / kRuntimeFile;
    if (fs::is_symlink(link, ec) || fs::exists(link, ec)) return;  // ours, or an installer's file
    fs::create_directories(folder, ec);
    if (ec) return;
    // Made beside it and renamed into place, so that a reader never sees half a link.
    const auto part = folder / (std::string(kRuntimeFile) + ".part");
    fs::remove(part, ec);
    fs::create_symlink(runtime->Library, part, ec);
    if (!ec) fs::rename(part, link, ec);
    if (ec) fs::remove(part, ec);
  } catch (...) {
  }
}

}  // namespace webview_runtime
}  // namespace vexil::platform
