#include "backend/analytics_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>

#include "core/crash_log.h"
#include "core/session_state.h"
#include "core/system_directories.h"
#include "features/machine/user_information_service.h"
#include "json/json_reader.h"
#include "json/naming.h"
#include "json/vexil_json_context.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "transport/device_id_storage.h"
#include "util/thread_pool.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vexil::backend {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

using EventKey = std::array<std::uint8_t, 16>;

EventKey KeyOf(const PendingAnalyticsEvent& event) { return event.ClientEventId.Bytes; }

struct State {
  // Guards the queue, the batch in flight, the file and the hooks' use.
  std::mutex mutex;
  std::deque<PendingAnalyticsEvent> queue;
  std::optional<std::vector<PendingAnalyticsEvent>> inFlight;
  // The outbox is shared with the program's other copies (a second window, the notification
  // agent), so it is merged by event id under a file lock rather than overwritten:
  // `writtenOrder` holds the ids the file held after this copy's last look at it, in the
  // file's order (one gone from it since was delivered or dropped by another copy),
  // `removed` the ids this copy still has to take out of it (delivered or reset) when a
  // write failed.
  std::vector<EventKey> writtenOrder;
  std::set<EventKey> removed;
  // The outbox lock's length after this copy's last look (see WriteCount).
  std::optional<std::uintmax_t> writeCount;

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
    return shell::SystemDirectories::ProtectedData() / platform::paths::ToPath(AnalyticsService::kOutboxFileName);
  } catch (...) {
    return std::nullopt;
  }
}

void CapQueue(State& s) {
  while (s.queue.size() > AnalyticsService::kMaxQueued) s.queue.pop_front();
}

// A lock file beside the outbox: "<outbox>.lock" guards reading and writing the outbox,
// "<outbox>.send.lock" is held by the one copy whose delivery is out. Empty when the folder
// cannot hold one; the copy then keeps its events in memory.
struct FileLock {
  platform::LockedAppendFile File;
  fs::path Path;
};

std::optional<FileLock> TakeFileLock(std::string_view suffix) noexcept {
  try {
    auto file = OutboxFile();
    if (!file) return std::nullopt;
    fs::path path = *file;
    path += platform::paths::ToPath(suffix);
    // Never started again: its length counts the outbox's writes (below).
    auto lock = platform::LockedAppendFile::Open(path, std::numeric_limits<std::uintmax_t>::max());
    if (!lock) return std::nullopt;
    return FileLock{std::move(*lock), std::move(path)};
  } catch (...) {
    return std::nullopt;
  }
}

// Every copy that changes the outbox adds one byte to the outbox lock's file: a copy that
// finds the length it left knows the file holds just what it wrote, and need not read it.
std::optional<std::uintmax_t> WriteCount(const FileLock& lock) noexcept {
  std::error_code ec;
  const auto size = fs::file_size(lock.Path, ec);
  if (ec) return std::nullopt;
  return size;
}

// The outbox holds one event a line, each with a check of what it holds: after damage, every
// line it did not touch still reads, and an event is taken only as it was written. Files of
// earlier builds hold the array on one line and no checks.
constexpr std::string_view kCheckMember = "check";

// The first 8 bytes of the SHA-256 of an event's text, in hexadecimal.
std::string CheckOf(std::string_view eventText) {
  const auto digest = platform::crypto::Sha256(eventText);
  return platform::crypto::ToHex(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string OutboxText(const std::vector<PendingAnalyticsEvent>& content) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < content.size(); ++i) {
    std::string event = json::JsonHelper::Serialize(content[i]);
    const std::string check = CheckOf(event);
    event.pop_back();  // the object's closing brace
    text += event;
    text += ",\"";
    text += kCheckMember;
    text += "\":\"" + check + "\"}";
    text += i + 1 < content.size() ? ",\n" : "\n";
  }
  text += "]\n";
  return text;
}

