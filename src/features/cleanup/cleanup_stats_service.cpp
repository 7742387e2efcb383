/*
 * Passes progress lines on to registered handlers and keeps two counts of freed bytes: an atomic
 * one in memory and one in the current user's registry. RecordFreed adds to the memory count first
 * and then to the registry, while SessionBytes and AllTimeBytes read one each. The handler list
 * and the registry update have separate mutexes, so a slow registry write does not hold up
 * progress lines.
 */
#include "features/cleanup/cleanup_stats_service.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/file_tree.h"
#include "platform/registry.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_executor.h"

namespace vexil::features {

namespace reg = platform::registry;

namespace {

std::mutex g_handlersMutex;
std::vector<CleanupStatsService::ProgressHandler> g_handlers;
std::atomic<std::int64_t> g_sessionBytes{0};
std::mutex g_storeMutex;

std::int64_t ReadTotal(const reg::RegistryKey& key) {
  auto value = key.GetValue(CleanupStatsService::kTotalValue);
  if (!value.ok()) return 0;
  const auto& v = value.value();
  switch (v.Kind) {
    case reg::ValueKind::QWord: return static_cast<std::int64_t>(v.Number);
    // The low 32 bits are reinterpreted as signed, so a stored 0xFFFFFFFF reads as -1, not
    // 4294967295.
    case reg::ValueKind::DWord: return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.Number));
    case reg::ValueKind::String:
      return tweaks::text::ParseInteger<std::int64_t>(v.Text).value_or(0);
    default: return 0;
  }
}

}  // namespace

void CleanupStatsService::OnProgress(ProgressHandler handler) {
  if (!handler) return;
  std::lock_guard lock(g_handlersMutex);
  g_handlers.push_back(std::move(handler));
}

void CleanupStatsService::EmitProgress(const std::string& line) {
  // Handlers run on a copy with the lock released, so one that itself calls OnProgress or
  // EmitProgress does not deadlock on the non-recursive mutex.
  std::vector<ProgressHandler> handlers;
  {
    std::lock_guard lock(g_handlersMutex);
    handlers = g_handlers;
  }
  for (const auto& handler : handlers) handler(line);
}

std::int64_t CleanupStatsService::SessionBytes() noexcept { return g_sessionBytes.load(); }

std::int64_t CleanupStatsService::AllTimeBytes() noexcept {
  try {
    auto key = reg::OpenKey(reg::Hive::CurrentUser, kStatsKey, reg::KeyAccess::Read);
    return key.ok() ? ReadTotal(key.value()) : 0;
  } catch (...) {
    return 0;
  }
}

void CleanupStatsService::RecordFreed(std::int64_t bytes) noexcept {
  if (bytes < 1) return;
  g_sessionBytes.fetch_add(bytes);
  try {
    std::lock_guard lock(g_storeMutex);
    auto key = reg::CreateKey(reg::Hive::CurrentUser, kStatsKey, reg::KeyAccess::ReadWrite);
    if (!key.ok()) return;
    const auto stored = ReadTotal(key.value());
    // Comparing with max - bytes keeps the test itself from overflowing, as bytes is at least 1
    // here: 100 bytes on a stored max - 50 are capped at max.
    const auto total = stored > std::numeric_limits<std::int64_t>::max() - bytes ? std::numeric_limits<std::int64_t>::max()
                                                                                 : stored + bytes;
    (void)key.value().SetValue(kTotalValue, reg::RegistryValue::QWord(static_cast<std::uint64_t>(total)));
  } catch (...) {
  }
}

std::optional<std::int64_t> CleanupStatsService::TryComputeDirectorySize(const std::filesystem::path& folder) noexcept {
  if (!platform::files::Exists(folder)) return 0;
  return platform::files::MeasureTree(folder).Bytes;
}

// The all-time total in the registry is left as it is.
void CleanupStatsService::ResetForTests() {
  std::lock_guard lock(g_handlersMutex);
  g_handlers.clear();
  g_sessionBytes.store(0);
}

}  // namespace vexil::features
