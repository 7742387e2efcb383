#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bios/support/bios_world.h"
#include "features/bios/bios_service.h"

namespace {

using vexil::features::BiosApplyResult;
using vexil::features::BiosInitResult;
using vexil::features::BiosService;
using vexil::testing::BiosWorld;
using vexil::testing::kFirmware;

struct Tracked {
  std::string Event;
  std::map<std::string, std::string> Props;
};

class BiosServiceTest : public ::testing::Test {
protected:
  BiosServiceTest() {
    BiosService::SetAnalyticsSink([this](const std::string& event, const std::map<std::string, std::string>& props) {
      std::lock_guard lock(mutex_);
      tracked_.push_back({event, props});
    });
  }
  ~BiosServiceTest() override { BiosService::SetAnalyticsSink({}); }

  std::vector<Tracked> Events() {
    std::lock_guard lock(mutex_);
    return tracked_;
  }

  // Initialises, failing the test unless the firmware was read.
  BiosInitResult Init() {
    auto result = BiosService::Initialize(std::nullopt);
    EXPECT_TRUE(result.Compatible) << result.ToString();
    return result;
  }

  std::mutex mutex_;
  std::vector<Tracked> tracked_;
};

std::string Selected(const std::string& firmware, const std::string& question) {
  const auto lines = BiosService::ReadLines(firmware);
  for (const auto& block : BiosService::Blocks(lines)) {
    if (block.Name != question) continue;
    std::string out;
    for (const auto& token : BiosService::SelectedOptions(lines, block)) out += (out.empty() ? "" : ",") + token.Name;
    return out;
  }
  return "<missing>";
}

TEST_F(BiosServiceTest, InitializeMatchesTheCatalogAgainstTheExport) {
  BiosWorld world;
  const auto result = Init();
  EXPECT_EQ(result.CpuManufacturer, "Intel");
  EXPECT_FALSE(result.NeedsVendor);
  EXPECT_FALSE(result.OfferShare);
  ASSERT_EQ(result.Groups.size(), 1u);  // the AMD group never shows
  const auto& subs = result.Groups[0].Subgroups;
  ASSERT_EQ(subs.size(), 4u);

  ASSERT_EQ(subs[0].Toggles.size(), 1u);
  EXPECT_EQ(subs[0].Toggles[0].Id, "intel.virtualization::VT-d");
  EXPECT_FALSE(subs[0].Toggles[0].Checked);  // Enabled is selected, Disabled recommended
  EXPECT_FALSE(subs[0].Toggles[0].DefaultMatchesRecommended);
  ASSERT_EQ(subs[1].Toggles.size(), 2u);
  EXPECT_TRUE(subs[1].Toggles[0].Checked);  // Auto is one of Disabled|Auto
  EXPECT_TRUE(subs[1].Toggles[0].DefaultMatchesRecommended);
  EXPECT_EQ(subs[1].Toggles[1].Id, "cstates::Package C State");
  EXPECT_FALSE(subs[2].Toggles[0].Checked);  // no mark at all
  EXPECT_FALSE(subs[3].Available);
  EXPECT_TRUE(subs[3].Toggles.empty());

  const auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("/o|/lang|en-US|/s|")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("|/hb|/d")) << calls[0];
  EXPECT_TRUE(world.Leftovers().empty());
}