// Under the outbox lock: writes the events whole through a temporary file renamed over the
// outbox, so that no reader ever sees half a file; none deletes it. False on any failure.
bool WriteOutbox(const std::vector<PendingAnalyticsEvent>& content) noexcept {
  try {
    auto file = OutboxFile();
    if (!file) return false;
    std::error_code ec;
    if (content.empty()) {
      fs::remove(*file, ec);
      return !ec;
    }
    const std::string text = OutboxText(content);
    fs::path temp = *file;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
      if (!out) {
        out.close();
        fs::remove(temp, ec);
        return false;
      }
    }
    fs::rename(temp, *file, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
  } catch (...) {
    return false;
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

// An element of the file: an event object, with its check when it has one (names are matched
// without regard to case, as everywhere in the file).
struct Element {
  json::JsonValue Node;
  std::optional<std::string> Check;
};

Element Split(json::JsonValue node) {
  Element element;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (json::EqualsIgnoreCase(it.key(), kCheckMember)) {
        if (it->is_string()) element.Check = it->get<std::string>();
        node.erase(it);
        break;
      }
    }
  }
  element.Node = std::move(node);
  return element;
}

// The event of an element when it reads, and, when it has a check, only if that matches its
// text as this build writes it.
std::optional<PendingAnalyticsEvent> ReadElement(const Element& element) {
  auto event = ReadEvent(element.Node);
  if (!event || !element.Check) return event;
  if (*element.Check != CheckOf(json::JsonHelper::Serialize(*event))) return std::nullopt;
  return event;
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

// The elements of a file of an earlier build that does not parse whole (cut short, or spoiled
// in the middle): the array's elements are read one by one up to where the text gives out.
std::vector<json::JsonValue> SalvageArray(std::string_view text) {
  std::vector<json::JsonValue> nodes;
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  skipSpace();
  if (i >= text.size() || text[i] != '[') return nodes;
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
      nodes.push_back(json::ParseJson(text.substr(i, end - i)));
    } catch (...) {
    }
    if (end == i) break;
    i = end;
  }
  return nodes;
}

// The elements of a file of one event a line that does not parse whole: each line is read on
// its own, from its first brace to its last (a line end is never inside an event's text).
std::vector<json::JsonValue> SalvageLines(std::string_view text) {
  std::vector<json::JsonValue> nodes;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto open = line.find('{');
    const auto close = line.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    try {
      nodes.push_back(json::ParseJson(line.substr(open, close - open + 1)));
    } catch (...) {
    }
  }
  return nodes;
}

struct LoadedOutbox {
  std::vector<PendingAnalyticsEvent> Events;
  bool Damaged = false;
};

LoadedOutbox ParseOutbox(std::string_view text) {
  LoadedOutbox loaded;
  std::vector<json::JsonValue> nodes;
  try {
    json::JsonValue node = json::ParseJson(text);
    if (node.is_null()) return loaded;
    if (!node.is_array()) {
      loaded.Damaged = true;
      return loaded;
    }
    for (auto& element : node) nodes.push_back(std::move(element));
  } catch (...) {
    loaded.Damaged = true;
    // A file of this build: a line end before an event, or a check, survived the damage.
    const bool byLine = text.find("\n{") != std::string_view::npos ||
                        text.find("\"" + std::string(kCheckMember) + "\":") != std::string_view::npos;
    nodes = byLine ? SalvageLines(text) : SalvageArray(text);
  }
  // An element without a check reads as files of earlier builds do, unless the file carries
  // checks (one that matches): a check lost with damage leaves nothing to vouch for the rest.
  struct Read {
    std::optional<PendingAnalyticsEvent> Event;
    bool HasCheck = false;
  };
  std::vector<Read> reads;
  reads.reserve(nodes.size());
  bool checked = false;
  for (auto& node : nodes) {
    const Element element = Split(std::move(node));
    Read read{ReadElement(element), element.Check.has_value()};
    checked |= read.HasCheck && read.Event;
    reads.push_back(std::move(read));
  }
  for (auto& read : reads) {
    if (read.Event && (read.HasCheck || !checked)) {
      loaded.Events.push_back(std::move(*read.Event));
    } else {
      loaded.Damaged = true;  // skipped, the rest is kept
    }
  }
  return loaded;
}

