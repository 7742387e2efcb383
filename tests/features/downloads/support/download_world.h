#pragma once
// One download test's world: its own machine root (with the stand-in system tools at
// hand) that trusts the test signing root and the reference server's authority for code
// signing, Windows executables started by a stand-in handler that records each start,
// message boxes recorded, and the reference server reset. The engine's download services
// and the power-plan source are back at their defaults when it ends.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/reference_server.h"
#include "common/stand_in_world.h"

namespace vexil::testing {

struct Launch {
  std::string WorkingDirectory;
  std::vector<std::string> Arguments;  // the started file first
};

class DownloadWorld {
public:
  DownloadWorld();
  ~DownloadWorld();

  [[nodiscard]] const std::filesystem::path& Root() const { return standIns_.root(); }
  [[nodiscard]] const StandInWorld& StandIns() const { return standIns_; }
  [[nodiscard]] ReferenceServer& Server() const { return ReferenceServer::Shared(); }
  [[nodiscard]] std::filesystem::path Programs() const;
  [[nodiscard]] std::filesystem::path Downloads() const;

  // Waits until `count` programs were started (a few seconds at most) and returns them all.
  [[nodiscard]] std::vector<Launch> Launches(std::size_t count) const;
  [[nodiscard]] std::vector<std::string> Boxes() const;
  // The download requests the server received since the reset, by path.
  [[nodiscard]] std::vector<std::string> DownloadRequests() const;
  // Every name below the folder, relative, sorted ("a", "a/b.exe").
  [[nodiscard]] static std::vector<std::string> Tree(const std::filesystem::path& folder);

private:
  StandInWorld standIns_;
  mutable std::mutex mutex_;
  std::vector<std::string> boxes_;
};

}  // namespace vexil::testing
