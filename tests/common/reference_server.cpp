/*
 * Starts a Node script as a child process, reads one JSON line from its stdout for the port,
 * client key and file paths, then steers it with HTTPS requests to its /control/ addresses. The
 * stdin descriptor is kept open for the whole run because closing it is what ends the child.
 * Control() carries these requests, so a refused one surfaces as an exception from whichever
 * method made it.
 */
#include "common/reference_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/node_process.h"
#include "core/http_helper.h"

namespace vexil::testing {

namespace {
// The state folder lives in the build tree unless told otherwise: its RSA-4096 key is made
// once and reused.
std::string& StateFolder() {
  static std::string folder = std::string(VEXIL_BINARY_DIR) + "/reference-server-state";
  return folder;
}
}  // namespace

ReferenceServer& ReferenceServer::Shared() {
  static ReferenceServer server;
  return server;
}

// Takes effect only before the first Shared(), since the constructor reads the folder once.
void ReferenceServer::SetStateFolder(std::string folder) { StateFolder() = std::move(folder); }

ReferenceServer::ReferenceServer() {
  const std::string state = StateFolder();
  const std::string script = std::string(VEXIL_SOURCE_DIR) + "/tools/reference-server/server.js";
  // The process id keeps test programs that run side by side from serving or deleting each other's
  // files.
  filesDir_ = (std::filesystem::temp_directory_path() / ("vexil-served-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(filesDir_);
  const auto node = StartNode(script, {"--state", state, "--files", filesDir_, "--exit-with-stdin"});
  pid_ = node.Pid;
  stdinFd_ = node.StdinFd;
  // The first line is the server's address; generating a first key may take a while.
  std::string line;
  // Reading stops at the newline or when the child closes its stdout, so a child that dies early
  // leaves a short or empty line instead of a hang.
  char c;
  while (::read(node.StdoutFd, &c, 1) == 1 && c != '\n') line += c;
  ::close(node.StdoutFd);
  // With exceptions off, bad text parses to a discarded value, which is no object, so the error
  // below can quote what the server said.
  const auto info = nlohmann::json::parse(line, nullptr, false);
  if (!info.is_object()) throw std::runtime_error("reference server did not start: " + line);
  port_ = info.at("port").get<int>();
  baseUrl_ = info.at("baseUrl").get<std::string>();
  downloadHost_ = info.at("downloadHost").get<std::string>();
  caCertPath_ = info.at("caCertPath").get<std::string>();
  clientKey_ = info.at("clientKey").get<std::string>();
  std::ifstream pem(info.at("publicKeyPath").get<std::string>());
  std::ostringstream s;
  s << pem.rdbuf();
  publicKeyPem_ = s.str();
  shell::HttpHelper::SetExtraCaFile(caCertPath_);
}

ReferenceServer::~ReferenceServer() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(filesDir_, ec);
  // Must come before waitpid: the child runs until its stdin ends, so waiting first would block
  // forever.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ReferenceServer::Control(const std::string& method, const std::string& path, const std::string& body) {
  shell::HttpRequest request;
  request.Method = method;
  request.Url = "https://127.0.0.1:" + std::to_string(port_) + path;
  request.Headers = {{"Authorization", "CLI-" + clientKey_}, {"Content-Type", "application/json"}};
  if (method == "POST") request.Body = body;
  auto reply = shell::HttpHelper::Client().Send(request);
  // The server's own words on what went wrong, for the failing test's message.
  if (!reply.IsSuccess()) {
    throw std::runtime_error("reference server: " + method + " " + path + " answered " +
                             std::to_string(reply.StatusCode) + ": " + reply.Body);
  }
  return reply.Body;
}

void ReferenceServer::Reset() { Control("POST", "/control/reset", "{}"); }

void ReferenceServer::QueueFaults(const nlohmann::json& faults) {
  // A lone pair that starts with a string becomes an object, {"faults": [...]}, not an array.
  Control("POST", "/control/faults", nlohmann::json{{"faults", faults}}.dump());
}

nlohmann::json ReferenceServer::PublishRelease(const std::string& version, const std::string& programPath) {
  return nlohmann::json::parse(Control("POST", "/control/update-release",
                                       nlohmann::json{{"version", version}, {"program", programPath}}.dump()));
}

void ReferenceServer::QueueDownloadFaults(const nlohmann::json& faults) {
  Control("POST", "/control/download-faults", nlohmann::json{{"faults", faults}}.dump());
}

std::string ReferenceServer::ServeFile(const std::string& name, const std::string& bytes) {
  const auto file = std::filesystem::path(filesDir_) / name;
  // The name may hold folders: "a/b.bin" is written below filesDir_/a and returned as
  // "/files/a/b.bin" on the download host.
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the address is returned.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return downloadHost_ + "/files/" + name;
}

void ReferenceServer::SetClockOffset(long long seconds) {
  Control("POST", "/control/clock", nlohmann::json{{"offset", seconds}}.dump());
}

nlohmann::json ReferenceServer::Requests() { return nlohmann::json::parse(Control("GET", "/control/requests", "")); }

}  // namespace vexil::testing