// The kept copy `n` of a damaged outbox: the newest under the damaged name, older ones
// numbered after it ("….damaged-1.json").
fs::path DamagedCopy(const fs::path& dir, std::size_t n) {
  constexpr std::string_view name = AnalyticsService::kDamagedFileName;
  constexpr std::string_view extension = ".json";
  static_assert(name.ends_with(extension));
  if (n == 0) return dir / platform::paths::ToPath(name);
  const std::string numbered = std::string(name.substr(0, name.size() - extension.size())) + "-" +
                               std::to_string(n) + std::string(extension);
  return dir / platform::paths::ToPath(numbered);
}

// Under the outbox lock: moves a damaged outbox aside as the newest kept copy, each earlier
// copy one place older and the oldest beyond the kept number gone, so no later damage writes
// over the one before. A copy missing from the row leaves a gap, not a failure. An outbox
// that cannot be moved is deleted: what could be read from it is kept in the queue.
void SetAsideDamaged(const fs::path& file) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::remove(DamagedCopy(dir, AnalyticsService::kDamagedCopiesKept - 1), ec);
  for (std::size_t n = AnalyticsService::kDamagedCopiesKept - 1; n > 0; --n) {
    fs::rename(DamagedCopy(dir, n - 1), DamagedCopy(dir, n), ec);
  }
  fs::rename(file, DamagedCopy(dir, 0), ec);
  if (ec) fs::remove(file, ec);
}

struct OutboxContent {
  std::vector<PendingAnalyticsEvent> Events;  // the ones to keep
  bool Rewrite = false;                       // the file holds more than those, or is damaged
};

// Under the outbox lock: the events in the file that are still worth sending. A damaged file
// is set aside for a look, keeping every event that could be read.
OutboxContent ReadOutbox() {
  OutboxContent content;
  auto file = OutboxFile();
  if (!file) return content;
  std::error_code ec;
  if (!fs::exists(*file, ec)) return content;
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
  std::set<EventKey> seen;
  for (auto& event : loaded.Events) {
    if (IsBlank(event.Name) || event.OccurredAt.UtcTicks() < cutoff || !seen.insert(KeyOf(event)).second) {
      content.Rewrite = true;
      continue;
    }
    content.Events.push_back(std::move(event));
  }
  if (loaded.Damaged) {
    SetAsideDamaged(*file);
    content.Rewrite = true;
  }
  return content;
}

// Under the lock: brings the queue together with the outbox file, runs `change` on the
// queue, and writes the file again when it no longer holds exactly what is pending here (the
// batch in flight, then the queue). Events another copy added join the back of the queue;
// events another copy delivered or dropped leave it. Without the file lock the queue alone
// changes, and the events wait in memory.
template <class Change>
void SyncLocked(State& s, Change&& change) {
  auto lock = TakeFileLock(".lock");
  if (!lock) {
    for (auto it = s.queue.begin(); it != s.queue.end();) it = s.removed.count(KeyOf(*it)) ? s.queue.erase(it) : it + 1;
    s.removed.clear();
    change(s);
    CapQueue(s);
    return;
  }
  const auto count = WriteCount(*lock);
  OutboxContent file;
  std::vector<EventKey> fileOrder;
  // The ids the file held after this copy's last look, needed only when it may have changed
  // since: a file as this copy left it holds exactly those.
  std::set<EventKey> lastSeen;
  if (count && s.writeCount == count) {
    fileOrder = s.writtenOrder;  // as this copy left it
  } else {
    try {
      file = ReadOutbox();
    } catch (...) {
    }
    for (const auto& e : file.Events) fileOrder.push_back(KeyOf(e));
    lastSeen.insert(s.writtenOrder.begin(), s.writtenOrder.end());
  }
  const std::set<EventKey> inFile(fileOrder.begin(), fileOrder.end());
  const auto gone = [&](const PendingAnalyticsEvent& e) {
    const auto key = KeyOf(e);
    return s.removed.count(key) || (!inFile.count(key) && lastSeen.count(key));
  };
  for (auto it = s.queue.begin(); it != s.queue.end();) it = gone(*it) ? s.queue.erase(it) : it + 1;
  std::set<EventKey> here;
  if (s.inFlight) {
    for (const auto& e : *s.inFlight) here.insert(KeyOf(e));
  }
  for (const auto& e : s.queue) here.insert(KeyOf(e));
  for (auto& e : file.Events) {
    if (!here.count(KeyOf(e)) && !s.removed.count(KeyOf(e))) s.queue.push_back(std::move(e));
  }
  change(s);
  CapQueue(s);

  std::vector<PendingAnalyticsEvent> content;
  if (s.inFlight) {
    for (const auto& e : *s.inFlight)
      if (!gone(e)) content.push_back(e);
  }
  content.insert(content.end(), s.queue.begin(), s.queue.end());
  std::vector<EventKey> order;
  for (const auto& e : content) order.push_back(KeyOf(e));
  if (!file.Rewrite && order == fileOrder) {
    s.writeCount = count;
  } else if (WriteOutbox(content)) {
    s.writeCount = lock->File.Append("+") ? WriteCount(*lock) : std::nullopt;
  } else {
    // The file still holds what it held (or is gone, when it was damaged): events only here
    // are written by a later change.
    if (file.Rewrite) (void)lock->File.Append("+");
    // A damaged file was set aside: none of what it held is there any more.
    s.writtenOrder = file.Rewrite ? std::vector<EventKey>{} : std::move(fileOrder);
    s.writeCount.reset();
    return;
  }
  s.writtenOrder = std::move(order);
  s.removed.clear();
}

