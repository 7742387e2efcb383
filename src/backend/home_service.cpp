/*
 * Keeps one process-wide reply behind a mutex and lets callers that find it stale share a single
 * download. Get checks the cache, then either runs Fetch on its own thread or waits for the flight
 * already there; GetAsync moves that whole call to the pool. Fetch posts the request, passes the
 * body to ReadFeed, and stores the reply or the error text. A failure leaves the old reply and its
 * time alone, so once that reply has expired the next Get tries again.
 */
#include "backend/home_service.h"

#include <mutex>

#include "core/crash_log.h"
#include "json/vexil_json_context.h"
#include "transport/api_endpoints.h"
#include "transport/api_helper.h"
#include "util/error.h"
#include "util/thread_pool.h"

namespace vexil::backend {
namespace {

using Reply = std::shared_ptr<const HomeResponse>;

// The starter sets the promise once; each caller, the starter too, reads the shared future.
struct Flight {
  std::promise<Reply> Promise;
  // Must stay below Promise: members are initialised in order of declaration, and this one draws
  // on it.
  std::shared_future<Reply> Result = Promise.get_future().share();
};

struct State {
  // Guards all the other members. It is not recursive, so Now and the other locking methods must
  // not be called while it is held.
  std::mutex Gate;
  Reply Cached;
  std::chrono::system_clock::time_point StoredAt;
  std::shared_ptr<Flight> InFlight;
  int Waiters = 0;
  std::optional<std::string> LastError;
  std::function<std::chrono::system_clock::time_point()> Clock;
  std::function<void()> FetchHook;
};

State& S() {
  static State state;
  return state;
}

std::chrono::system_clock::time_point Now() {
  auto& s = S();
  // Copied out so that the clock runs without the gate and may itself call the service.
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard lock(s.Gate);
    clock = s.Clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string ParseFailure(const std::string& message) {
  // Cut on a whole UTF-8 character: the text reaches the page.
  constexpr std::size_t kShown = 200;
  // Here `end` counts bytes and `count` characters: for a two-byte "é" the inner loop takes the
  // second byte, giving end 2 and count 1.
  std::size_t count = 0, end = 0;
  while (end < message.size() && count < kShown) {
    ++end;
    while (end < message.size() && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) ++end;
    ++count;
  }
  std::string text = "Failed to parse response. Body: " + message.substr(0, end);
  if (end < message.size()) text += "\u2026";
  return text;
}

}  // namespace

std::optional<HomeResponse> HomeService::ReadFeed(std::string_view text, std::vector<json::DroppedItem>& dropped) {
  try {
    // Empty text and a JSON null both give none, which Fetch reports as a parse failure.
    if (text.empty()) return std::nullopt;
    json::JsonValue root = json::ParseJson(text);
    if (root.is_null()) return std::nullopt;
    const auto add = [&](std::vector<json::DroppedItem> more, std::string_view list) {
      for (auto& d : more) {
        // Id "7" from the news list becomes "news 7", and an empty Id just "news", so the log
        // tells the lists apart.
        d.Id = std::string(list) + (d.Id.empty() ? "" : " " + d.Id);
        dropped.push_back(std::move(d));
      }
    };
    if (auto* news = json::FindMember(root, "news")) add(json::DropUnreadable<HomeNewsItem>(*news, true), "news");
    if (auto* videos = json::FindMember(root, "videos")) add(json::DropUnreadable<HomeVideo>(*videos, true), "videos");
    for (const std::string_view name : {"major", "minor"}) {
      if (auto d = json::DropUnreadableMember<HomeUpdate>(root, name)) dropped.push_back(std::move(*d));
    }
    for (const std::string_view name : {"latestVideo", "recommendedVideo"}) {
      if (auto d = json::DropUnreadableMember<HomeVideo>(root, name)) dropped.push_back(std::move(*d));
    }
    // Converted last, when the unreadable entries are already out of the tree.
    return json::VexilJsonContext::Default().FromNode<HomeResponse>(root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Reply HomeService::Fetch() {
  auto& s = S();
  std::optional<std::string> failure;
  Reply fresh;
  try {
    std::function<void()> hook;
    {
      std::lock_guard lock(s.Gate);
      hook = s.FetchHook;
    }
    // Inside the try, so a hook that throws counts as a failed fetch.
    if (hook) hook();
    const ApiResponse response = ApiHelper::Post(ApiEndpoints::Get().Home, HomeRequest{});
    if (response.Error) {
      failure = "API error: " + *response.Error;
    } else if (!response.Message) {
      failure = "API returned empty body.";
    } else if (std::vector<json::DroppedItem> dropped; auto parsed = ReadFeed(*response.Message, dropped)) {
      // Dropped entries are only logged: the fetch still succeeds and clears the last error.
      if (!dropped.empty()) {
        shell::CrashLog::Write(std::make_exception_ptr(json::JsonError(json::DescribeDropped("Home entries", dropped))),
                               "HomeService.Fetch");
      }
      fresh = std::make_shared<const HomeResponse>(std::move(*parsed));
    } else {
      failure = ParseFailure(*response.Message);
    }
  } catch (const std::exception& e) {
    failure = ExceptionTypeName(e) + ": " + e.what();
  } catch (...) {
    failure = "Exception: Unknown failure.";
  }
  // Read before the lock, because Now takes the gate itself. After a failure the time is not used.
  const auto now = fresh ? Now() : std::chrono::system_clock::time_point{};
  std::lock_guard lock(s.Gate);
  if (!fresh) {
    s.LastError = std::move(failure);
    return s.Cached;
  }
  s.LastError.reset();
  s.Cached = fresh;
  s.StoredAt = now;
  return fresh;
}

Reply HomeService::Get() {
  auto& s = S();
  const auto now = Now();
  std::shared_ptr<Flight> flight;
  bool starter = false;
  {
    std::lock_guard lock(s.Gate);
    // Strictly less: a reply stored at 12:00:00 is served at 12:04:59 and fetched anew at
    // 12:05:00.
    if (s.Cached && now - s.StoredAt < kCacheDuration) return s.Cached;
    if (!s.InFlight) {
      s.InFlight = std::make_shared<Flight>();
      starter = true;
    } else {
      ++s.Waiters;
    }
    // An own reference keeps the flight alive after another caller has taken it out of the state.
    flight = s.InFlight;
  }
  if (starter) {
    // The starter runs the fetch itself, so no pool thread waits for another.
    flight->Promise.set_value(Fetch());
  }
  // Ready at once for the starter. The others block here without the gate, which Fetch needs to
  // store its result.
  Reply result = flight->Result.get();
  {
    std::lock_guard lock(s.Gate);
    if (!starter) --s.Waiters;
    // Only the fetch this caller waited for is forgotten: a late waiter of an old fetch
    // must not drop a newer one, or two fetches would run side by side.
    if (s.InFlight == flight) s.InFlight.reset();
  }
  return result;
}

std::future<Reply> HomeService::GetAsync() {
  // A packaged_task can only be moved; holding it by shared_ptr makes the lambda copyable.
  auto task = std::make_shared<std::packaged_task<Reply()>>([] { return Get(); });
  auto future = task->get_future();
  ThreadPool::Shared().Submit([task] { (*task)(); });
  return future;
}

std::optional<std::string> HomeService::LastError() {
  auto& s = S();
  std::lock_guard lock(s.Gate);
  return s.LastError;
}

void HomeService::SetClockForTests(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& s = S();
  std::lock_guard lock(s.Gate);
  s.Clock = std::move(clock);
}

void HomeService::SetFetchHookForTests(std::function<void()> hook) {
  auto& s = S();
  std::lock_guard lock(s.Gate);
  s.FetchHook = std::move(hook);
}

int HomeService::WaitersForTests() {
  auto& s = S();
  std::lock_guard lock(s.Gate);
  return s.Waiters;
}

void HomeService::ResetForTests() {
  auto& s = S();
  std::lock_guard lock(s.Gate);
  s.Cached.reset();
  s.StoredAt = {};
  s.InFlight.reset();
  s.Waiters = 0;
  s.LastError.reset();
  // Empty functions bring back the system clock and a fetch without a hook.
  s.Clock = nullptr;
  s.FetchHook = nullptr;
}

}  // namespace vexil::backend
