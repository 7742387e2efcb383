// The package debloat of the NVIDIA driver service: an unpacked driver package reduced to
// the components the user keeps, and NVIDIA's installer told to show no licence, consent or
// privacy pages and no online progress presentation.
#include <deque>
#include <system_error>

#include "features/nvidia/nvidia_driver_service.h"
#include "features/downloads/zip_archive.h"
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tweaks/detail/text_rules.h"

namespace vexil::features {

namespace fs = std::filesystem;
namespace text = tweaks::text;

namespace {

// These names stay whatever the user chooses. Debloat compares them with the top-level entries of
// the package, so an entry missing here is deleted with all its contents unless one of the options
// adds it.
const std::vector<std::string>& CoreSet() {
  static const std::vector<std::string> set = {"Display.Driver", "GpxCommon.Oss", "NVI2",       "EULA.txt",
                                               "license.txt",    "ListDevices.txt", "setup.cfg", "setup.exe"};
  return set;
}
const std::vector<std::string> kPhysX = {"PhysX", "MSVCRT"};
const std::vector<std::string> kNvAppSeeds = {"NvApp", "ShadowPlay"};
// Added whether or not the folders exist, so they survive even when the descriptors cannot be
// walked. A name with no matching entry has no effect.
const std::vector<std::string> kNvAppExtras = {"NvApp",        "ShadowPlay", "NvApp.MessageBus", "NvBackend", "NvContainer",
                                               "NvCpl",        "NvDLISR",    "NvVAD",            "NvTelemetry"};
const std::vector<std::string> kNotebook = {"NVPCF", "Display.Optimus"};

// A folder, not a link to one (a junction included).
bool IsFolder(const fs::path& p) {
  std::error_code ec;
  // A missing path gives a status that is no directory, so a required name without a folder in the
  // package is false here rather than an error.
  return fs::is_directory(fs::symlink_status(p, ec)) && !platform::files::IsLink(p);
}

}  // namespace

// Descriptors name packages, while Debloat keeps folders, so each dependency is turned into its
// folder. A name with no rule comes back unchanged: "PhysX" gives "PhysX".
std::string NvidiaDriverService::MapDependencyToFolder(std::string_view dependency) {
  // The prefix covers a whole family: "NvContainer.Session" gives "NvContainer". This test ignores
  // case, but the table below needs the exact spelling.
  if (text::StartsWithIgnoringCase(dependency, "NvContainer")) return "NvContainer";
  static const std::map<std::string, std::string, std::less<>> kMap = {
      {"NvNodejs", "nodejs"},
      {"GpxCommon.Oss", "Display.Driver"},
      {"Display.NvApp.NvCPL", "NvCpl"},
      {"VirtualAudio.Driver", "NvVAD"},
      {"Display.GFExperience", "GFExperience"},
      {"Display.NvApp.NvBackend", "NvBackend"},
      {"Display.NvApp.MessageBus", "NvApp.MessageBus"},
  };
  if (auto it = kMap.find(dependency); it != kMap.end()) return it->second;
  return std::string(dependency);
}

// Tries two likely names and lists the folder only when both miss. For "Display.Driver" they are
// "Display.Driver.nvi" and then "DisplayDriver.nvi".
std::optional<fs::path> NvidiaDriverService::FindNviFile(const fs::path& componentFolder) {
  const std::string name = platform::paths::PathText(componentFolder.filename());
  std::string noPoints;
  for (char c : name)
    if (c != '.') noPoints += c;
  std::error_code ec;
  for (const auto& candidate : {name + ".nvi", noPoints + ".nvi"}) {
    const auto file = componentFolder / platform::paths::ToPath(candidate);
    if (fs::is_regular_file(file, ec)) return file;
  }
  // Last resort: the first file with the extension in listing order, whatever its name. Subfolders
  // are not searched.
  for (const auto& entry : platform::files::ListTree(componentFolder, false).Entries) {
    // Packages spell the extension in either case ("x.NVI"); a missed descriptor would let the
    // components it requires be deleted.
    if (entry.Kind == platform::files::EntryKind::File &&
        text::EqualsIgnoringCase(platform::paths::PathText(entry.Path.extension()), ".nvi"))
      return entry.Path;
  }
  return std::nullopt;
}

std::vector<std::string> NvidiaDriverService::ReadRequirements(std::string_view descriptorXml) {
  std::vector<std::string> out;
  try {
    const auto doc = XmlDocument::Parse(descriptorXml);
    for (const auto& package : doc.Select("/nvi/dependencies/package")) {
      const auto type = package.Attribute("type").value_or("");
      const auto name = package.Attribute("package").value_or("");
      // An entry without a type or a package name is skipped, as is a relation other than
      // "requires". Duplicates may stay, since the walk in ResolveKeepClosure ignores them.
      if (text::EqualsIgnoringCase(type, "requires") && !name.empty()) out.push_back(MapDependencyToFolder(name));
    }
  } catch (const XmlError&) {
    // a descriptor that cannot be read requires nothing
  }
  return out;
}

// A folder without a descriptor gets no node, which the walk treats like a component with no
// requirements.
NvidiaDriverService::RequiresGraph NvidiaDriverService::BuildRequiresGraph(const fs::path& folder) {
  RequiresGraph graph;
  const auto listing = platform::files::ListTree(folder, false);
  // A partial listing would give a graph with gaps, so it is an error; ResolveKeepClosure then
  // falls back to the extras.
  if (listing.Error) throw std::system_error(std::make_error_code(std::errc::io_error), *listing.Error);
  for (const auto& entry : listing.Entries) {
    if (entry.Kind != platform::files::EntryKind::Folder) continue;
    const auto nvi = FindNviFile(entry.Path);
    if (!nvi) continue;
    graph[platform::paths::PathText(entry.Path.filename())] = ReadRequirements(platform::ReadWholeFile(*nvi).value_or(""));
  }
  return graph;
}

// Walks breadth-first from the seeds. If NvApp requires NvBackend and NvBackend requires nodejs,
// the seed NvApp yields all three, provided each is a folder of the package.
NameSet NvidiaDriverService::ResolveKeepClosure(const fs::path& folder, const std::vector<std::string>& seeds,
                                                const std::vector<std::string>& extras) noexcept {
  try {
    NameSet result;
    try {
      const auto graph = BuildRequiresGraph(folder);
      std::deque<std::string> queue;
      // The insert is what ends the walk: a name already in the set is not queued again, so two
      // components that require each other are visited once each. A name without a real folder is
      // dropped.
      const auto visit = [&](const std::string& name) {
        if (IsFolder(folder / platform::paths::ToPath(name)) && result.insert(name).second) queue.push_back(name);
      };
      for (const auto& seed : seeds) visit(seed);
      while (!queue.empty()) {
        const auto name = queue.front();
        queue.pop_front();
        if (auto it = graph.find(name); it != graph.end())
          for (const auto& required : it->second) visit(required);
      }
    } catch (...) {
      result.clear();  // a walk that failed keeps the extras alone
    }
    // Must come after the clear above, or a failed walk would lose the extras too.
    result.insert(extras.begin(), extras.end());
    return result;
  } catch (...) {
    return {};
  }
}

// Builds the set of names to keep, then checks one listing of the folder against it. Only the
// app's part follows descriptors; the other parts are fixed lists. The contents of a kept folder
// are not touched.
void NvidiaDriverService::Debloat(const fs::path& folder, bool keepHdAudio, bool keepPhysX, bool keepNvApp,
                                  bool notebook) {
  NameSet keep(CoreSet().begin(), CoreSet().end());
  if (keepHdAudio) keep.insert("HDAudio");
  if (keepPhysX) keep.insert(kPhysX.begin(), kPhysX.end());
  if (keepNvApp) {
    const auto app = ResolveKeepClosure(folder, kNvAppSeeds, kNvAppExtras);
    keep.insert(app.begin(), app.end());
  }
  if (notebook) keep.insert(kNotebook.begin(), kNotebook.end());
  const auto listing = platform::files::ListTree(folder, false);
  // Thrown before the first deletion, so a listing error leaves the package whole.
  if (listing.Error) throw std::system_error(std::make_error_code(std::errc::io_error), *listing.Error);
  std::vector<fs::path> trees, files;
  for (const auto& entry : listing.Entries) {
    if (keep.contains(platform::paths::PathText(entry.Path.filename()))) continue;
    const bool tree = entry.Kind == platform::files::EntryKind::Folder || entry.Kind == platform::files::EntryKind::Link;
    (tree ? trees : files).push_back(entry.Path);
  }
  // A link inside the package (a junction included) is removed itself, never what it leads to.
  for (const auto& f : trees) platform::RemoveFolderTree(f);
  // Files go after the folders. A failure throws and leaves the entries not yet reached in place.
  for (const auto& f : files) fs::remove(f);
}

void NvidiaDriverService::PatchSetupConfig(const fs::path& folder) {
  const auto file = folder / "setup.cfg";
  auto doc = XmlDocument::Load(file);
  // These are literal texts in the configuration, not values to expand here, and they must match
  // exactly.
  for (const char* name : {"${{EulaHtmlFile}}", "${{FunctionalConsentFile}}", "${{PrivacyPolicyFile}}"}) {
    for (auto& node : doc.Select("/setup/manifest/file")) {
      if (node.Attribute("name") == std::optional<std::string>(name)) {
        node.Remove();
        // Only the first match of each name is removed, and a name with no entry is no error. The
        // loop also must not go on through the nodes once one is gone.
        break;
      }
    }
  }
  doc.Save(file);
}

void NvidiaDriverService::PatchPresentations(const fs::path& folder) {
  const auto file = folder / "NVI2" / "presentations.cfg";
  std::error_code ec;
  // The error code form does not throw, so a path that cannot be examined is treated like a
  // missing file.
  if (!fs::exists(file, ec)) return;
  auto doc = XmlDocument::Load(file);
  for (const char* name : {"ProgressPresentationUrl", "ProgressPresentationSelectedPackageUrl"}) {
    for (auto& node : doc.Select("/presentations/properties/string")) {
      if (node.Attribute("name") == std::optional<std::string>(name)) {
        // The element stays and only its value is emptied, so the property is still defined for
        // its reader.
        node.SetAttribute("value", "");
        break;
      }
    }
  }
  doc.Save(file);
}

}  // namespace vexil::features
