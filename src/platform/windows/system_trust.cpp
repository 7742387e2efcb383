#include "platform/common/system_trust.h"

// After windows.h, which the system headers below need first.
#include "platform/windows/win32.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

namespace vexil::platform::trust {
namespace {

// Every common name and organisation in a certificate's subject, in their order there.
void ReadNames(PCCERT_CONTEXT certificate, SignerName& out) {
  DWORD size = 0;
  const auto& subject = certificate->pCertInfo->Subject;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, subject.pbData, subject.cbData, 0, nullptr, nullptr, &size))
    return;
  std::vector<std::uint8_t> buffer(size);
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, subject.pbData, subject.cbData, 0, nullptr, buffer.data(),
                             &size))
    return;
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buffer.data());
  for (DWORD r = 0; r < name->cRDN; ++r) {
    const CERT_RDN& rdn = name->rgRDN[r];
    for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[a];
      std::vector<std::string>* into = nullptr;
      if (std::string_view(attr.pszObjId) == szOID_COMMON_NAME) into = &out.CommonNames;
      if (std::string_view(attr.pszObjId) == szOID_ORGANIZATION_NAME) into = &out.Organizations;
      if (!into) continue;
      const DWORD length = ::CertRDNValueToStrW(attr.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attr.Value),
                                                nullptr, 0);
      std::wstring text(length, L'\0');
      ::CertRDNValueToStrW(attr.dwValueType, const_cast<PCERT_RDN_VALUE_BLOB>(&attr.Value), text.data(), length);
      if (!text.empty() && text.back() == L'\0') text.pop_back();
      into->push_back(win32::Utf8(text));
    }
  }
}

// Whether the certificate names the code-signing usage itself: one without any extended
// usage is valid for everything to the system, but is no code-signing certificate.
bool NamesCodeSigning(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) || size == 0)
    return false;
  std::vector<std::uint8_t> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!::CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_CODE_SIGNING) return true;
  }
  return false;
}

// One verification of the file: the system's status, and what it means for us (none: not
// trusted, or trusted but unnamed, which our reader then answers). `names` is filled from the
// signer of this very verification, never from a second read of the file.
std::optional<std::uint32_t> Verify(const std::wstring& path, bool checkRevocation, SignerName* names, LONG& status) {
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = checkRevocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = checkRevocation ? WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT : WTD_CACHE_ONLY_URL_RETRIEVAL;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::optional<std::uint32_t> result;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* leaf = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!leaf || !leaf->pCert) {
      // trusted, but unnamed: let our reader answer
    } else if (!NamesCodeSigning(leaf->pCert)) {
      result = kWrongUsage;
    } else {
      result = kTrusted;
      if (names) ReadNames(leaf->pCert, *names);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace

std::optional<std::uint32_t> SystemVerify(const std::filesystem::path& file, SignerName* names) {
  const std::wstring path = file.wstring();
  // A revoked certificate is refused; a revocation server that cannot be reached (offline)
  // does not make a good signature fail, so the chain is then judged without it.
  LONG status = 0;
  auto result = Verify(path, true, names, status);
  if (status == static_cast<LONG>(CERT_E_REVOCATION_FAILURE) || status == static_cast<LONG>(CRYPT_E_REVOCATION_OFFLINE))
    result = Verify(path, false, names, status);
  return result;
}

}  // namespace vexil::platform::trust
