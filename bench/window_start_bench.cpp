// Start to the first usable view, against a bare web-view window showing the same document
// plus the waits the page is asked to make.
//
// Each round starts a fresh process on a machine root of its own, so both sides pay for the
// process, the display connection and the page's renderer:
//   case   the built tarvo-vexil, from its spawn until the first view can be used: drawn, the
//          loader and its hand-off gone, nothing that ends still animating, and two frames
//          painted after that; it then ends through the page's "exit" message (the test-only
//          page script hook). Two kinds of start: on a fresh machine root (the login view),
//          and on a warm one, a copy of a root that has gone on without an account (the
//          shell, after its bootstrap from the local reference server).
//   floor  bare_webkit_window, a small C program on WebKitGTK alone with the program's drawing
//          policy: a window of the same size showing the same document, ending once two frames
//          are drawn after it has loaded; plus the fixed waits the page makes before its first
//          view is usable (the loader's minimum, the hand-off's steps and, for the login view,
//          its rise), read from the page's own constants.
// The two alternate, the side going first changing each round. Needs a display: run it under
// xvfb-run. Prints the ratio and the size of the inline document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "common/reference_server.h"
#include "shell/inline_document.h"
#include "util/scope_exit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path Self() { return fs::read_symlink("/proc/self/exe"); }

// The program is built at the top of the build folder, the benchmarks one level down.
fs::path Program() {
  for (auto dir = Self().parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "tarvo-vexil")) return dir / "tarvo-vexil";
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

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first number that `pattern` captures in the page's file; the benchmark fails without it.
double PageNumber(const std::string& file, const std::string& pattern, int group = 1) {
  const std::string text = ReadText(fs::path(VEXIL_SOURCE_DIR) / "ui" / file);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error("no " + pattern + " in ui/" + file);
  return std::stod(m[group].str());
}

// The milliseconds the page waits, by its own design, from its loader's first frame until the
// first view is usable: the loader's minimum, then the hand-off (the outline fills, flies and
// fades, one after the other; the view fades in meanwhile) and, for the login view, the rise
// of its last element, which starts with the hand-off.
double DesignedWaitMs(bool login) {
  const double loader = PageNumber("js/core.js", R"re(const MIN_LOADER_MS = (\d+);)re");
  const double handoff = std::max(PageNumber("js/core.js", R"re(const HANDOFF_FILL_MS = (\d+);)re") +
                                      PageNumber("js/core.js", R"re(const HANDOFF_FLIGHT_MS = (\d+);)re") +
                                      PageNumber("js/core.js", R"re(const HANDOFF_FADE_MS = (\d+);)re"),
                                  PageNumber("js/core.js", R"re(const HANDOFF_VIEW_FADE_MS = (\d+);)re"));
  if (!login) return loader + handoff;
  const std::string rise = R"re(\.login-rise \{ animation: login-rise (\d+)ms[^;]*; animation-delay: calc\(var\(--rise, 0\) \* (\d+)ms \+ (\d+)ms\); \})re";
  const double steps = PageNumber("css/app.css", R"re(\.login-rise\[data-rise="(\d+)"\] \{ --rise: \d+; \}\s*@keyframes)re");
  const double lastRise = PageNumber("css/app.css", rise, 3) + steps * PageNumber("css/app.css", rise, 2) +
                          PageNumber("css/app.css", rise, 1);
  return loader + std::max(handoff, lastRise);
}

// The page's part of the case: waits, a frame at a time, until the view is usable, then for two
// more painted frames, and ends the program.
std::string UsableViewScript(const std::string& selector) {
  return R"JS((() => {
  const usable = () => {
    const app = document.getElementById('app');
    return !!document.querySelector(')JS" +
         selector + R"JS(') && !!app && !app.classList.contains('view-fading') &&
      !document.querySelector('.tv-loader, .tv-handoff, #app-main.tab-leaving, #app-main.tab-entering') &&
      document.getAnimations().every((a) => a.playState !== 'running' ||
        !Number.isFinite(a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming().endTime : Infinity));
  };
  const check = () => {
    if (!usable()) return requestAnimationFrame(check);
    requestAnimationFrame(() => requestAnimationFrame(() => window.external.sendMessage('{"type":"exit"}')));
  };
  requestAnimationFrame(check);
})();)JS";
}

