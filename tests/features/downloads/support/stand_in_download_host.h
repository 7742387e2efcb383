#pragma once
// A download host of the download tests' own that sends what the reference server never
// does: web pages without a doctype or with an HTML type, a trickle of bytes, a reply held
// open until the test lets it go (stand_in_download_host.js). One process per instance; the
// reference server must be running, since its certificate is used.
#include <sys/types.h>

#include <string>

namespace vexil::testing {

class StandInDownloadHost {
public:
  StandInDownloadHost();
  ~StandInDownloadHost();
  StandInDownloadHost(const StandInDownloadHost&) = delete;
  StandInDownloadHost& operator=(const StandInDownloadHost&) = delete;

  // The address of `body` served with `contentType` (empty: without a Content-Type).
  [[nodiscard]] std::string Serve(const std::string& contentType, const std::string& body) const;
  [[nodiscard]] std::string Url(const std::string& path) const;
  // Blocks until a /hold reply has sent its first byte.
  void WaitForHold() const;
  // Lets every held reply end.
  void Release() const;

private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
};

}  // namespace vexil::testing
