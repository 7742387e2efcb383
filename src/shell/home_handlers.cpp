/*
 * Answers the home page's three requests for updates, news and videos from the feed of the home
 * service. Each handler fetches the feed in a background job, copies its part into a reply record
 * and adds the service's last error text. Without a feed the reply is still sent, just with no
 * entries.
 */
#include "shell/home_handlers.h"

#include "backend/home_service.h"
#include "bridge/home_records.h"
#include "util/error.h"

namespace vexil::shell {
namespace {

using namespace bridge;

std::optional<HomeUpdateDto> ToHomeUpdateDto(const std::optional<backend::HomeUpdate>& u) {
  if (!u) return std::nullopt;
  return HomeUpdateDto{u->Title, u->Body, u->Timestamp, u->IsMinor};
}

std::optional<HomeVideoDto> ToHomeVideoDto(const std::optional<backend::HomeVideo>& v) {
  if (!v) return std::nullopt;
  return HomeVideoDto{v->Title, v->Url, v->Thumbnail, v->Published, v->Views};
}

HomeNewsItemDto ToHomeNewsItemDto(const std::optional<backend::HomeNewsItem>& n) {
  // Updates and videos may be absent on their own, but a news list has no place for a gap, so one
  // empty entry fails the whole request.
  if (!n) throw InvalidOperationError("The home feed holds an empty news entry.");
  return HomeNewsItemDto{n->Title, n->Url, n->Source, n->Thumbnail, n->PublishedAt};
}

}  // namespace

void RegisterHomeHandlers(ShellBridge& bridge) {
  bridge.RegisterAsync("getHomeUpdates", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          const auto feed = backend::HomeService::Get();
          HomeUpdatesResponse reply;
          if (feed) {
            reply.Major = ToHomeUpdateDto(feed->Major);
            reply.Minor = ToHomeUpdateDto(feed->Minor);
          }
          // Read after Get(), so that it can reflect the fetch just made.
          reply.DebugError = backend::HomeService::LastError();
          return reply;
        },
        std::move(done));
  });
  bridge.RegisterAsync("getHomeNews", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          const auto feed = backend::HomeService::Get();
          HomeNewsResponse reply;
          // Both the feed and its news list may be missing; either way the reply has no items.
          if (feed && feed->News)
            for (const auto& item : *feed->News) reply.Items.push_back(ToHomeNewsItemDto(item));
          reply.DebugError = backend::HomeService::LastError();
          return reply;
        },
        std::move(done));
  });
  bridge.RegisterAsync("getHomeVideos", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          const auto feed = backend::HomeService::Get();
          HomeVideosResponse reply;
          if (feed) {
            reply.Latest = ToHomeVideoDto(feed->LatestVideo);
            reply.Recommended = ToHomeVideoDto(feed->RecommendedVideo);
            // A missing and an empty list are treated alike: both fall back to the two featured
            // videos.
            if (feed->Videos && !feed->Videos->empty()) {
              for (const auto& video : *feed->Videos) {
                if (!video) throw InvalidOperationError("The home feed holds an empty video entry.");
                // The dereference relies on the check above, since the conversion returns nothing
                // only for an empty entry.
                reply.Items.push_back(*ToHomeVideoDto(video));
              }
            } else {
              // With only a latest video the list has one item; with both it has two, latest
              // first, even if they are the same video.
              if (reply.Latest) reply.Items.push_back(*reply.Latest);
              if (reply.Recommended) reply.Items.push_back(*reply.Recommended);
            }
          }
          reply.DebugError = backend::HomeService::LastError();
          return reply;
        },
        std::move(done));
  });
}

}  // namespace vexil::shell
