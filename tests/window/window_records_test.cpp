#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/window_records.h"
#include "json/vexil_json_context.h"

namespace {

using namespace vexil::bridge;

std::string Json(const auto& record) { return vexil::json::VexilJsonContext::Default().Serialize(record); }

TEST(WindowRecords, WriteEveryMemberInOrderEvenWhenEmpty) {
  EXPECT_EQ(Json(WindowStateResponse{false}), R"({"maximized":false})");
  EXPECT_EQ(Json(WindowStateChangedEvent{true}), R"({"maximized":true})");
  EXPECT_EQ(Json(ProgramsListResponse{}), R"({"programs":[]})");
  EXPECT_EQ(Json(ProgramsListResponse{{{"tool", "Tool", "Does things", ""}, {"b", "B", "", "https://x/i.png?v=1"}}}),
            R"({"programs":[{"id":"tool","name":"Tool","blurb":"Does things","iconUrl":""},)"
            R"({"id":"b","name":"B","blurb":"","iconUrl":"https://x/i.png?v=1"}]})");
  EXPECT_EQ(Json(DownloadProgressEvent{"tool", "extracting", 0}), R"({"id":"tool","phase":"extracting","percent":0})");
}

TEST(WindowRecords, IconUrlCarriesTheEncodedVersion) {
  const struct {
    std::optional<std::string> Url;
    std::string Version;
    std::string Expected;
  } cases[] = {
      {std::nullopt, "1.0", ""},
      {"", "1.0", ""},
      {"https://cdn.example/i.png", "1.2.3", "https://cdn.example/i.png?v=1.2.3"},
      {"https://cdn.example/i.png?size=64", "1.2.3", "https://cdn.example/i.png?size=64&v=1.2.3"},
      {"https://cdn.example/i.png", "2 beta/rc+1", "https://cdn.example/i.png?v=2%20beta%2Frc%2B1"},
      {"https://cdn.example/i.png", "A-z_0.9~", "https://cdn.example/i.png?v=A-z_0.9~"},
      {"https://cdn.example/i.png", "\xC3\xA9", "https://cdn.example/i.png?v=%C3%A9"},  // UTF-8 bytes, upper-case hex
      {"https://cdn.example/i.png", "", "https://cdn.example/i.png?v="},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramIconUrl(c.Url, c.Version), c.Expected) << c.Version;
}

TEST(WindowRecords, PercentRoundsAndStaysInRange) {
  const std::pair<double, std::int32_t> cases[] = {
      {0.0, 0},
      {0.004, 0},
      {0.29, 29},  // 0.29 * 100 is 28.999... in binary: a whole percent stays that percent
      {0.57, 57},
      {0.994, 99},
      {1.0, 100},
      {-0.5, -50},
      {std::nan(""), 0},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& [fraction, percent] : cases) EXPECT_EQ(DownloadPercent(fraction), percent) << fraction;
}

}  // namespace
