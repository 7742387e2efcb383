/*
 * Builds a fresh table of callbacks on each call, each one forwarding its arguments to a static
 * method of the download or cleanup statistics service. The lambdas capture nothing, so the
 * returned table depends on no local of this function.
 */
#include "features/engine_services.h"

#include "features/cleanup/cleanup_stats_service.h"
#include "features/downloads/download_service.h"

namespace vexil::features {

tweaks::TweakExecutor::Services EngineServices() {
  tweaks::TweakExecutor::Services services;
  services.DownloadsRoot = [] { return DownloadService::DownloadsRoot(); };
  // Returns nothing, so a failed check can reach the engine only as an exception.
  services.VerifyDownload = [](const std::filesystem::path& path) { DownloadService::VerifyDownload(path); };
  // A download that fails three times fails the action.
  services.Download = [](const std::string& url, const std::string& fileName, bool launch,
                         const std::optional<std::string>& archiveFileName) {
    DownloadService::Download(url, fileName, launch, archiveFileName);
  };
  services.EmitProgress = [](const std::string& line) { CleanupStatsService::EmitProgress(line); };
  services.RecordFreed = [](std::int64_t bytes) { CleanupStatsService::RecordFreed(bytes); };
  return services;
}

}  // namespace vexil::features
