#include "shell/program.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "backend/analytics_service.h"
#include "backend/exception_report.h"
#include "backend/notification_agent.h"
#include "backend/notification_scheduled_task.h"
#include "backend/protocol_registration.h"
#include "features/bios/bios_service.h"
#include "features/downloads/download_service.h"
#include "features/gpu/gpu_presence_service.h"
#include "platform/memory_release.h"
#include "platform/file_security.h"
#include "platform/machine_root.h"
#include "platform/paths.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/update_kit.h"
#include "core/crash_log.h"
#include "core/exception_handler.h"
#include "core/native_dialog.h"
#include "core/system_directories.h"
#include "util/error.h"
#include "shell/admin_elevation.h"
#include "shell/message_handlers.h"
#include "shell/shell_window.h"
#include "shell/webview2_runtime.h"
#include "util/thread_pool.h"

namespace vexil::shell {
namespace {

std::mutex g_hooksMutex;
std::shared_ptr<StartupAnalytics> g_analytics;
std::shared_ptr<StartupAgent> g_agent;
std::mutex g_refreshMutex;
std::shared_future<void> g_refresh;

// The analytics outbox behind the start-up hook.
class OutboxAnalytics final : public StartupAnalytics {
public:
  void Start() override { backend::AnalyticsService::Start(); }
  void Track(const std::string& eventName) override { backend::AnalyticsService::Track(eventName); }
  void Shutdown() override { backend::AnalyticsService::Shutdown(); }
};

std::shared_ptr<StartupAnalytics> Analytics() {
  std::lock_guard lock(g_hooksMutex);
  if (!g_analytics) g_analytics = std::make_shared<OutboxAnalytics>();
  return g_analytics;
}

// The notification agent's single pass.
class PollingAgent final : public StartupAgent {
public:
  std::future<void> RunAsync() override { return backend::NotificationAgent::RunAsync(); }
};

std::shared_ptr<StartupAgent> Agent() {
  std::lock_guard lock(g_hooksMutex);
  if (!g_agent) g_agent = std::make_shared<PollingAgent>();
  return g_agent;
}

}  // namespace

StartupSteps StartupSteps::Default() {
  StartupSteps steps;
  steps.RunUpdateKit = [](const std::vector<std::string>& args) { platform::update_kit::UpdateKitApp::Build().Run(args); };
  steps.InitializeExceptionHandler = [] {
    ExceptionHandler::Initialize();
    backend::ExceptionReportSender::Install();
    // A hive the store had to mend is worth a line in the crash log, though nothing failed.
    platform::registry::SetDamageReporter([](std::string_view line) noexcept {
      CrashLog::Write(std::make_exception_ptr(InvalidOperationError(std::string(line))), "Registry.Store");
    });
  };
  steps.RunNotificationAgent = [] {
    if (auto agent = Agent()) agent->RunAsync().get();  // a failure is raised here, on the main thread
  };
  steps.EnsureElevation = [](const std::vector<std::string>& args) { return AdminElevation::Ensure(args); };
  steps.EnsureStateFolder = [] {
    // The state folder holds the settings, the trust roots and the credentials: when it
    // cannot be made safe, nothing in it is used and the program stops.
    try {
      (void)platform::MachineRoot();
      (void)SystemDirectories::ProtectedData();
      return true;
    } catch (const platform::FolderKeptTakenError& error) {
      (void)NativeDialog::Show(std::string(Program::kSquattedStateText) + platform::paths::PathText(error.Folder()) +
                                   "\n\n" + error.what(),
                               "Tarvo Vexil", platform::MessageBoxFlags::Ok, platform::MessageBoxFlags::IconError);
      return false;
    } catch (const std::exception& error) {
      (void)NativeDialog::Show(std::string(Program::kUnsafeStateText) + "\n\n" + error.what(), "Tarvo Vexil",
                               platform::MessageBoxFlags::Ok, platform::MessageBoxFlags::IconError);
      return false;
    }
  };
  steps.ConnectServices = [] {
    // The power-plan import's file comes through the download service, which sits above the
    // engine. (The tweak handlers get the engine's other services with their registration.)
    features::DownloadService::ConnectPowerPlanFile();
    // A fresh machine root learns its display adapters from this machine's GPUs.
    (void)features::GpuPresenceService::SeedDisplayAdapters();
    // The BIOS saves record their outcome in the analytics outbox, which sits above them.
    features::BiosService::SetAnalyticsSink(
        [](const std::string& event, const std::map<std::string, std::string>& properties) {
          backend::AnalyticsService::Track(event, backend::AnalyticsProperties(properties.begin(), properties.end()));
        });
  };
  steps.AnalyticsStart = [] {
    if (auto a = Analytics()) a->Start();
  };
  steps.AnalyticsTrack = [](const std::string& name) {
    if (auto a = Analytics()) a->Track(name);
  };
  steps.StartBackgroundRefresh = [] {
    auto done = ThreadPool::Shared().Run([] { Program::BackgroundRefresh(); }).share();
    std::lock_guard lock(g_refreshMutex);
    g_refresh = std::move(done);
  };
  steps.FinishBackgroundRefresh = [] {
    std::shared_future<void> refresh;
    {
      std::lock_guard lock(g_refreshMutex);
      refresh = g_refresh;
    }
    if (refresh.valid()) refresh.wait();
  };
  steps.EnsureWebViewRuntime = [] { return WebView2Runtime::Ensure(); };
  steps.RunWindow = [] { return shell::RunWindow(&RegisterMessageHandlers); };
  steps.AnalyticsShutdown = [] {
    if (auto a = Analytics()) a->Shutdown();
  };
  return steps;
}

bool Program::IsNotifyAgent(const std::vector<std::string>& args) noexcept {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == kNotifyAgentFlag; });
}

