// Start to revealed window, against a bare web-view window showing the same document.
//
// Each round starts a fresh process, so both sides pay for the process, the display
// connection and the page's renderer:
//   case   the built tarvo-vexil: ends through the page's "exit" message as soon as the window
//          is revealed with the page's picture (the test-only page script hook)
//   floor  bare_webkit_window, a small C program on WebKitGTK alone: a window of the same size
//          showing the same document, ending once two frames are drawn after it has loaded
// The two alternate, the side going first changing each round. Needs a display: run it under
// xvfb-run. Prints the ratio and the size of the inline document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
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

void BM_StartToReveal(benchmark::State& state) {
  constexpr int kRounds = 8;
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  char dir[] = "/tmp/vexil-bench-XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  auto cleanup = vexil::scope_exit([&dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const auto document = std::filesystem::path(dir) / "document.html";
  std::ofstream(document, std::ios::binary) << vexil::shell::BuildInlineDocument();
  const auto root = std::filesystem::path(dir) / "root";
  std::filesystem::create_directories(root);
  const std::vector<std::string> env = {
      "VEXIL_MACHINE_ROOT=" + root.string(),
      R"(VEXIL_TEST_PAGE_SCRIPT=window.external.sendMessage('{"type":"exit"}'))",
  };
  const std::string bare = (Self().parent_path() / "bare_webkit_window").string();
  bool ok = true;
  auto runCase = [&](int) { ok = ok && RunChild({Program().string()}, env); };
  auto runFloor = [&](int) { ok = ok && RunChild({bare, document.string()}, {}); };
  runCase(0), runFloor(0);  // the first start of each fills the caches of the system
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, 1, runCase, runFloor);
    if (!ok) return state.SkipWithError("the program or the bare window failed");
    vexil::bench::Report(state, t, kRounds, "ms");
  }
}

}  // namespace

BENCHMARK(BM_StartToReveal)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  std::printf("inline document: %zu bytes\n", vexil::shell::BuildInlineDocument().size());
  return vexil::bench::RunWithRatios(argc, argv, {});
}
