#pragma once
// The process entry and the order of start-up.
//
// One executable serves two runs: the windowed run (update kit hook, exception handlers,
// elevation gate, state folder, analytics, background refresh, web-view runtime gate, window,
// closing analytics) and the notification agent run ("--notify-agent": update kit hook,
// exception handlers, state folder, the agent's single pass, nothing else). Nothing touches
// the machine before the hook, the handlers and the gate.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::shell {

// The analytics calls that frame a windowed run: the analytics outbox unless a test puts
// another in its place (Program::SetAnalytics).
class StartupAnalytics {
public:
  virtual ~StartupAnalytics() = default;
  virtual void Start() = 0;
  // An event without properties.
  virtual void Track(const std::string& eventName) = 0;
  // Stops the periodic flush, stores the outbox and makes one last bounded send.
  virtual void Shutdown() = 0;
};

// The notification agent's single pass: the polling agent unless a test puts another in its
// place (Program::SetNotificationAgent).
class StartupAgent {
public:
  virtual ~StartupAgent() = default;
  [[nodiscard]] virtual std::future<void> RunAsync() = 0;
};

// Each step of start-up, in the order they run. Default() binds the program's own; tests
// replace some with recorders.
struct StartupSteps {
  std::function<void(const std::vector<std::string>&)> RunUpdateKit;
  std::function<void()> InitializeExceptionHandler;
  std::function<void()> RunNotificationAgent;  // blocks until the pass is over
  std::function<bool(const std::vector<std::string>&)> EnsureElevation;
  // Makes the state folder safe (the machine root); false, after the state-folder box, when it
  // cannot be. The first step that touches the machine: after the hook, the handlers and (in a
  // windowed run) the elevation gate.
  std::function<bool()> EnsureStateFolder;
  // Connects what the services below the host get from above them (the power-plan file, the
  // BIOS saves' analytics) and seeds a fresh machine's display adapters. Windowed run only.
  std::function<void()> ConnectServices;
  std::function<void()> AnalyticsStart;
  std::function<void(const std::string&)> AnalyticsTrack;
  std::function<void()> StartBackgroundRefresh;  // must not wait for the refresh
  // Blocks until the refresh started above is over. Runs on every way out after it: the
  // refresh writes to the registry, which must not be torn down under it at exit.
  std::function<void()> FinishBackgroundRefresh;
  std::function<bool()> EnsureWebViewRuntime;
  std::function<int()> RunWindow;  // blocks until the window has closed; its exit code
  std::function<void()> AnalyticsShutdown;

  [[nodiscard]] static StartupSteps Default();
};

class Program {
public:
  static constexpr std::string_view kNotifyAgentFlag = "--notify-agent";
  // Shown when the state folder cannot be made safe, before the program stops.
  static constexpr std::string_view kUnsafeStateText =
      "Tarvo Vexil cannot start: its state folder cannot be made safe, so nothing in it is used.";
  // Shown instead, before the folder's path, when another account keeps taking its place.
  static constexpr std::string_view kSquattedStateText =
      "Tarvo Vexil cannot start: another account keeps putting its own folder where Tarvo Vexil keeps its "
      "protected data: ";

  // The process entry: runs start-up with the program's own steps and returns the exit code.
  static int Main(int argc, char** argv);
  // Start-up with the given steps; `args` without the program path. Returns the exit code.
  static int Run(const std::vector<std::string>& args, const StartupSteps& steps);

  // Whether any argument is exactly "--notify-agent" (letter case counts).
  [[nodiscard]] static bool IsNotifyAgent(const std::vector<std::string>& args) noexcept;

  // Refreshes the notification task when it exists, then registers the URL protocol.
  // Swallows every failure.
  static void BackgroundRefresh() noexcept;

  static void SetAnalytics(std::shared_ptr<StartupAnalytics> analytics);
  static void SetNotificationAgent(std::shared_ptr<StartupAgent> agent);
};

}  // namespace vexil::shell
