#pragma once
// The analytics outbox: usage events queued in memory, kept in "analytics-outbox.json" in
// the protected data folder until the server has them, and delivered to "/analytics" in
// batches of at most 200 through the sealed transport.
//
// - Delivery: every 15 s once started, at once when 40 events wait, and once more, briefly
//   and blocking, before logout (FlushBeforeLogout) and at exit (Shutdown). At most one
//   delivery runs at a time; it holds the flush gate until its send has ended, also when a
//   drain has stopped waiting for it, so no second batch can overwrite the one in flight.
// - Failures back off 15, 30, 60 and then 120 s; forced deliveries ignore the back-off.
// - At most 1,000 events wait (the oldest go first), also after a failed batch returns.
// - Each event keeps the order identifier of the session it was recorded in: a batch holds
//   events of one identifier only and is sent under it, so events left by an earlier run or
//   another account never go out under the current account.
// - The file is shared by every running copy of the program (windows and the notification
//   agent): each reads it under a file lock before changing it, merges by event id and writes
//   it whole through a temporary file, and only one copy delivers at a time, taking its batch
//   from the file, so no copy's events are lost or sent twice.
// - The file holds the batch in flight, then the queue, one event a line, each with a check
//   of its content. A file that cannot be read whole is set aside as
//   "analytics-outbox.damaged.json", the copies set aside before moving on to
//   "analytics-outbox.damaged-1.json" and "-2.json" (the three newest are kept); every event
//   whose line reads and whose check matches is kept, and no event is taken otherwise (files
//   of earlier builds, without checks, still read). Events older than 7 days are dropped when
//   the file is loaded.
//
// No operation throws or shows anything; delivery is at least once.

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/date_time.h"
#include "json/guid.h"
#include "json/json_entry.h"
#include "transport/api_records.h"

namespace vexil::backend {

// Ordinal key order, as the server receives them.
using AnalyticsProperties = std::map<std::string, std::string>;

// One usage event as the server receives it.
struct AnalyticsEvent {
  std::string Name;
  json::DateTimeOffset OccurredAt;  // UTC
  json::Guid ClientEventId;         // kept across re-sends and runs
  std::optional<AnalyticsProperties> Properties;

  bool operator==(const AnalyticsEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The body of one delivery.
struct AnalyticsRequest {
  std::optional<std::string> OrderId;  // the order identifier the batch's events were recorded under
  std::optional<json::Guid> DeviceId;
  std::string AppVersion;
  json::Guid SessionId;  // the run's
  std::string OsVersion;
  std::vector<AnalyticsEvent> Events;  // oldest first

  bool operator==(const AnalyticsRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One event as the outbox file keeps it: the event and the order identifier of the session
// it was recorded in (none for an anonymous session, and for files of earlier builds).
struct PendingAnalyticsEvent {
  std::string Name;
  json::DateTimeOffset OccurredAt;
  json::Guid ClientEventId;
  std::optional<AnalyticsProperties> Properties;
  std::optional<std::string> OrderId;

  bool operator==(const PendingAnalyticsEvent&) const = default;
  [[nodiscard]] std::string ToString() const;
};

class AnalyticsService {
public:
  static constexpr std::size_t kMaxQueued = 1000;
  static constexpr std::size_t kMaxBatch = 200;
  static constexpr std::size_t kEarlyFlushCount = 40;
  static constexpr std::chrono::seconds kFlushInterval{15};
  static constexpr std::chrono::seconds kMaxBackoff{120};
  static constexpr std::chrono::hours kMaxEventAge{24 * 7};
  static constexpr std::chrono::seconds kGateWait{1};
  static constexpr std::chrono::seconds kDeliveryWait{2};
  static constexpr std::string_view kOutboxFileName = "analytics-outbox.json";
  static constexpr std::string_view kDamagedFileName = "analytics-outbox.damaged.json";
  static constexpr std::size_t kDamagedCopiesKept = 3;

  // Loads the outbox and starts the 15 s flush timer; a second call does nothing.
  static void Start();
  // Queues one event under the current session's order identifier and writes the outbox;
  // a blank name is ignored. Never touches the network on the caller's thread.
  static void Track(std::string_view name, const std::optional<AnalyticsProperties>& properties = std::nullopt);
  // Delivers one batch on the pool unless a delivery runs or the back-off holds; the
  // future is ready when this attempt is over.
  static std::shared_future<void> FlushAsync();
  // Waits up to 1 s for the gate, then up to 2 s for one forced delivery.
  static void FlushBeforeLogout();
  // Forgets every queued event; a batch in flight is dropped if its send fails.
  static void Reset();
  // Stops the timer, writes the outbox, then drains like FlushBeforeLogout.
  static void Shutdown();
  [[nodiscard]] static std::string OutboxPath();

  // Tests: the clock that stamps events and times the back-off; an empty function restores
  // the system clock.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static void SetClockForTests(Clock clock);
  // Tests: what a delivery sends with; an empty function restores the sealed transport.
  using Sender = std::function<ApiResponse(const AnalyticsRequest&)>;
  static void SetSenderForTests(Sender sender);
  // Tests: a snapshot of the queue, and everything back to a fresh process (waits for a
  // delivery that is still running).
  [[nodiscard]] static std::vector<PendingAnalyticsEvent> QueuedForTests();
  static void ResetForTests();

  // The back-off after `failures` consecutive failures: 15 s doubled per further failure,
  // at most 120 s.
  [[nodiscard]] static std::chrono::seconds Backoff(int failures) noexcept;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::AnalyticsEvent, VEXIL_FIELD(Name), VEXIL_FIELD(OccurredAt),
                  VEXIL_FIELD(ClientEventId), VEXIL_FIELD(Properties))
VEXIL_JSON_RECORD(vexil::backend::AnalyticsRequest, VEXIL_FIELD(OrderId), VEXIL_FIELD(DeviceId),
                  VEXIL_FIELD(AppVersion), VEXIL_FIELD(SessionId), VEXIL_FIELD(OsVersion), VEXIL_FIELD(Events))
VEXIL_JSON_RECORD(vexil::backend::PendingAnalyticsEvent, VEXIL_FIELD(Name), VEXIL_FIELD(OccurredAt),
                  VEXIL_FIELD(ClientEventId), VEXIL_FIELD(Properties), VEXIL_FIELD(OrderId))
