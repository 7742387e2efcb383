/*
 * Holds plain value types with no logic. Item records for an update, a news story and a video nest
 * inside three reply records, and each reply carries its own DebugError beside its data, so items
 * and an error text can travel together. The VEXIL_JSON_RECORD lists at the end repeat the members
 * of each struct, so a member added, renamed or removed above needs the same change there.
 */
#pragma once
// The home tab's replies: release notes, news and videos copied from the home feed, each
// with the feed's last failure text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_entry.h"

namespace vexil::bridge {

struct HomeUpdateDto {
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  // Not optional, unlike the texts, so an update has no separate state for an unknown time.
  json::DateTimeOffset Timestamp;
  bool IsMinor = false;

  bool operator==(const HomeUpdateDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getHomeUpdates".
struct HomeUpdatesResponse {
  // Major and Minor are filled independently; either can be empty while the other is set.
  std::optional<HomeUpdateDto> Major;
  std::optional<HomeUpdateDto> Minor;
  std::optional<std::string> DebugError;

  // Compares DebugError too, so replies with equal updates but different error texts are unequal.
  bool operator==(const HomeUpdatesResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct HomeNewsItemDto {
  std::optional<std::string> Title;
  std::optional<std::string> Url;
  std::optional<std::string> Source;
  std::optional<std::string> Thumbnail;
  json::DateTimeOffset PublishedAt;

  bool operator==(const HomeNewsItemDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getHomeNews".
struct HomeNewsResponse {
  std::vector<HomeNewsItemDto> Items;  // always written
  std::optional<std::string> DebugError;

  bool operator==(const HomeNewsResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

struct HomeVideoDto {
  std::optional<std::string> Title;
  std::optional<std::string> Url;
  std::optional<std::string> Thumbnail;
  json::DateTimeOffset Published;
  // 64 bits wide because a view count can pass 2,147,483,647, the 32-bit limit.
  std::int64_t Views = 0;

  bool operator==(const HomeVideoDto&) const = default;
  [[nodiscard]] std::string ToString() const;
};

// The reply of "getHomeVideos".
struct HomeVideosResponse {
  // Latest and Recommended hold their own copies, not references into Items, so changing Items
  // leaves them as they were.
  std::optional<HomeVideoDto> Latest;
  std::optional<HomeVideoDto> Recommended;
  std::vector<HomeVideoDto> Items;  // always written
  std::optional<std::string> DebugError;

  bool operator==(const HomeVideosResponse&) const = default;
  [[nodiscard]] std::string ToString() const;
};

}  // namespace vexil::bridge

VEXIL_JSON_RECORD(vexil::bridge::HomeUpdateDto, VEXIL_FIELD(Title), VEXIL_FIELD(Body), VEXIL_FIELD(Timestamp),
                  VEXIL_FIELD(IsMinor))
VEXIL_JSON_RECORD(vexil::bridge::HomeUpdatesResponse, VEXIL_FIELD(Major), VEXIL_FIELD(Minor), VEXIL_FIELD(DebugError))
VEXIL_JSON_RECORD(vexil::bridge::HomeNewsItemDto, VEXIL_FIELD(Title), VEXIL_FIELD(Url), VEXIL_FIELD(Source),
                  VEXIL_FIELD(Thumbnail), VEXIL_FIELD(PublishedAt))
VEXIL_JSON_RECORD(vexil::bridge::HomeNewsResponse, VEXIL_FIELD(Items), VEXIL_FIELD(DebugError))
VEXIL_JSON_RECORD(vexil::bridge::HomeVideoDto, VEXIL_FIELD(Title), VEXIL_FIELD(Url), VEXIL_FIELD(Thumbnail),
                  VEXIL_FIELD(Published), VEXIL_FIELD(Views))
VEXIL_JSON_RECORD(vexil::bridge::HomeVideosResponse, VEXIL_FIELD(Latest), VEXIL_FIELD(Recommended), VEXIL_FIELD(Items),
                  VEXIL_FIELD(DebugError))