// Goes on without an account, and ends the program once the shell is there.
std::string GoOnWithoutAccountScript() {
  return R"JS((() => {
  let clicked = false;
  const step = () => {
    const button = document.getElementById('login-anonymous');
    if (button && !clicked && !document.querySelector('.tv-handoff')) {
      clicked = true;
      button.click();
    }
    if (document.querySelector('.app-sidebar')) return window.external.sendMessage('{"type":"exit"}');
    setTimeout(step, 50);
  };
  step();
})();)JS";
}

struct Sides {
  fs::path dir;       // the benchmark's own temporary folder
  fs::path document;  // the inline document, for the floor
  fs::path warm;      // the warm machine root that each warm start copies
  std::vector<std::string> serverEnv;
};

Sides& World() {
  // Made first, so that it goes last: after the reference server whose state lives in it.
  static const vexil::bench::TempFolder folder("vexil-bench-");
  static Sides sides = [] {
    Sides s;
    s.dir = folder.path();
    s.document = s.dir / "document.html";
    std::ofstream(s.document, std::ios::binary) << vexil::shell::BuildInlineDocument();
    vexil::testing::ReferenceServer::SetStateFolder((s.dir / "reference-server-state").string());
    auto& server = vexil::testing::ReferenceServer::Shared();
    s.serverEnv = {"VEXIL_API_BASE_URL=" + server.BaseUrl(), "VEXIL_API_CLIENT_KEY=" + server.ClientKey(),
                   "VEXIL_SERVER_PUBLIC_KEY=" + server.PublicKeyPem(), "VEXIL_TRUSTED_CA_FILE=" + server.CaCertPath()};
    s.warm = s.dir / "warm";
    fs::create_directories(s.warm);
    auto env = s.serverEnv;
    env.push_back("VEXIL_MACHINE_ROOT=" + s.warm.string());
    env.push_back("VEXIL_TEST_PAGE_SCRIPT=" + GoOnWithoutAccountScript());
    if (!RunChild({Program().string()}, env)) throw std::runtime_error("the program could not go on without an account");
    return s;
  }();
  return sides;
}

void BM_StartToFirstUsableView(benchmark::State& state, bool warm) {
  const int kRounds = vexil::bench::Rounds(8);
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no display: run under xvfb-run");
  double designedMs = 0;
  Sides* sides = nullptr;
  try {
    designedMs = DesignedWaitMs(!warm);
    sides = &World();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const std::string bare = (Self().parent_path() / "bare_webkit_window").string();
  int start = 0;
  bool ok = true;
  auto runCase = [&](int) {
    // A machine root of its own for every start: fresh, or a copy of the warm one (not timed).
    const fs::path root = sides->dir / ("start-" + std::to_string(++start));
    fs::create_directories(root);
    if (warm) fs::copy(sides->warm, root, fs::copy_options::recursive);
    auto env = sides->serverEnv;
    env.push_back("VEXIL_MACHINE_ROOT=" + root.string());
    env.push_back("VEXIL_TEST_PAGE_SCRIPT=" + UsableViewScript(warm ? ".app-sidebar" : ".auth-card"));
    const double ns = vexil::bench::TimeNs([&] { ok = ok && RunChild({Program().string()}, env); });
    std::error_code ec;
    fs::remove_all(root, ec);
    return ns;
  };
  auto runFloor = [&](int) {
    return vexil::bench::TimeNs([&] { ok = ok && RunChild({bare, "--never-accelerate", sides->document.string()}, {}); }) +
           designedMs * 1e6;
  };
  if (!vexil::bench::SmokeRun()) runCase(0), runFloor(0);  // the first start of each fills the caches of the system
  for (auto _ : state) {
    const auto t = vexil::bench::AlternateTimed(kRounds, 1, runCase, runFloor);
    if (!ok) return state.SkipWithError("the program or the bare window failed");
    vexil::bench::Report(state, t, kRounds, "ms");
    state.counters["designed_wait_ms"] = designedMs;
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_StartToFirstUsableView, fresh_root_login, false)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);
BENCHMARK_CAPTURE(BM_StartToFirstUsableView, warm_root_shell, true)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);

int main(int argc, char** argv) {
  std::printf("inline document: %zu bytes\n", vexil::shell::BuildInlineDocument().size());
  return vexil::bench::RunWithRatios(argc, argv, {});
}
