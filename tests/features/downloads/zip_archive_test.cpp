#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "common/zip_fixture.h"
#include "features/downloads/zip_archive.h"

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
  EXPECT_FALSE(fs::exists(root_.path() / "escape.exe"));
  EXPECT_EQ(reports, (std::vector<double>{0.16, 0.33, 0.5, 0.66, 0.83, 1.0}));
}

// An archive with one bad entry fails as a whole, naming the entry; nothing is written
// outside the folder.
TEST_F(ZipArchiveTest, RefusesEntriesThatLeaveTheFolderAreLinksOrAreDamaged) {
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

// Bytes that deflate hardly shrinks, the same on every run.
std::string Noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Archives built to fill the disk are refused whole before anything of them is written; one
// whose entry turns out larger than it said is refused on the way, and what it wrote goes.
TEST_F(ZipArchiveTest, RefusesHostileShapesWholeAndLeavesNothing) {
  const std::string zeros(1 << 20, '\0');
  std::vector<ZipFixtureEntry> overlap = {{"first.txt", "1"}, {"zeros.bin", zeros, std::nullopt, false, true}};
  for (int i = 0; i < 3000; ++i) overlap.push_back({"copy-" + std::to_string(i) + ".bin", "", {}, false, false, {}, 1});
  const auto large = Noise(2500 * 1024);
  // A whole record of its own hidden inside another entry's data, 100 bytes in.
  const std::string hidden = MakeZip({{"inner.bin", "hi"}}).substr(0, 30 + 9 + 2);
  const ZipFixtureEntry outer{"outer.bin", std::string(100, 'o') + hidden + std::string(100, 'o')};
  ZipFixtureEntry huge{"huge.bin", large, std::nullopt, false, true, 0x90000000u};
  struct Case {
    std::string label;
    std::vector<ZipFixtureEntry> entries;
    std::string limit;  // the setting, when not the default
    std::string message;
  } cases[] = {
      {"entries naming one entry's bytes", overlap, "", "entries \"zeros.bin\" and \"copy-0.bin\" share their data"},
      {"one entry's bytes inside another's", {{"first.txt", "1"}, outer, {"inner.bin", "", {}, false, false, {}, 1, 139}},
       "", "entries \"outer.bin\" and \"inner.bin\" share their data"},
      {"a bomb of one entry", {{"first.txt", "1"}, {"bomb.bin", "x", std::nullopt, false, true, 0x80000000u}}, "",
       "entry \"bomb.bin\" would unpack to more than 1000 times its stored size"},
      {"more than the default limit in all", {{"first.txt", "1"}, huge, {"huge2.bin", large, {}, false, true, 0x90000000u}},
       "", "it would unpack to more than 4294967296 bytes"},
      {"more than the set limit", {{"first.txt", "1"}, {"zeros.bin", zeros, std::nullopt, false, true}}, "1048576",
       "it would unpack to more than 1048576 bytes"},
      {"an entry larger than it says",
       {{"first.txt", "1"}, {"dir/more.bin", std::string(2 << 20, '\0'), {}, false, true, 1000u}}, "",
       "\"dir/more.bin\" could not be unpacked"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Out());
    WriteFileText(root_.path() / "settings.json",
                  c.limit.empty() ? std::string("{}") : "{\"archiveUnpackLimit\": \"" + c.limit + "\"}");
    const auto archive = Archive(c.entries);
    try {
      UnpackZip(archive, Out());
      ADD_FAILURE() << c.label << " unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.label << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(Out())) << c.label;
  }
  // Within the limits the same kinds of entries unpack, also under a setting that does not read.
  WriteFileText(root_.path() / "settings.json", "{\"archiveUnpackLimit\": \"lots\"}");
  UnpackZip(Archive({{"zeros.bin", zeros, std::nullopt, false, true}, outer}), Out());
  EXPECT_EQ(ReadFileText(Out() / "zeros.bin"), zeros);
}

// A name deeper or longer than Windows can hold is refused before anything of the archive
// is made: one deep name once cost memory by the square of its depth.
TEST_F(ZipArchiveTest, RefusesNamesPastThePathLimitsBeforeMakingAnything) {
  auto deep = [](std::size_t folders, const std::string& part) {
    std::string name;
    for (std::size_t i = 0; i < folders; ++i) name += part + "/";
    return name + "b";
  };
  std::string emoji;  // 128 characters, 256 UTF-16 units
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  struct Case {
    std::string label;
    std::string name;
    std::string message;
  } cases[] = {
      {"one folder too deep", deep(128, "a"), "is nested deeper than 128 parts"},
      {"the name that exhausted memory", deep(32767, "a"), "is nested deeper than 128 parts"},
      {"a folder entry too deep", deep(129, "a").substr(0, 129 * 2), "is nested deeper than 128 parts"},
      {"a part of 256 characters", "tool/" + std::string(256, 'x') + ".exe", "has a part longer than 255"},
      {"a part of 256 UTF-16 units", "tool/" + emoji, "has a part longer than 255"},
      {"a path past 32767 units", deep(127, std::string(255, 'a')) + std::string(254, 'b'), "longer than 32767"},
  };
  for (const auto& c : cases) {
    const auto archive = Archive({{"first.txt", "1"}, {c.name, "MZ"}, {"last.txt", "3"}});
    try {
      UnpackZip(archive, Out());
      ADD_FAILURE() << c.label << " unpacked";
    } catch (const ArchiveError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << c.label << ": " << what.substr(0, 400);
      // The message shows the start of a long name, not all of it.
      EXPECT_LT(what.size(), 600u) << c.label;
    }
    EXPECT_FALSE(fs::exists(Out())) << c.label;
  }
  // At the limits the names unpack; "." parts name the folder itself and do not count.
  const auto atDepth = deep(127, "a");
  const auto dotted = "./" + deep(127, "d");
  UnpackZip(Archive({{atDepth, "deep"}, {dotted, "dotted"}, {std::string(255, 'n'), "long"}}), Out());
  EXPECT_EQ(ReadFileText(Out() / atDepth), "deep");
  EXPECT_EQ(ReadFileText(Out() / dotted.substr(2)), "dotted");
  EXPECT_EQ(ReadFileText(Out() / std::string(255, 'n')), "long");
}

// A disk that fills up while an entry is written is named as the reason, whether the write
// fails on the way or only when the file is closed.
TEST_F(ZipArchiveTest, AFullDiskIsSaidSo) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no full device here";
  const auto archive = features::ZipArchive::Open(Archive({{"a/data.bin", Noise(300'000)}, {"small.txt", "x"}}));
  for (std::size_t i = 0; i < archive.Count(); ++i) {
    try {
      archive.ExtractTo(i, "/dev/full");
      ADD_FAILURE() << i << " was written";
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The disk is full, so /dev/full could not be written. Free some space on it and try again.")
          << i;
    }
  }
}

TEST_F(ZipArchiveTest, NotAnArchiveFailsToOpen) {
  WriteFileText(root_.path() / "page.zip", "<!DOCTYPE html><html></html>");
  EXPECT_THROW(UnpackZip(root_.path() / "page.zip", Out()), ArchiveError);
  EXPECT_THROW(UnpackZip(root_.path() / "missing.zip", Out()), ArchiveError);
  // An empty archive unpacks to nothing and reports nothing.
  std::vector<double> reports;
  UnpackZip(Archive({}), Out(), [&](double f) { reports.push_back(f); });
  EXPECT_TRUE(reports.empty());
}

TEST(XmlText, InnerTextGathersInDocumentOrderAtAnyDepth) {
  using features::XmlDocument;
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
  const auto hostile = XmlDocument::Parse(deep);
  EXPECT_EQ(hostile.Select("/Name")[0].InnerText(), "xy");
}

}  // namespace
}  // namespace vexil::testing
