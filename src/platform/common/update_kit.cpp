/*
 * Finds, downloads and installs a newer version of the program. CheckForUpdates picks a release
 * from the feed, DownloadUpdates stores its package, and ApplyUpdatesAndRestart starts a second
 * process of the same program with the apply hook. That process gets there through HandleHook and
 * RunApplyHook, waits for the first to end, tries out the new program and swaps the files. The two
 * processes share nothing but the argument list and the files on disk, so the package's digest is
 * checked after the download, before the hand-over and again in the updater.
 */
#include "platform/update_kit.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/common/update_kit_system.h"
#include "platform/crypto.h"
#include "platform/machine_root.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vexil::platform::update_kit {
namespace fs = std::filesystem;

namespace {

// Logging is best effort: a folder that cannot be made or a file that cannot be written must not
// stop an update, so failures are dropped.
void Log(std::string_view file, std::string_view line) noexcept {
  try {
    const auto dir = MachineRoot() / "update-kit";
    fs::create_directories(dir);
    std::ofstream out(dir / std::string(file), std::ios::app);
    out << line << '\n';
  } catch (...) {
  }
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// None for an empty text, a sign, a space or a number past 64 bits. Leading zeros are accepted, so
// "007" is 7.
std::optional<std::uint64_t> ToNumber(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, which lets callers refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name comes from the feed and is joined to the package folder. Without separators, a colon or
// the two dot names, it can only name an entry directly in that folder.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// Works byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. The
// unsigned char keeps bytes above 127 valid for isalnum and as an index into the digits.
std::string EncodePathPart(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> FileSha256(const fs::path& file) {
  auto digest = crypto::Sha256File(file);
  if (!digest) return std::nullopt;
  return crypto::ToHex(*digest);  // lower case, the form every digest here is compared in
}

// Reads a little-endian number by starting at its last byte: 34 12 gives 0x1234. It does no bounds
// check, so callers must first make sure that at + bytes lies within `b`; four bytes fill the
// result.
std::uint32_t Get(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<process::Process> StartProgram(const fs::path& file, std::vector<std::string> args) {
  process::ProcessStartInfo info;
  info.FileName = paths::PathText(file);
  info.Arguments = std::move(args);
  info.WorkingDirectory = paths::PathText(file.parent_path());
  // The program started here is the user's window again: a hidden start would keep it out of sight.
  info.Style = process::WindowStyle::Normal;
  return process::Process::Start(info);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The start-up step

std::optional<std::string_view> UpdateKitApp::HookOf(const std::vector<std::string>& args) noexcept {
  // Only the first argument decides. The result is the matching constant, not a view of the
  // caller's arguments.
  if (args.empty()) return std::nullopt;
  for (auto hook : kHooks)
    if (args.front() == hook) return hook;
  if (args.front() == kHookApply) return kHookApply;
  return std::nullopt;
}

std::optional<int> UpdateKitApp::HandleHook(const std::vector<std::string>& args) const noexcept {
  // None tells the caller that this is an ordinary start; a number is the exit code the process
  // should end with.
  auto hook = HookOf(args);
  if (!hook) return std::nullopt;
  if (*hook == kHookApply) return RunApplyHook(args);
  // The program itself has nothing to do for a hook here; the kit keeps a record of each.
  std::string line(*hook);
  for (std::size_t i = 1; i < args.size(); ++i) line += ' ' + args[i];
  Log("hooks.log", line);
  return 0;
}

void UpdateKitApp::Run(const std::vector<std::string>& args) const {
  // A hook start does not come back from here, so nothing the program does after Run happens in an
  // updater or a trial start.
  if (auto code = HandleHook(args)) std::exit(*code);
  // A start that is no hook runs after any update has finished with this file.
  if (const auto self = process::CurrentExecutablePath()) RemoveSwapLeftovers(paths::ToPath(*self));
}

void RemoveSwapLeftovers(const fs::path& program) noexcept {
  for (const char* suffix : {".new", ".old"}) {
    auto file = program;
    // Appends to the whole name, so app.exe gives app.exe.new. The suffixes must stay the same as
    // those in RunApplyHook. A file that cannot be removed yet is left for a later start.
    file += suffix;
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// ---------------------------------------------------------------------------------------------
// Versions

std::optional<SemanticVersion> SemanticVersion::Parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut before the dash is looked for, since it may hold a dash itself:
  // "v1.2.3+a-b" is 1.2.3 with no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemanticVersion v;
  std::string_view core = text;
  // Only the first dash separates, so "1.0.0-rc-1" has the label "rc-1". A bare "1.0.0-" has one
  // empty part and is refused.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    const auto label = text.substr(dash + 1);
    for (auto part : Split(label, '.')) {
      if (part.empty()) return std::nullopt;
      for (char c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    }
    v.PreRelease = std::string(label);
  }
  const auto parts = Split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = ToNumber(parts[0]), minor = ToNumber(parts[1]), patch = ToNumber(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.Major = *major;
  v.Minor = *minor;
  v.Patch = *patch;
  return v;
}

std::string SemanticVersion::ToString() const {
  std::string s = std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  if (!PreRelease.empty()) s += "-" + PreRelease;
  return s;
}

int SemanticVersion::Compare(const SemanticVersion& o) const noexcept {
  // The first of the three numbers that differs decides, so 1.10.0 is newer than 1.9.5. The labels
  // count only when all three are equal.
  for (auto [a, b] : {std::pair{Major, o.Major}, {Minor, o.Minor}, {Patch, o.Patch}})
    if (a != b) return a < b ? -1 : 1;
  if (PreRelease == o.PreRelease) return 0;
  if (PreRelease.empty()) return 1;  // a release is newer than its pre-releases
  if (o.PreRelease.empty()) return -1;
  const auto x = Split(PreRelease, '.'), y = Split(o.PreRelease, '.');
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const auto nx = ToNumber(x[i]), ny = ToNumber(y[i]);
    // Two numeric parts compare as numbers, so beta.2 is older than beta.10, which a comparison of
    // text would turn round.
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (nx || ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (const int c = x[i].compare(y[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // Every shared part was equal, so the longer label is newer: alpha comes before alpha.1. Equal
  // lengths can still get here with different texts, as rc.1 and rc.01 do, and count as the same.
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// ---------------------------------------------------------------------------------------------
// The feed and the package

std::vector<ReleaseEntry> ParseReleaseFeed(std::string_view text) {
  // The feed is taken whole or not at all: one bad entry throws, even when the others are sound.
  // An empty list is valid and gives no releases.
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    throw UpdateKitError("The update feed is not JSON.");
  }
  if (!root.is_object() || !root.contains("releases") || !root["releases"].is_array())
    throw UpdateKitError("The update feed has no list of releases.");
  std::vector<ReleaseEntry> out;
  std::size_t index = 0;
  for (const auto& e : root["releases"]) {
    const std::string where = "Update feed entry " + std::to_string(++index) + ": ";
    // This always throws, so the code after a failed check can rely on what was checked, such as
    // `parsed` holding a version.
    auto fail = [&](const std::string& what) { throw UpdateKitError(where + what); };
    if (!e.is_object()) fail("not an object.");
    auto text = [&](const char* name) -> std::string {
      // The test for the name must come first: reading a missing key from a constant JSON object
      // is undefined in this library.
      if (!e.contains(name)) fail(std::string("\"") + name + "\" is missing.");
      if (!e[name].is_string()) fail(std::string("\"") + name + "\" is not a text.");
      return e[name].get<std::string>();
    };
    ReleaseEntry r;
    const auto version = text("version");
    auto parsed = SemanticVersion::Parse(version);
    if (!parsed) fail("the version \"" + version + "\" is not a version number.");
    r.Version = *parsed;
    r.FileName = text("fileName");
    if (!IsPlainFileName(r.FileName)) fail("the file name is not a plain file name.");
    if (!e.contains("size")) fail("\"size\" is missing.");
    const auto& size = e["size"];
    if (!size.is_number_integer()) fail("the size is not a whole number.");
    // The library keeps a non-negative whole number as unsigned, so sizes above the signed range
    // are read in full here. A size written as 10.0 is a floating number and was refused above.
    if (size.is_number_unsigned()) {
      r.Size = size.get<std::uint64_t>();
    } else {
      const auto s = size.get<std::int64_t>();
      if (s < 0) fail("the size is negative.");
      r.Size = static_cast<std::uint64_t>(s);
    }
    // Lowered because later checks compare it as plain text with the lower-case result of
    // FileSha256.
    r.Sha256 = Lower(text("sha256"));
    if (r.Sha256.size() != 64 || !std::all_of(r.Sha256.begin(), r.Sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
      fail("the SHA-256 is not 64 hexadecimal digits.");
    out.push_back(std::move(r));
  }
  return out;
}

// The package is a Windows program file (PE) whose first section carries the new program: an
// eight-byte mark, an eight-byte little-endian length, then the program itself. Each offset read
// from the file is checked against the size before it is used.
std::string ReadPackagedProgramBytes(std::string_view b) {
  const UpdateKitError notPackage("The update package is not a program package.");
  // 0x40 bytes are the least that lets the four-byte offset at 0x3C be read.
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') throw notPackage;
  const std::size_t pe = Get(b, 0x3C, 4);
  // The offset is compared before it is subtracted, since an unsigned difference would wrap round
  // to a huge number. The 24 bytes are the four of the signature and the 20 of the header after
  // it. The explicit length keeps the zeros in the compared text.
  if (pe > b.size() || b.size() - pe < 24 || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) throw notPackage;
  const std::size_t coff = pe + 4;
  const std::size_t sections = Get(b, coff + 2, 2);
  // The section table follows the 20-byte header and an optional header whose size is stored at
  // offset 16. With pe at 128 and an optional header of 240 bytes, the table is at 132 + 20 + 240
  // = 392. Its first entry takes 40 bytes.
  const std::size_t table = coff + 20 + Get(b, coff + 16, 2);
  if (sections == 0 || table > b.size() || b.size() - table < 40) throw notPackage;
  const std::size_t rawSize = Get(b, table + 16, 4), rawAt = Get(b, table + 20, 4);
  if (rawAt > b.size() || b.size() - rawAt < rawSize || rawSize < 16) throw notPackage;
  const auto raw = b.substr(rawAt, rawSize);
  if (raw.substr(0, 8) != std::string_view("VXPKG1\0\0", 8)) throw notPackage;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(raw[8 + i]);
  // The section may be padded past the program, so the stored length decides where it ends: in a
  // section of 1024 bytes it may be at most 1008.
  if (length == 0 || length > raw.size() - 16) throw notPackage;
  return std::string(raw.substr(16, length));
}

std::string ReadPackagedProgram(const fs::path& package) {
  // Binary mode keeps Windows from translating line ends, which would shift the offsets. An empty
  // file gives an empty view and is refused as no package.
  std::ifstream in(package, std::ios::binary);
  if (!in) throw UpdateKitError("The update package cannot be read.");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return ReadPackagedProgramBytes(bytes.view());
}

// ---------------------------------------------------------------------------------------------
// The manager

UpdateManager::UpdateManager(WebSource source, SemanticVersion current, fs::path packages)
    : source_(std::move(source)), current_(std::move(current)), packages_(std::move(packages)) {
  // Names are appended straight to the address, so it must end in a slash. An empty address stays
  // empty for CheckForUpdates to report.
  if (!source_.FeedUrl.empty() && source_.FeedUrl.back() != '/') source_.FeedUrl += '/';
}

std::optional<UpdateInfo> UpdateManager::CheckForUpdates() const {
  if (source_.FeedUrl.empty()) throw UpdateKitError("No update feed is set.");
  std::string text;
  try {
    text = source_.GetText(source_.FeedUrl + "releases.json");
  } catch (const std::exception& e) {
    throw UpdateKitError(std::string("The update feed cannot be read: ") + e.what());
  }
  const auto releases = ParseReleaseFeed(text);
  // Points into `releases`, and the entry is copied into the result before that list goes away.
  // The feed's order does not matter, except that the first of two equal versions wins.
  const ReleaseEntry* newest = nullptr;
  for (const auto& r : releases)
    if (r.Version.Compare(current_) > 0 && (!newest || r.Version.Compare(newest->Version) > 0)) newest = &r;
  if (!newest) return std::nullopt;
  return UpdateInfo{*newest, source_.FeedUrl + EncodePathPart(newest->FileName)};
}

fs::path UpdateManager::PackagePath(const ReleaseEntry& release) const { return packages_ / paths::ToPath(release.FileName); }

fs::path UpdateManager::DownloadUpdates(const UpdateInfo& update, const std::function<void(int)>& progress) const {
  const auto& release = update.TargetFullRelease;
  if (!IsPlainFileName(release.FileName)) throw UpdateKitError("The update package has no plain file name.");
  std::error_code ec;
  fs::create_directories(packages_, ec);
  // The body goes to a ".partial" file and takes the final name only after its size and digest
  // match, so an interrupted download never stands under the name callers use.
  const auto final = PackagePath(release);
  auto partial = final;
  partial += ".partial";
  fs::remove(partial, ec);
  bool whole = false;
  try {
    // The feed's size bounds the body: a host that sends more is cut off, not waited out.
    whole = source_.Download(
        update.PackageUrl, partial,
        [&](double fraction) {
          // Rounds down, so 0.999 reports 99, and a fraction outside 0 to 1 is held to the ends.
          if (progress) progress(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0));
        },
        release.Size);
  } catch (const UpdateIntegrityError&) {
    // Passed on unchanged, so the caller can tell a package that arrived altered from a download
    // that merely failed.
    fs::remove(partial, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(partial, ec);
    throw UpdateKitError(std::string("The update download failed: ") + e.what());
  }
  // A body shorter than the feed's size, from a host that never said how long it is, may have
  // been cut on the way: that is a failed download. A whole body of another size arrived
  // changed.
  const auto size = fs::file_size(partial, ec);
  if (ec || size != release.Size) {
    // Saved now because the removal below overwrites `ec`.
    const bool measured = !ec;
    fs::remove(partial, ec);
    if (!measured) throw UpdateKitError("The downloaded update cannot be measured.");
    // With 1000 bytes expected and 600 received, a body not known to be whole is a failed
    // download, and a whole one is an integrity error.
    if (size < release.Size && !whole)
      throw UpdateKitError("The update download ended before the whole package arrived.");
    throw UpdateIntegrityError("The downloaded update is not the size the feed gives.");
  }
  if (const auto digest = FileSha256(partial); digest != release.Sha256) {
    fs::remove(partial, ec);
    constexpr const char* kWrongDigest = "The downloaded update does not match the feed's SHA-256.";
    // An unreadable file has no digest, which also counts as unequal above. Only a digest that was
    // really computed shows that the content differs.
    if (digest) throw UpdateIntegrityError(kWrongDigest);
    throw UpdateKitError(kWrongDigest);
  }
  fs::rename(partial, final, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw UpdateKitError("The downloaded update cannot be kept.");
  }
  return final;
}

// Returns as soon as the updater has started. The updater waits for `waitPid` to end before it
// touches `target`, so that process has to exit for the update to go on. RunApplyHook reads the
// arguments by position, so their order must change in both places together.
void UpdateManager::ApplyUpdatesAndRestart(const UpdateInfo& update, const fs::path& package, const fs::path& target,
                                           int waitPid, bool restart) const {
  const auto& release = update.TargetFullRelease;
  if (release.Version.Compare(current_) <= 0)
    throw UpdateKitError("The release " + release.Version.ToString() + " is not newer than the running version " +
                         current_.ToString() + ".");
  if (FileSha256(package) != release.Sha256)
    throw UpdateKitError("The update package changed since it was downloaded.");
  (void)ReadPackagedProgram(package);  // throws for a file that is no package
  // The updater is this program started with the apply hook; it outlives this process.
  auto updater = StartProgram(target, {std::string(kHookApply), std::to_string(waitPid), paths::PathText(package),
                                       release.Sha256, paths::PathText(target), restart ? "restart" : "no-restart",
                                       release.Version.ToString()});
  if (!updater) throw UpdateKitError("The updater cannot be started.");
}

// ---------------------------------------------------------------------------------------------
// The updater

int RunApplyHook(const std::vector<std::string>& args) noexcept {
  // The exit codes: 0 the update is in place, 2 bad arguments, 3 the package or a file step
  // failed, 4 the trial start failed, 5 the update is in place but did not restart, 6 an
  // unexpected exception.
  auto log = [](const std::string& line) { Log("updater.log", line); };
  try {
    if (args.size() != 7 || args[0] != kHookApply) {
      log("apply: bad arguments");
      return 2;
    }
    const auto pid = ToNumber(args[1]);
    const fs::path package = paths::ToPath(args[2]), target = paths::ToPath(args[4]);
    const std::string& sha = args[3];
    const bool restart = args[5] == "restart";
    const std::string& version = args[6];
    // The upper bound keeps the cast to int below in range. A target without a folder, such as a
    // bare "app.exe", is refused, as the folder becomes the working directory of each start.
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFF || target.empty() || !target.has_parent_path()) {
      log("apply: bad arguments");
      return 2;
    }
    WaitForProcessExit(static_cast<int>(*pid));
    log("apply: " + version + " over " + paths::PathText(target));

    // The program that asked for the update has ended by now, so a failure starts it again, if a
    // restart was wanted, rather than leaving the user with nothing running.
    auto startOld = [&] {
      if (restart && !StartProgram(target, {})) log("apply: the old program does not start either");
    };
    // Checked again because the package lay on disk while the other process was ending.
    if (FileSha256(package) != Lower(sha)) {
      log("apply: the package does not match its SHA-256; nothing changed");
      startOld();
      return 3;
    }
    std::string program;
    try {
      program = ReadPackagedProgram(package);
    } catch (const std::exception& e) {
      log(std::string("apply: ") + e.what() + " Nothing changed.");
      startOld();
      return 3;
    }
    // Both names lie beside the target, so the swap only renames within one folder. Leftovers of
    // an earlier attempt are removed first.
    auto fresh = target, old = target;
    fresh += ".new";
    old += ".old";
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::remove(old, ec);
    if (!WriteProgramFile(fresh, program, target)) {
      log("apply: the new program cannot be written; nothing changed");
      startOld();
      return 3;
    }
    // The new program proves it starts from its own file before anything is replaced: a kill
    // at any moment leaves a program that starts in place, and at worst a ".new" file that the
    // next start removes.
    bool started = false;
    {
      // A kill of this updater while the trial hangs ends the trial with it.
      ProgramTie tie;
      if (auto hook = StartProgram(fresh, {std::string(kHookUpdated), version})) {
        tie.Hold(hook->Id());
        // The trial passes only if the new program ends by itself within two minutes with code 0.
        started = hook->WaitForExit(std::chrono::minutes(2)) && hook->ExitCode() == 0;
        // A trial that still runs is ended, since its file is about to be removed.
        if (!hook->HasExited()) (void)hook->Kill();
      }
    }
    if (!started) {
      fs::remove(fresh, ec);
      log("apply: the new program does not start; nothing changed");
      startOld();
      return 4;
    }
    // The old program stays under a second name until the new one is in place. Where it had
    // to move aside for that (Windows), a failure puts it back.
    const bool hadOld = fs::exists(target, ec);
    // A copy is the fallback where the file can be neither renamed nor given a second name. The
    // target then stays where it is, and `old` still holds the old program.
    if (hadOld && !SetAside(target, old)) {
      fs::copy_file(target, old, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        fs::remove(fresh, ec);
        log("apply: the old program cannot be kept; nothing changed");
        startOld();
        return 3;
      }
    }
    if (!MoveOver(fresh, target)) {
      fs::remove(fresh, ec);
      // With no earlier program, or with the target still in place, only the spare goes. If the
      // target had been moved aside, it is moved back.
      if (!hadOld || fs::exists(target, ec)) {
        fs::remove(old, ec);
      } else if (!MoveOver(old, target)) {
        // The one failure that leaves no program under the target's name, so there is nothing to
        // start again and the log says where the old one is.
        log("apply: the new program cannot be put in place, and the old one stays as " + paths::PathText(old));
        return 3;
      }
      log("apply: the new program cannot be put in place; nothing changed");
      startOld();
      return 3;
    }
    // The updater may be running from the old file, which Windows keeps until it has ended: the
    // next start removes it then.
    fs::remove(old, ec);
    // Only a finished update removes the package; the failures above leave it on disk.
    fs::remove(package, ec);
    log("apply: " + version + " in place");
    if (restart && !StartProgram(target, {})) {
      log("apply: the new program did not restart");
      return 5;
    }
    return 0;
  } catch (...) {
    log("apply: unexpected failure");
    return 6;
  }
}

}  // namespace vexil::platform::update_kit
