/*
 * Runs a Node script as a child process and talks to it over pipes and HTTPS. The script's first
 * output line is its port, and later lines report held replies. Tests build addresses with Serve
 * or Url, and pair WaitForHold with Release.
 */
#include "stand_in_download_host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/node_process.h"
#include "common/reference_server.h"
#include "core/http_helper.h"

namespace vexil::testing {
namespace {

// Reads single bytes so that nothing after the newline is lost to the next call. End of input
// gives what was read so far.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// "MZ" in hex is "4D5A"; otherwise "text/html" becomes "text%2Fhtml".
std::string Encode(const std::string& text, bool hex) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (!hex && std::isalnum(c)) {
      out += static_cast<char>(c);
      continue;
    }
    if (!hex) out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

StandInDownloadHost::StandInDownloadHost() {
  const std::string state = std::filesystem::path(ReferenceServer::Shared().CaCertPath()).parent_path().string();
  const std::string script = std::string(VEXIL_TEST_DATA_DIR) + "/features/downloads/support/stand_in_download_host.js";
  const auto node = StartNode(script, {state});
  pid_ = node.Pid;
  stdinFd_ = node.StdinFd;
  stdoutFd_ = node.StdoutFd;
  const std::string line = ReadLine(stdoutFd_);
  port_ = std::atoi(line.c_str());
  // atoi gives 0 for text that is no number, so an error line or no output lands here too.
  if (port_ <= 0) throw std::runtime_error("the stand-in download host did not start: " + line);
}

StandInDownloadHost::~StandInDownloadHost() {
  // No signal is sent, so closing its input must come before the wait.
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::string StandInDownloadHost::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string StandInDownloadHost::Serve(const std::string& contentType, const std::string& body) const {
  return Url("/serve?type=" + Encode(contentType, false) + "&body=" + Encode(body, true));
}

void StandInDownloadHost::WaitForHold() const {
  if (ReadLine(stdoutFd_) != "held") throw std::runtime_error("the stand-in download host ended");
}

void StandInDownloadHost::Release() const { (void)shell::HttpHelper::Client().Get(Url("/release")).StatusCode; }

}  // namespace vexil::testing