void SyncLocked(State& s) {
  SyncLocked(s, [](State&) {});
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
  // Only one copy of the program delivers at a time, and it takes its batch from the file
  // after the previous copy's delivery has left it: no event goes out twice. Taken before the
  // queue's lock, so that waiting for another copy never holds up this copy's Track.
  const auto sending = TakeFileLock(".send.lock");
  std::vector<PendingAnalyticsEvent> batch;
  {
    std::lock_guard lock(s.mutex);
    SyncLocked(s, [&batch](State& st) {
      if (st.queue.empty()) return;
      // One order identifier per batch: the request carries it for every event.
      const auto orderId = st.queue.front().OrderId;
      while (!st.queue.empty() && batch.size() < AnalyticsService::kMaxBatch && st.queue.front().OrderId == orderId) {
        batch.push_back(std::move(st.queue.front()));
        st.queue.pop_front();
      }
      // Still in the file while it is out: a crash during the send loses nothing.
      st.inFlight = batch;
    });
    if (batch.empty()) {
      s.inFlight.reset();
      return;
    }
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
    ++s.failures;
    s.nextAllowed = Now() + AnalyticsService::Backoff(s.failures);
  }
  // A Reset meanwhile (a logout) drops a failed batch: it belongs to the old session.
  const bool requeue = !delivered && generation == s.generation.load();
  SyncLocked(s, [&](State& st) {
    st.inFlight.reset();
    for (auto& e : batch) {
      if (requeue) {
        st.queue.push_back(std::move(e));
      } else {
        st.removed.insert(KeyOf(e));
      }
    }
  });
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
      SyncLocked(s);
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
      SyncLocked(s, [&event](State& st) { st.queue.push_back(std::move(event)); });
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
    // What this copy knows of is forgotten; what another copy added meanwhile stays its own.
    for (const auto& e : s.queue) s.removed.insert(KeyOf(e));
    s.queue.clear();
    SyncLocked(s);
  } catch (...) {
  }
}

void AnalyticsService::Shutdown() {
  try {
    StopTimer();
    {
      State& s = S();
      std::lock_guard lock(s.mutex);
      SyncLocked(s);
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
    s.writtenOrder.clear();
    s.removed.clear();
    s.writeCount.reset();
    s.failures = 0;
    s.nextAllowed = TimePoint::min();
  }
  s.gate.release();
  SetClockForTests({});
  SetSenderForTests({});
}

}  // namespace vexil::backend
