// Credentials in the user's Credential Manager (generic entries) and data protection through
// DPAPI, both bound to the user's logon.
#include "platform/credentials.h"
#include "platform/windows/win32.h"

#include <wincred.h>
#include <dpapi.h>

#include "platform/machine_root.h"

namespace vexil::platform {
namespace {

// Refuses control bytes, among them NUL, at which the c_str() calls below would end the name:
// "a\0b" would address the entry "a". Bytes from 0x80 up pass, so UTF-8 names are accepted.
bool ValidTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string CurrentUserName() {
  if (auto env = win32::Environment("VEXIL_USER_NAME"); env && !env->empty()) return *env;
  wchar_t name[257];
  DWORD size = 257;
  // GetUserNameW counts the terminating null in size, unlike GetComputerNameW: "anna" comes back
  // as 5, so 4 characters are taken, and a size of 1 means an empty name.
  if (::GetUserNameW(name, &size) && size > 1) return win32::Utf8(std::wstring_view(name, size - 1));
  return "user";
}

std::filesystem::path CredentialFolder() {
  // The entries live in the Credential Manager; this folder only holds what the program keeps
  // beside them.
  return MachineRoot() / L"users" / win32::PathFrom(CurrentUserName()) / L"credentials";
}

bool CredentialWrite(std::string_view target, std::span<const std::uint8_t> blob) noexcept {
  try {
    if (!ValidTarget(target) || blob.size() > kCredentialBlobLimit) return false;
    // CREDENTIALW holds plain non-const pointers, so both texts sit in local strings that must
    // live until CredWriteW returns.
    std::wstring name = win32::Wide(target);
    std::wstring user = win32::Wide(CurrentUserName());
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = name.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = const_cast<LPBYTE>(blob.data());
    // The entry outlasts the logon session but stays on this computer instead of roaming with the
    // user.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user.data();
    return ::CredWriteW(&cred, 0) != FALSE;
  } catch (...) {
    return false;
  }
}

std::optional<SecureBuffer> CredentialRead(std::string_view target) noexcept {
  try {
    if (!ValidTarget(target)) return std::nullopt;
    PCREDENTIALW cred = nullptr;
    if (!::CredReadW(win32::Wide(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
    std::optional<SecureBuffer> out;
    // A failed copy is swallowed here so that the wipe and CredFree below still run; the caller
    // then gets none, as for a missing entry.
    try {
      out.emplace(std::span<const std::uint8_t>(cred->CredentialBlob, cred->CredentialBlobSize));
    } catch (...) {
    }
    if (cred->CredentialBlob && cred->CredentialBlobSize) SecureWipe(cred->CredentialBlob, cred->CredentialBlobSize);
    ::CredFree(cred);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool CredentialDelete(std::string_view target) noexcept {
  try {
    if (!ValidTarget(target)) return false;
    return ::CredDeleteW(win32::Wide(target).c_str(), CRED_TYPE_GENERIC, 0) != FALSE;
  } catch (...) {
    return false;
  }
}

DataProtectionResult TransformUserData(std::span<const std::uint8_t> data, bool protect) noexcept {
  DataProtectionResult result;
  try {
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    // With UI forbidden, a call that would need a prompt fails instead of waiting for the user.
    const BOOL ok = protect ? ::CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                                   &out);
    if (!ok) {
      const DWORD error = ::GetLastError();
      // An error code of 0 is replaced, so that a failed call does not read as one without an
      // error.
      result.ErrorCode = error ? static_cast<int>(error) : kErrorInvalidData;
      return result;
    }
    // The system allocated the output and this function must free it, so a throwing copy only sets
    // the code and control still reaches the release below.
    try {
      result.Data.emplace(std::span<const std::uint8_t>(out.pbData, out.cbData));
    } catch (...) {
      result.ErrorCode = kErrorRandomSource;
    }
    if (out.pbData) {
      // After unprotecting, this buffer holds the plain data, and LocalFree does not clear it.
      SecureWipe(out.pbData, out.cbData);
      ::LocalFree(out.pbData);
    }
  } catch (...) {
    result.ErrorCode = kErrorInvalidData;
  }
  return result;
}

// The Credential Manager keeps no key file of ours that could be damaged.
bool TakeCredentialKeyNotice() noexcept { return false; }

}  // namespace vexil::platform
