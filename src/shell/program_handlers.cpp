/*
 * Lists the session's programs for the page and starts one of them on request, for the page or for
 * other host code. A download is looked up on the calling thread and then handed to a pool job,
 * which owns copies of the program, the hooks and the completion. Progress travels back in
 * separate pool jobs, while the outcome, good or bad, becomes the single reply.
 */
#include "shell/program_handlers.h"

#include "backend/analytics_service.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "bridge/window_records.h"
#include "core/session_state.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

using bridge::DownloadProgressEvent;
using bridge::ProgramDownloadResponse;
using bridge::ProgramDto;
using bridge::ProgramsListResponse;
using features::ProgramDefinition;

bool DownloadWithService(const ProgramDefinition& p, const features::ProgressSink& download,
                         const features::ProgressSink& extraction,
                         const std::optional<std::string>& arguments = std::nullopt) {
  return features::DownloadService::DownloadOrUseCached(p.Id, p.DownloadUrl, p.Version, p.FileName, p.IsZip,
                                                 p.ZipInnerExecutable, p.Sha256, p.ExpectedSigner, download,
                                                 extraction, arguments);
}

}  // namespace

// Nothing is caught here, so an exception from the download service passes to the caller, whereas
// "downloadProgram" turns it into a reply.
void StartCatalogProgram(const ProgramDefinition& program, const std::string& arguments) {
  (void)DownloadWithService(program, {}, {}, arguments);
}

void RegisterProgramHandlers(ShellBridge& bridge, ProgramHandlerHooks hooks) {
  // The default has to be in place before the handler below copies `hooks`; a later change would
  // not reach that copy.
  if (!hooks.Download) {
    hooks.Download = [](const ProgramDefinition& p, const features::ProgressSink& download,
                        const features::ProgressSink& extraction) { return DownloadWithService(p, download, extraction); };
  }

  bridge.Register("getPrograms", [](const Payload&) {
    ProgramsListResponse reply;
    for (const auto& program : SessionState::Programs()) {
      reply.Programs.push_back(ProgramDto{program.Id, program.Name, program.Blurb, features::ProgramIconAddress(program)});
    }
    return ShellBridge::Node(reply);
  });

  bridge.RegisterAsync("downloadProgram", [&bridge, hooks](const Payload& payload, Completion done) {
    const std::string id = bridge::PayloadReader(payload).String("name", "");
    const auto programs = SessionState::Programs();
    const ProgramDefinition* found = features::FindProgram(*programs, id);
    if (!found) {
      done.Succeed(ShellBridge::Node(ProgramDownloadResponse{false, "Unknown program.", false}));
      return;
    }
    // Each report is sent from a pool thread of its own, so the download never waits for
    // the page; the page therefore may see them out of order.
    auto sink = [&bridge, id](std::string phase) {
      // Two steps: the phase is fixed when the sink is made, the fraction comes with each report.
      // The event is built at once and moved into the job, so the job needs nothing from the
      // download.
      return [&bridge, id, phase = std::move(phase)](double fraction) {
        DownloadProgressEvent event{id, phase, bridge::DownloadPercent(fraction)};
        ThreadPool::Shared().Submit([&bridge, event = std::move(event)] {
          try {
            bridge.Send("downloadProgress", event);
          } catch (...) {
          }
        });
      };
    };
    // The program is copied because `found` comes from a list this handler holds only until it
    // returns.
    ThreadPool::Shared().Submit([program = *found, hooks, done, download = sink("downloading"),
                                 extraction = sink("extracting")] {
      try {
        const bool downloaded = hooks.Download(program, download, extraction);
        backend::AnalyticsService::Track("program_downloaded",
                                         backend::AnalyticsProperties{{"name", program.Id}, {"fileName", program.FileName}});
        // Starting the cached copy is a success too: the reply is then true, no error, false.
        done.Succeed(ShellBridge::Node(ProgramDownloadResponse{true, std::nullopt, downloaded}));
      } catch (const std::exception& e) {
        done.Succeed(ShellBridge::Node(ProgramDownloadResponse{false, std::string(e.what()), false}));
      } catch (...) {
        done.Succeed(ShellBridge::Node(ProgramDownloadResponse{false, std::string("The download failed."), false}));
      }
    });
  });
}

}  // namespace vexil::shell
