// Folder access lists through the security API: an owner and a protected list of allow
// entries, set on the folder itself (a reparse point is refused, never followed).
#include "platform/file_security.h"
#include "platform/windows/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>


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

void RemoveTree(const std::filesystem::path& folder) {
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      const auto path = folder / std::wstring(name);
      const DWORD a = data.dwFileAttributes;
      if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
      if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveTree(path);
      else if (a & FILE_ATTRIBUTE_DIRECTORY) ::RemoveDirectoryW(path.c_str());
      else ::DeleteFileW(path.c_str());
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
  }
  if (!::RemoveDirectoryW(folder.c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) Fail(e, "cannot remove " + win32::PathText(folder));
  }
}

bool HasOwner(std::wstring& path, PSID wanted) {
  PSID current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  LocalPtr holder(descriptor, &::LocalFree);
  return current && ::EqualSid(current, wanted);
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

void ApplyFolderSecurity(const std::filesystem::path& folder, const FolderSecurity& security) {
  if (!IsFolder(folder)) Fail(ERROR_DIRECTORY, "not a folder: " + win32::PathText(folder));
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
  std::wstring path = folder.native();
  DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, owner.get(), nullptr, acl, nullptr);
  if ((rc == ERROR_INVALID_OWNER || rc == ERROR_ACCESS_DENIED) && owner && HasOwner(path, owner.get())) {
    // The folder already has that owner, which this process may not give again (not
    // elevated): the list alone still applies. Any other owner is a failure, never dropped.
    rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what & ~OWNER_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl, nullptr);
  }
  if (rc != ERROR_SUCCESS) Fail(rc, "cannot set the access list of " + win32::PathText(folder));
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

bool IsOwnFolder(const std::filesystem::path& folder, const FolderSecurity& security) noexcept {
  try {
    if (!IsFolder(folder)) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
      return false;
    LocalPtr descriptorHolder(descriptor, &::LocalFree);
    if (!owner || !dacl) return false;  // no list at all lets everyone in
    const auto administrators = Sid(kTrusteeAdministrators);
    const auto system = Sid(kTrusteeLocalSystem);
    const auto self = ProcessUserSid();
    const bool ownedByUs = ::EqualSid(owner, administrators.get()) || ::EqualSid(owner, system.get()) ||
                           (!self.empty() && ::EqualSid(owner, const_cast<std::uint8_t*>(self.data())));
    if (!ownedByUs) return false;
    // Every entry that lets someone write must be one the list itself grants writing.
    std::vector<LocalPtr> writers;
    for (const auto& entry : security.Entries) {
      if ((entry.Rights & kRightsModify) == kRightsModify) writers.push_back(Sid(entry.Trustee));
    }
    constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                    GENERIC_ALL;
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
  } catch (...) {
    return false;
  }
}

void CreateSecuredFolder(const std::filesystem::path& folder, const FolderSecurity& security) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec && !IsFolder(folder)) throw std::system_error(ec, "cannot create " + win32::PathText(folder));
  ApplyFolderSecurity(folder, security);
}

void RemoveFolderTree(const std::filesystem::path& folder) {
  const DWORD a = ::GetFileAttributesW(folder.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The link itself goes, never what it leads to.
    const BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(folder.c_str()) : ::DeleteFileW(folder.c_str());
    if (!ok) Fail(::GetLastError(), "cannot remove " + win32::PathText(folder));
    return;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) Fail(ERROR_DIRECTORY, "not a folder: " + win32::PathText(folder));
  RemoveTree(folder);
}

}  // namespace vexil::platform
