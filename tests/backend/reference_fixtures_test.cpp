// The reference server's fixtures are read by the program's own records, and the catalog
// exercises every kind of state check and action.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "json/vexil_json_context.h"
#include "tweaks/tweak_model.h"

namespace vexil::tweaks {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VEXIL_SOURCE_DIR) + "/tools/reference-server/fixtures/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every "type" of the objects under the members that hold checks or actions.
void CollectKinds(const nlohmann::ordered_json& j, std::set<std::string>& checks, std::set<std::string>& actions,
                  const std::string& member = {}) {
  if (j.is_object()) {
    if (j.contains("type") && (member == "stateChecks" || member == "checks")) checks.insert(j["type"]);
    if (j.contains("type") && (member.ends_with("Actions") || member == "actions")) actions.insert(j["type"]);
    for (const auto& [k, v] : j.items()) CollectKinds(v, checks, actions, k);
  } else if (j.is_array()) {
    for (const auto& e : j) CollectKinds(e, checks, actions, member);
  }
}

TEST(ReferenceFixtures, CatalogAndActionSetsReadAndCoverEveryKind) {
  const auto login = nlohmann::ordered_json::parse(Fixture("login.json"));  // keeps "type" first
  const auto tweaks = json::VexilJsonContext::Default().Deserialize<TweaksResponse>(login["tweaks"].dump());
  EXPECT_GT(tweaks.Tweaks.size(), 10u);
  ASSERT_TRUE(tweaks.BiosTweakCatalog);
  EXPECT_EQ(tweaks.BiosTweakCatalog->size(), 2u);
  const auto sets = json::VexilJsonContext::Default().Deserialize<std::map<std::string, TweakActionSet>>(
      Fixture("tweak-actions.json"));
  for (const auto& t : tweaks.Tweaks) {
    if (t.HasEnable) { EXPECT_TRUE(sets.count(t.Id)) << t.Id << " is marked server-held but has no set"; }
  }

  std::set<std::string> checks, actions;
  CollectKinds(login, checks, actions);
  CollectKinds(nlohmann::ordered_json::parse(Fixture("tweak-actions.json")), checks, actions);
  EXPECT_EQ(checks, (std::set<std::string>{"registryValue", "registryKeyExists", "bcdValue", "mmAgent",
                                           "netAdapterBinding", "forEachInstance"}));
  EXPECT_EQ(actions, (std::set<std::string>{"registryWrite", "registryDelete", "registryDeleteTree", "command",
                                            "powerShell", "serviceSet", "download", "forEachSubKey", "killProcess",
                                            "deleteDirectory"}));
}

// The Radeon choice hands its value to the driver settings as the number of frames: each
// option's value is the number its label shows.
TEST(ReferenceFixtures, TheRadeonFramesOptionsAreTheNumbersTheyShow) {
  const auto login = nlohmann::ordered_json::parse(Fixture("login.json"));
  const nlohmann::ordered_json* options = nullptr;
  for (const auto& t : login["tweaks"]["tweaks"])
    if (t["id"] == "radeon.prerenderedFrames") options = &t["choices"]["options"];
  ASSERT_TRUE(options);
  ASSERT_FALSE(options->empty());
  for (const auto& o : *options) {
    const std::string value = o["value"], label = o["label"];
    EXPECT_EQ(value, label);
    EXPECT_EQ(std::to_string(std::stoi(value)), value) << "a whole number, as the driver settings take it";
  }
}

}  // namespace
}  // namespace vexil::tweaks
