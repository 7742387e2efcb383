#pragma once
// Runs the registered benchmarks and prints, for each pair, the ratio of a measured case to
// its baseline from the same run: "ratio <case> / <baseline> = 1.23". A benchmark that times
// its case and its floor itself, alternating the two, reports the ratio as its counter
// "ratio": "ratio <benchmark> = 1.23". With --benchmark_repetitions, each figure is the
// median over the repetitions (of the times for a pair, of the counter otherwise).
//
// With VEXIL_BENCH_SMOKE=1 (the test command's run, which only shows that every benchmark still
// runs) each benchmark runs once with the fewest rounds (`Smoke`, `Rounds`), and its figures
// mean nothing. A benchmark that reports an error fails the program either way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::bench {

// A benchmark's own temporary folder, removed with everything in it when the owner goes. Kept
// in a function-local static that is made before whatever uses the folder (the reference
// server's state in it), so it goes after them at exit.
class TempFolder {
public:
  explicit TempFolder(const std::string& prefix) {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

inline bool SmokeRun() {
  static const bool on = [] {
    const char* v = std::getenv("VEXIL_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// Last in a registration's chain: in a smoke run, one iteration and one repetition.
inline void Smoke(benchmark::internal::Benchmark* b) {
  if (SmokeRun()) b->Iterations(1)->Repetitions(1);
}

// The rounds of an alternation: `full`, or at most `smoke` in a smoke run.
inline int Rounds(int full, int smoke = 1) { return SmokeRun() ? std::min(full, smoke) : full; }

// The median of a non-empty list; the mean of the middle two for an even count.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The two sides of an alternated measurement, in nanoseconds.
struct Alternation {
  double CaseNs = 0;
  double FloorNs = 0;
};

// Times a case and its floor in alternating blocks of `block` rounds, `rounds` of each in all;
// the side that goes first changes from block to block, so that drift of the machine's load
// and the warmth of its caches hit both sides alike. `runCase(i)` and `runFloor(i)` do round i.
template <class C, class F>
Alternation Alternate(int rounds, int block, C&& runCase, F&& runFloor) {
  using Clock = std::chrono::steady_clock;
  Alternation t;
  auto time = [](auto& run, int from, int to, double& total) {
    const auto t0 = Clock::now();
    for (int i = from; i < to; ++i) run(i);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  for (int done = 0, b = 0; done < rounds; done += block, ++b) {
    const int to = std::min(rounds, done + block);
    if (b % 2 == 0) {
      time(runCase, done, to, t.CaseNs);
      time(runFloor, done, to, t.FloorNs);
    } else {
      time(runFloor, done, to, t.FloorNs);
      time(runCase, done, to, t.CaseNs);
    }
  }
  return t;
}

// Alternate for sides that time themselves (to leave a check or a preparation out): each call
// returns the nanoseconds it measured.
template <class C, class F>
Alternation AlternateTimed(int rounds, int block, C&& runCase, F&& runFloor) {
  Alternation t;
  for (int done = 0, b = 0; done < rounds; done += block, ++b) {
    const int to = std::min(rounds, done + block);
    for (int side = 0; side < 2; ++side) {
      const bool caseNow = (side == 0) == (b % 2 == 0);
      for (int i = done; i < to; ++i) {
        if (caseNow) {
          t.CaseNs += runCase(i);
        } else {
          t.FloorNs += runFloor(i);
        }
      }
    }
  }
  return t;
}

// The nanoseconds `f()` takes.
template <class F>
double TimeNs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Reports an alternation as counters: each side per operation in `unit` ("ns", "us", "ms"
// or "s") and "ratio", case / floor.
inline void Report(benchmark::State& state, const Alternation& t, double operations, const std::string& unit) {
  const double scale = unit == "s" ? 1e9 : unit == "ms" ? 1e6 : unit == "us" ? 1e3 : 1.0;
  state.counters["case_" + unit] = t.CaseNs / operations / scale;
  state.counters["floor_" + unit] = t.FloorNs / operations / scale;
  state.counters["ratio"] = t.CaseNs / t.FloorNs;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) failed.push_back(r.benchmark_name() + ": " + r.error_message);
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
      if (auto c = r.counters.find("ratio"); c != r.counters.end()) counted[r.benchmark_name()].push_back(c->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;    // one entry per repetition
  std::map<std::string, std::vector<double>> counted;  // likewise
  std::vector<std::string> failed;                     // "<name>: <error>" of each run that failed
};

inline int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [measured, baseline] : pairs) {
    auto m = reporter.times.find(measured);
    auto b = reporter.times.find(baseline);
    if (m == reporter.times.end() || b == reporter.times.end()) continue;
    const double floor = Median(b->second);
    if (floor > 0) {
      std::printf("ratio %s / %s = %.2f\n", measured.c_str(), baseline.c_str(), Median(m->second) / floor);
    }
  }
  for (const auto& [name, ratios] : reporter.counted) {
    std::printf("ratio %s = %.2f (median of %zu)\n", name.c_str(), Median(ratios), ratios.size());
  }
  for (const auto& failure : reporter.failed) std::fprintf(stderr, "benchmark failed: %s\n", failure.c_str());
  benchmark::Shutdown();
  return reporter.failed.empty() ? 0 : 1;
}

}  // namespace vexil::bench
