/*
 * Runs BiosService from end to end. A BiosWorld supplies the firmware text, the catalog and the
 * command-line tool, the service exports and parses the settings, and a save imports changes and
 * reads them back. A typical test prepares the world, calls Initialize, hands that result to Apply
 * and then judges the firmware text, the recorded tool calls and the analytics events. The order
 * matters: Initialize works from what the world holds at that moment, while Apply exports afresh
 * and may meet firmware that differs from what the tab was drawn from. The fixture collects events
 * behind a mutex, since saves can also run asynchronously.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <ostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bios/support/bios_world.h"
#include "common/reference_server.h"
#include "common/signing.h"
#include "common/zip_fixture.h"
#include "core/native_dialog.h"
#include "util/scope_exit.h"
#include "features/bios/bios_service.h"

namespace vexil::features {
// Failures show the result's text, not its bytes.
inline void PrintTo(const BiosApplyResult& result, std::ostream* out) { *out << result.ToString(); }
}  // namespace vexil::features

namespace {

using vexil::features::BiosApplyResult;
using vexil::features::BiosInitResult;
using vexil::features::BiosService;
using vexil::testing::BiosWorld;
using vexil::testing::kFirmware;

// One analytics event as the sink received it. Both members are copies, because the sink gets
// references that need not outlive the call.
struct Tracked {
  std::string Event;
  std::map<std::string, std::string> Props;
};

class BiosServiceTest : public ::testing::Test {
protected:
  // The sink is static on BiosService and captures this fixture, so it must be installed before a
  // test body saves anything and taken out again when the fixture ends. The lock is needed because
  // ToolRunsNeverOverlap starts saves through ApplyAsync, whose events may arrive from another
  // thread.
  BiosServiceTest() {
    BiosService::SetAnalyticsSink([this](const std::string& event, const std::map<std::string, std::string>& props) {
      std::lock_guard lock(mutex_);
      tracked_.push_back({event, props});
    });
  }
  // An empty function replaces the sink, so a later event cannot reach a destroyed fixture through
  // the captured pointer.
  ~BiosServiceTest() override { BiosService::SetAnalyticsSink({}); }

  // Hands out a copy made under the lock, so callers can read it without holding the mutex. An
  // expression such as Events().back().Props.at("error") works on a temporary that lives until the
  // end of that statement; a reference kept longer would dangle. Calling back() needs at least one
  // event, so tests that aren't sure of one assert it first.
  std::vector<Tracked> Events() {
    std::lock_guard lock(mutex_);
    return tracked_;
  }

  // Initialises, failing the test unless the firmware was read.
  BiosInitResult Init() {
    auto result = BiosService::Initialize(std::nullopt);
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void. The
    // result comes back even when the firmware wasn't read, so a test that indexes Groups
    // afterwards may first need its own assertion on the size.
    EXPECT_TRUE(result.Compatible) << result.ToString();
    return result;
  }

  // Guards tracked_, which the sink appends to and Events copies.
  std::mutex mutex_;
  std::vector<Tracked> tracked_;
};

// The whole success message of a save that imported something. OneQuestionNamedByTwoRows also uses
// it as the beginning of a longer message, so a change of wording here affects both kinds of
// comparison.
constexpr const char* kWritten = "BIOS settings written. A restart is required for the changes to take effect.";
// The success message of a save that ended after its export, with no import and no read-back.
// Tests use it to tell "nothing to do" from "written", as both count as success.
constexpr const char* kNothingNeeded =
    "Nothing needed writing: your BIOS already holds every setting as the page shows it.";

// Joins the names of the marked options in the first block called by the question's name. Three
// results have to be told apart: an empty string for a block without a mark, a list such as
// "D3Hot,Enabled" for several marks, and "<missing>" when no block has the name. Names come back
// in the firmware's own bytes. Later blocks of the same name are not looked at; MarkedIndices
// covers those.
std::string Selected(const std::string& firmware, const std::string& question) {
  const auto lines = BiosService::ReadLines(firmware);
  for (const auto& block : BiosService::Blocks(lines)) {
    // A block's name is optional, and an empty optional is unequal to any string, so a nameless
    // block is passed over without being dereferenced.
    if (block.Name != question) continue;
    std::string out;
    for (const auto& token : BiosService::SelectedOptions(lines, block)) out += (out.empty() ? "" : ",") + token.Name;
    return out;
  }
  return "<missing>";
}

// Follows the delivered catalog and BiosWorld's initial firmware into the toggles of the page. A
// toggle's id is the catalog item's id, "::" and the question's name, and tests pass that id back
// to Apply as the key of a state. Checked compares the selected option with the recommended ones,
// while DefaultMatchesRecommended compares the factory default with them, so the two can differ.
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
  // A recommended value may list several options separated by "|", and any of them counts as on.
  // With Disabled|Auto, both Auto and Disabled would show this toggle as checked.
  EXPECT_TRUE(subs[1].Toggles[0].Checked);  // Auto is one of Disabled|Auto
  EXPECT_TRUE(subs[1].Toggles[0].DefaultMatchesRecommended);
  EXPECT_EQ(subs[1].Toggles[1].Id, "cstates::Package C State");
  EXPECT_FALSE(subs[2].Toggles[0].Checked);  // no mark at all
  // A subgroup whose questions the firmware lacks stays in the list, marked unavailable and
  // without toggles, so the positions of the other subgroups don't shift.
  EXPECT_FALSE(subs[3].Available);
  EXPECT_TRUE(subs[3].Toggles.empty());

  const auto calls = world.Calls();
  // Reading the tab costs exactly one export. The recorded call joins the arguments with "|", and
  // the path of the export lies between the two checked ends, which is why only the beginning and
  // the end are compared.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("/o|/lang|en-US|/s|")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("|/hb|/d")) << calls[0];
  EXPECT_TRUE(world.Leftovers().empty());
}

// Varies one thing at a time between the tool's start and the parsed export: the export's
// encoding, the tool's output, its signer and the publisher named in the settings. A row with an
// empty Expected must leave the firmware readable; the others must give an error that begins with
// the given text and no groups.
TEST_F(BiosServiceTest, InitializeOutcomes) {
  const struct {
    const char* Case;
    std::string Config;
    std::string Publisher;
    std::string Expected;  // beginning of the message; empty: compatible
    // Rows that leave this out get the full publisher name. The last two rows override it: "Other
    // Publisher" is part of the full name and must still be refused, so the comparison takes the
    // whole name, and an empty setting must refuse the tool rather than accept any signer.
    std::string Trusted = "Other Publisher Oy";  // the publisher the settings name
  } cases[] = {
      {"utf-8 with mark", "encoding=utf8-bom", "Other", ""},
      {"utf-16 le with mark", "encoding=utf16le", "Other", ""},
      {"utf-16 be with mark", "encoding=utf16be", "Other", ""},
      {"utf-16 without mark", "encoding=utf16le-nomark", "Other",
       "Couldn't read exported BIOS data: The export holds a NUL character"},
      {"a byte that is not utf-8", "encoding=invalid-byte", "Other", ""},
      {"not compatible", "export=incompatible", "Other", "Your BIOS isn't compatible with the AMI AptioV SCEWIN tool"},
      {"unexpected output", "export=garbage", "Other", "BIOS export returned an unexpected result. Try again after"},
      {"no output", "export=fail", "Other", "BIOS export returned an unexpected result."},
      // A folder that fails the signer test is fetched afresh; here the address answers nothing.
      {"another publisher", "", "Nvidia", "Failed to prepare the BIOS tool: "},
      {"untrusted signer", "", "Untrusted", "Failed to prepare the BIOS tool: "},
      {"a name that only contains the publisher", "", "Other", "Failed to prepare the BIOS tool: ", "Other Publisher"},
      {"no publisher set", "", "Other", "Failed to prepare the BIOS tool: ", ""},
  };
  // A new world for each row keeps configuration and recorded calls from leaking into the next
  // one. The leftover check runs for failures too, because temporary files have to go on every way
  // out, not just after a good read.
  for (const auto& c : cases) {
    BiosWorld world(c.Publisher);
    world.Configure(c.Config);
    world.TrustPublisher(c.Trusted);
    const auto result = BiosService::Initialize(std::nullopt);
    if (c.Expected.empty()) {
      EXPECT_TRUE(result.Compatible) << c.Case << ": " << result.ToString();
    } else {
      EXPECT_FALSE(result.Compatible) << c.Case;
      // The message is optional, so its presence is tested before its beginning is read. A missing
      // message then fails the check instead of being dereferenced.
      EXPECT_TRUE(result.ErrorMessage && result.ErrorMessage->starts_with(c.Expected)) << c.Case << ": " << result.ToString();
      EXPECT_TRUE(result.Groups.empty()) << c.Case;
      // The maker comes from the processor's name, not from the export, so it is known even when
      // the tool could not run or its output could not be read.
      EXPECT_EQ(result.CpuManufacturer, "Intel") << c.Case;
    }
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
  }
}

// Covers the exits that come before an export has been parsed. The worlds sit in separate scopes
// so that one is torn down before the next is built.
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
    // The list holds just the second entry of the default catalog, so on an Intel processor no
    // group is left to show. That has to be an error of its own, not a compatible result with an
    // empty page.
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
    // Neither maker's name occurs in this processor name, so the service asks for the vendor
    // instead of guessing. The two calls after it answer that question, first in a spelling that
    // isn't accepted and then in one that is.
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

// The processor's name decides before the vendor the user gave: "AMD Ryzen 7" with "Intel" gives
// AMD. When a name holds both makers, Intel wins. Both the name and the vendor are compared with
// regard to letter case, so "amd ryzen" and "intel" give no maker, and the vendor counts when the
// name is empty.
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

// Asks for two toggles of which one is already on. Only VT-d has to move, so the import must hold
// its block alone: C-States is left out although it was asked for, and Fan Mode because it wasn't.
// Importing settings that already hold their value would write to the firmware for nothing.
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
  // Help lines are dropped from the import, so its text is shorter than the blocks it was made
  // from.
  EXPECT_EQ(import.find("Help String"), std::string::npos);
  const auto calls = world.Calls();
  // The order is part of what is tested. The save makes its own export before the import instead
  // of relying on the one from Init, and the last export is what lets it report that the values
  // were taken.
  ASSERT_EQ(calls.size(), 4u);  // init export, save export, import, read-back export
  EXPECT_TRUE(calls[2].starts_with("/i|/s|")) << calls[2];
  EXPECT_TRUE(calls[2].ends_with("|/hb|/q")) << calls[2];
  EXPECT_TRUE(calls[3].starts_with("/o|"));
  EXPECT_TRUE(world.Leftovers().empty());

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event, "tweak_applied");
  // The "error" property carries the outcome's detail for a successful save as well. It says one
  // setting was moved although two were asked for, because C-States already stood on Auto.
  EXPECT_EQ(events[0].Props, (std::map<std::string, std::string>{{"id", "bios.apply"},
                                                                  {"name", "BIOS apply"},
                                                                  {"category", "BIOS"},
                                                                  {"direction", "enable"},
                                                                  {"error", "imported_successfully (moved 1 setting(s))"}}));
}

// Every save over the stand-in tool selects exactly the option asked for, reads back as the
// page shows it, and a second save of the unchanged page writes nothing.
TEST_F(BiosServiceTest, ASaveSelectsExactlyTheChosenOption) {
  // Builds one line with the options [0]Opt0 to [2999]Opt2999; the firmware text adds [3000]Last,
  // marked, on a line of its own. The save must then put the mark in the middle of a very long
  // line, before [1500], and take it off another line.
  std::string manyOptions = "Options\t=";
  for (int i = 0; i < 3000; ++i) manyOptions += "[" + std::to_string(i) + "]Opt" + std::to_string(i) + " ";
  // Each row is one question taken through a whole cycle: read, save, check the firmware, read
  // again and save unchanged. After is in the firmware's bytes and Named in decoded UTF-8, so for
  // the code page row they spell the same option with different bytes. In "off when the default is
  // the recommended value", switching off selects the default Enabled, which is already selected,
  // so nothing is imported and the toggle still shows on.
  const struct {
    const char* Case;
    std::string Firmware;  // one question
    std::string Question;
    std::string Recommended;
    bool CheckedBefore;
    bool On;  // what the save asks
    std::string After;  // the option the firmware selects afterwards
    std::string Named;  // the option the page names before it asks (decoded text)
    bool Imports;
    bool CheckedAfter;
  } cases[] = {
      {"options sharing a line",
       "Setup Question\t= Link Speed\nBIOS Default\t=[02]Gen3\nOptions\t=[00]Gen1 [01]Gen2\t// Move \"*\" to the desired Option\n"
       "         *[02]Gen3\n",
       "Link Speed", "Gen2", false, true, "Gen2", "Gen2", true, true},
      {"3 000 options on one line",
       "Setup Question\t= Many\nBIOS Default\t=[0]Opt0\n" + manyOptions + "\n         *[3000]Last\n", "Many", "Opt1500",
       false, true, "Opt1500", "Opt1500", true, true},
      {"a value naming an option by the start of its name",
       "Setup Question\t= Ring Mode\nBIOS Default\t=[00]Off\nOptions\t=*[00]Off\n         [01]Manual\n         [02]Automatic\n",
       "Ring Mode", "Auto", false, true, "Automatic", "Automatic", true, true},
      {"a whole name wins over a longer one it begins",
       "Setup Question\t= Ring Mode\nBIOS Default\t=[00]Off\nOptions\t=*[00]Off\n         [01]Automatic\n         [02]Auto\n",
       "Ring Mode", "Auto", false, true, "Auto", "Auto", true, true},
      {"off when the default is the recommended value",
       "Setup Question\t= Above 4G\nBIOS Default\t=[01]Enabled\nOptions\t=[00]Disabled\n         *[01]Enabled\n", "Above 4G",
       "Enabled", true, false, "Enabled", "Enabled", false, true},
      {"a star in the help text",
       "Setup Question\t= Boost\nHelp String\t= Raises clocks (*only on K parts)\nBIOS Default\t=[00]Disabled\n"
       "Options\t=[00]Disabled\n         *[01]Enabled\n",
       "Boost", "Enabled", true, false, "Disabled", "Disabled", true, false},
      {"a byte of the system code page",
       "Setup Question\t= Caf\xE9 Mode\nHelp String\t= R\xE9glage\nBIOS Default\t=[00]Standard\n"
       "Options\t=*[00]Standard\n         [01]Tr\xE8s rapide\n",
       "Caf\xC3\xA9 Mode", "Tr\xC3\xA8s", false, true, "Tr\xE8s rapide", "Tr\xC3\xA8s rapide", true, true},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.SetFirmware(c.Firmware);
    // The catalog is cut down to the one question under test, so the toggle is found at position
    // zero of its group and subgroup. Firmware and catalog must both be set before Init, which
    // reads them.
    world.SetCatalog({{"intel", "Tuning", "Intel", {{"item", "Item", {{c.Question, c.Recommended, std::nullopt}}, std::nullopt}}}});
    const auto init = Init();
    ASSERT_EQ(init.Groups.size(), 1u) << c.Case;
    ASSERT_EQ(init.Groups[0].Subgroups[0].Toggles.size(), 1u) << c.Case;
    const auto& toggle = init.Groups[0].Subgroups[0].Toggles[0];
    EXPECT_EQ(toggle.Checked, c.CheckedBefore) << c.Case;
    // The page names the option before the user confirms, so the name must be the one the save
    // then really selects. The two can drift apart if the page and the write choose among options
    // differently, as with "Auto" when both Automatic and Auto exist.
    EXPECT_EQ(c.On ? toggle.OnOption : toggle.OffOption, c.Named) << c.Case;

    const auto result = BiosService::Apply({{toggle.Id, c.On}}, init);
    EXPECT_EQ(result, (BiosApplyResult{true, c.Imports ? kWritten : kNothingNeeded})) << c.Case;
    const auto firmware = world.Firmware();
    const auto blocks = BiosService::Blocks(BiosService::ReadLines(firmware));
    ASSERT_EQ(blocks.size(), 1u) << c.Case;
    // Exactly one mark has to remain. A save that added the new mark but left the old one would
    // still contain the wanted option, and only the count shows the difference.
    const auto selected = BiosService::SelectedOptions(BiosService::ReadLines(firmware), blocks[0]);
    ASSERT_EQ(selected.size(), 1u) << c.Case;
    EXPECT_EQ(selected[0].Name, c.After) << c.Case;
    // The text of the first import is empty when no import ran, so its emptiness is the test for
    // whether the save wrote at all.
    const auto import = world.Import(0);
    EXPECT_EQ(!import.empty(), c.Imports) << c.Case;
    if (!import.empty()) {
      // Exactly one mark in the import, and the export's own bytes kept.
      const auto lines = BiosService::ReadLines(import);
      for (const auto& block : BiosService::Blocks(lines))
        EXPECT_EQ(BiosService::SelectedOptions(lines, block).size(), 1u) << c.Case << "\n" << import;
      EXPECT_NE(import.find(c.After), std::string::npos) << c.Case;
    }

    const auto again = Init();
    ASSERT_EQ(again.Groups.size(), 1u) << c.Case;
    EXPECT_EQ(again.Groups[0].Subgroups[0].Toggles[0].Checked, c.CheckedAfter) << c.Case;
    // The count is taken after the second Init, so the one further call allowed is the save's own
    // export. An import would add a second call and a read-back a third.
    const auto calls = world.Calls().size();
    EXPECT_TRUE(BiosService::Apply({}, again).Success) << c.Case;
    EXPECT_EQ(world.Calls().size(), calls + 1) << c.Case << ": the unchanged page only exports";
  }
}

// What the page sends for the states it shows: every toggle, except one whose blocks
// disagree and that the user left as it was drawn.
std::map<std::string, bool> PageStates(const BiosInitResult& init) {
  // A missing id and a false one mean different things to Apply. False asks every place of the
  // question to go to its default; a missing id leaves the places as they are. Sending false for a
  // mixed toggle would therefore change firmware that the user never touched.
  std::map<std::string, bool> states;
  for (const auto& group : init.Groups)
    for (const auto& sub : group.Subgroups)
      for (const auto& t : sub.Toggles)
        if (!t.Mixed) states[t.Id] = t.Checked;
  return states;
}

// Returns a reference into the given result, so that result must outlive it and must not be
// reassigned meanwhile. An unknown id throws, which gtest reports as a failure of the running
// test, rather than giving back a toggle that would hide a wrong id.
const vexil::features::BiosToggle& ToggleOf(const BiosInitResult& init, const std::string& id) {
  for (const auto& group : init.Groups)
    for (const auto& sub : group.Subgroups)
      for (const auto& t : sub.Toggles)
        if (t.Id == id) return t;
  throw std::runtime_error("no toggle " + id);
}

// A firmware as boards write it: header comments, CR LF, help/token/offset/width lines,
// numeric questions without options, 2 to 7 options each with the mark on the first or a
// later line, options sharing a line, blocks without a mark, options sharing an index (all
// marked, as firmware exports them), stars in help texts, repeated question names whose
// blocks select different options, and bytes of the system code page. Five of its questions
// are the save's changes.
std::string RealisticFirmware(int questions) {
  // The text is built from the question's number alone, so a given count yields the same firmware
  // on every run, and a test can work out from the number what a question looks like. Different
  // divisors choose the special shapes, so they also meet in one question.
  std::string text = "// Script File Name : firmware.txt\r\n// Created on 12/16/2026 at 04:00\r\nHIICrc32= 7A1B2C3D\r\n\r\n";
  for (int i = 0; i < questions; ++i) {
    const std::string n = std::to_string(i);
    text += "  Setup Question\t= Question " + n + "\r\n";
    text += i % 11 == 0 ? "Help String\t= Raises clocks (*only on K parts)\r\n" : "Help String\t= Setting " + n + ".\r\n";
    if (i % 13 == 0) text += "Help String\t= Caf\xE9 r\xE9glage\r\n";
    text += "Token\t=" + std::to_string(0x100 + i) + "\t// Do NOT change this line\r\n";
    text += "Offset\t=" + std::to_string(i * 2) + "\r\nWidth\t=01\r\n";
    // Every seventh question is a number to type in: it has a Value line and no options, so there
    // is nothing to mark. The loop goes on before the option code, and these questions count
    // neither as marked nor as unmarked.
    if (i % 7 == 0) {
      text += "BIOS Default\t=0005\r\nValue\t=<" + std::to_string(i % 9) + ">\r\n\r\n";
      continue;
    }
    // Question 5 shows the arithmetic: it gets 2 + 5 = 7 options, default 5 % 7 = 5 and selection
    // 15 % 7 = 1. Option 1 is thus marked here, while the second block named Question 5, added at
    // the end, marks Option 0, and that makes the question disagree with itself.
    const int count = 2 + i % 6, fallback = i % count;
    // Minus one equals no option number, so the loop below writes no mark. Question 34 is such a
    // question, and the round trip expects it to show as off.
    const int selected = i % 17 == 0 ? -1 : (i * 3) % count;
    text += "BIOS Default\t=[0" + std::to_string(fallback) + "]Option " + std::to_string(fallback) + "\r\n";
    std::vector<std::string> lines;
    for (int k = 0; k < count; ++k) {
      const std::string token = std::string(k == selected ? "*" : "") + "[0" + std::to_string(k) + "]Option " + std::to_string(k);
      // Odd options join the line before them in every third question. The first option has number
      // 0 and is pushed as a line of its own, so back() has a line to extend by the time option 1
      // arrives.
      if (i % 3 == 0 && k % 2 == 1) lines.back() += " " + token;  // every other option shares the line before
      else lines.push_back((k == 0 ? "Options\t=" : "         ") + token);
    }
    // Adds a second name for the selected index, marked as well: for Question 38 with 4 options
    // the selection is 114 % 4 = 2, so both [02]Option 2 and [02]Alias carry a mark. The test on
    // selected matters for Question 323, which divides by both 17 and 19 and has no selection;
    // without it the index would read [0-1].
    if (i % 19 == 0 && selected >= 0) lines.push_back("         *[0" + std::to_string(selected) + "]Alias");
    // The remark is added after all the options are placed. Put on earlier, it would stand before
    // an option that joins the first line, and text behind "//" is not read as an option.
    lines[0] += "\t// Move \"*\" to the desired Option";
    for (const auto& line : lines) text += line + "\r\n";
    text += "\r\n";
  }
  // Builds blocks that are all on Enabled now and differ in their token and their factory default.
  // Switching the question off must therefore change the block whose default is Disabled and leave
  // the two whose default is Enabled.
  const auto tdc = [](int token, const std::string& defaultIndex) {
    return "Setup Question\t= TDC Enable\r\nToken\t=" + std::to_string(token) + "\r\nOffset\t=" + std::to_string(token * 4) +
           "\r\nBIOS Default\t=[" + defaultIndex + "]" + (defaultIndex == "00" ? "Disabled" : "Enabled") +
           "\r\nOptions\t=[00]Disabled\t// Move \"*\" to the desired Option\r\n         *[01]Enabled\r\n\r\n";
  };
  text +=
      "Setup Question\t= Question 5\r\nToken\t=9999\r\nBIOS Default\t=[00]Option 0\r\nOptions\t=*[00]Option 0\r\n"
      "         [01]Option 1\r\n\r\n"
      "Setup Question\t= Link Speed\r\nBIOS Default\t=[02]Gen3\r\nOptions\t=[00]Gen1 [01]Gen2\t// Move \"*\" to the desired Option\r\n"
      "         *[02]Gen3\r\n\r\n"
      "Setup Question\t= Ring Mode\r\nHelp String\t= Lets the ring bus clock on its own.\r\nBIOS Default\t=[00]Off\r\n"
      "Options\t=*[00]Off\t// Move \"*\" to the desired Option\r\n         [01]Manual\r\n         [02]Automatic\r\n\r\n" +
      tdc(0x700, "00") + tdc(0x701, "01") + tdc(0x702, "01") +
      "Setup Question\t= PCIe ASPM\r\nToken\t=0800\r\nBIOS Default\t=[00]Disabled\r\n"
      "Options\t=*[00]Disabled\t// Move \"*\" to the desired Option\r\n         [01]D3Hot\r\n         [01]Enabled\r\n\r\n"
      "Setup Question\t= Boost\r\nHelp String\t= Raises clocks (*only on K parts)\r\nBIOS Default\t=[00]D\xE9sactiv\xE9\r\n"
      "Options\t=[00]D\xE9sactiv\xE9\t// Move \"*\" to the desired Option\r\n         *[01]Activ\xE9\r\n";
  return text;
}

// One save over a large export changes five questions while the others, among them the catalog's
// own unchanged ones, have to keep every byte. The checks go from coarse to fine: the text without
// its marks, then the number of changed lines by question, then the options selected in each
// block.
TEST_F(BiosServiceTest, ARealisticFirmwareRoundTrip) {
  BiosWorld world;
  world.SetFirmware(RealisticFirmware(400));
  std::vector<vexil::tweaks::BiosTweakItemDef> items = {
      {"link", "Link Speed", {{"Link Speed", "Gen2", std::nullopt}}, std::nullopt},
      {"ring", "Ring Mode", {{"Ring Mode", "Auto", std::nullopt}}, std::nullopt},
      {"boost", "Boost", {{"Boost", "Activ\xC3\xA9", std::nullopt}}, std::nullopt},
      {"tdc", "TDC", {{"TDC Enable", "Enabled", std::nullopt}}, std::nullopt},
      {"aspm", "ASPM", {{"PCIe ASPM", "Enabled", std::nullopt}}, std::nullopt},
  };
  // These cover the special shapes: 11, 22 and 33 have a star in the help text, 26 and 130 a code
  // page byte, 34 no mark and 38 two marks. 77 divides by 7 and so has no options; it still gets a
  // toggle, which the count below depends on.
  for (const int i : {5, 11, 22, 26, 33, 34, 38, 77, 130})  // left as they are
    items.push_back({"q" + std::to_string(i), "Q", {{"Question " + std::to_string(i), "Option 1|Option 2", "Option 0"}}, std::nullopt});
  world.SetCatalog({{"intel", "Tuning", "Intel", items}});
  const auto before = world.Firmware();

  const auto init = Init();
  const auto shown = PageStates(init);
  // Of 14 items, 13 have a state to send. This is fatal on failure because the at() calls after it
  // would otherwise throw on a missing id.
  ASSERT_EQ(shown.size(), items.size() - 1) << "Question 5 is on in one block and off in the other";
  EXPECT_TRUE(ToggleOf(init, "q5::Question 5").Mixed);
  EXPECT_FALSE(shown.at("link::Link Speed"));
  EXPECT_FALSE(shown.at("ring::Ring Mode"));
  EXPECT_TRUE(shown.at("boost::Boost")) << "the star in its help text is no mark";
  EXPECT_TRUE(shown.at("tdc::TDC Enable"));
  EXPECT_FALSE(shown.at("aspm::PCIe ASPM"));
  EXPECT_FALSE(shown.at("q34::Question 34")) << "no mark";
  EXPECT_TRUE(shown.at("q38::Question 38")) << "two marks of one index";
  const auto& tdc = ToggleOf(init, "tdc::TDC Enable");
  // When the places of a question would go to different options, the list gives one name for each
  // place in file order and the single OffOption stays empty. Someone showing this to the user has
  // to look at both members.
  EXPECT_EQ(tdc.OffOptions, (std::vector<std::string>{"Disabled", "Enabled", "Enabled"}));
  EXPECT_FALSE(tdc.OffOption);
  EXPECT_FALSE(tdc.DefaultMatchesRecommended) << "the first block's default is Disabled";

  // Starts from the page's states and overwrites five of them, so the other toggles are sent as
  // they were drawn. That tests that a state which merely repeats what is shown causes no write.
  auto wanted = shown;
  wanted["link::Link Speed"] = wanted["ring::Ring Mode"] = wanted["aspm::PCIe ASPM"] = true;
  wanted["boost::Boost"] = wanted["tdc::TDC Enable"] = false;
  EXPECT_EQ(BiosService::Apply(wanted, init), (BiosApplyResult{true, kWritten}));

  // Only the marks of the five questions moved: with every mark taken off, nothing differs.
  const auto after = world.Firmware();
  // Takes out a star only where "[" follows directly. The stars in the help texts and in the
  // quoted remark are followed by other characters, so they stay and are compared too. The search
  // goes on from the same position because the text has moved up by one character.
  const auto unmarked = [](std::string text) {
    for (auto at = text.find("*["); at != std::string::npos; at = text.find("*[", at)) text.erase(at, 1);
    return text;
  };
  EXPECT_EQ(unmarked(after), unmarked(before));
  const auto beforeLines = BiosService::ReadLines(before), afterLines = BiosService::ReadLines(after);
  // The lines of the two texts are compared by position below, using block ranges from the later
  // text. With a different number of lines those ranges could run past the end of the earlier one.
  ASSERT_EQ(beforeLines.size(), afterLines.size());
  std::map<std::string, int> changedLines;
  const auto blocks = BiosService::Blocks(afterLines);
  for (const auto& block : blocks)
    for (std::size_t i = block.Begin; i < block.End; ++i)
      if (beforeLines[i] != afterLines[i]) ++changedLines[*block.Name];
  // A moved mark changes two lines, the one that loses it and the one that gains it. TDC Enable
  // has three blocks and still counts 2, because only the first has another default to go to. PCIe
  // ASPM counts 3: Disabled loses its mark, and D3Hot and Enabled share index 01 and both gain
  // one.
  EXPECT_EQ(changedLines, (std::map<std::string, int>{
                              {"Boost", 2}, {"Link Speed", 2}, {"Ring Mode", 2}, {"TDC Enable", 2}, {"PCIe ASPM", 3}}));
  // What each block of a changed question selects, in file order.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"Link Speed", {"Gen2"}},
      {"Ring Mode", {"Automatic"}},
      {"Boost", {"D\xE9sactiv\xE9"}},
      {"TDC Enable", {"Disabled", "Enabled", "Enabled"}},
      {"PCIe ASPM", {"D3Hot,Enabled"}}};
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& block : blocks) {
    if (!expected.count(*block.Name)) continue;
    std::string names;
    for (const auto& token : BiosService::SelectedOptions(afterLines, block)) names += (names.empty() ? "" : ",") + token.Name;
    got[*block.Name].push_back(names);
  }
  EXPECT_EQ(got, expected);
  EXPECT_NE(world.Import(0).find("D\xE9sactiv\xE9"), std::string::npos) << "the export's own bytes go back";
  // 1793 is 0x701 in decimal, the token of the second TDC block. Its default is Enabled and
  // Enabled is selected, so "off" is already true there and the block has no place in the import.
  EXPECT_EQ(world.Import(0).find("Token\t=1793"), std::string::npos) << "the TDC blocks already off are not written";

  // The page shows the new states, and saving it unchanged writes nothing.
  const auto again = Init();
  // The expected states are derived from the first ones rather than written out afresh, so an
  // untouched toggle that changed its state by accident would show up here. TDC Enable is removed
  // since its blocks now disagree and the page sends nothing for it.
  auto shownAfter = shown;
  shownAfter["link::Link Speed"] = shownAfter["ring::Ring Mode"] = shownAfter["aspm::PCIe ASPM"] = true;
  shownAfter["boost::Boost"] = false;
  shownAfter.erase("tdc::TDC Enable");  // now off in one block and on in two
  EXPECT_EQ(PageStates(again), shownAfter);
  EXPECT_TRUE(ToggleOf(again, "tdc::TDC Enable").Mixed);
  EXPECT_EQ(BiosService::Apply(PageStates(again), again), (BiosApplyResult{true, kNothingNeeded}));
  EXPECT_EQ(world.Firmware(), after);
  EXPECT_TRUE(world.Import(1).empty()) << "no second import";
}

// The indices each block of a question marks, blocks joined by "|" ("00|01,01").
std::string MarkedIndices(const std::string& firmware, const std::string& question) {
  const auto lines = BiosService::ReadLines(firmware);
  std::string out;
  // A separate flag is needed because a block without marks adds an empty part. A number place
  // followed by a block on 01 has to read "|01"; testing whether the text so far is empty would
  // drop the separator and give "01", as if there were one block.
  bool first = true;
  for (const auto& block : BiosService::Blocks(lines)) {
    if (block.Name != question) continue;
    if (!first) out += "|";
    first = false;
    std::string marks;
    for (const auto& token : BiosService::SelectedOptions(lines, block)) marks += (marks.empty() ? "" : ",") + token.Index;
    out += marks;
  }
  return out;
}

// Firmware stores the index alone: options that share it are all marked afterwards, and a
// question asked in several places (blocks of one name, told apart by their Token lines)
// holds one index in each. The state, the confirmation's options and the write follow one
// rule over every block.
TEST_F(BiosServiceTest, SharedIndicesAndRepeatedQuestions) {
  const auto tdc = [](int token, const std::string& defaultIndex, const std::string& selected) {
    return "Setup Question\t= TDC Enable\nToken\t=" + std::to_string(token) + "\nBIOS Default\t=[" + defaultIndex + "]" +
           (defaultIndex == "00" ? "Disabled" : "Enabled") + "\nOptions\t=" + (selected == "00" ? "*" : "") +
           "[00]Disabled\t// Move \"*\" to the desired Option\n         " + (selected == "01" ? "*" : "") + "[01]Enabled\n\n";
  };
  const std::string shared =
      "Setup Question\t= PCIe ASPM\nBIOS Default\t=[00]Disabled\nOptions\t=*[00]Disabled\t// Move \"*\" to the desired Option\n"
      "         [01]D3Hot\n         [01]Enabled\n";
  const std::string number = "Setup Question\t= TDC Enable\nToken\t=9\nOffset\t=2F3\nWidth\t=01\nBIOS Default\t=0\nValue\t=<0>\n\n";
  // One step of a sequence. The saves of a case build on each other: each starts from the firmware
  // the step before left behind, so their order is part of the case.
  struct Save {
    std::optional<bool> On;  // none: the page leaves the toggle out (as drawn, blocks disagreeing)
    std::string Message;
    std::string Marked;  // MarkedIndices afterwards
    bool Checked, Mixed;  // read afresh afterwards
    bool Success = true;
  };
  // A question is checked only when its option places are all on, and mixed when some are and some
  // aren't. Take the defaults 00, 01 and 01 with every place on 01: off gives "00|01|01", which is
  // mixed, asking off again writes nothing because each place already holds its default, and on
  // gives "01|01|01". An empty name in OnOptions or OffOptions marks a place that has no option to
  // go to, and that place keeps its selection.
  const struct {
    const char* Case;
    std::string Firmware;
    std::string Question, Recommended;
    bool Checked, Mixed, DefaultMatches;  // as first read
    std::optional<std::string> OnOption, OffOption;
    std::optional<std::vector<std::string>> OnOptions, OffOptions;
    std::vector<Save> Saves;
  } cases[] = {
      {"an index two options share", shared, "PCIe ASPM", "Enabled", false, false, false, "Enabled", "Disabled",
       std::nullopt, std::nullopt,
       {{true, kWritten, "01,01", true, false},
        {true, kNothingNeeded, "01,01", true, false},
        {false, kWritten, "00", false, false}}},
      {"an index two options share, the other one recommended", shared, "PCIe ASPM", "D3Hot", false, false, false, "D3Hot",
       "Disabled", std::nullopt, std::nullopt, {{true, kWritten, "01,01", true, false}}},
      {"a question in three places, switched off", tdc(1, "00", "01") + tdc(2, "01", "01") + tdc(3, "01", "01"),
       "TDC Enable", "Enabled", true, false, false, "Enabled", std::nullopt, std::nullopt,
       std::vector<std::string>{"Disabled", "Enabled", "Enabled"},
       {{false, kWritten, "00|01|01", false, true},
        {std::nullopt, kNothingNeeded, "00|01|01", false, true},
        {false, kNothingNeeded, "00|01|01", false, true},
        {true, kWritten, "01|01|01", true, false}}},
      {"a question whose places disagree", tdc(1, "00", "00") + tdc(2, "00", "01") + tdc(3, "00", "00"), "TDC Enable",
       "Enabled", false, true, false, "Enabled", "Disabled", std::nullopt, std::nullopt,
       {{std::nullopt, kNothingNeeded, "00|01|00", false, true}, {false, kWritten, "00|00|00", false, false}}},
      {"defaults that all match", tdc(1, "01", "00") + tdc(2, "01", "00"), "TDC Enable", "Enabled", false, false, true,
       "Enabled", "Enabled", std::nullopt, std::nullopt, {{true, kWritten, "01|01", true, false}}},
      // A number to type in one place and options in another: the number place is neither
      // written nor counted, as real exports ask "E-Core 0" or "Flags".
      {"a number place beside an option place", number + tdc(2, "00", "00"), "TDC Enable", "Enabled", false, false, false,
       "Enabled", "Disabled", std::nullopt, std::nullopt,
       {{true, kWritten, "|01", true, false}, {true, kNothingNeeded, "|01", true, false}, {false, kWritten, "|00", false, false}}},
      {"only number places", number + number, "TDC Enable", "Enabled", false, false, false, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt,
       {{true, "Your BIOS offers no option that matches the change asked of TDC Enable, so it was not written. Nothing was saved.",
         "|", false, false, false}}},
      {"a place without the option", tdc(1, "00", "00") + "Setup Question\t= TDC Enable\nToken\t=2\nOptions\t=*[00]Off\n         [01]On\n",
       "TDC Enable", "Enabled", false, false, false, std::nullopt, std::nullopt, std::vector<std::string>{"Enabled", ""},
       std::vector<std::string>{"Disabled", ""},
       {{true,
         "Your BIOS offers no option that matches the change asked of TDC Enable, so it was not written. The other "
         "settings were written and read back; a restart is required for them to take effect.",
         "01|00", false, true, false}}},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.SetFirmware(c.Firmware);
    world.SetCatalog({{"intel", "Tuning", "Intel", {{"item", "Item", {{c.Question, c.Recommended, std::nullopt}}, std::nullopt}}}});
    auto init = Init();
    const std::string id = "item::" + c.Question;
    {
      // The reference is kept inside its own scope because init is assigned anew in the loop
      // below, after which it could no longer be used.
      const auto& t = ToggleOf(init, id);
      EXPECT_EQ(t.Checked, c.Checked) << c.Case;
      EXPECT_EQ(t.Mixed, c.Mixed) << c.Case;
      EXPECT_EQ(t.DefaultMatchesRecommended, c.DefaultMatches) << c.Case;
      EXPECT_EQ(t.OnOption, c.OnOption) << c.Case;
      EXPECT_EQ(t.OffOption, c.OffOption) << c.Case;
      EXPECT_EQ(t.OnOptions, c.OnOptions) << c.Case;
      EXPECT_EQ(t.OffOptions, c.OffOptions) << c.Case;
    }
    for (std::size_t k = 0; k < c.Saves.size(); ++k) {
      const auto& save = c.Saves[k];
      std::map<std::string, bool> states;
      // With On empty the map stays empty, which is how the page treats a mixed toggle left as
      // drawn.
      if (save.On) states[id] = *save.On;
      EXPECT_EQ(BiosService::Apply(states, init), (BiosApplyResult{save.Success, save.Message})) << c.Case << ", save " << k;
      EXPECT_EQ(MarkedIndices(world.Firmware(), c.Question), save.Marked) << c.Case << ", save " << k;
      // Reads the firmware again after each save, so that the next save gets the states a reopened
      // tab would show and not those from before the change.
      init = Init();
      EXPECT_EQ(ToggleOf(init, id).Checked, save.Checked) << c.Case << ", save " << k;
      EXPECT_EQ(ToggleOf(init, id).Mixed, save.Mixed) << c.Case << ", save " << k;
    }
  }
}

// Two catalog items may name one question. A row the user switched decides over one left as
// drawn, wherever the two stand, and the reply names the other row that now holds it too.
TEST_F(BiosServiceTest, OneQuestionNamedByTwoRows) {
  const std::string twoPlaces =
      std::string(kFirmware) +
      "\nSetup Question\t= VT-d\nToken\t=5B\nBIOS Default\t=[01]Enabled\nOptions\t=[01]Enabled\n         *[00]Disabled\n";
  // Both rows recommend Disabled, index 00, and the default is Enabled, index 01. In the first
  // case the second row still sends its drawn state, off, which contradicts the first row's on;
  // the row that differs from its drawn state decides and the result is 00. When both are switched
  // the same way there is no other row left to name, so the message is the plain one.
  const struct {
    const char* Case;
    std::string Firmware;
    std::map<std::string, std::optional<bool>> Switched;  // none: left out, as the page leaves a row whose places disagree
    std::string Message, Marked;
  } cases[] = {
      {"the first row switched on", kFirmware, {{"virt::VT-d", true}},
       std::string(kWritten) + " VT-d is also set by Intel VT-d, which holds the same value now.", "00"},
      {"the second row switched on", kFirmware, {{"iommu::VT-d", true}},
       std::string(kWritten) + " VT-d is also set by Virtualization, which holds the same value now.", "00"},
      {"both switched on", kFirmware, {{"virt::VT-d", true}, {"iommu::VT-d", true}}, kWritten, "00"},
      {"places that disagree, the first row switched on", twoPlaces,
       {{"virt::VT-d", true}, {"iommu::VT-d", std::nullopt}},
       std::string(kWritten) + " VT-d is also set by Intel VT-d, which holds the same value now.", "00|00"},
      {"places that disagree, the second row switched off", twoPlaces,
       {{"virt::VT-d", std::nullopt}, {"iommu::VT-d", false}},
       std::string(kWritten) + " VT-d is also set by Virtualization, which holds the same value now.", "01|01"},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.SetFirmware(c.Firmware);
    world.SetCatalog({{"intel", "Tuning", "Intel",
                       {{"virt", "Virtualization", {{"VT-d", "Disabled", std::nullopt}}, std::nullopt},
                        {"iommu", "Intel VT-d", {{"VT-d", "Disabled", std::nullopt}}, std::nullopt}}}});
    const auto init = Init();
    auto states = PageStates(init);
    // Starts from the states of an untouched page and lays the user's switches over them. Erasing
    // an id that PageStates had already left out as mixed has no effect, so the table can name it
    // to make the case plain.
    for (const auto& [id, on] : c.Switched) {
      if (on) {
        states[id] = *on;
      } else {
        states.erase(id);
      }
    }
    EXPECT_EQ(BiosService::Apply(states, init), (BiosApplyResult{true, c.Message})) << c.Case;
    EXPECT_EQ(MarkedIndices(world.Firmware(), "VT-d"), c.Marked) << c.Case;
  }
}

// A tool download that holds a file its publisher did not sign names that file.
TEST_F(BiosServiceTest, ARefusedFileOfTheToolsDownloadIsNamed) {
  BiosWorld world;
  const auto& kit = vexil::testing::SigningKit::Get();
  // The archive holds a signed program and an unsigned driver. One properly signed file is not
  // enough: the whole download is refused, and the message gives the path as it stands inside the
  // archive.
  const auto url = vexil::testing::ReferenceServer::Shared().ServeFile(
      "bios-tool.zip", vexil::testing::MakeZip({{"SCEWIN/SCEWIN_64.exe", kit.Sign(vexil::testing::SigningKit::MakePe("tool"), "Other")},
                                                {"SCEWIN/amifldrv64.sys", vexil::testing::SigningKit::MakePe("driver")}}));
  world.DeliverTool(url);
  // The folder fails as well, so the tool is fetched afresh.
  vexil::testing::WriteFileText(world.ToolDir() / "amifldrv64.sys", vexil::testing::SigningKit::MakePe("driver"));
  // Needs both arrangements above. With an acceptable folder on disk the download would not be
  // looked at, and with an acceptable download the tool would be set up and run.
  const auto result = BiosService::Initialize(std::nullopt);
  EXPECT_EQ(result.ErrorMessage,
            "Failed to prepare the BIOS tool: its download holds SCEWIN/amifldrv64.sys, which is not signed by the tool's "
            "publisher, so the tool was not set up.");
  EXPECT_TRUE(world.Calls().empty());
}

// The tool runs elevated and loads what lies beside it: it runs only while everything in its
// folder that could be loaded is signed by its publisher, checked before every run, and a
// refusal is shown on the tab, never in a box.
TEST_F(BiosServiceTest, OnlyAVerifiedToolFolderRuns) {
  int boxes = 0;
  // The replacement counts message boxes instead of opening them, and the count must still be zero
  // at the end of the test. It captures a local variable by reference, so it has to be removed
  // before that variable goes.
  vexil::shell::NativeDialog::SetBoxForTests([&](void*, std::string_view, std::string_view, std::uint32_t) {
    ++boxes;
    return 1;
  });
  // Runs on every way out of the test, including a fatal assertion. Being declared after the
  // counter, it is destroyed first, so the hook is gone while the counter still exists.
  auto restore = vexil::scope_exit([] { vexil::shell::NativeDialog::SetBoxForTests({}); });
  const auto& kit = vexil::testing::SigningKit::Get();
  const struct {
    const char* Case;
    std::string File;  // beside the tool
    std::string Bytes;
    bool Runs;
  } cases[] = {
      {"an unsigned library", "version.dll", vexil::testing::SigningKit::MakePe("dll"), false},
      {"a library of another publisher", "x.dll", kit.Sign(vexil::testing::SigningKit::MakePe("x"), "Nvidia"), false},
      {"a library of the tool's publisher", "x.dll", kit.Sign(vexil::testing::SigningKit::MakePe("x"), "Other"), true},
      {"a text file", "readme.txt", "text", true},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    vexil::testing::WriteFileText(world.ToolDir() / c.File, c.Bytes);
    const auto result = BiosService::Initialize(std::nullopt);
    EXPECT_EQ(result.Compatible, c.Runs) << c.Case << ": " << result.ToString();
    // The error alone would not show that the tool stayed unstarted, so the recorded calls are
    // checked as well: none when the folder is refused, and at least one when it is accepted.
    EXPECT_EQ(world.Calls().empty(), !c.Runs) << c.Case;
    if (!c.Runs) {
      // The folder fails, so a fresh copy is fetched; here the address answers nothing.
      EXPECT_TRUE(result.ErrorMessage && result.ErrorMessage->starts_with("Failed to prepare the BIOS tool: "))
          << c.Case << ": " << result.ToString();
    }
  }

  // A file dropped beside the tool after it was fetched stops the next run.
  BiosWorld world;
  // This first read succeeds and leaves one recorded call. The saves that follow are refused
  // before they export, so the count has to stay at one through all three changes to the folder.
  const auto init = Init();
  vexil::testing::WriteFileText(world.ToolDir() / "version.dll", vexil::testing::SigningKit::MakePe("dll"));
  const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
  EXPECT_EQ(result.Message,
            "Apply failed: The BIOS tool's folder holds a file its publisher did not sign (SCEWIN/version.dll), so the "
            "tool was not started. Open the BIOS tab again to fetch the tool afresh.");
  EXPECT_EQ(world.Calls().size(), 1u) << "only the first export ran";
  // A link there is named by its own path, never by where it leads.
  std::filesystem::remove(world.ToolDir() / "version.dll");
  vexil::testing::WriteFileText(world.ToolDir().parent_path().parent_path() / "outside.dll", "elsewhere");
  // A relative target is resolved from the link's own folder, not from the working directory, so
  // "../../outside.dll" leads to the file written two levels above the tool's folder. The unsigned
  // library was removed before, so the link is what the message must name.
  std::filesystem::create_symlink("../../outside.dll", world.ToolDir() / "evil.dll");
  EXPECT_EQ(BiosService::Apply({{"intel.virtualization::VT-d", true}}, init).Message,
            "Apply failed: The BIOS tool's folder holds a file its publisher did not sign (SCEWIN/evil.dll), so the "
            "tool was not started. Open the BIOS tab again to fetch the tool afresh.");
  EXPECT_EQ(world.Calls().size(), 1u);
  // A folder on the way to the tool that others may write: a signed build planted there would
  // pass the signer test, so nothing in it runs.
  std::filesystem::remove(world.ToolDir() / "evil.dll");
  // The add option keeps the folder's other permission bits and sets just this one. The link has
  // been removed, so the permission is the one thing that has changed since the folder was
  // accepted, and the message differs accordingly.
  std::filesystem::permissions(world.ToolDir(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  EXPECT_EQ(BiosService::Apply({{"intel.virtualization::VT-d", true}}, init).Message,
            "Apply failed: The BIOS tool's folder could have been changed by another account, so the tool was not "
            "started. Open the BIOS tab again to fetch the tool afresh.");
  EXPECT_EQ(world.Calls().size(), 1u);
  EXPECT_EQ(boxes, 0);
}

TEST_F(BiosServiceTest, AValueTheCatalogDoesNotKnowIsKept) {
  BiosWorld world;
  // C-States on "Enabled": neither recommended option, so its toggle shows off.
  auto firmware = world.Firmware();
  // The length 9 covers "*[02]Auto". This replacement has to come first, because the next search
  // expects the Auto line without its star.
  firmware.replace(firmware.find("*[02]Auto"), 9, "[02]Auto");
  // The search text runs on into the Auto line, since "[01]Enabled" alone would first be found in
  // VT-d. Only its first 11 characters, the option itself, are replaced.
  firmware.replace(firmware.find("[01]Enabled\n         [02]Auto"), 11, "*[01]Enabled");
  world.SetFirmware(firmware);
  const auto init = Init();

  // Saving every toggle as shown writes nothing, and says so; switching VT-d writes only VT-d.
  EXPECT_EQ(BiosService::Apply({}, init), (BiosApplyResult{true, kNothingNeeded}));
  EXPECT_EQ(world.Calls().size(), 2u);  // the exports only: nothing to import
  EXPECT_EQ(Events().back().Props.at("error"), "not_modified: nothing to change (values already at target)");
  // C-States is sent as off, and its default is Auto. It already counts as off on Enabled, so it
  // must keep that value; writing the default for each toggle that is off would silently change a
  // setting the user chose elsewhere.
  EXPECT_TRUE(BiosService::Apply({{"cstates::C-States", false}, {"intel.virtualization::VT-d", true}}, init).Success);
  EXPECT_EQ(Selected(world.Firmware(), "C-States"), "Enabled");
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");

  // Back off again: the factory default by its index.
  EXPECT_TRUE(BiosService::Apply({{"intel.virtualization::VT-d", false}}, init).Success);
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Enabled");
}

// A save is judged by the read-back and not by the tool's answer to the import. The first world
// drops the write to Fan Mode, the second also changes a question that wasn't in the import; both
// end as failures that name just the question concerned.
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
    // If the text to cut at isn't found, find gives npos and substr returns the firmware whole, so
    // a misspelt line would leave the case testing unchanged firmware.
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
       "Your BIOS no longer offers Fan Mode, so it was not written. Nothing was saved.", false},
      {"options gone", without(kFirmware, "Options\t=[00]Silent"), "", false,
       "Your BIOS offers no option that matches the change asked of Fan Mode", false},
      {"utf-16 without a mark", kFirmware, "encoding=utf16le-nomark", false,
       "Apply failed: The export holds a NUL character", false},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    const auto init = Init();
    // The change comes after Init on purpose: the tab was drawn from complete firmware, and the
    // save then exports something else. Before Init it would have changed the toggles themselves.
    world.SetFirmware(c.Firmware);
    world.Configure(c.Config);
    const auto result = BiosService::Apply({{"fan::Fan Mode", true}}, init);
    EXPECT_EQ(result.Success, c.Success) << c.Case << ": " << result.Message;
    EXPECT_TRUE(result.Message.starts_with(c.Message)) << c.Case << ": " << result.Message;
    // Looks for a call beginning with "/i" anywhere in the list. A refused save must not reach the
    // import, whatever the number of exports before it.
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
              "Your BIOS no longer offers Fan Mode, so it was not written. The other settings were written and read "
              "back; a restart is required for them to take effect.");
    EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
    // The event's detail keeps both halves of a partial save: how many settings were moved and
    // which question was gone. The result is still a failure, so a caller can't take it for a
    // complete save.
    EXPECT_EQ(Events().back().Props.at("error"), "partly_written (moved 1 setting(s)): question_gone: [Fan Mode]");
  }

  // Two marks on a question that is to change: the import selects the one option asked for.
  BiosWorld world;
  auto firmware = std::string(kFirmware);
  // The 21 characters are nine spaces and "[00]Disabled". VT-d now has marks on both of its
  // options, and the expected "Disabled" at the end, not "Enabled,Disabled", shows that the
  // surplus mark was taken off.
  firmware.replace(firmware.find("         [00]Disabled"), 21, "         *[00]Disabled");
  world.SetFirmware(firmware);
  const auto init = Init();
  const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
  EXPECT_TRUE(result.Success) << result.Message;
  EXPECT_EQ(Selected(world.Firmware(), "VT-d"), "Disabled");
}

// A full disk leaves the tool's export empty or cut while the tool still answers success:
// that is a failed read, never firmware that lacks the questions.
TEST_F(BiosServiceTest, AnExportLeftEmptyOrCutIsAFailedRead) {
  constexpr const char* kEmpty =
      "The BIOS tool's export is empty, as a full disk leaves it. Free some space on the disk and try again.";
  constexpr const char* kCut =
      "The BIOS tool's export ends partway through a line, cut short as a full disk leaves it. Free some space on the "
      "disk and try again.";
  // Exports are counted from zero in cut-from: 0 is the tab's, 1 the save's first and 2 its
  // read-back. Cutting from 1 therefore lets the tab load and stops the save before its import.
  // Cutting from 2 strikes when the import is already done, so that message may not claim that
  // nothing was saved.
  const struct {
    const char* Case;
    std::string Config;
    std::string InitError;  // none when the tab still reads
    std::string SaveMessage;
    bool Imports;
  } cases[] = {
      {"empty at once", "cut=0", std::string("Couldn't read exported BIOS data: ") + kEmpty, "", false},
      // 200 bytes end within VT-d's options line.
      {"cut at once", "cut=200", std::string("Couldn't read exported BIOS data: ") + kCut, "", false},
      {"empty when the save exports", "cut=0\ncut-from=1", "", std::string("Apply failed: ") + kEmpty, false},
      {"cut when the save exports", "cut=200\ncut-from=1", "", std::string("Apply failed: ") + kCut, false},
      {"empty when the save reads back", "cut=0\ncut-from=2", "",
       std::string("Your BIOS reported the settings as written, but reading them back failed, so the save is not "
                   "confirmed: ") +
           kEmpty + " Restart your PC and open the BIOS tab again to see what the firmware holds.",
       true},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.Configure(c.Config);
    // Calls Initialize directly because Init would fail the test for the rows in which the read is
    // meant to fail.
    const auto init = BiosService::Initialize(std::nullopt);
    if (!c.InitError.empty()) {
      EXPECT_FALSE(init.Compatible) << c.Case;
      EXPECT_EQ(init.ErrorMessage, c.InitError) << c.Case;
      EXPECT_TRUE(init.Groups.empty()) << c.Case;
      // A failed read has no toggles to save, so the rest of the loop doesn't apply to these rows.
      continue;
    }
    ASSERT_TRUE(init.Compatible) << c.Case << ": " << init.ErrorMessage.value_or("");
    EXPECT_EQ(BiosService::Apply({{"intel.virtualization::VT-d", true}}, init), (BiosApplyResult{false, c.SaveMessage}))
        << c.Case;
    bool imported = false;
    for (const auto& call : world.Calls()) imported = imported || call.starts_with("/i");
    EXPECT_EQ(imported, c.Imports) << c.Case;
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
  }
}

// An export larger, or of more lines, than any firmware's is refused before it is read into
// memory: no firmware has settings of that size, and reading it cost memory many times over.
TEST_F(BiosServiceTest, AnExportPastAnyFirmwaresSizeIsRefused) {
  const std::string read = "Couldn't read exported BIOS data: ";
  // Each of the first two rows passes one limit alone. The second has 1048576 line ends on top of
  // the firmware's own lines and is only about 1 MiB long. The last row stays under both at once:
  // about 31.4 million bytes against 33554432, and somewhat over 1000000 lines against 1048576.
  const struct {
    const char* Case;
    std::string Firmware;
    std::string Error;  // empty: read
  } cases[] = {
      {"past 32 MiB", std::string(kFirmware) + "// " + std::string(32u << 20, 'x') + "\n",
       read + "The BIOS tool's export is larger than any firmware's settings (33 MB; at most 32 MB are read), so it "
              "was not read."},
      {"past a million lines", std::string(kFirmware) + std::string(1u << 20, '\n'),
       read + "The BIOS tool's export holds more lines than any firmware's settings (at most 1048576 are read), so it "
              "was not read."},
      {"just below both", std::string(kFirmware) + "// " + std::string(29u << 20, 'x') + "\n" + std::string(1'000'000, '\n'),
       ""},
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.SetFirmware(c.Firmware);
    const auto init = BiosService::Initialize(std::nullopt);
    // Turning a missing message into an empty string lets one comparison cover both outcomes: the
    // exact error for the refused sizes and no error at all for the accepted one.
    EXPECT_EQ(init.ErrorMessage.value_or(""), c.Error) << c.Case;
    EXPECT_EQ(init.Compatible, c.Error.empty()) << c.Case;
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
  }
}

TEST_F(BiosServiceTest, AHundredThousandQuestions) {
  BiosWorld world;
  std::string firmware = kFirmware;
  // Each question adds four lines, an empty one included, so the text grows by 400000 lines and
  // roughly 6 MB and stays below both size limits. None of these questions is in the catalog, so
  // they must neither add toggles nor enter the import.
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

// Each row makes a different step of the save fail, and the last loop lines check that the user's
// message and the analytics detail both tell which. The two differ on purpose: the message may
// quote the tool's output with its path, while the detail has "<path>" in its place.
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
  };
  for (const auto& c : cases) {
    BiosWorld world;
    world.Configure(c.Config);
    const auto init = Init();
    const auto result = BiosService::Apply({{"intel.virtualization::VT-d", true}}, init);
    EXPECT_EQ(result.Success, c.Success) << c.Case;
    EXPECT_TRUE(result.Message.starts_with(c.Message)) << c.Case << ": " << result.Message;
    // Fatal on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(Events().empty()) << c.Case;
    EXPECT_TRUE(Events().back().Props.at("error").starts_with(c.Detail)) << c.Case << ": " << Events().back().Props.at("error");
    EXPECT_TRUE(world.Leftovers().empty()) << c.Case;
    if (std::string(c.Case) == "export refused at save") {
      for (const auto& call : world.Calls()) EXPECT_FALSE(call.starts_with("/i")) << c.Case;  // no import from a bad export
    }
  }
}

// Starts three reads and three saves in turn and makes the tool slow, so that runs without a
// common lock would be likely to meet. The saves alternate between on, off and on, which gives
// them real writes to make.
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
  // The results are dropped since the saves compete for one setting and their outcome depends on
  // their order. get() still waits for each save and passes on an exception, and all of them must
  // have ended before the checks below look at the files.
  for (auto& f : saves) (void)f.get();
  EXPECT_FALSE(std::filesystem::exists(world.root() / "stand-in" / "setup-tool" / "overlap"));
  EXPECT_TRUE(world.Leftovers().empty());
}

// A path runs up to the next white space, so the colon after "x.tmp" disappears with it, while in
// the quoted path with a space the part after the space stays. The slash in "1/2" stands inside a
// word and starts no path. Runs of white space become one space. The limit is 200 bytes: 199
// letters and a two-byte character make 201, and a cut at 200 would split that character, so it is
// dropped whole.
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

// Calls TrackApply directly, without a world or a save, to reach a detail longer than the other
// tests produce. The 700 characters must arrive as exactly the first 600, in a single event.
TEST_F(BiosServiceTest, AnalyticsDetailIsCutTo600) {
  BiosService::TrackApply(false, std::string(700, 'd'));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Props.at("error"), std::string(600, 'd'));
}

}  // namespace
