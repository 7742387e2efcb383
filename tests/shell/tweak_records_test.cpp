// The tweak pages' replies in their wire form. The page tests read these files; the handler
// tests check that the handlers answer the fixture catalog (fixtures/tweak_catalog.json)
// with exactly these texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/transport_records.h"
#include "bridge/tweak_records.h"
#include "common/golden.h"
#include "json/vexil_json_context.h"
#include "support/tweak_goldens.h"

namespace vexil::bridge {
namespace {

std::string Json(const auto& record) { return json::VexilJsonContext::Default().Serialize(record); }

TEST(TweakRecords, RepliesInTheWireForm) {
  for (const auto& [name, reply] : testing::TweakListGoldens()) {
    testing::ExpectGolden("tweaks/" + name + ".json", Json(reply));
  }
  testing::ExpectGolden("tweaks/toggle_states.json", Json(testing::ToggleStatesGolden()));
  for (const auto& [name, reply] : testing::SmallReplyGoldens()) testing::ExpectGolden("tweaks/" + name + ".json", reply);
}

TEST(TweakRecords, MembersThatAreAlwaysWrittenAndThoseLeftOut) {
  // A switch with checks and none of the optional data: exactly these members, in order.
  EXPECT_EQ(Json(TweakDto{"a", "A", true, false, false, true, false}),
            R"({"id":"a","name":"A","isToggle":true,"hasEnable":false,"hasDisable":false,"state":true,"partial":false})");
  // A one-shot action: no state, partial false.
  EXPECT_EQ(Json(TweakDto{"r", "R"}), R"({"id":"r","name":"R","isToggle":false,"hasEnable":false,"hasDisable":false,"partial":false})");
  // Texts the catalog left out stay out.
  EXPECT_EQ(Json(TweakDto{}), R"({"isToggle":false,"hasEnable":false,"hasDisable":false,"partial":false})");
  EXPECT_EQ(Json(TweakChoiceOptionDto{"1", "One"}), R"({"value":"1","label":"One","recommended":false})");
  EXPECT_EQ(Json(TweakChoicesDto{"V", std::nullopt, {}}), R"({"valueName":"V","options":[]})");
  EXPECT_EQ(Json(TweakListResponse{}), R"({"tweaks":[]})");
  EXPECT_EQ(Json(ChoiceValueResponse{}), "{}");
  EXPECT_EQ(Json(GpuVendorsResponse{}), R"({"nvidia":false,"amd":false})");
  // An empty service list is written as [], a missing one not at all.
  TweakDto withServices{"s", "S"};
  withServices.Services.emplace();
  EXPECT_EQ(Json(withServices),
            R"({"id":"s","name":"S","isToggle":false,"hasEnable":false,"hasDisable":false,"partial":false,"services":[]})");
  // A null preview line stays null.
  TweakDto withPreview{"p", "P"};
  withPreview.Preview = std::vector<json::Text>{json::Text("a"), json::Text()};
  EXPECT_NE(Json(withPreview).find(R"("preview":["a",null])"), std::string::npos);
}

}  // namespace
}  // namespace vexil::bridge
