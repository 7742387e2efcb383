// Folder access lists through the security API: an owner and a protected list of allow
// entries, set on the folder itself (a reparse point is refused, never followed).
#include "platform/file_security.h"
#include "platform/file_tree.h"
#include "platform/windows/win32.h"
#include "platform/common/file_security_system.h"
#include "platform/crypto.h"
#include "platform/process.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <memory>
#include <system_error>
#include <vector>

#include "util/scope_exit.h"

namespace vexil::platform {
namespace {

[[noreturn]] void Fail(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

using LocalPtr = std::unique_ptr<void, decltype(&::LocalFree)>;

LocalPtr Sid(const std::string& text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win32::Wide(text).c_str(), &sid)) Fail(::GetLastError(), "bad trustee " + text);
  return LocalPtr(sid, &::LocalFree);
}

bool IsFolder(const std::filesystem::path& folder) {
  const DWORD a = ::GetFileAttributesW(folder.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

unsigned FolderModeFor(const FolderSecurity& security) noexcept {
  unsigned mode = 0;
  for (const auto& entry : security.Entries) {
    const bool writes = (entry.Rights & kRightsModify) == kRightsModify;
    const bool reads = (entry.Rights & 0x1) != 0;
    const unsigned bits = (reads ? 05 : 0) | (writes ? 07 : 0);
    if (entry.Trustee == kTrusteeLocalSystem || entry.Trustee == kTrusteeAdministrators) mode |= bits << 6;
    else if (entry.Trustee == kTrusteeUsers) mode |= bits << 3;
  }
  return mode;
}

namespace {

// The token user of this process: an unelevated run makes its folders with itself as owner.
std::vector<std::uint8_t> ProcessUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  win32::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<std::uint8_t>(static_cast<std::uint8_t*>(sid), static_cast<std::uint8_t*>(sid) + ::GetLengthSid(sid));
}

}  // namespace

namespace {

// Wine keeps no access list on files: a build with the test option may be told to take
// that as given, so that its tests see state last from one start to the next. Nothing of it
// is in a release.
bool AccessListsAbsent() {
#ifdef VEXIL_TEST_HOOKS
  const auto value = process::ProgramVariable("VEXIL_TEST_NO_ACCESS_LISTS");
  return value && *value == "1";
#else
  return false;
#endif
}

// Whether an owner and list are the program's own: owned by the administrators, the system
// or this process's user, and every entry that lets someone write one that `security` itself
// grants writing.
bool IsOwnDescriptor(PSID owner, PACL dacl, const FolderSecurity& security) {
  if (!owner || !dacl) return false;  // no list at all lets everyone in
  const auto administrators = Sid(kTrusteeAdministrators);
  const auto system = Sid(kTrusteeLocalSystem);
  const auto self = ProcessUserSid();
  const bool ownedByUs = ::EqualSid(owner, administrators.get()) || ::EqualSid(owner, system.get()) ||
                         (!self.empty() && ::EqualSid(owner, const_cast<std::uint8_t*>(self.data())));
  if (!ownedByUs) return false;
  std::vector<LocalPtr> writers;
  for (const auto& entry : security.Entries) {
    if ((entry.Rights & kRightsModify) == kRightsModify) writers.push_back(Sid(entry.Trustee));
  }
  constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrites) == 0) continue;
    PSID trustee = const_cast<DWORD*>(&allowed->SidStart);
    bool granted = false;
    for (const auto& writer : writers) granted = granted || ::EqualSid(trustee, writer.get());
    if (!granted) return false;
  }
  return true;
}

bool IsOwnHandle(HANDLE handle, const FolderSecurity& security) {
  if (AccessListsAbsent()) return true;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  LocalPtr holder(descriptor, &::LocalFree);
  return IsOwnDescriptor(owner, dacl, security);
}

// The object itself, never what a reparse point leads to.
win32::Handle OpenNoFollow(const std::filesystem::path& path, DWORD access) {
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return win32::Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

std::optional<BY_HANDLE_FILE_INFORMATION> InfoOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  return info;
}

// Owner and list through the handle, so the object checked is the object secured.
void ApplyToHandle(HANDLE handle, const FolderSecurity& security, const std::filesystem::path& folder) {
  std::vector<LocalPtr> sids;
  std::vector<EXPLICIT_ACCESS_W> entries;
  for (const auto& entry : security.Entries) {
    sids.push_back(Sid(entry.Trustee));
    EXPLICIT_ACCESS_W e{};
    e.grfAccessPermissions = entry.Rights;
    e.grfAccessMode = GRANT_ACCESS;
    e.grfInheritance = entry.Inherit ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    e.Trustee.ptstrName = static_cast<LPWSTR>(sids.back().get());
    entries.push_back(e);
  }
  PACL acl = nullptr;
  if (DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
      rc != ERROR_SUCCESS)
    Fail(rc, "cannot build the access list");
  LocalPtr aclHolder(acl, &::LocalFree);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  LocalPtr owner(nullptr, &::LocalFree);
  if (!security.Owner.empty()) {
    owner = Sid(security.Owner);
    what |= OWNER_SECURITY_INFORMATION;
  }
  DWORD rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, owner.get(), nullptr, acl, nullptr);
  if (rc == ERROR_INVALID_OWNER || rc == ERROR_ACCESS_DENIED) {
    // Not elevated: the owner this process may not give is left as it is when it is one
    // the program counts as its own; the list alone still applies.
    PSID current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr, nullptr, nullptr,
                          &descriptor) == ERROR_SUCCESS) {
      LocalPtr holder(descriptor, &::LocalFree);
      const auto self = ProcessUserSid();
      if (current && (::EqualSid(current, owner.get()) ||
                      (!self.empty() && ::EqualSid(current, const_cast<std::uint8_t*>(self.data())))))
        rc = ::SetSecurityInfo(handle, SE_FILE_OBJECT, what & ~OWNER_SECURITY_INFORMATION, nullptr, nullptr, acl,
                               nullptr);
    }
  }
  if (rc != ERROR_SUCCESS && !AccessListsAbsent()) Fail(rc, "cannot set the access list of " + win32::PathText(folder));
}

