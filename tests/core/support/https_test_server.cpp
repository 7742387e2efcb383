/*
 * Makes throwaway certificates with the openssl command line and serves HTTPS on the loopback
 * address with them. The first server built triggers TestCertificates::Get, which creates two
 * separate authorities, each with one server certificate, and later servers reuse them. A test
 * builds the server, registers its handlers, calls Start and then asks for Url; the destructor
 * stops the listening thread.
 */
#include "core/support/https_test_server.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vexil::testing {
namespace {

// The tool's output is discarded, so the exception carries the whole command to make a failure
// traceable.
void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void MakeAuthority(const std::filesystem::path& dir, const std::string& name) {
  // Joins folder, authority name and suffix: "trusted" with "-ca.key" gives trusted-ca.key, the
  // naming Get relies on.
  auto p = [&](const char* f) { return (dir / (name + f)).string(); };
  // The -nodes option leaves the key without a passphrase, so nothing stops to prompt for one.
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      " Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      p("-ca.key") + " -out " + p("-ca.pem"));
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it below.
    std::ofstream ext(p("-ext.cnf"));
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
      p("-server.key") + " -out " + p("-server.csr"));
  // The extensions come from the file, not from the request. The address must be in
  // subjectAltName, since clients compare an IP host with that entry.
  Run("openssl x509 -req -days 2 -in " + p("-server.csr") + " -CA " + p("-ca.pem") + " -CAkey " + p("-ca.key") +
      " -CAcreateserial -extfile " + p("-ext.cnf") + " -out " + p("-server.pem"));
}

}  // namespace

const TestCertificates& TestCertificates::Get() {
  static const TestCertificates certs = [] {
    TestCertificates c;
    std::random_device rd;
    // The random suffix keeps test programs running at the same time out of each other's folder.
    c.Folder = std::filesystem::temp_directory_path() / ("vexil-certs-" + std::to_string(rd()));
    std::filesystem::create_directories(c.Folder);
    MakeAuthority(c.Folder, "trusted");
    MakeAuthority(c.Folder, "rogue");
    c.CaFile = c.Folder / "trusted-ca.pem";
    c.ServerCert = c.Folder / "trusted-server.pem";
    c.ServerKey = c.Folder / "trusted-server.key";
    c.RogueServerCert = c.Folder / "rogue-server.pem";
    c.RogueServerKey = c.Folder / "rogue-server.key";
    // Removed at exit through a copy of its path: this object is destroyed after `certs`, which
    // an exit handler reading `certs` found already gone (the folder was left behind).
    static const struct Remover {
      std::filesystem::path Folder;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
      }
    } remover{c.Folder};
    return c;
  }();
  return certs;
}

HttpsTestServer::HttpsTestServer(bool rogueCertificate) {
  const auto& certs = TestCertificates::Get();
  server_ = std::make_unique<httplib::SSLServer>(
      (rogueCertificate ? certs.RogueServerCert : certs.ServerCert).c_str(),
      (rogueCertificate ? certs.RogueServerKey : certs.ServerKey).c_str());
  if (!server_->is_valid()) throw std::runtime_error("test server certificate not usable");
  // One request per connection, so that stopping does not wait for idle keep-alive links.
  server_->set_keep_alive_max_count(1);
}

void HttpsTestServer::Start() {
  // Binding happens on the calling thread, so the port is known, and a failure can be thrown,
  // before the listener starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer() {
  server_->stop();
  // A server that was never started has no thread to join; a running one must be joined, or
  // destroying the std::thread would terminate the program.
  if (thread_.joinable()) thread_.join();
}

std::string HttpsTestServer::Url(const std::string& path) const {
  // The port is 0 until Start has bound one, so call this afterwards.
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vexil::testing
