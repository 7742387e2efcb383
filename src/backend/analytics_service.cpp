#include "backend/analytics_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "core/crash_log.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/user_information_service.h"
#include "json/json_reader.h"
#include "json/vexil_json_context.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "transport/device_id_storage.h"
#include "util/thread_pool.h"
#include "platform/paths.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

struct State {
  // Guards the queue, the batch in flight, the file and the hooks' use.
  std::mutex mutex;
  std::deque<PendingAnalyticsEvent> queue;
  std::optional<std::vector<PendingAnalyticsEvent>> inFlight;
  bool loaded = false;

  // Only its holder delivers; the delivery itself gives it back when its send has ended.
  std::binary_semaphore gate{1};
  std::atomic<std::uint32_t> generation{0};
  // Touched only by the gate's holder.
  int failures = 0;
  TimePoint nextAllowed = TimePoint::min();

  const json::Guid sessionId = json::Guid::NewGuid();

  std::mutex timerMutex;
  std::condition_variable timerWake;
  std::optional<std::thread> timer;
  bool timerStop = false;

  std::mutex hooksMutex;
  AnalyticsService::Clock clock;
  AnalyticsService::Sender sender;
};

// Leaked: a delivery may still run on its own thread while the process ends.
State& S() {
  static auto* state = new State;
  return *state;
}

