// The BIOS messages over the stand-in setup tool: "initializeBios" and "applyBiosSettings"
// with their reply records, whose texts are the page tests' fixtures (tests/golden/bios/).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bios/support/bios_world.h"
#include "bridge/bios_records.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "features/bios/bios_service.h"
#include "json/vexil_json_context.h"
#include "shell/system_feature_handlers.h"

namespace vexil::testing {
namespace {

using json::JsonValue;

// Sets window.injected if a page ever takes it for markup. Its double quotes also need escaping in
// the JSON replies.
constexpr const char* kMarkup = "<img src=x onerror=\"window.injected=1\">";

// A catalog and firmware whose every text a page could mistake for markup.
const char* const kHostileFirmware =
    "Setup Question\t= <b>Boost</b> \"Mode\" & <img src=x onerror=\"window.injected=1\">\n"
    "BIOS Default\t=[00]Off\n"
    "Options\t=*[00]Off\t// Move \"*\" to the desired Option\n"
    "         [01]On\n"
    "\n"
    "Setup Question\t= Plain\n"
    "BIOS Default\t=[01]On\n"
    "Options\t=[00]Off\t// Move \"*\" to the desired Option\n"
    "         *[01]On\n"
    "\n"
    "Setup Question\t= Third <u>q</u>\n"
    "Options\t=*[00]Off\n"
    "         [01]On\n";

// One group whose titles, ids, questions and descriptions carry markup, beside a plain subgroup
// with two questions and no description. It belongs with kHostileFirmware, which has all three
// questions it asks for.
std::vector<tweaks::BiosTweakGroupDef> HostileCatalog() {
  // Must equal the first "Setup Question" of kHostileFirmware character for character; otherwise
  // the firmware would not have the question and its toggle would not be drawn.
  const std::string question = "<b>Boost</b> \"Mode\" & " + std::string(kMarkup);
  return {tweaks::BiosTweakGroupDef{
      "g<1>",
      "<script>window.injected=1</script>Tuning",
      "Intel",
      {{"x\" onclick=\"window.injected=1", std::string(kMarkup) + " Boost", {{question, "On", std::nullopt}},
        "Turns <i>boost</i> on & " + std::string(kMarkup)},
       {"plain", "Two & more", {{"Plain", "On", std::nullopt}, {"Third <u>q</u>", "On", std::nullopt}}, std::nullopt}}}};
}

// Sends messages through a real bridge to the system feature handlers, which work on the machine
// that world_ sets up. Tests change that machine between calls, and the same bridge sees the
// change.
class BiosHandlersTest : public ::testing::Test {
protected:
  BiosHandlersTest() { shell::RegisterSystemFeatureHandlers(harness_.bridge()); }
  // The sink is static and would outlast the test, so it is emptied here.
  ~BiosHandlersTest() override { features::BiosService::SetAnalyticsSink({}); }

  // The reply record: parsed, and its bytes as the bridge sent them (the golden form).
  struct Answer {
    JsonValue Record;
    std::string Text;
  };
  // A reply with an error fails the test but does not stop it; the caller then gets a null record.
  // Tests that expect an error call the harness directly instead.
  Answer Ask(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    auto reply = harness_.Call(type, payload);
    EXPECT_FALSE(reply.Error) << type << ": " << reply.Error.value_or("");
    return {reply.Payload.value_or(JsonValue()), reply.RecordText};
  }
  // Sends the message anew, as Text does. A test that needs both the record and the text of one
  // reply uses Ask.
  JsonValue Reply(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    return Ask(type, payload).Record;
  }
  std::string Text(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    return Ask(type, payload).Text;
  }

  // A machine of its own for the next case (one machine root at a time).
  BiosWorld& Fresh() {
    world_.reset();
    return world_.emplace();
  }

