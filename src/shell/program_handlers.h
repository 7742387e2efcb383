#pragma once
// The "Useful Programs" messages: "getPrograms" lists the session's programs catalog as the
// page may see it, and "downloadProgram" fetches (or reuses), checks and starts one of them,
// pushing "downloadProgress" events while it runs and recording "program_downloaded" when
// it succeeded.

#include <functional>

#include "features/catalogs.h"
#include "features/download_service.h"
#include "shell/shell_bridge.h"

namespace vexil::shell {

struct ProgramHandlerHooks {
  // Prepares and starts one program with the two progress sinks (download, extraction);
  // none: DownloadService::DownloadOrUseCached. Called on a pool thread.
  std::function<void(const features::ProgramDefinition&, const features::ProgressSink&,
                     const features::ProgressSink&)>
      Download;
};

// Gives the NVIDIA profile tweak (tweak_handlers.h) the download service: its companion
// file, and the catalog's profile editor fetched, checked, cached and started like any
// program. Called once at start-up.
void ConnectProgramDownloads();

// Registers "getPrograms" and "downloadProgram". The bridge must outlive the downloads it
// starts (the window's bridge lives until the process ends).
void RegisterProgramHandlers(ShellBridge& bridge, ProgramHandlerHooks hooks = {});

}  // namespace vexil::shell