TEST_F(BiosServiceTest, InitializeOutcomes) {
  const struct {
    const char* Case;
    std::string Config;
    std::string Publisher;
    std::string Expected;  // beginning of the message; empty: compatible
    std::string Trusted = "Other Publisher Oy";  // the publisher the settings name
  } cases[] = {
      {"utf-8 with mark", "encoding=utf8-bom", "Other", ""},
      {"utf-16 le with mark", "encoding=utf16le", "Other", ""},
      {"utf-16 be with mark", "encoding=utf16be", "Other", ""},
      {"utf-16 without mark", "encoding=utf16le-nomark", "Other",
       "Couldn't read exported BIOS data: The export holds a NUL character"},
      {"invalid byte", "encoding=invalid-byte", "Other", "Couldn't read exported BIOS data: The export is not valid UTF-8"},
      {"not compatible", "export=incompatible", "Other", "Your BIOS isn't compatible with the AMI AptioV SCEWIN tool"},
      {"unexpected output", "export=garbage", "Other", "BIOS export returned an unexpected result. Try again after"},
      {"no output", "export=fail", "Other", "BIOS export returned an unexpected result."},
      {"another publisher", "", "Nvidia", "BIOS export failed: The BIOS tool's digital signature could not be verified."},
      {"untrusted signer", "", "Untrusted", "BIOS export failed: The BIOS tool's digital signature could not be verified."},
      {"a name that only contains the publisher", "", "Other",
       "BIOS export failed: The BIOS tool's digital signature could not be verified.", "Other Publisher"},
      {"no publisher set", "", "Other", "BIOS export failed: The BIOS tool's digital signature could not be verified.", ""},
  };
  for (const auto& c : cases) {
    BiosWorld world(c.Publisher);
    world.Configure(c.Config);
    world.TrustPublisher(c.Trusted);
    const auto result = BiosService::Initialize(std::nullopt);
    if (c.Expected.empty()) {
      EXPECT_TRUE(result.Compatible) << c.Case << ": " << result.ToString();
    } else {
      EXPECT_FALSE(result.Compatible) << c.Case;
      EXPECT_TRUE(result.ErrorMessage && result.ErrorMessage->starts_with(c.Expected)) << c.Case << ": " << result.ToString();
      EXPECT_TRUE(result.Groups.empty()) << c.Case;
      EXPECT_EQ(result.CpuManufacturer, "Intel") << c.Case;
    }
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
  }
}

TEST_F(BiosServiceTest, InitializeStopsEarlyWithoutToolCatalogOrMaker) {
  {
    BiosWorld world;
    world.RemoveTool();
    const auto result = BiosService::Initialize(std::nullopt);
    EXPECT_EQ(result.ErrorMessage, "The BIOS tool wasn't delivered by the server. Please restart the app and log in again.");
    EXPECT_EQ(result.CpuManufacturer, "Intel");
    EXPECT_TRUE(world.Calls().empty());
  }
  {
    BiosWorld world;
    world.SetCatalog({BiosWorld::Catalog()[1]});  // AMD only
    EXPECT_EQ(BiosService::Initialize(std::nullopt).ErrorMessage,
              "No BIOS tweak catalog was delivered for your CPU vendor. Try restarting the app and logging in again.");
  }
  {
    BiosWorld world;
    std::filesystem::remove(world.ToolDir() / "SCEWIN_64.exe");
    const auto result = BiosService::Initialize(std::nullopt);
    EXPECT_TRUE(result.ErrorMessage && result.ErrorMessage->starts_with("BIOS export failed: The BIOS tool is missing at "));
  }
  {
    BiosWorld world;
    world.SetCpuName("Generic Processor 3000");
    const auto result = BiosService::Initialize(std::nullopt);
    EXPECT_TRUE(result.NeedsVendor);
    EXPECT_EQ(result.CpuManufacturer, "Unknown");
    EXPECT_EQ(BiosService::Initialize("amd").CpuManufacturer, "Unknown");  // only the exact spelling counts
    const auto amd = BiosService::Initialize("AMD");
    EXPECT_EQ(amd.CpuManufacturer, "AMD");
    EXPECT_TRUE(amd.Compatible) << amd.ToString();  // the AMD group, matched case-free
  }
}

