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
#include "features/download_service.h"
#include "platform/machine_root.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using vexil::features::DownloadService;

const fs::path& BenchRoot() {
  static const fs::path root = [] {
    std::random_device rd;
    auto p = fs::temp_directory_path() / ("vexil-download-bench-" + std::to_string(rd()));
    fs::create_directories(p / "shell");
    vexil::platform::SetMachineRoot(p);
    vexil::shell::SystemDirectories::ResetForTests();
    // The program is "started" by a handler that does nothing.
    std::ofstream(p / "shell" / "exe-handler") << "/bin/true\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(BenchRoot(), ec);
    });
    return p;
  }();
  return root;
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
    auto& server = vexil::testing::ReferenceServer::Shared();
    const fs::path content = BenchRoot() / "content";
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

void BM_Baseline_CurlSha256sumBsdtar(benchmark::State& state) {
  const auto& f = Archive();
  const fs::path file = BenchRoot() / "baseline.zip";
  const fs::path out = BenchRoot() / "baseline";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (!Run("curl", {"-s", "--fail", "--cacert", f.caFile, "-o", file.string(), f.url}) ||
        !Run("sha256sum", {file.string()}) || !Run("bsdtar", {"-xf", file.string(), "-C", out.string()})) {
      state.SkipWithError("a baseline tool failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}

void BM_DownloadService_ProgramArchive(benchmark::State& state) {
  const auto& f = Archive();
  const fs::path folder = vexil::shell::SystemDirectories::ProtectedData() / "programs" / "bench";
  int version = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    const std::string v = std::to_string(++version);
    state.ResumeTiming();
    try {
      DownloadService::DownloadOrUseCached("bench", f.url, v, "bench.zip", true, std::string("bin/app.exe"), f.sha256,
                                           std::nullopt);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(50ll << 20));
}

BENCHMARK(BM_Baseline_CurlSha256sumBsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DownloadService_ProgramArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  return vexil::bench::RunWithRatios(argc, argv,
                                     {{"BM_DownloadService_ProgramArchive/min_time:3.000/real_time",
                                       "BM_Baseline_CurlSha256sumBsdtar/min_time:3.000/real_time"}});
}