void Program::BackgroundRefresh() noexcept {
  try {
    if (backend::NotificationScheduledTask::IsEnabled()) (void)backend::NotificationScheduledTask::Enable();
  } catch (...) {
  }
  try {
    backend::ProtocolRegistration::Register();
  } catch (...) {
  }
}

int Program::Run(const std::vector<std::string>& args, const StartupSteps& steps) {
  // The main thread needs no apartment here: the window kit runs its loop on this thread.
  steps.RunUpdateKit(args);
  steps.InitializeExceptionHandler();
  if (IsNotifyAgent(args)) {
    if (!steps.EnsureStateFolder()) return 1;
    steps.RunNotificationAgent();
    return 0;
  }
  if (!steps.EnsureElevation(args)) return 0;
  if (!steps.EnsureStateFolder()) return 1;
  steps.ConnectServices();
  steps.AnalyticsStart();
  steps.AnalyticsTrack("app_opened");
  steps.StartBackgroundRefresh();
  struct RefreshWait {
    const StartupSteps& steps;
    ~RefreshWait() {
      if (steps.FinishBackgroundRefresh) steps.FinishBackgroundRefresh();
    }
  } refreshWait{steps};
  if (!steps.EnsureWebViewRuntime()) return 0;
  const int code = steps.RunWindow();
  steps.AnalyticsTrack("app_closed");
  steps.AnalyticsShutdown();
  return code;
}

int Program::Main(int argc, char** argv) {
  // Before any thread: nothing the program starts (the web view's helper processes among
  // them) inherits its own variables or one that makes a loader or shell run code. The
  // settings and test hooks still read what they held.
  platform::process::CleanProgramEnvironment();
  platform::memory_release::KeepFreeHeapSmall();
  auto args = platform::process::ProgramArguments(argc, argv);
  return Run(args, StartupSteps::Default());
}

void Program::SetAnalytics(std::shared_ptr<StartupAnalytics> analytics) {
  std::lock_guard lock(g_hooksMutex);
  g_analytics = std::move(analytics);
}

void Program::SetNotificationAgent(std::shared_ptr<StartupAgent> agent) {
  std::lock_guard lock(g_hooksMutex);
  g_agent = std::move(agent);
}

}  // namespace vexil::shell
