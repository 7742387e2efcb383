/*
 * Checks how the catalogs of programs, tools and services are read from JSON and searched, and how
 * a program's icon address is formed. Small documents are parsed into the response types, and the
 * lookups then run on the parsed lists. The lookups differ in how they compare: program and
 * section ids match exactly, while tool ids ignore letter case.
 */
#include <gtest/gtest.h>

#include "core/session_state.h"
#include "features/downloads/catalogs.h"
#include "json/vexil_json_context.h"

namespace vexil::features {
namespace {

using json::JsonHelper;
using tweaks::ServiceStartupType;

TEST(Catalogs, ProgramsReadWithOptionalMembersAndWriteWithoutNulls) {
  const auto block = JsonHelper::Deserialize<ProgramsResponse>(R"({"Programs":[
    {"id":"a","name":"A","blurb":"x","iconUrl":"","downloadUrl":"https://h/a.zip","fileName":"a.zip",
     "isZip":true,"zipInnerExecutable":"bin/a.exe","version":"1","SHA256":"AB","expectedSigner":"S","extra":1},
    {"id":"b","name":"B","blurb":"y","iconUrl":"https://h/b.png","downloadUrl":"https://h/b.exe",
     "fileName":"b.exe","isZip":false,"version":"2"}]})");
  // The result is optional, so the test must stop here before it is dereferenced.
  ASSERT_TRUE(block);
  ASSERT_EQ(block->Programs.size(), 2u);
  EXPECT_EQ(block->Programs[0].ZipInnerExecutable, "bin/a.exe");
  EXPECT_EQ(block->Programs[0].Sha256, "AB");
  // A member the document leaves out stays nullopt, which is distinct from an empty text.
  EXPECT_FALSE(block->Programs[1].Sha256.has_value());
  EXPECT_FALSE(block->Programs[1].ExpectedSigner.has_value());
  // Members without a value are left out instead of written as null, so this entry comes back with
  // exactly the members it was read with.
  EXPECT_EQ(JsonHelper::Serialize(block->Programs[1]),
            R"({"id":"b","name":"B","blurb":"y","iconUrl":"https://h/b.png","downloadUrl":"https://h/b.exe",)"
            R"("fileName":"b.exe","isZip":false,"version":"2"})");
  // The first of two entries with one id is the one found; ids compare exactly.
  auto programs = block->Programs;
  programs.push_back(programs[0]);
  programs.back().Name = "second";
  // The list now holds "a" twice, named "A" and "second"; the search returns the earlier one.
  EXPECT_EQ(FindProgram(programs, "a")->Name, "A");
  EXPECT_EQ(FindProgram(programs, "A"), nullptr);
}

TEST(Catalogs, ToolsAreFoundIgnoringCase) {
  const auto tools = JsonHelper::Deserialize<ClientToolsResponse>(
      R"({"tools":[{"id":"scewin","downloadUrl":"https://h/s.zip","fileName":"s.zip","isZip":true,"extractTarget":"SCEWIN"},
                   {"id":"powerPlan","downloadUrl":"https://h/p.pow","fileName":"p.pow","isZip":false}]})");
  ASSERT_TRUE(tools);
  // The session is static and receives a pointer, so the logout at the end comes while tools still
  // exists and before another test looks.
  shell::SessionState::SetTools(&*tools);
  EXPECT_EQ(shell::SessionState::GetTool("SCEWIN").value().ExtractTarget, "SCEWIN");
  EXPECT_FALSE(shell::SessionState::GetTool("powerplan").value().ExtractTarget.has_value());
  EXPECT_FALSE(shell::SessionState::GetTool("missing").has_value());
  shell::SessionState::Logout();
}

// Names match ignoring case and outer blanks, and the numbers 0, 2 and 4 map to their start types.
// Everything else falls back to Manual: a shortened name, 7, -1, an empty text or none.
TEST(Catalogs, DefaultStartupReadsNamesAndNumbersElseManual) {
  const std::pair<std::optional<std::string>, ServiceStartupType> cases[] = {
      {"automatic", ServiceStartupType::Automatic}, {"AUTOMATIC", ServiceStartupType::Automatic},
      {"2", ServiceStartupType::Automatic},         {" Disabled ", ServiceStartupType::Disabled},
      {"0", ServiceStartupType::Boot},              {"system", ServiceStartupType::System},
      {"4", ServiceStartupType::Disabled},          {"Auto", ServiceStartupType::Manual},
      {"7", ServiceStartupType::Manual},            {"-1", ServiceStartupType::Manual},
      {"", ServiceStartupType::Manual},             {std::nullopt, ServiceStartupType::Manual},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(DefaultStartupOf(ServiceEntry{"svc", text}), type) << text.value_or("null");
  }
  // A section's missing lists read as empty.
  const auto sections = JsonHelper::Deserialize<ServicesResponse>(R"({"sections":[{"id":"vpn"}]})");
  ASSERT_TRUE(sections);
  EXPECT_TRUE(FindSection(sections->Sections, "vpn")->Services.empty());
  // Unlike a tool id, a section id in other letter case is not found.
  EXPECT_EQ(FindSection(sections->Sections, "VPN"), nullptr);
}

TEST(Catalogs, IconAddressCarriesTheVersionWhenThereIsOne) {
  ProgramDefinition p;
  p.IconUrl = "https://h/i.png?x=1";
  p.Version = "1.2 beta";
  // The address already has a query, so the version is joined with "&"; without one it starts with
  // "?". The blank in "1.2 beta" becomes %20.
  EXPECT_EQ(ProgramIconAddress(p), "https://h/i.png?x=1&v=1.2%20beta");
  p.IconUrl = "https://h/i.png";
  EXPECT_EQ(ProgramIconAddress(p), "https://h/i.png?v=1.2%20beta");
  p.Version.clear();  // a faulty entry still lists, without the version
  EXPECT_EQ(ProgramIconAddress(p), "https://h/i.png");
  p.IconUrl.clear();
  // Without an address the result stays empty, so no bare query is made up.
  EXPECT_EQ(ProgramIconAddress(p), "");
}

}  // namespace
}  // namespace vexil::features
