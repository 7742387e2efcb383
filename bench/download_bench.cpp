// A program download of a 50 MB archive from the local reference server (fetch, SHA-256,
// unpack, key, start) against the same work done by the standard tools in the same run:
// curl -o, sha256sum and bsdtar -x of the same file.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_ratio.h"
#include "common/reference_server.h"
#include "core/system_directories.h"
#include "features/downloads/download_service.h"
#include "platform/machine_root.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using vexil::features::DownloadService;

const fs::path& BenchRoot() {
  static const vexil::bench::TempFolder folder("vexil-download-bench-");
  static const bool prepared = [] {
    const auto& p = folder.path();
    fs::create_directories(p / "shell");
    vexil::testing::ReferenceServer::SetStateFolder((p / "reference-server-state").string());
    vexil::platform::SetMachineRoot(p);
    vexil::shell::SystemDirectories::ResetForTests();
    // The program is "started" by a handler that does nothing.
    std::ofstream(p / "shell" / "exe-handler") << "/bin/true\n";
    return true;
  }();
  (void)prepared;
  return folder.path();
}

bool Run(const std::string& program, std::vector<std::string> args) {
  auto out = vexil::platform::process::Run({.FileName = program, .Arguments = std::move(args)}, std::nullopt);
  return out && out->ExitCode == 0;
}

// A 50 MB archive of a dozen files, most of them incompressible, with a small executable;
// its content is fixed (a fixed generator), so every run measures the same file.
struct Fixture {
  std::string url;
  std::string sha256;
  std::string caFile;
};

const Fixture& Archive() {
  static const Fixture fixture = [] {
    const fs::path content = BenchRoot() / "content";  // first: it tells the server where its state goes
    auto& server = vexil::testing::ReferenceServer::Shared();
    fs::create_directories(content / "bin");
    std::mt19937_64 gen(20261215);
    for (int i = 0; i < 10; ++i) {
      std::ofstream out(content / ("data-" + std::to_string(i) + ".bin"), std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int mb = 0; mb < 4; ++mb) {
        for (std::size_t at = 0; at < block.size(); at += 8) {
          const std::uint64_t v = gen();
          std::memcpy(&block[at], &v, 8);
        }
        out << block;
      }
    }
    {
      std::ofstream text(content / "notes.txt");
      for (int i = 0; i < 400000; ++i) text << "line " << i << " of the notes that compress well\n";
    }
    std::ofstream(content / "bin" / "app.exe", std::ios::binary) << "MZ stand-in";
    const auto zip = fs::path(server.FilesDir()) / "bench.zip";
    if (!Run("bsdtar", {"--format", "zip", "-cf", zip.string(), "-C", content.string(), "."}))
      throw std::runtime_error("bsdtar could not make the archive");
    return Fixture{server.DownloadHost() + "/files/bench.zip", DownloadService::ComputeSha256(zip), server.CaCertPath()};
  }();
  return fixture;
}

// The download and its floor alternate, one of each at a time, the side going first changing
// each round; emptying the folders they unpack into is not timed.
void BM_ProgramArchiveVsCurlSha256sumBsdtar(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(8);
  const auto& f = Archive();
  const fs::path file = BenchRoot() / "baseline.zip";
  const fs::path out = BenchRoot() / "baseline";
  const fs::path folder = vexil::shell::SystemDirectories::ProtectedData() / "programs" / "bench";
  int version = 0;
  std::string failure;
  auto runCase = [&](int) {
    fs::remove_all(folder);
    const std::string v = std::to_string(++version);
    return vexil::bench::TimeNs([&] {
      try {
        DownloadService::DownloadOrUseCached("bench", f.url, v, "bench.zip", true, std::string("bin/app.exe"), f.sha256,
                                             std::nullopt);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
  };
  auto runFloor = [&](int) {
    fs::remove_all(out);
    fs::create_directories(out);
    return vexil::bench::TimeNs([&] {
      if (!Run("curl", {"-s", "--fail", "--cacert", f.caFile, "-o", file.string(), f.url}) ||
          !Run("sha256sum", {file.string()}) || !Run("bsdtar", {"-xf", file.string(), "-C", out.string()})) {
        failure = "a floor tool failed";
      }
    });
  };
  if (!vexil::bench::SmokeRun()) runCase(0), runFloor(0);  // the first of each fills the caches of the system
  for (auto _ : state) {
    const auto t = vexil::bench::AlternateTimed(kRounds, 1, runCase, runFloor);
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    vexil::bench::Report(state, t, kRounds, "ms");
    state.counters["MB_per_s"] = 50.0 * kRounds / (t.CaseNs / 1e9);
  }
}

BENCHMARK(BM_ProgramArchiveVsCurlSha256sumBsdtar)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) { return vexil::bench::RunWithRatios(argc, argv, {}); }
