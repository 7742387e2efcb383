// Secure connections trust what the system's own store trusts, with the extra authority
// setting only as an addition. The server and its authority come from the test run
// (scripts/windows-test.sh starts the reference server for the run under Wine).
#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/http_helper.h"
#include "platform/crypto.h"

namespace vexil::shell {
namespace {

#ifdef _WIN32
// The DER bytes of the first certificate in a PEM file.
std::vector<unsigned char> FirstCertificate(const std::string& pemFile) {
  std::ifstream in(pemFile, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const auto b = pem.find(begin), e = pem.find(end);
  if (b == std::string::npos || e == std::string::npos) return {};
  std::string body;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\r' && c != '\n') body += c;
  auto der = platform::crypto::Base64Decode(body);
  if (!der) return {};
  return std::vector<unsigned char>(der->data(), der->data() + der->size());
}

bool InMachineRoot(const std::vector<unsigned char>& der) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root");
  if (!store) return false;
  bool found = false;
  PCCERT_CONTEXT cert = nullptr;
  while (!found && (cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr)
    found = cert->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), cert->pbCertEncoded);
  if (cert) ::CertFreeCertificateContext(cert);
  ::CertCloseStore(store, 0);
  return found;
}

// Adds the certificate to the machine's ROOT store for the life of the object. Wine keeps an
// addition through the store's API only in the handle it was made through, so there the entry
// is written where the system keeps the store's certificates: a value "Blob" holding the
// certificate as property 32, under a key named by its SHA-1 thumbprint.
class RootStoreEntry {
 public:
  explicit RootStoreEntry(const std::vector<unsigned char>& der) : der_(der) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store) {
      PCCERT_CONTEXT added = nullptr;
      if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        BYTE hash[20];
        DWORD size = sizeof hash;
        if (::CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
          static const char kHex[] = "0123456789ABCDEF";
          for (DWORD i = 0; i < size; ++i) {
            thumbprint_ += static_cast<wchar_t>(kHex[hash[i] >> 4]);
            thumbprint_ += static_cast<wchar_t>(kHex[hash[i] & 15]);
          }
        }
        ::CertFreeCertificateContext(added);
      }
      ::CertCloseStore(store, 0);
    }
    if (!thumbprint_.empty() && !InMachineRoot(der)) {
      std::vector<BYTE> blob(12 + der.size());
      const DWORD header[3] = {32, 1, static_cast<DWORD>(der.size())};  // CERT_CERT_PROP_ID
      std::memcpy(blob.data(), header, sizeof header);
      std::memcpy(blob.data() + 12, der.data(), der.size());
      ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, Key().c_str(), L"Blob", REG_BINARY, blob.data(),
                        static_cast<DWORD>(blob.size()));
      written_ = true;
    }
  }
  ~RootStoreEntry() {
    if (written_) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, Key().c_str());
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    PCCERT_CONTEXT mine = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(), static_cast<DWORD>(der_.size()));
    if (store && mine) {
      if (PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr))
        ::CertDeleteCertificateFromStore(found);  // frees the context too
    }
    if (mine) ::CertFreeCertificateContext(mine);
    if (store) ::CertCloseStore(store, 0);
  }
  [[nodiscard]] bool Added() const { return InMachineRoot(der_); }

 private:
  std::wstring Key() const { return L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint_; }
  std::vector<unsigned char> der_;
  std::wstring thumbprint_;
  bool written_ = false;
};
#endif

TEST(SystemTrustStore, AnAuthorityOfTheSystemStoreIsTrusted) {
  const char* url = std::getenv("VEXIL_TEST_HTTPS_URL");
  const char* ca = std::getenv("VEXIL_TEST_HTTPS_CA");
  if (!url || !*url || !ca || !*ca) GTEST_SKIP() << "the run started no HTTPS test server (VEXIL_TEST_HTTPS_URL)";
#ifndef _WIN32
  GTEST_SKIP() << "a test may add an authority to the system store on Windows only";
#else
  HttpHelper::SetExtraCaFile(std::string());  // no extra authority: the system store alone
  struct Restore {
    ~Restore() { HttpHelper::SetExtraCaFile(std::nullopt); }
  } restore;

  // Not in the store: refused.
  bool refused = false;
  try {
    (void)HttpHelper::Client().Get(url);
  } catch (const std::exception&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "a server whose authority nobody trusts was accepted";

  const auto der = FirstCertificate(ca);
  ASSERT_FALSE(der.empty()) << ca;
  {
    RootStoreEntry entry(der);
    ASSERT_TRUE(entry.Added()) << "the authority could not be added to the ROOT store";
    try {
      const auto reply = HttpHelper::Client().Get(url);
      EXPECT_GT(reply.StatusCode, 0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the system store's authority was not trusted: " << e.what();
    }
  }

  // Out of the store again, the extra authority setting alone is enough.
  HttpHelper::SetExtraCaFile(std::string(ca));
  EXPECT_NO_THROW((void)HttpHelper::Client().Get(url));
#endif
}

}  // namespace
}  // namespace vexil::shell