TEST_F(BiosServiceTest, VendorFromTheProcessorName) {
  const struct {
    const char* Cpu;
    std::optional<std::string> Vendor;
    std::optional<std::string> Maker;
  } cases[] = {
      {"Intel(R) Core(TM) i9", std::nullopt, "Intel"},
      {"AMD Ryzen 9 with Intel inside", std::nullopt, "Intel"},
      {"AMD Ryzen 7", "Intel", "AMD"},
      {"amd ryzen", std::nullopt, std::nullopt},
      {"", "Intel", "Intel"},
      {"", "intel", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BiosService::CpuManufacturerFor(c.Cpu, c.Vendor), c.Maker) << c.Cpu;
}

TEST_F(BiosServiceTest, SaveImportsOnlyWhatChangesAndReadsItBack) {
  BiosWorld world;
  const auto init = Init();
  const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}, {"cstates::C-States", true}}, init);
  EXPECT_EQ(result, (BiosApplyResult{true, "BIOS settings written. A restart is required for the changes to take effect."}));
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
  EXPECT_EQ(Selected(world.Firmware(), "C-States"), "Auto");  // already on: left as it was
  EXPECT_EQ(Selected(world.Firmware(), "Fan Mode"), "");      // not asked: not written

  const auto import = world.Import(0);
  EXPECT_NE(import.find("Setup Question\t= VT-d"), std::string::npos);
  EXPECT_EQ(import.find("C-States"), std::string::npos);
  EXPECT_EQ(import.find("Help String"), std::string::npos);
  const auto calls = world.Calls();
  ASSERT_EQ(calls.size(), 4u);  // init export, save export, import, read-back export
  EXPECT_TRUE(calls[2].starts_with("/i|/s|")) << calls[2];
  EXPECT_TRUE(calls[2].ends_with("|/hb|/q")) << calls[2];
  EXPECT_TRUE(calls[3].starts_with("/o|"));
  EXPECT_TRUE(world.Leftovers().empty());

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "tweak_applied");
  EXPECT_EQ(events[0].Props, (std::map<std::string, std::string>{{"id", "bios.apply"},
                                                                  {"name", "BIOS apply"},
                                                                  {"category", "BIOS"},
                                                                  {"direction", "enable"},
                                                                  {"error", "imported_successfully (moved 1 setting(s))"}}));
}

TEST_F(BiosServiceTest, AValueTheCatalogDoesNotKnowIsKept) {
  BiosWorld world;
  // C-States on "Enabled": neither recommended option, so its toggle shows off.
  auto firmware = world.Firmware();
  firmware.replace(firmware.find("*[02]Auto"), 9, "[02]Auto");
  firmware.replace(firmware.find("[01]Enabled\n         [02]Auto"), 11, "*[01]Enabled");
  world.SetFirmware(firmware);
  const auto init = Init();

  // Saving every toggle as shown writes nothing; switching VT-d writes only VT-d.
  EXPECT_TRUE(BiosService::Apply({}, init).Success);
  EXPECT_EQ(world.Calls().size(), 2u);  // the exports only: nothing to import
  EXPECT_EQ(Events().back().Props.at("error"), "not_modified: nothing to change (values already at target)");
  EXPECT_TRUE(BiosService::Apply({{"cstates::C-States", false}, {"intel.virtualization::VT-d", true}}, init).Success);
  EXPECT_EQ(Selected(world.Firmware(), "C-States"), "Enabled");
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");

  // Back off again: the factory default by its index.
  EXPECT_TRUE(BiosService::Apply({{"intel.virtualization::VT-d", false}}, init).Success);
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Enabled");
}

