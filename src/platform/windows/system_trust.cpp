#include "platform/common/system_trust.h"

// After windows.h, which the system headers below need first.
#include "platform/windows/win32.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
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

}  // namespace

namespace {

// One verification of the file; `names` is filled from the signer of this very verification.
LONG Verify(const std::wstring& path, bool checkRevocation, SignerName* names, bool& named) {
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
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  named = false;
  if (status == ERROR_SUCCESS && names) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* leaf = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (leaf && leaf->pCert) {
      ReadNames(leaf->pCert, *names);
      named = true;
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}

}  // namespace

std::optional<std::uint32_t> SystemVerify(const std::filesystem::path& file, SignerName* names) {
  const std::wstring path = file.wstring();
  bool named = false;
  // A revoked certificate is refused; a revocation server that cannot be reached (offline)
  // does not make a good signature fail, so the chain is then judged without it.
  LONG status = Verify(path, true, names, named);
  if (status == static_cast<LONG>(CERT_E_REVOCATION_FAILURE) || status == static_cast<LONG>(CRYPT_E_REVOCATION_OFFLINE)) {
    if (names) *names = SignerName{};
    status = Verify(path, false, names, named);
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  if (names && !named) return std::nullopt;  // trusted, but unnamed: let our reader answer
  return kTrusted;
}

}  // namespace vexil::platform::trust
