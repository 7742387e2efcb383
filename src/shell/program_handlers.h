#pragma once
// The "Useful Programs" messages: "getPrograms" lists the session's programs catalog as the
// page may see it, and "downloadProgram" fetches (or reuses), checks and starts one of them,
// pushing "downloadProgress" events while it runs and recording "program_downloaded" when
// it succeeded.

#include <functional>
#include <string>

#include "features/downloads/catalogs.h"
#include "features/downloads/download_service.h"
#include "shell/shell_bridge.h"

namespace vexil::shell {

struct ProgramHandlerHooks {
  // Prepares and starts one program with the two progress sinks (download, extraction) and
  // returns whether it was fetched (false: its cached copy was started); none:
  // DownloadService::DownloadOrUseCached. Called on a pool thread.
  std::function<bool(const features::ProgramDefinition&, const features::ProgressSink&,
                     const features::ProgressSink&)>
      Download;
};

// Fetches (or reuses), checks and starts a catalog program with arguments, as "downloadProgram"
// does but without progress: the NVIDIA profile tweak starts its profile editor so.
void StartCatalogProgram(const features::ProgramDefinition& program, const std::string& arguments);

// Registers "getPrograms" and "downloadProgram". The bridge must outlive the downloads it
// starts (the window's bridge lives until the process ends).
void RegisterProgramHandlers(ShellBridge& bridge, ProgramHandlerHooks hooks = {});

}  // namespace vexil::shell