TimePoint Now() {
  AnalyticsService::Clock clock;
  {
    std::lock_guard lock(S().hooksMutex);
    clock = S().clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

json::DateTimeOffset ToOffset(TimePoint tp) { return {json::DateTime::FromTimePoint(tp).Ticks, 0}; }

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

std::optional<fs::path> OutboxFile() {
  try {
    return shell::SystemDirectories::ProtectedData() / std::string(AnalyticsService::kOutboxFileName);
  } catch (...) {
    return std::nullopt;
  }
}

void CapQueue(State& s) {
  while (s.queue.size() > AnalyticsService::kMaxQueued) s.queue.pop_front();
}

// Under the lock: the file again holds exactly what is pending (the batch in flight, then
// the queue), or is gone when nothing is. Failures leave the events in memory.
void PersistLocked(State& s) {
  try {
    auto file = OutboxFile();
    if (!file) return;
    std::vector<PendingAnalyticsEvent> content;
    if (s.inFlight) content = *s.inFlight;
    content.insert(content.end(), s.queue.begin(), s.queue.end());
    std::error_code ec;
    if (content.empty()) {
      fs::remove(*file, ec);
      return;
    }
    const std::string text = json::JsonHelper::Serialize(content);
    // Written beside and renamed over, so a crash never leaves half a file behind.
    fs::path temp = *file;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
      if (!out) {
        out.close();
        fs::remove(temp, ec);
        return;
      }
    }
    fs::rename(temp, *file, ec);
    if (ec) fs::remove(temp, ec);
  } catch (...) {
  }
}

std::optional<PendingAnalyticsEvent> ReadEvent(const json::JsonValue& node) {
  try {
    if (!node.is_object()) return std::nullopt;
    auto event = json::VexilJsonContext::Default().FromNode<PendingAnalyticsEvent>(node);
    if (event.ClientEventId == json::Guid{}) return std::nullopt;
    return event;
  } catch (...) {
    return std::nullopt;
  }
}

// The end of the JSON value starting at `i`, or npos when the text ends first.
std::size_t ValueEnd(std::string_view text, std::size_t i) {
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the array's own end
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Every readable event of a file that does not parse whole (cut short, or spoiled in the
// middle): the array's elements are read one by one up to where the text gives out.
std::vector<PendingAnalyticsEvent> Salvage(std::string_view text) {
  std::vector<PendingAnalyticsEvent> events;
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  skipSpace();
  if (i >= text.size() || text[i] != '[') return events;
  ++i;
  for (;;) {
    skipSpace();
    if (i >= text.size() || text[i] == ']') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    const auto end = ValueEnd(text, i);
    if (end == std::string_view::npos) break;
    try {
      if (auto event = ReadEvent(json::ParseJson(text.substr(i, end - i)))) events.push_back(std::move(*event));
    } catch (...) {
    }
    if (end == i) break;
    i = end;
  }
  return events;
}

struct LoadedOutbox {
  std::vector<PendingAnalyticsEvent> Events;
  bool Damaged = false;
};

LoadedOutbox ParseOutbox(std::string_view text) {
  LoadedOutbox loaded;
  json::JsonValue node;
  try {
    node = json::ParseJson(text);
  } catch (...) {
    loaded.Damaged = true;
    loaded.Events = Salvage(text);
    return loaded;
  }
  if (node.is_null()) return loaded;
  if (!node.is_array()) {
    loaded.Damaged = true;
    return loaded;
  }
  for (const auto& element : node) {
    if (auto event = ReadEvent(element)) {
      loaded.Events.push_back(std::move(*event));
    } else {
      loaded.Damaged = true;  // skipped, the rest is kept
    }
  }
  return loaded;
}

// Under the lock, once per process: what an earlier run left behind joins the queue.
void EnsureLoadedLocked(State& s) {
  if (s.loaded) return;
  auto file = OutboxFile();
  if (!file) return;
  s.loaded = true;
  try {
    std::error_code ec;
    if (!fs::exists(*file, ec)) return;
    std::string text;
    {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      text = buffer.str();
      if (!in && !in.eof()) text.clear();
    }
    auto loaded = ParseOutbox(text);
    const auto cutoff = ToOffset(Now() - AnalyticsService::kMaxEventAge).UtcTicks();
    for (auto& event : loaded.Events) {
      if (IsBlank(event.Name) || event.OccurredAt.UtcTicks() < cutoff) continue;
      s.queue.push_back(std::move(event));
    }
    CapQueue(s);
    if (loaded.Damaged) {
      // Kept for a look; the outbox starts again from what could be read.
      fs::rename(*file, file->parent_path() / std::string(AnalyticsService::kDamagedFileName), ec);
      if (ec) fs::remove(*file, ec);
    }
    PersistLocked(s);
  } catch (...) {
  }
}

std::optional<std::string> CurrentOrderId() {
  try {
    auto id = shell::SessionState::OrderId();
    if (id && id->empty()) return std::nullopt;
    return id;
  } catch (...) {
    return std::nullopt;
  }
}

ApiResponse Send(const AnalyticsRequest& request) {
  AnalyticsService::Sender sender;
  {
    std::lock_guard lock(S().hooksMutex);
    sender = S().sender;
  }
  if (sender) return sender(request);
  return ApiHelper::Post(ApiEndpoints::Get().Analytics, request);
}

// One delivery attempt; the caller holds the gate.
void FlushCore(bool force) {
  State& s = S();
  if (!force && Now() < s.nextAllowed) return;
  const std::uint32_t generation = s.generation.load();
  std::vector<PendingAnalyticsEvent> batch;
  {
    std::lock_guard lock(s.mutex);
    EnsureLoadedLocked(s);
    if (!s.queue.empty()) {
      // One order identifier per batch: the request carries it for every event.
      const auto orderId = s.queue.front().OrderId;
      while (!s.queue.empty() && batch.size() < AnalyticsService::kMaxBatch && s.queue.front().OrderId == orderId) {
        batch.push_back(std::move(s.queue.front()));
        s.queue.pop_front();
      }
    }
    if (batch.empty()) {
      s.inFlight.reset();
      return;
    }
    s.inFlight = batch;
  }

  bool delivered = false;
  try {
    AnalyticsRequest request;
    request.OrderId = batch.front().OrderId;
    request.DeviceId = DeviceIdStorage::Get();
    request.AppVersion = std::string(shell::kAppVersion);
    request.SessionId = s.sessionId;
    request.OsVersion = features::WindowsInformationService::Windows().Version;
    request.Events.reserve(batch.size());
    for (const auto& e : batch) request.Events.push_back({e.Name, e.OccurredAt, e.ClientEventId, e.Properties});
    delivered = !Send(request).Error.has_value();
  } catch (...) {
    // Not reported: analytics never disturbs the program.
  }

  std::lock_guard lock(s.mutex);
  if (delivered) {
    s.failures = 0;
    s.nextAllowed = TimePoint::min();
  } else {
    // A Reset meanwhile (a logout) drops the batch: it belongs to the old session.
    if (generation == s.generation.load()) {
      for (auto& e : batch) s.queue.push_back(std::move(e));
      CapQueue(s);
    }
    ++s.failures;
    s.nextAllowed = Now() + AnalyticsService::Backoff(s.failures);
  }
  s.inFlight.reset();
  PersistLocked(s);
}

void DrainBlocking(std::chrono::seconds gateWait, std::chrono::seconds deliveryWait) noexcept {
  State& s = S();
  try {
    if (!s.gate.try_acquire_for(gateWait)) return;
  } catch (...) {
    return;
  }
  try {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // A thread of its own, not the pool: a send still running when the drain stops waiting
    // must not hold up the pool's end at exit.
    std::thread([done] {
      try {
        FlushCore(true);
      } catch (...) {
      }
      S().gate.release();
      done->set_value();
    }).detach();
    (void)finished.wait_for(deliveryWait);
  } catch (...) {
    s.gate.release();  // the delivery never started
  }
}

void StopTimer() {
  State& s = S();
  std::optional<std::thread> timer;
  {
    std::lock_guard lock(s.timerMutex);
    if (!s.timer) return;
    s.timerStop = true;
    timer = std::move(s.timer);
    s.timer.reset();
  }
  s.timerWake.notify_all();
  if (timer->joinable()) timer->join();
}

}  // namespace

std::chrono::seconds AnalyticsService::Backoff(int failures) noexcept {
  const int n = std::clamp(failures, 1, 4);
  return std::min<std::chrono::seconds>(kFlushInterval * (1 << (n - 1)), kMaxBackoff);
}

void AnalyticsService::Start() {
  State& s = S();
  try {
    std::lock_guard timerLock(s.timerMutex);
    if (s.timer) return;
    {
      std::lock_guard lock(s.mutex);
      EnsureLoadedLocked(s);
    }
    s.timerStop = false;
    s.timer.emplace([] {
      State& st = S();
      std::unique_lock lock(st.timerMutex);
      for (;;) {
        if (st.timerWake.wait_for(lock, kFlushInterval, [&] { return st.timerStop; })) return;
        lock.unlock();
        (void)FlushAsync();
        lock.lock();
      }
    });
  } catch (...) {
  }
}

void AnalyticsService::Track(std::string_view name, const std::optional<AnalyticsProperties>& properties) {
  try {
    if (IsBlank(name)) return;
    PendingAnalyticsEvent event;
    event.Name = std::string(name);
    event.OccurredAt = ToOffset(Now());
    event.ClientEventId = json::Guid::NewGuid();
    if (properties && !properties->empty()) event.Properties = *properties;
    event.OrderId = CurrentOrderId();
    std::size_t queued = 0;
    {
      State& s = S();
      std::lock_guard lock(s.mutex);
      EnsureLoadedLocked(s);
      s.queue.push_back(std::move(event));
      CapQueue(s);
      PersistLocked(s);
      queued = s.queue.size();
    }
    if (queued >= kEarlyFlushCount) (void)FlushAsync();
  } catch (...) {
  }
}

std::shared_future<void> AnalyticsService::FlushAsync() {
  State& s = S();
  std::promise<void> ready;
  ready.set_value();
  std::shared_future<void> none = ready.get_future().share();
  if (!s.gate.try_acquire()) return none;
  try {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    ThreadPool::Shared().Submit([done] {
      try {
        FlushCore(false);
      } catch (...) {
      }
      S().gate.release();
      done->set_value();
    });
    return finished;
  } catch (...) {
    s.gate.release();
    return none;
  }
}

void AnalyticsService::FlushBeforeLogout() { DrainBlocking(kGateWait, kDeliveryWait); }

void AnalyticsService::Reset() {
  State& s = S();
  try {
    s.generation.fetch_add(1);
    std::lock_guard lock(s.mutex);
    s.queue.clear();
    PersistLocked(s);
  } catch (...) {
  }
}

void AnalyticsService::Shutdown() {
  try {
    StopTimer();
    {
      State& s = S();
      std::lock_guard lock(s.mutex);
      PersistLocked(s);
    }
    DrainBlocking(kGateWait, kDeliveryWait);
  } catch (...) {
  }
}

std::string AnalyticsService::OutboxPath() {
  auto file = OutboxFile();
  return file ? platform::paths::PathText(*file) : std::string();
}

void AnalyticsService::SetClockForTests(Clock clock) {
  std::lock_guard lock(S().hooksMutex);
  S().clock = std::move(clock);
}

void AnalyticsService::SetSenderForTests(Sender sender) {
  std::lock_guard lock(S().hooksMutex);
  S().sender = std::move(sender);
}

std::vector<PendingAnalyticsEvent> AnalyticsService::QueuedForTests() {
  std::lock_guard lock(S().mutex);
  return {S().queue.begin(), S().queue.end()};
}

void AnalyticsService::ResetForTests() {
  State& s = S();
  StopTimer();
  s.gate.acquire();  // a delivery still running ends first
  {
    std::lock_guard lock(s.mutex);
    s.queue.clear();
    s.inFlight.reset();
    s.loaded = false;
    s.failures = 0;
    s.nextAllowed = TimePoint::min();
  }
  s.gate.release();
  SetClockForTests({});
  SetSenderForTests({});
}

}  // namespace vexil::backend
