// Reads arbitrary texts as a home feed: whatever reads holds no empty news or video entry
// (those are left out), and writes back to a text that reads again to the same feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/home_service.h"
#include "json/vexil_json_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vexil::backend::HomeService;
  std::vector<vexil::json::DroppedItem> dropped;
  const auto feed = HomeService::ReadFeed(std::string_view(reinterpret_cast<const char*>(data), size), dropped);
  if (!feed) return 0;
  if (feed->News)
    for (const auto& n : *feed->News)
      if (!n) std::abort();
  if (feed->Videos)
    for (const auto& v : *feed->Videos)
      if (!v) std::abort();
  const std::string once = vexil::json::JsonHelper::Serialize(*feed);
  std::vector<vexil::json::DroppedItem> none;
  const auto again = HomeService::ReadFeed(once, none);
  if (!again || !none.empty() || *again != *feed) std::abort();
  return 0;
}