TEST_F(BiosServiceTest, FirmwareThatIgnoresOrAddsAQuestionIsReported) {
  {
    BiosWorld world;
    world.Configure("ignore=Fan Mode");
    const auto init = Init();
    const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}, {"fan::Fan Mode", true}}, init);
    EXPECT_FALSE(result.Success);
    EXPECT_NE(result.Message.find("Not changed: Fan Mode."), std::string::npos) << result.Message;
    EXPECT_EQ(result.Message.find("VT-d"), std::string::npos) << result.Message;
    EXPECT_EQ(Events().back().Event, "tweak_failed");
    EXPECT_EQ(Events().back().Props.at("error"), "verify_mismatch: not applied [Fan Mode], unexpected []");
  }
  {
    BiosWorld world;
    world.Configure("also=C-States=00");
    const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, Init());
    EXPECT_FALSE(result.Success);
    EXPECT_NE(result.Message.find("Changed without being asked: C-States."), std::string::npos) << result.Message;
  }
}

TEST_F(BiosServiceTest, SavesAgainstOddFreshExports) {
  // The firmware cut before a line.
  const auto without = [](const std::string& firmware, const std::string& from) {
    return firmware.substr(0, firmware.find(from));
  };
  const struct {
    const char* Case;
    std::string Firmware;  // what the firmware holds when the save exports afresh
    std::string Config;
    bool Success;
    std::string Message;  // beginning
    bool Imports;
  } cases[] = {
      {"question gone since the tab was drawn", without(kFirmware, "Setup Question\t= Fan Mode"), "", false,
       "Your BIOS offers no option that matches the change asked of Fan Mode, so it was not written. Nothing was saved.",
       false},
      {"options gone", without(kFirmware, "Options\t=[00]Silent"), "", false,
       "Your BIOS offers no option that matches the change asked of Fan Mode", false},
      {"utf-16 without a mark", kFirmware, "encoding=utf16le-nomark", false,
       "Apply failed: The export holds a NUL character", false},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    const auto init = Init();
    world.SetFirmware(c.Firmware);
    world.Configure(c.Config);
    const auto result = BiosService::Apply({{"fan::Fan Mode", true}}, init);
    EXPECT_EQ(result.Success, c.Success) << c.Case << ": " << result.Message;
    EXPECT_TRUE(result.Message.starts_with(c.Message)) << c.Case << ": " << result.Message;
    bool imported = false;
    for (const auto& call : world.Calls()) imported = imported || call.starts_with("/i");
    EXPECT_EQ(imported, c.Imports) << c.Case;
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
  }

  {
    // The others are written and read back; the save still fails, naming what was not.
    BiosWorld world;
    const auto init = Init();
    world.SetFirmware(without(kFirmware, "Setup Question\t= Fan Mode"));
    const auto result = BiosService::Apply({{"fan::Fan Mode", true}, {"intel.virtualization::VT-d", true}}, init);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Message,
              "Your BIOS offers no option that matches the change asked of Fan Mode, so it was not written. The other "
              "settings were written and read back; a restart is required for them to take effect.");
    EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
    EXPECT_EQ(Events().back().Props.at("error"), "partly_written (moved 1 setting(s)): no option [Fan Mode]");
  }

  // Two marks on a question that is to change: the import selects the one option asked for.
  BiosWorld world;
  auto firmware = std::string(kFirmware);
  firmware.replace(firmware.find("         [00]Disabled"), 21, "         *[00]Disabled");
  world.SetFirmware(firmware);
  const auto init = Init();
  const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
  EXPECT_TRUE(result.Success) << result.Message;
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
}

TEST_F(BiosServiceTest, AHundredThousandQuestions) {
  BiosWorld world;
  std::string firmware = kFirmware;
  for (int i = 0; i < 100000; ++i)
    firmware += "\nSetup Question\t= Q" + std::to_string(i) + "\nOptions\t=*[00]Off\n         [01]On\n";
  world.SetFirmware(firmware);
  const auto init = Init();
  EXPECT_EQ(init.Groups[0].Subgroups[0].Toggles.size(), 1u);
  const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
  EXPECT_TRUE(result.Success) << result.Message;
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
  EXPECT_EQ(world.Import(0).find("Q0"), std::string::npos);
}

