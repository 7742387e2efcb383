#pragma once
// The home feed: one sealed "/home" request, its reply kept for 5 minutes, one fetch in
// flight shared by every caller that comes while it runs, and the text of the last failure.
//
// Thread-safe. The gate is held only for the checks and stores, never across the request.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "backend/home_records.h"

namespace vexil::backend {

class HomeService {
public:
  static constexpr std::chrono::minutes kCacheDuration{5};

  // The cached reply while it is fresh (younger than 5 minutes), else the result of the fetch
  // in flight, started by this call when none is: a new reply, or on failure the reply cached
  // before (possibly stale), or none. Blocks; never throws.
  [[nodiscard]] static std::shared_ptr<const HomeResponse> Get();
  // The same on the shared pool.
  [[nodiscard]] static std::future<std::shared_ptr<const HomeResponse>> GetAsync();

  // One request to "/home". A good reply is cached and returned, and clears the last error;
  // a failure sets it and returns the reply cached before, unchanged. Never throws.
  [[nodiscard]] static std::shared_ptr<const HomeResponse> Fetch();

  // The text of the last failure; none after a successful fetch.
  [[nodiscard]] static std::optional<std::string> LastError();

  // Reads a feed, leaving out each entry that does not read (a null news entry, a video whose
  // views are a fraction, an update that is no object) and adding it to `dropped`: one bad
  // entry must not take all three cards down. None when the text is no feed at all.
  [[nodiscard]] static std::optional<HomeResponse> ReadFeed(std::string_view text,
                                                            std::vector<json::DroppedItem>& dropped);

  // Tests: a clock in place of the system's, a step run inside each fetch before it sends,
  // how many callers are waiting for the fetch in flight, and a clean start.
  static void SetClockForTests(std::function<std::chrono::system_clock::time_point()> clock);
  static void SetFetchHookForTests(std::function<void()> hook);
  [[nodiscard]] static int WaitersForTests();
  static void ResetForTests();
};

}  // namespace vexil::backend
