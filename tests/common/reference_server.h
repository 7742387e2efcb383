#pragma once
// The reference API server (tools/reference-server) run for the tests of this program: one
// server process per test program, started on first use on a free port and stopped at exit
// (it ends when our end of its stdin closes, also when this process dies).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace vexil::testing {

class ReferenceServer {
public:
  // The shared server; fails the calling test (throws) when it cannot start.
  static ReferenceServer& Shared();
  // Where the shared server, not yet started, keeps its state (its keys, made at its first
  // start there): by default a folder of the build tree, so that the tests make the keys once.
  static void SetStateFolder(std::string folder);

  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  [[nodiscard]] const std::string& BaseUrl() const noexcept { return baseUrl_; }
  [[nodiscard]] const std::string& CaCertPath() const noexcept { return caCertPath_; }
  [[nodiscard]] const std::string& PublicKeyPem() const noexcept { return publicKeyPem_; }
  [[nodiscard]] const std::string& ClientKey() const noexcept { return clientKey_; }
  [[nodiscard]] int Port() const noexcept { return port_; }
  // The origin of the server's download host ("https://127.0.0.1:<port>").
  [[nodiscard]] const std::string& DownloadHost() const noexcept { return downloadHost_; }
  // A folder of this test program's own that the server serves as "/files/<name>".
  [[nodiscard]] const std::string& FilesDir() const noexcept { return filesDir_; }
  // Puts a file there and returns its address.
  std::string ServeFile(const std::string& name, const std::string& bytes);

  // Clears queued faults, the request log and the server's in-memory state.
  void Reset();
  // Queues faults for the coming API requests, one per request (a JSON array of fault objects).
  void QueueFaults(const nlohmann::json& faults);
  // Sets the server's clock `seconds` off the machine's (until the next reset).
  void SetClockOffset(long long seconds);
  // Queues faults for the coming downloads, one per download request.
  void QueueDownloadFaults(const nlohmann::json& faults);
  // Packs the program file as release `version` of the update feed "<DownloadHost>/vexil/"
  // (signed by the server's publisher, "Tarvo Reference Publisher"); the feed entry.
  nlohmann::json PublishRelease(const std::string& version, const std::string& programPath);
  // What the server received since the last reset, oldest first.
  [[nodiscard]] nlohmann::json Requests();

private:
  ReferenceServer();
  std::string Control(const std::string& method, const std::string& path, const std::string& body);

  int pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string baseUrl_, downloadHost_, filesDir_, caCertPath_, publicKeyPem_, clientKey_;
};

}  // namespace vexil::testing