  std::optional<BiosWorld> world_{std::in_place};  // outlives the harness, whose end waits for the pool
  // Members are destroyed in reverse order, so declaring the harness after world_ makes it go
  // first.
  BridgeHarness harness_;
};

// ---------------------------------------------------------------------------------------------
// "initializeBios": the reply texts, as the page reads them.

TEST_F(BiosHandlersTest, InitializeRepliesInTheWireForm) {
  ExpectGolden("bios/init_intel.json", Text("initializeBios"));
  const auto reply = Reply("initializeBios");
  EXPECT_FALSE(reply.contains("errorMessage"));
  EXPECT_EQ(reply["groups"].size(), 1u) << "only the maker's groups";
  // The firmware lacks this subgroup's question. The subgroup stays in the list, marked
  // unavailable and without toggles, instead of being dropped.
  const auto& unavailable = reply["groups"][0]["subgroups"][3];
  EXPECT_EQ(unavailable["available"], false);
  EXPECT_EQ(unavailable["toggles"], JsonValue::array());
  EXPECT_FALSE(reply["groups"][0]["subgroups"][1].contains("description")) << "none in the catalog";

  // A catalog none of whose questions this firmware has still draws its summary.
  world_->SetCatalog({{"intel", "Virtualization", "Intel", {BiosWorld::Catalog()[0].Items[3]}}});
  // The catalog now holds only the subgroup that was unavailable above. "compatible" stays true,
  // because it speaks of the firmware and not of how many settings were found.
  const auto none = Ask("initializeBios");
  ExpectGolden("bios/init_nothing_available.json", none.Text);
  EXPECT_EQ(none.Record["compatible"], true);

  world_->SetFirmware(kHostileFirmware);
  world_->SetCatalog(HostileCatalog());
  ExpectGolden("bios/init_hostile.json", Text("initializeBios"));

  // Questions asked in several places: one whose places would get different options when
  // off, one whose places disagree now.
  const auto place = [](const std::string& name, int token, bool defaultOn, bool on) {
    return "Setup Question\t= " + name + "\nToken\t=" + std::to_string(token) + "\nBIOS Default\t=" +
           (defaultOn ? "[01]Enabled" : "[00]Disabled") + "\nOptions\t=" + (on ? "" : "*") +
           "[00]Disabled\t// Move \"*\" to the desired Option\n         " + (on ? "*" : "") + "[01]Enabled\n\n";
  };
  // The three TDC places are on now but have the defaults Disabled, Enabled and Enabled. The two
  // EDC places share the default Disabled, while one is off and the other on.
  world_->SetFirmware(place("TDC Enable", 1, false, true) + place("TDC Enable", 2, true, true) +
                      place("TDC Enable", 3, true, true) + place("EDC Enable", 4, false, false) +
                      place("EDC Enable", 5, false, true));
  world_->SetCatalog({{"power", "Power", "Intel",
                       {{"limits", "Power limits",
                         {{"TDC Enable", "Enabled", std::nullopt}, {"EDC Enable", "Enabled", std::nullopt}}, std::nullopt}}}});
  const auto repeated = Ask("initializeBios");
  ExpectGolden("bios/init_repeated.json", repeated.Text);
  const auto& toggles = repeated.Record["groups"][0]["subgroups"][0]["toggles"];
  // One option per place in firmware order, taken from the defaults. As they differ, the single
  // "offOption" is left out.
  EXPECT_EQ(toggles[0]["offOptions"], JsonValue::parse(R"(["Disabled","Enabled","Enabled"])"));
  EXPECT_FALSE(toggles[0].contains("offOption"));
  EXPECT_EQ(toggles[1]["mixed"], true);
  // One EDC place still differs from the wanted "Enabled", so the toggle as a whole does not count
  // as on.
  EXPECT_EQ(toggles[1]["checked"], false);
}

TEST_F(BiosHandlersTest, InitializeFailuresCarryTheirMessageAndNoGroups) {
  const struct {
    const char* Golden;
    std::string Cpu;
    std::string Config;
    bool RemoveTool = false;
  } cases[] = {
      {"init_needs_vendor", "Generic Processor 3000", ""},
      {"init_incompatible", "Intel(R) Core(TM) i7", "export=incompatible"},
      {"init_unexpected", "Intel(R) Core(TM) i7", "export=garbage"},
      {"init_no_tool", "AMD Ryzen 7 7800X3D", "", true},
  };
  for (const auto& c : cases) {
    // A new machine per row, so a removed tool or an earlier configuration does not reach the next
    // one.
    auto& world = Fresh();
    world.SetCpuName(c.Cpu);
    world.Configure(c.Config);
    if (c.RemoveTool) world.RemoveTool();
    const auto [reply, text] = Ask("initializeBios");
    ExpectGolden(std::string("bios/") + c.Golden + ".json", text);
    EXPECT_EQ(reply["compatible"], false) << c.Golden;
    EXPECT_EQ(reply["offerShare"], false) << c.Golden;
    EXPECT_EQ(reply["groups"], JsonValue::array()) << c.Golden;
    // Only the processor that names no maker makes the page ask for one; the other failures cannot
    // be helped by a choice of vendor.
    EXPECT_EQ(reply["needsVendor"], c.Cpu.starts_with("Generic")) << c.Golden;
  }
}

TEST_F(BiosHandlersTest, InitializeTakesTheVendorOnlyWhenTheProcessorNamesNone) {
  // The vendor must match exactly, so "amd" is not taken, and null counts as none given. A number
  // inside an object is an error reply, while a payload that is no object is ignored. For a
  // processor that names its maker, the payload's vendor has no say.
  const struct {
    std::string Cpu;
    std::optional<std::string> Payload;
    std::string Maker;  // "" for an error reply
  } cases[] = {
      {"Generic Processor", std::nullopt, "Unknown"},
      {"Generic Processor", R"({"vendor":"AMD"})", "AMD"},
      {"Generic Processor", R"({"vendor":"amd"})", "Unknown"},
      {"Generic Processor", R"({"vendor":null})", "Unknown"},
      {"Generic Processor", R"("AMD")", "Unknown"},  // not an object: no vendor, no failure
      {"Generic Processor", R"({"vendor":7})", ""},
      {"Intel(R) Core(TM) i5", R"({"vendor":"AMD"})", "Intel"},
  };
  for (const auto& c : cases) {
    world_->SetCpuName(c.Cpu);
    const auto reply = harness_.Call("initializeBios", c.Payload);
    // An error reply carries no record, so there is nothing further to compare in this row.
    if (c.Maker.empty()) {
      EXPECT_TRUE(reply.Error) << c.Payload.value_or("none");
      continue;
    }
    ASSERT_TRUE(reply.Payload) << c.Payload.value_or("none") << ": " << reply.Error.value_or("");
    EXPECT_EQ((*reply.Payload)["cpuManufacturer"], c.Maker) << c.Payload.value_or("none");
    EXPECT_EQ((*reply.Payload)["needsVendor"], c.Maker == "Unknown") << c.Payload.value_or("none");
  }
}

// ---------------------------------------------------------------------------------------------
// "applyBiosSettings"

TEST_F(BiosHandlersTest, ApplyNeedsACompatibleInitialisationFirst) {
  // A toggle is named by its subgroup's id, two colons and the question.
  const std::string payload = R"({"states":{"intel.virtualization::VT-d":true}})";
  ExpectGolden("bios/apply_not_initialized.json", Text("applyBiosSettings", payload));
  EXPECT_EQ(Text("applyBiosSettings"), R"({"success":false,"message":"BIOS session not initialized."})")
      << "checked before the payload";

  // Once an initialisation has succeeded, the same message without a payload is an error reply and
  // no longer the "not initialized" record.
  ASSERT_EQ(Reply("initializeBios")["compatible"], true);
  EXPECT_TRUE(harness_.Call("applyBiosSettings").Error) << "past the check a payload is needed";
  EXPECT_TRUE(harness_.Call("applyBiosSettings", "[1]").Error);

  // The latest initialisation counts, a failed one too.
  world_->Configure("export=incompatible");
  // The failed initialisation replaces the good one before it, so an apply cannot go by what was
  // read from the machine earlier.
  ASSERT_EQ(Reply("initializeBios")["compatible"], false);
  EXPECT_EQ(Text("applyBiosSettings", payload), R"({"success":false,"message":"BIOS session not initialized."})");
  // Covers the calls of the whole test: an apply that is turned down must not start the tool with
  // /i.
  for (const auto& call : world_->Calls()) EXPECT_FALSE(call.starts_with("/i")) << call;
}

TEST_F(BiosHandlersTest, ApplyReadsOnlyTrueAndFalseAndTheLastOfATwiceNamedToggle) {
  ASSERT_EQ(Reply("initializeBios")["compatible"], true);  // VT-d shows off: Enabled, not the recommended Disabled
  // The payloads are raw text because a JsonValue cannot hold the same key twice. Names are
  // compared with their case, so in the row with 1 the toggle "Intel.Virtualization::VT-d" is
  // another name and changes nothing.
  const struct {
    const char* Payload;
    bool On;  // whether VT-d selects the recommended option afterwards
  } cases[] = {
      {R"({"states":{"intel.virtualization::VT-d":true}})", true},
      {R"({"states":{"intel.virtualization::VT-d":true,"intel.virtualization::VT-d":false}})", false},
      {R"({"states":{"intel.virtualization::VT-d":false,"intel.virtualization::VT-d":true}})", true},
      {R"({"states":{"intel.virtualization::VT-d":"true"}})", false},  // left out: as initialised
      {R"({"states":{"intel.virtualization::VT-d":1,"Intel.Virtualization::VT-d":true}})", false},
      {R"({"states":{"intel.virtualization::VT-d":null}})", false},
      {R"({"states":[true]})", false},  // not an object: every toggle as initialised
      {R"({"states":"all"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    // Puts the firmware back, since the row before may have switched VT-d. The initialisation is
    // not repeated: one good initialisation serves several applies.
    world_->SetFirmware(kFirmware);
    const auto reply = Reply("applyBiosSettings", c.Payload);
    EXPECT_EQ(reply["success"], true) << c.Payload << ": " << reply.dump();
    const auto firmware = world_->Firmware();
    // Cuts out the text from VT-d up to the question after it, C-States. Without the cut, the star
    // of another question with the same options could satisfy the search.
    const auto from = firmware.find("= VT-d");
    const auto block = firmware.substr(from, firmware.find("= C-States") - from);
    // The star marks the chosen option. The recommended one for VT-d is Disabled, so a toggle that
    // is on shows "*[00]Disabled" and one that is off "*[01]Enabled".
    EXPECT_NE(block.find(c.On ? "*[00]Disabled" : "*[01]Enabled"), std::string::npos) << c.Payload << "\n" << block;
  }
}

TEST_F(BiosHandlersTest, ApplyRepliesInTheWireForm) {
  const std::string payload = R"({"states":{"intel.virtualization::VT-d":true,"fan::Fan Mode":true}})";
  // In the last row only "Fan Mode" is ignored, and that alone makes the reply a failure although
  // VT-d was asked for in the same apply.
  const struct {
    const char* Golden;
    std::string Config;
    bool Success;
  } cases[] = {
      {"apply_ok", "", true},
      {"apply_firmware_lock", "import=protected", false},
      {"apply_unexpected", "import=markup", false},
      {"apply_not_confirmed", "ignore=Fan Mode", false},
  };
  for (const auto& c : cases) {
    // Each row writes to the firmware, so it gets a machine of its own and has to initialise
    // before it applies.
    Fresh().Configure(c.Config);
    ASSERT_EQ(Reply("initializeBios")["compatible"], true) << c.Golden;
    const auto [reply, text] = Ask("applyBiosSettings", payload);
    EXPECT_EQ(reply["success"], c.Success) << c.Golden;
    ExpectGolden(std::string("bios/") + c.Golden + ".json", text);
  }

  // A question the firmware ignores is named in the message as it stands, markup and all.
  auto& world = Fresh();
  // The same text has to appear in the firmware, the catalog, the tool's "ignore" setting and the
  // toggle's name, or the apply would not reach this question.
  const std::string question = "<b>Boost</b> \"Mode\" & " + std::string(kMarkup);
  world.SetFirmware(kHostileFirmware);
  world.SetCatalog(HostileCatalog());
  world.Configure("ignore=" + question);
  ASSERT_EQ(Reply("initializeBios")["compatible"], true);
  // Built as a value and dumped, so the quotes in the names are escaped properly; indexing turns
  // the empty value into nested objects.
  JsonValue states;
  states["states"]["x\" onclick=\"window.injected=1::" + question] = true;
  states["states"]["plain::Third <u>q</u>"] = true;
  const auto [reply, text] = Ask("applyBiosSettings", states.dump());
  EXPECT_EQ(reply["success"], false);
  ExpectGolden("bios/apply_not_confirmed_hostile.json", text);
}

}  // namespace
}  // namespace vexil::testing
