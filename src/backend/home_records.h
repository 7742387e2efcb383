#pragma once
// The home feed as the server delivers it from "/home": release notes, news and videos.
// Every member may be absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::backend {

// Body of "/home": written as {}.
struct HomeRequest {
  bool operator==(const HomeRequest&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// One release-notes post.
struct HomeUpdate {
  std::optional<std::string> Title;
  std::optional<std::string> Body;  // markdown
  json::DateTimeOffset Timestamp;
  bool IsMinor = false;

  bool operator==(const HomeUpdate&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct HomeNewsItem {
  std::optional<std::string> Title;
  std::optional<std::string> Url;
  std::optional<std::string> Source;  // the publisher's name
  std::optional<std::string> Thumbnail;
  json::DateTimeOffset PublishedAt;

  bool operator==(const HomeNewsItem&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct HomeVideo {
  std::optional<std::string> Title;
  std::optional<std::string> Url;
  std::optional<std::string> Thumbnail;
  json::DateTimeOffset Published;
  std::int64_t Views = 0;

  bool operator==(const HomeVideo&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// Reply of "/home". A null entry of a list is kept as none, so that its readers can tell.
struct HomeResponse {
  std::optional<HomeUpdate> Major;
  std::optional<HomeUpdate> Minor;
  std::optional<std::vector<std::optional<HomeNewsItem>>> News;
  std::optional<HomeVideo> LatestVideo;
  std::optional<HomeVideo> RecommendedVideo;
  std::optional<std::vector<std::optional<HomeVideo>>> Videos;

  bool operator==(const HomeResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::backend

VEXIL_JSON_RECORD(vexil::backend::HomeRequest)
VEXIL_JSON_RECORD(vexil::backend::HomeUpdate, VEXIL_FIELD(Title), VEXIL_FIELD(Body), VEXIL_FIELD(Timestamp),
                  VEXIL_FIELD(IsMinor))
VEXIL_JSON_RECORD(vexil::backend::HomeNewsItem, VEXIL_FIELD(Title), VEXIL_FIELD(Url), VEXIL_FIELD(Source),
                  VEXIL_FIELD(Thumbnail), VEXIL_FIELD(PublishedAt))
VEXIL_JSON_RECORD(vexil::backend::HomeVideo, VEXIL_FIELD(Title), VEXIL_FIELD(Url), VEXIL_FIELD(Thumbnail),
                  VEXIL_FIELD(Published), VEXIL_FIELD(Views))
VEXIL_JSON_RECORD(vexil::backend::HomeResponse, VEXIL_FIELD(Major), VEXIL_FIELD(Minor), VEXIL_FIELD(News),
                  VEXIL_FIELD(LatestVideo), VEXIL_FIELD(RecommendedVideo), VEXIL_FIELD(Videos))
