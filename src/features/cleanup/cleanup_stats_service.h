#pragma once
// The cleanup progress lines and the freed-bytes statistics, shared by the log sweep, the
// Recycle Bin job and the engine's folder cleanup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::features {

class CleanupStatsService {
public:
  inline static constexpr std::string_view kStatsKey = "Software\\Tarvo\\Vexil\\CleanupStats";
  inline static constexpr std::string_view kTotalValue = "TotalBytesFreed";

  using ProgressHandler = std::function<void(const std::string& line)>;

  // Adds a handler that receives every progress line; handlers stay for the process.
  static void OnProgress(ProgressHandler handler);
  // Calls every handler with the line, on the calling thread; a handler's failure reaches
  // the caller.
  static void EmitProgress(const std::string& line);

  // Bytes freed since the process started.
  [[nodiscard]] static std::int64_t SessionBytes() noexcept;
  // The stored all-time total: a QWORD as it is, a DWORD as signed, a text read as a whole
  // number; anything else, a missing value and every error give 0.
  [[nodiscard]] static std::int64_t AllTimeBytes() noexcept;
  // Adds a positive count to both totals (below 1: nothing). The stored total is read and
  // written back under one lock, so concurrent records never lose an addition; a stored
  // text total is read as its number. Store errors leave the session total counted.
  static void RecordFreed(std::int64_t bytes) noexcept;

  // The total length of the files below the folder (links not followed); 0 when the folder
  // does not exist; none when some folder of it cannot be listed (the size is unknown).
  [[nodiscard]] static std::optional<std::int64_t> TryComputeDirectorySize(const std::filesystem::path& folder) noexcept;

  // Back to a fresh process: no handlers, session total 0 (tests).
  static void ResetForTests();
};

}  // namespace vexil::features
