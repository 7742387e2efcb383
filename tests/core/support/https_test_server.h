#pragma once
// A local HTTPS server on 127.0.0.1 for the HTTP client's tests, with a certificate
// authority made for the test run (openssl CLI). Handlers are registered per test.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace vexil::testing {

// Certificates made once per test program in a temporary folder: a trusted test CA with a
// server certificate for 127.0.0.1, and a second, untrusted CA with its own.
struct TestCertificates {
  std::filesystem::path Folder;
  std::filesystem::path CaFile;          // the CA the tests trust
  std::filesystem::path ServerCert;      // signed by CaFile, for IP 127.0.0.1
  std::filesystem::path ServerKey;
  std::filesystem::path RogueServerCert; // signed by another CA that nobody trusts
  std::filesystem::path RogueServerKey;

  static const TestCertificates& Get();
};

class HttpsTestServer {
public:
  explicit HttpsTestServer(bool rogueCertificate = false);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  httplib::Server& Server() { return *server_; }
  // Starts listening; handlers must be registered before.
  void Start();
  [[nodiscard]] std::string Url(const std::string& path) const;
  [[nodiscard]] int Port() const { return port_; }

private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vexil::testing