TEST_F(BiosServiceTest, SaveOutcomes) {
  const struct {
    const char* Case;
    std::string Config;
    bool Success;
    std::string Message;  // beginning
    std::string Detail;   // beginning of the analytics detail
  } cases[] = {
      {"protected variable", "import=protected", false, "Your motherboard blocked writes to protected BIOS variables",
       "protected_variable (moved 1 setting(s)): WARNING: Variable is a Protected Variable"},
      {"nothing taken", "ignore=VT-d", false, "Your motherboard blocked writes",
       "not_modified_after_change: firmware rejected 1 write(s)"},
      {"unexpected import output", "import=garbage", false,
       "BIOS import returned an unexpected result. Output:\nSomething odd at /home/someone/tool.log",
       "unexpected_import_output: Something odd at <path>"},
      {"export refused at save", "exports-allowed=1", false,
       "BIOS export returned an unexpected result. Try again after restarting your PC.",
       "export_failed: Unknown failure at <path>"},
      {"read-back refused", "exports-allowed=2", false, "Your BIOS reported the settings as written, but reading them back failed",
       "verify_export_failed (moved 1 setting(s)): Unknown failure at <path>"},
      {"bad bytes at save", "", false, "Apply failed: The export is not valid UTF-8 text", "exception: The export is not valid"},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.Configure(c.Config);
    const auto init = Init();
    if (std::string(c.Case) == "bad bytes at save") world.Configure("encoding=invalid-byte");
    const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
    EXPECT_EQ(result.Success, c.Success) << c.Case;
    EXPECT_TRUE(result.Message.starts_with(c.Message)) << c.Case << ": " << result.Message;
    ASSERT_FALSE(Events().empty()) << c.Case;
    EXPECT_TRUE(Events().back().Props.at("error").starts_with(c.Detail)) << c.Case << ": " << Events().back().Props.at("error");
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
    if (std::string(c.Case) == "bad bytes at save" || std::string(c.Case) == "export refused at save") {
      for (const auto& call : world.Calls()) EXPECT_FALSE(call.starts_with("/i")) << c.Case;  // no import from a bad export
    }
  }
}

TEST_F(BiosServiceTest, ToolRunsNeverOverlap) {
  BiosWorld world;
  world.Configure("delay-ms=150");
  const auto init = Init();
  std::vector<std::future<BiosInitResult>> inits;
  std::vector<std::future<BiosApplyResult>> saves;
  for (int i = 0; i < 3; ++i) {
    inits.push_back(BiosService::InitializeAsync(std::nullopt));
    saves.push_back(BiosService::ApplyAsync({{"intel.virtualization::VT-d", i % 2 == 0}},
                                            std::make_shared<const BiosInitResult>(init)));
  }
  for (auto& f : inits) EXPECT_TRUE(f.get().Compatible);
  for (auto& f : saves) (void)f.get();
  EXPECT_FALSE(std::filesystem::exists(world.root() / "stand-in" / "setup-tool" / "overlap"));
  EXPECT_TRUE(world.Leftovers().empty());
}

TEST(BiosToolOutput, RedactedAndShort) {
  const struct {
    std::string Output;
    std::string Redacted;
  } cases[] = {
      {"Script file imported successfully.", "Script file imported successfully."},
      {"Error at C:\\Users\\jane\\AppData\\x.tmp: denied", "Error at <path> denied"},
      {"open \"/home/jane/x y\" failed", "open \"<path> y\" failed"},
      {"a\r\n\r\n  b\tc", "a b c"},
      {"ratio 1/2 stays", "ratio 1/2 stays"},
      {std::string(500, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xC3\xA9", std::string(199, 'x')},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(BiosService::RedactToolOutput(c.Output), c.Redacted) << c.Output;
}

TEST_F(BiosServiceTest, AnalyticsDetailIsCutTo600) {
  BiosService::TrackApply(false, std::string(700, 'd'));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Props.at("error"), std::string(600, 'd'));
}

}  // namespace
