// The lookup half of the NVIDIA driver service (the install half is in
// nvidia_driver_install.cpp).
#include "features/nvidia/nvidia_driver_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <regex>

#include "core/http_helper.h"
#include "core/settings.h"
#include "core/system_directories.h"
#include "features/machine/wmi_helper.h"
#include "features/downloads/zip_archive.h"
#include "json/json_reader.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/safe_registry.h"
#include "platform/paths.h"

namespace vexil::features {

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace text = tweaks::text;

namespace {

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Guards g_lastCheck and g_lastCheckSequence, which must change together.
std::mutex g_checkMutex;
std::optional<DriverCheck> g_lastCheck;
std::uint64_t g_lastCheckSequence = 0;  // the sequence of the check that g_lastCheck holds
// Numbers the checks in the order they were asked. It is atomic because Check takes a number
// without holding g_checkMutex.
std::atomic<std::uint64_t> g_nextSequence{0};
std::function<void(bool)> g_beforeLookup;  // tests; set while no check runs

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for the negative values that
  // a signed char gives for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ReadText(const fs::path& file) {
  auto text = platform::ReadWholeFile(file);
  if (!text) throw DriverLookupError("The file " + platform::paths::PathText(file) + " couldn't be read.");
  return std::move(*text);
}

// Keeps an absent text (null) apart from an empty one (a pair of quotes) in the ToString results.
std::string Quote(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; }

// The https origin a setting names, without a trailing slash. Lookups never go over plain
// http: a captive portal or anyone on the path could answer them.
std::string HttpsOrigin(const std::string& origin, std::string_view what) {
  if (!text::StartsWithIgnoringCase(origin, "https://")) {
    throw DriverLookupError("The address of " + std::string(what) + " must be an https address.");
  }
  std::string out = origin;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string FetchText(const std::string& url) {
  auto reply = shell::HttpHelper::Client().Get(url);
  reply.EnsureSuccess();
  return reply.Body;
}

// The product list fetched afresh. Only a reply that reads as a product list holding at
// least one product replaces the cache, through a temporary file: an error page, a captive
// portal's page or a cut-off document never becomes the cache.
void RefreshProductList(const fs::path& cache) {
  const std::string body = FetchText(HttpsOrigin(shell::Settings::NvidiaProductLookupHost(), "NVIDIA's product list") +
                                     std::string(NvidiaDriverService::kProductListPath));
  std::size_t products = 0;
  try {
    for (const auto& [name, value] : NvidiaDriverService::ReadProductList(body)) {
      // Entries with a blank name do not count, since neither the model list nor a lookup could
      // use them.
      if (!text::Trim(name).empty()) ++products;
    }
  } catch (const XmlError&) {
    // A reply that isn't well-formed XML is treated as a list of no products, so both cases end in
    // the same message.
    products = 0;
  }
  if (products == 0) throw DriverLookupError("NVIDIA's product list couldn't be read: the reply holds no products.");
  std::error_code ec;
  auto temp = platform::AtomicTempFile::Create(cache, ec);
  // The steps run in order and stop at the first failure, with ec holding its reason. Until Commit
  // succeeds the previous cache stays as it was.
  if (!temp || !temp->Write(body.data(), body.size(), ec) || !temp->Commit(ec)) {
    throw DriverLookupError("NVIDIA's product list couldn't be saved: " + ec.message());
  }
}

std::optional<double> AgeInDays(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto now = fs::file_time_type::clock::now();
  // The ratio makes one unit 86400 seconds, so a file written twelve hours ago gives 0.5.
  return std::chrono::duration<double, std::ratio<86400>>(now - written).count();
}

bool IsFresh(const fs::path& file, double maxAgeDays) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  const auto age = AgeInDays(file);
  // An age equal to the limit still counts as fresh. A file whose time cannot be read does not,
  // which leads to a new download.
  return age && *age <= maxAgeDays;
}

// Gives the osID value of the lookup address: build 19045 gives 57 and build 22631 gives 135. When
// neither registry value can be read as a number, 135 is used.
int OsId() {
  // Windows 11 starts at build 22000.
  auto key = tweaks::SafeRegistry::OpenRead("HKLM", kCurrentVersionKey);
  if (key) {
    for (const char* name : {"CurrentBuildNumber", "CurrentBuild"}) {
      auto v = key->GetValue(name);
      if (!v.ok() || v.value().Kind != reg::ValueKind::String) continue;
      if (auto build = text::ParseInteger<std::int32_t>(v.value().Text)) return *build < 22000 ? 57 : 135;
    }
  }
  return 135;
}

// Splits a version into two to four numbers: "566.14" gives 566 and 14. Nothing is returned for an
// absent version, a single number such as "566", an empty part as in "566." or any character other
// than digits and points.
std::optional<std::vector<long long>> ParseVersion(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::vector<long long> parts;
  std::string_view rest = *v;
  while (true) {
    const auto dot = rest.find('.');
    const auto part = rest.substr(0, dot);
    // Nine digits at most keeps stoll within range, so a long run of digits is refused here and
    // does not throw.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    parts.push_back(std::stoll(std::string(part)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  return parts;
}

// Returns a reference into the parsed reply, so the root value must outlive it. A member that is
// present but null is returned as found, which is why ReadDriverReply tests for null itself.
const json::JsonValue& Member(const json::JsonValue& object, const char* name) {
  if (!object.is_object()) throw DriverLookupError(std::string("NVIDIA's driver lookup reply is not in the expected form (\"") + name + "\" is missing).");
  const auto it = object.find(name);
  if (it == object.end()) throw DriverLookupError(std::string("NVIDIA's driver lookup reply has no \"") + name + "\".");
  return *it;
}

}  // namespace

// Compares uppercase copies, so names that differ only in case are equivalent to a container or
// sort that uses this.
bool NoCaseLess::operator()(const std::string& a, const std::string& b) const noexcept {
  return Upper(a) < Upper(b);
}

std::string DetectedGpu::ToString() const { return "{ Name = \"" + Name + "\", Version = " + Quote(Version) + " }"; }

std::string DriverCheck::ToString() const {
  return "{ GpuName = \"" + GpuName + "\", InstalledVersion = " + Quote(InstalledVersion) + ", LatestVersion = \"" +
         LatestVersion + "\", DownloadUrl = \"" + DownloadUrl + "\", DownloadSize = " + Quote(DownloadSize) +
         ", IsNotebook = " + (IsNotebook ? "true" : "false") + ", Studio = " + (Studio ? "true" : "false") + " }";
}

std::string DriverInstallResult::ToString() const {
  return "{ Message = \"" + Message + "\", Success = " + (Success ? "true" : "false") +
         ", RebootRequired = " + (RebootRequired ? "true" : "false") + " }";
}

fs::path NvidiaDriverService::Root() {
  auto root = shell::SystemDirectories::ProtectedData() / "nvidia-driver";
  // Created on each call, so callers can write into the folder without checking for it.
  fs::create_directories(root);
  return root;
}

// ---- Names and versions

std::optional<std::string> NvidiaDriverService::ToNvidiaVersion(std::string_view windowsVersion) {
  // The NVIDIA version is held in the last five digits of the Windows one. "32.0.15.6614" becomes
  // 320156614, whose last five digits 56614 give "566.14". Fewer than five digits give nothing.
  std::string digits;
  for (char c : windowsVersion)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 5) return std::nullopt;
  digits = digits.substr(digits.size() - 5);
  return digits.substr(0, 3) + "." + digits.substr(3);
}

