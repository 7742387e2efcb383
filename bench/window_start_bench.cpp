// Start to revealed window, against a bare web-view window loading the same document.
//
// Each iteration starts a fresh process, so both sides pay for the process, the display
// connection and the page's renderer:
//   BareWebViewWindow   this program in --bare-window mode: a plain kit window, shown at once,
//                       loads the inline document and ends when it has loaded
//   ProgramToReveal     the built tarvo-vexil: ends through the page's "exit" message as soon as
//                       the window is revealed (the test-only page script hook)
// Needs a display: run it under xvfb-run. Prints the ratio ProgramToReveal / BareWebViewWindow
// and the size of the inline document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "platform/window_kit.h"
#include "shell/inline_document.h"
#include "util/scope_exit.h"

extern char** environ;

namespace {

std::filesystem::path Self() { return std::filesystem::read_symlink("/proc/self/exe"); }

// The program is built at the top of the build folder, the benchmarks one level down.
std::filesystem::path Program() {
  for (auto dir = Self().parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "tarvo-vexil")) return dir / "tarvo-vexil";
  }
  return "tarvo-vexil";
}

bool RunChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const auto& e : extraEnv) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int BareWindow() {
  std::string error;
  vexil::platform::KitWindowOptions options;
  options.Title = "bare";
  options.Width = 1372;
  options.Height = 915;
  std::unique_ptr<vexil::platform::KitWindow> window;
  vexil::platform::KitWindow::Events events;
  events.DocumentLoaded = [&window] { window->Close(); };
  window = vexil::platform::KitWindow::Create(options, std::move(events), error);
  if (!window) return 1;
  window->LoadRawString(vexil::shell::BuildInlineDocument());
  window->WaitForClose();
  return 0;
}

void BareWebViewWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  for (auto _ : state) {
    if (!RunChild({Self().string(), "--bare-window"}, {})) return state.SkipWithError("the bare window failed");
  }
}

void ProgramToReveal(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char dir[] = "/tmp/vexil-bench-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  auto cleanup = vexil::scope_exit([&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const std::vector<std::string> env = {
      std::string("VEXIL_MACHINE_ROOT=") + dir,
      R"(VEXIL_TEST_PAGE_SCRIPT=window.external.sendMessage('{"type":"exit"}'))",
  };
  for (auto _ : state) {
    if (!RunChild({Program().string()}, env)) return state.SkipWithError("the program failed");
  }
}

}  // namespace

BENCHMARK(BareWebViewWindow)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(ProgramToReveal)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bare-window") return BareWindow();
  std::printf("inline document: %zu bytes\n", vexil::shell::BuildInlineDocument().size());
  return vexil::bench::RunWithRatios(argc, argv, {{"ProgramToReveal/iterations:8/real_time", "BareWebViewWindow/iterations:8/real_time"}});
}
