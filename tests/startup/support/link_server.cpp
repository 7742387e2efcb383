/*
 * Serves chosen bodies over TLS on a loopback port and notes which link ids were asked for. Tests
 * fill the table through Serve while the server's own threads answer, so one mutex guards both the
 * bodies and the request list.
 */
#include "link_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "common/signing.h"

namespace vexil::testing {

LinkServer::LinkServer() {
  const auto& kit = SigningKit::Get();
  server_ = std::make_unique<httplib::SSLServer>(kit.TlsCert.c_str(), kit.TlsKey.c_str());
  if (!server_->is_valid()) throw std::runtime_error("test TLS server cannot start");
  // One request per connection: a kept-alive connection would hold up the server's stop.
  server_->set_keep_alive_max_count(1);
  server_->Get("/fwlink/p/", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing or unreadable LinkId stays -1; it is still recorded, and gets a 404 unless a body
    // was set for -1.
    int id = -1;
    try {
      id = std::stoi(req.get_param_value("LinkId"));
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(id);
    auto it = bodies_.find(id);
    if (it == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // Binding before the thread starts means the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test TLS server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

LinkServer::~LinkServer() {
  // stop makes the listening call return, so the join can finish before the members the handler
  // uses are destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string LinkServer::Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void LinkServer::Serve(int linkId, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[linkId] = std::move(body);
}

std::vector<int> LinkServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vexil::testing