// Makes a name from WMI and one from NVIDIA's list comparable: "NVIDIA GeForce  RTX 4070" and
// "GeForce RTX 4070" both become "GEFORCE RTX 4070". The prefix is dropped only when a space
// follows it, so the bare word "NVIDIA" is kept.
std::string NvidiaDriverService::NormalizeGpuName(std::string_view name) {
  auto trimmed = text::Trim(name);
  if (trimmed.size() >= 7 && text::EqualsIgnoringCase(trimmed.substr(0, 6), "NVIDIA") && trimmed[6] == ' ') {
    trimmed.remove_prefix(7);
  }
  std::string out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && trimmed[i] == ' ') ++i;
    std::size_t j = i;
    while (j < trimmed.size() && trimmed[j] != ' ') ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(trimmed.substr(i, j - i));
    }
    i = j;
  }
  return Upper(out);
}

bool NvidiaDriverService::IsUpdateAvailable(const DriverCheck& check) noexcept {
  try {
    const auto installed = ParseVersion(check.InstalledVersion);
    const auto latest = ParseVersion(check.LatestVersion);
    // A version that is missing or cannot be parsed counts as outdated, so a card without a known
    // driver version is offered the latest one.
    if (!installed || !latest) return true;
    // Parts a version does not have count below 0, as a shorter version is the older one.
    for (std::size_t i = 0; i < 4; ++i) {
      // Numbers are compared and not text, so 99.10 is older than 566.14. For 566.14 against
      // 566.14.1 the third pair is -1 and 1, which makes the first one older.
      const long long a = i < installed->size() ? (*installed)[i] : -1;
      const long long b = i < latest->size() ? (*latest)[i] : -1;
      if (a != b) return a < b;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// ---- Machine

std::optional<DetectedGpu> NvidiaDriverService::FindNvidiaGpu() {
  // The first adapter that qualifies wins. When WMI is unavailable the list is empty, which looks
  // the same here as a machine without such a card.
  for (const auto& adapter : WmiHelper::GetAllInstances("Name, DriverVersion, PNPDeviceID", "Win32_VideoController")) {
    const auto get = [&](const char* n) {
      const auto it = adapter.find(n);
      return it == adapter.end() ? std::string() : it->second;
    };
    // 10DE is NVIDIA's PCI vendor id. Going by the device id finds the card even when a generic
    // display driver gives it another name.
    if (!text::ContainsIgnoringCase(get("PNPDeviceID"), "VEN_10DE")) continue;
    const std::string name = get("Name");
    if (text::Trim(name).empty()) continue;
    DetectedGpu gpu{name, std::nullopt};
    // An NVIDIA card on Windows' basic display driver has no NVIDIA driver version.
    if (text::ContainsIgnoringCase(name, "NVIDIA")) gpu.Version = ToNvidiaVersion(get("DriverVersion"));
    return gpu;
  }
  return std::nullopt;
}

bool NvidiaDriverService::IsNotebook(const std::string& gpuName) {
  // The name is tested first because it needs no WMI query.
  if (text::ContainsIgnoringCase(gpuName, "Laptop") || text::ContainsIgnoringCase(gpuName, "Max-Q")) return true;
  // One battery instance is enough, whatever its status says.
  return !WmiHelper::GetSingleFieldInstances("BatteryStatus", "Win32_Battery").empty();
}

// ---- Registry

std::optional<std::int32_t> NvidiaDriverService::ReadLastPfId() noexcept {
  try {
    auto key = tweaks::SafeRegistry::OpenRead("HKLM", kNvDriverKey);
    if (!key) return std::nullopt;
    auto v = key->GetValue("LastPfId");
    if (!v.ok() || v.value().Kind != reg::ValueKind::DWord) return std::nullopt;
    // SaveLastPfId stores the id's 32 bits as a DWORD, and the two casts restore them, so a
    // negative id would survive the round trip.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.value().Number));
  } catch (...) {
    return std::nullopt;
  }
}

void NvidiaDriverService::SaveLastPfId(std::int32_t id) noexcept {
  try {
    // Saving is best effort: a key that cannot be opened or written leaves the lookup that called
    // this unaffected.
    if (auto key = tweaks::SafeRegistry::CreateWrite("HKLM", kNvDriverKey)) {
      (void)key->SetValue("LastPfId", reg::RegistryValue::DWord(static_cast<std::uint32_t>(id)));
    }
  } catch (...) {
  }
}

bool NvidiaDriverService::PreferStudio() noexcept {
  try {
    auto key = tweaks::SafeRegistry::OpenRead("HKLM", kNvDriverKey);
    if (!key) return false;
    auto v = key->GetValue("PreferStudio");
    // The Studio branch needs a DWORD other than zero. A missing key, a missing value, another
    // type or a failed read all give false.
    return v.ok() && v.value().Kind == reg::ValueKind::DWord && static_cast<std::uint32_t>(v.value().Number) != 0;
  } catch (...) {
    return false;
  }
}

void NvidiaDriverService::SetPreferStudio(bool studio) noexcept {
  try {
    if (auto key = tweaks::SafeRegistry::CreateWrite("HKLM", kNvDriverKey)) {
      (void)key->SetValue("PreferStudio", reg::RegistryValue::DWord(studio ? 1 : 0));
    }
  } catch (...) {
  }
}

// ---- Product list

std::vector<std::pair<std::string, std::string>> NvidiaDriverService::ReadProductList(std::string_view xml) {
  // Returns the pairs in document order, with names and values as written in the XML. Malformed
  // XML throws XmlError, which RefreshProductList depends on to reject a bad reply.
  std::vector<std::pair<std::string, std::string>> out;
  const auto doc = XmlDocument::Parse(xml);
  for (const auto& entry : doc.Select("/LookupValueSearch/LookupValues/LookupValue")) {
    const auto name = entry.Child("Name");
    const auto value = entry.Child("Value");
    // An entry lacking either element is left out, and the rest of the list is still used.
    if (!name || !value) continue;
    out.emplace_back(name->InnerText(), value->InnerText());
  }
  return out;
}

// Nothing comes back for a stale or unreadable cache as well as for an unknown name. ResolvePfId
// treats these alike and fetches a new list.
std::optional<std::int32_t> NvidiaDriverService::ResolvePfIdFromCache(const fs::path& cache, const std::string& gpuName,
                                                                       double maxAgeDays) noexcept {
  try {
    if (!IsFresh(cache, maxAgeDays)) return std::nullopt;
    const auto wanted = NormalizeGpuName(gpuName);
    for (const auto& [name, value] : ReadProductList(ReadText(cache))) {
      if (NormalizeGpuName(name) != wanted) continue;
      // A matching name whose value is not an integer does not end the search, as a later entry
      // may carry the same name with a usable id.
      if (auto id = text::ParseInteger<std::int32_t>(value)) return id;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// Tries the cache, then fetches the list once and tries again. A name missing from a fresh cache
// also causes the fetch, since a new model may have been added. If the fetch fails its exception
// goes to the caller, with no return to the stale list.
std::optional<std::int32_t> NvidiaDriverService::ResolvePfId(const std::string& gpuName) {
  const auto cache = Root() / platform::paths::ToPath(kCacheFileName);
  if (auto id = ResolvePfIdFromCache(cache, gpuName, kCacheMaxAgeDays)) {
    SaveLastPfId(*id);
    return id;
  }
  RefreshProductList(cache);
  // The age limit of 1e9 days in effect switches off the age test, because the file has just been
  // written.
  if (auto id = ResolvePfIdFromCache(cache, gpuName, 1e9)) {
    SaveLastPfId(*id);
    return id;
  }
  // A name the fresh list does not know is not looked up as another card's family (the
  // id saved for whatever matched last): the user picks the model instead.
  return std::nullopt;
}

std::vector<std::string> NvidiaDriverService::GetGpuList() {
  const auto cache = Root() / platform::paths::ToPath(kCacheFileName);
  // Only age causes a fetch here, whereas ResolvePfId also fetches when a name is not found.
  if (!IsFresh(cache, kCacheMaxAgeDays)) RefreshProductList(cache);
  std::vector<std::string> names;
  try {
    for (const auto& [name, value] : ReadProductList(ReadText(cache))) {
      const auto trimmed = text::Trim(name);
      if (!trimmed.empty()) names.emplace_back(trimmed);
    }
  } catch (...) {
    // a list that cannot be read gives the names read before the fault
  }
  std::vector<std::string> out;
  NameSet seen;
  for (auto& n : names)
    if (seen.insert(n).second) out.push_back(std::move(n));
  std::stable_sort(out.begin(), out.end(), NoCaseLess{});
  return out;
}

// ---- Driver lookup

std::optional<std::int32_t> NvidiaDriverService::ReadFlexibleInt(const json::JsonValue& value) {
  // The reply may give a number as text or as a JSON number, so "1" and 1 both read as 1. Text
  // that is no integer, and values of other kinds such as true or null, give nothing.
  if (value.is_string()) return text::ParseInteger<std::int32_t>(value.get<std::string>());
  if (json::IsNumber(value)) {
    const auto n = json::NumberAsInt64(value);
    // The range is checked before the cast below, which would otherwise cut a larger number down
    // to a wrong 32-bit value.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) {
      throw DriverLookupError("NVIDIA's driver lookup reply holds a number that is not a whole number.");
    }
    return static_cast<std::int32_t>(*n);
  }
  return std::nullopt;
}

DriverCheck NvidiaDriverService::ReadDriverReply(std::string_view reply, bool studio) {
  json::JsonValue root;
  try {
    root = json::ParseJson(reply);
  } catch (const std::exception&) {
    throw DriverLookupError("NVIDIA's driver lookup reply couldn't be read: it is not JSON.");
  }
  std::optional<std::int32_t> success;
  if (root.is_object()) {
    if (auto it = root.find("Success"); it != root.end()) success = ReadFlexibleInt(*it);
  }
  // An empty optional also differs from 1, so a reply without a usable "Success" is refused. This
  // comes before the list is read, so a refusal from the service is reported as no driver and not
  // as a missing member.
  if (success != 1) {
    throw DriverLookupError(studio ? "NVIDIA has no Studio driver for this GPU and OS combination."
                                   : "NVIDIA reported no driver for this GPU and OS combination.");
  }
  const auto& ids = Member(root, "IDS");
  if (!ids.is_array() || ids.empty()) throw DriverLookupError("NVIDIA's driver lookup reply lists no driver.");
  // Only the first entry of the list is used, and the others are ignored.
  const auto& info = Member(ids.front(), "downloadInfo");
  const auto& version = Member(info, "Version");
  const auto& url = Member(info, "DownloadURL");
  if (version.is_null()) throw DriverLookupError("NVIDIA's response is missing the driver version.");
  if (url.is_null()) throw DriverLookupError("NVIDIA's response is missing the download URL.");
  // The version names the package file: only digits, a point and digits may get there.
  static const std::regex kVersion("[0-9]{1,6}\\.[0-9]{1,6}");
  if (!version.is_string() || !std::regex_match(version.get<std::string>(), kVersion)) {
    throw DriverLookupError("NVIDIA's response holds no valid driver version.");
  }
  if (!url.is_string()) throw DriverLookupError("NVIDIA's response holds no valid download URL.");
  DriverCheck check;
  check.LatestVersion = version.get<std::string>();
  check.DownloadUrl = url.get<std::string>();
  // The size is optional: if it is missing or not text, DownloadSize stays empty and the check
  // still succeeds.
  if (auto size = info.find("DownloadURLFileSize"); size != info.end() && size->is_string()) {
    check.DownloadSize = size->get<std::string>();
  }
  check.Studio = studio;
  return check;
}

// Finds the card, its family id and the driver on offer, and records the result for
// DownloadAndInstall. A given name replaces the detected card in the lookup, so it works with no
// NVIDIA card present. A step that throws leaves the earlier recorded check in place.
DriverCheck NvidiaDriverService::Check(const std::optional<std::string>& gpuName, bool studio) {
  // Taken before the slow WMI and network work, so the number reflects when the check was asked
  // for and not when it finished.
  const std::uint64_t sequence = ++g_nextSequence;
  const auto detected = FindNvidiaGpu();
  if (!detected && !gpuName) throw DriverLookupError("No NVIDIA GPU was detected on this system.");
  const std::string name = gpuName ? *gpuName : detected->Name;
  const bool notebook = IsNotebook(name);
  const auto pfid = ResolvePfId(name);
  if (!pfid) throw DriverLookupError("Couldn't identify \"" + name + "\" in NVIDIA's product list.");
  const std::string url = HttpsOrigin(shell::Settings::NvidiaDriverLookupHost(), "NVIDIA's driver lookup") +
                          std::string(kDriverLookupPath) + "?func=DriverManualLookup&pfid=" + std::to_string(*pfid) +
                          "&osID=" + std::to_string(OsId()) + "&upCRD=" + (studio ? "1" : "0") + "&dch=1";
  if (g_beforeLookup) g_beforeLookup(studio);
  DriverCheck check = ReadDriverReply(FetchText(url), studio);
  check.GpuName = name;
  // The version belongs to the card found in this machine, even when the caller named another
  // model.
  check.InstalledVersion = detected ? detected->Version : std::nullopt;
  check.IsNotebook = notebook;
  {
    // Status requests overlap (branch switches, a model pick): the one asked last decides
    // which package an install takes, whichever answer arrives last.
    std::lock_guard lock(g_checkMutex);
    // If check 2 finishes before check 1, the stored sequence is 2 and the late result of check 1
    // is not stored. Its own caller still receives it.
    if (sequence > g_lastCheckSequence) {
      g_lastCheck = check;
      g_lastCheckSequence = sequence;
    }
  }
  return check;
}

void NvidiaDriverService::SetBeforeDriverLookupForTests(std::function<void(bool studio)> hook) {
  g_beforeLookup = std::move(hook);
}

std::optional<DriverCheck> NvidiaDriverService::LastCheck() {
  std::lock_guard lock(g_checkMutex);
  // Returns a copy made under the lock, so an install keeps working from one consistent check
  // while newer ones arrive.
  return g_lastCheck;
}

void NvidiaDriverService::ResetForTests() {
  std::lock_guard lock(g_checkMutex);
  g_lastCheck.reset();
  // g_nextSequence keeps counting, so the number of the next check is above 0 and its result is
  // stored.
  g_lastCheckSequence = 0;
  g_beforeLookup = nullptr;
  ResetInstallForTests();
}

}  // namespace vexil::features
