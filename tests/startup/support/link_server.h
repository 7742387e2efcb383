#pragma once
// A local HTTPS server standing in for the download-link host: "/fwlink/p/?LinkId=N" answers
// with the bytes set for N, and 404 for any other link.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace vexil::testing {

class LinkServer {
public:
  LinkServer();
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string Origin() const;
  void Serve(int linkId, std::string body);
  // The link ids asked for, in order.
  [[nodiscard]] std::vector<int> Requests() const;

private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<int, std::string> bodies_;
  std::vector<int> requests_;
};

}  // namespace vexil::testing
