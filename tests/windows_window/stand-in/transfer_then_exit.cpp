// A program whose threads end right after secure transfers through the process's client, as
// the analytics drain's thread does once the window has closed, and that then ends itself:
// <url> <authority's PEM file>. Ends 0 when every transfer got an answer, 3 when one did not.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/http_helper.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string url = argv[1];
  vexil::shell::HttpHelper::SetExtraCaFile(std::string(argv[2]));
  std::atomic<int> answered{0};
  const auto transfer = [&] {
    try {
      if (vexil::shell::HttpHelper::Client().Get(url).StatusCode > 0) ++answered;
    } catch (...) {
    }
  };
  // Each thread keeps its handle until it ends; a few rounds, so that the ends meet storage
  // that other threads have used since.
  constexpr int kRounds = 4, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(transfer);
    for (auto& t : threads) t.join();
  }
  transfer();
  return answered == kRounds * kThreads + 1 ? 0 : 3;
}