[[noreturn]] void Taken(const std::filesystem::path& folder) {
  throw std::system_error(std::make_error_code(std::errc::file_exists),
                          "something took the place of " + win32::PathText(folder));
}

constexpr DWORD kSecureAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;

// A folder opened as itself: no reparse point, whatever it leads to.
bool IsPlainFolder(const std::optional<BY_HANDLE_FILE_INFORMATION>& info) {
  return info && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

void ApplyFolderSecurity(const std::filesystem::path& folder, const FolderSecurity& security) {
  if (!IsFolder(folder)) Fail(ERROR_DIRECTORY, "not a folder: " + win32::PathText(folder));
  auto handle = OpenNoFollow(folder, kSecureAccess);
  if (!handle.valid()) Fail(::GetLastError(), "cannot open " + win32::PathText(folder));
  ApplyToHandle(handle.get(), security, folder);
}

bool IsOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  try {
    // The handle tells, so the folder checked is the folder opened.
    auto handle = OpenNoFollow(folder, READ_CONTROL | FILE_READ_ATTRIBUTES);
    return IsPlainFolder(InfoOf(handle.get())) && IsOwnHandle(handle.get(), security);
  } catch (...) {
    return false;
  }
}

bool SecureOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  try {
    auto handle = OpenNoFollow(folder, kSecureAccess);
    if (!IsPlainFolder(InfoOf(handle.get())) || !IsOwnHandle(handle.get(), security)) return false;
    ApplyToHandle(handle.get(), security, folder);
    return true;
  } catch (...) {
    return false;
  }
}

void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security) {
  const auto parent = folder.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec && !IsFolder(parent)) throw std::system_error(ec, "cannot create " + win32::PathText(parent));
  const auto random = crypto::RandomHex(8);
  if (!random) Fail(ERROR_GEN_FAILURE, "cannot make a folder name");
  // A name nobody can guess, so the folder made is the folder secured and placed.
  const auto temp = parent / (L"." + folder.filename().native() + L".new-" + win32::Wide(*random));
  if (!::CreateDirectoryW(temp.c_str(), nullptr)) Fail(::GetLastError(), "cannot create " + win32::PathText(temp));
  auto undo = scope_exit([&temp] { ::RemoveDirectoryW(temp.c_str()); });  // only ever an empty folder
  auto handle = OpenNoFollow(temp, kSecureAccess);
  const auto made = InfoOf(handle.get());
  if (!IsPlainFolder(made)) Taken(temp);
  ApplyToHandle(handle.get(), security, folder);
  FolderStepReached(FolderStep::BeforePlace, folder);
  // Never over something that stands there: that is somebody else's, however it looks.
  if (!::MoveFileExW(temp.c_str(), folder.c_str(), 0)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED) Taken(folder);
    Fail(error, "cannot create " + win32::PathText(folder));
  }
  undo.release();
  const auto there = InfoOf(OpenNoFollow(folder, FILE_READ_ATTRIBUTES).get());
  if (!there || there->dwVolumeSerialNumber != made->dwVolumeSerialNumber ||
      there->nFileIndexHigh != made->nFileIndexHigh || there->nFileIndexLow != made->nFileIndexLow)
    Taken(folder);
}

bool IsOwnPath(const std::filesystem::path& top, const std::filesystem::path& path) noexcept {
  try {
    const auto relative = path.lexically_normal().lexically_relative(top.lexically_normal());
    if (relative.empty() || *relative.begin() == L"..") return false;
    // Only what the administrators and the system may write is the program's own.
    FolderSecurity writers;
    writers.Entries.push_back({kTrusteeLocalSystem, kRightsFullControl, true});
    writers.Entries.push_back({kTrusteeAdministrators, kRightsFullControl, true});
    auto current = top;
    auto check = [&](const std::filesystem::path& at, bool mustBeFolder) {
      auto handle = OpenNoFollow(at, READ_CONTROL | FILE_READ_ATTRIBUTES);
      const auto info = InfoOf(handle.get());
      if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
      if (mustBeFolder && !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
      return IsOwnHandle(handle.get(), writers);
    };
    if (!check(current, true)) return false;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      if (it->empty() || *it == L".") continue;
      if (*it == L"..") return false;
      current /= *it;
      if (!check(current, std::next(it) != relative.end())) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void RemoveFolderTree(const std::filesystem::path& folder) {
  // Through handles from the root of the path down: a set-aside copy that someone swaps for
  // a junction mid-way is removed itself, never walked into.
  if (auto error = files::RemoveTree(folder)) Fail(ERROR_CANT_ACCESS_FILE, *error);
}

}  // namespace vexil::platform
