#pragma once
// Code-signing fixtures: a test root, publisher certificates issued by it, small PE files
// and their Authenticode signatures (made with osslsigncode), and a TLS certificate for the
// local download server issued by the same root.
#include <filesystem>
#include <string>

namespace vexil::testing {

class SigningKit {
public:
  // Built once per test program; the certificates are made once per build folder.
  static const SigningKit& Get();

  std::filesystem::path RootPem;  // the trusted root of all certificates below
  std::filesystem::path TlsCert, TlsKey;

  // A minimal 64-bit PE file whose only section holds `payload`.
  static std::string MakePe(const std::string& payload);
  // `pe` signed by the publisher: "Microsoft", "Nvidia", "Other" (Other Publisher Oy),
  // "LookAlike" (O=Microsoft Corporation Imitations Ltd, CN=Not NVIDIA Corporation), "Split"
  // (O=Tarvo Test Org, CN=Tarvo Test Signer), "CnOnly" (CN=Tarvo Reference Publisher alone), "TwoNames" (CN=Evil Corp, CN=Tarvo Reference
  // Publisher), "TwoOrgs" (O=Evil Corp, O=Tarvo Test Org), "NoUsage" (as Split, without any
  // extended key usage), "WebIssued" (as Split, issued by an intermediate limited to server
  // authentication), "CaLeaf" (as Split, its certificate an authority too), or "Untrusted" (a self-signed certificate naming Microsoft Corporation
  // that no root vouches for).
  [[nodiscard]] std::string Sign(const std::string& pe, const std::string& publisher) const;

  // Makes the machine root trust the test root for code signing.
  void TrustInMachineRoot() const;

private:
  std::filesystem::path kit_;  // the certificates and keys, shared with other test processes
  std::filesystem::path dir_;  // this process's own files
  SigningKit();
};

std::string ReadFileText(const std::filesystem::path& file);
void WriteFileText(const std::filesystem::path& file, const std::string& text);

}  // namespace vexil::testing
