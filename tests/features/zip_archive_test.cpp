/*
 * Unpacks small built archives into a temporary folder and checks the files that appear, the
 * progress values and the error that stops a bad archive. The archive and its target folder sit
 * side by side under one root, so an entry that climbs one level out would land next to them,
 * where the tests look. The last test leaves archives aside and checks the order and nesting depth
 * of text gathering in the XML reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "common/zip_fixture.h"
#include "features/zip_archive.h"

namespace vexil::testing {
namespace {

namespace fs = std::filesystem;
using features::ArchiveError;
using features::UnpackZip;

class ZipArchiveTest : public ::testing::Test {
protected:
  fs::path Archive(const std::vector<ZipFixtureEntry>& entries) {
    const auto file = root_.path() / "archive.zip";
    WriteFileText(file, MakeZip(entries));
    return file;
  }
  fs::path Out() const { return root_.path() / "out"; }

  TempMachineRoot root_;
};

TEST_F(ZipArchiveTest, UnpacksFoldersAndNestedContentWithProgressPerEntry) {
  const auto archive = Archive({
      {"tool/", ""},
      {"tool/bin/deep/tool.exe", "MZ tool"},
      {"tool\\docs\\readme.txt", "windows separators"},
      {"inner.zip", MakeZip({{"../escape.exe", "not unpacked: a nested archive is a file"}})},
      // What an archiver given "." writes: the folder itself, then names below "./".
      {"./", ""},
      {"./dot/app.exe", "MZ dotted"},
  });
  std::vector<double> reports;
  UnpackZip(archive, Out(), [&](double f) { reports.push_back(f); });
  EXPECT_EQ(ReadFileText(Out() / "tool/bin/deep/tool.exe"), "MZ tool");
  EXPECT_EQ(ReadFileText(Out() / "tool/docs/readme.txt"), "windows separators");
  EXPECT_TRUE(fs::is_regular_file(Out() / "inner.zip"));
  EXPECT_EQ(ReadFileText(Out() / "dot/app.exe"), "MZ dotted");
  // From the target folder, the nested archive's entry would have landed here if it had been
  // unpacked too.
  EXPECT_FALSE(fs::exists(root_.path() / "escape.exe"));
  // Each of the six entries counts, folders included, and the fraction is cut to two decimals, not
  // rounded: 4/6 gives 0.66, not 0.67.
  EXPECT_EQ(reports, (std::vector<double>{0.16, 0.33, 0.5, 0.66, 0.83, 1.0}));
}

// An archive with one bad entry fails as a whole, naming the entry; nothing is written
// outside the folder.
TEST_F(ZipArchiveTest, RefusesEntriesThatLeaveTheFolderAreLinksOrAreDamaged) {
  // The slip-backslash case goes one folder down and two up, so it ends one level above the
  // target. The link case sets the Unix mode 0120777, a symbolic link with full permissions, and
  // its content is the link's target.
  struct Case {
    std::string label;
    ZipFixtureEntry bad;
    std::string message;
  } cases[] = {
      {"slip", {"../evil.exe", "MZ"}, "would be written outside its folder"},
      {"slip-backslash", {"ok\\..\\..\\evil.exe", "MZ"}, "would be written outside its folder"},
      {"absolute", {"/tmp/evil.exe", "MZ"}, "would be written outside its folder"},
      {"drive", {"C:\\evil.exe", "MZ"}, "would be written outside its folder"},
      {"link", {"link", "/etc", 0120777}, "is a link"},
      {"bad-crc", {"broken.bin", std::string(5000, 'x'), std::nullopt, true}, "could not be unpacked"},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous case would spoil the checks below.
    fs::remove_all(Out());
    const auto archive = Archive({{"first.txt", "1"}, c.bad, {"last.txt", "3"}});
    try {
      UnpackZip(archive, Out());
      ADD_FAILURE() << c.label << " unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find("\"" + c.bad.Name + "\" " + c.message), std::string::npos)
          << c.label << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(Out() / "last.txt")) << c.label;
    EXPECT_FALSE(fs::exists(root_.path() / "evil.exe")) << c.label;
    EXPECT_FALSE(fs::is_symlink(Out() / "link")) << c.label;
  }
}

TEST_F(ZipArchiveTest, NotAnArchiveFailsToOpen) {
  WriteFileText(root_.path() / "page.zip", "<!DOCTYPE html><html></html>");
  // Content that is no archive and a file that is not there give the same error type.
  EXPECT_THROW(UnpackZip(root_.path() / "page.zip", Out()), ArchiveError);
  EXPECT_THROW(UnpackZip(root_.path() / "missing.zip", Out()), ArchiveError);
  // An empty archive unpacks to nothing and reports nothing.
  std::vector<double> reports;
  UnpackZip(Archive({}), Out(), [&](double f) { reports.push_back(f); });
  EXPECT_TRUE(reports.empty());
}

TEST(XmlText, InnerTextGathersInDocumentOrderAtAnyDepth) {
  using features::XmlDocument;
  // CDATA counts as text and comments do not, so x is missing from the results.
  const auto doc = XmlDocument::Parse("<r>a<b>b<![CDATA[c]]><c/><d>d<!--x--></d></b>e<f>f</f></r>");
  EXPECT_EQ(doc.Select("/r")[0].InnerText(), "abcdef");
  EXPECT_EQ(doc.Select("/r/b")[0].InnerText(), "bcd");
  EXPECT_EQ(doc.Select("/r/b/c")[0].InnerText(), "");
  EXPECT_EQ(doc.Select("/r/b/following-sibling::text()")[0].InnerText(), "e");
  // Nested a million deep, as a hostile product list may be: no stack is deep enough for
  // one frame per element.
  constexpr int kDepth = 1'000'000;
  std::string deep = "<Name>";
  for (int i = 0; i < kDepth; ++i) deep += "<i>";
  deep += "x";
  for (int i = 0; i < kDepth; ++i) deep += "</i>";
  deep += "y</Name>";
  // Parsing, gathering and freeing the document when the test ends all have to work without
  // recursion; the y after the last closing tag checks the way back up.
  const auto hostile = XmlDocument::Parse(deep);
  EXPECT_EQ(hostile.Select("/Name")[0].InnerText(), "xy");
}

}  // namespace
}  // namespace vexil::testing
