// The package debloat over small unpacked packages: which top-level entries survive, how
// the NVIDIA App's descriptors widen what is kept, and the two installer files it patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/signing.h"
#include "common/temp_machine_root.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "features/downloads/zip_archive.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;
using Service = NvidiaDriverService;

// Builds a small descriptor with one package element per pair, in the given order. The pair's
// texts go in unescaped, so a quote, an ampersand or a "<" in them would break the XML.
std::string Nvi(const std::vector<std::pair<std::string, std::string>>& deps) {
  std::string xml = "<nvi name=\"x\" version=\"1\"><properties><string name=\"p\" value=\"v\"/></properties><dependencies>";
  for (const auto& [type, package] : deps) xml += "<package type=\"" + type + "\" package=\"" + package + "\"/>";
  return xml + "</dependencies><phases/></nvi>";
}

// gtest builds a new fixture for each test, so root_ is new each time as well. Nothing here
// creates the work folder; it appears when Make creates the first entry below it.
class DebloatTest : public ::testing::Test {
protected:
  fs::path Work() const { return root_.path() / "package"; }
  // Folders (a trailing "/") and files below the work folder; "Name/file=content" writes it.
  void Make(const std::vector<std::string>& entries) const {
    for (const auto& e : entries) {
      const auto eq = e.find('=');
      const std::string name = e.substr(0, eq);
      const auto path = Work() / name;
      if (name.back() == '/') {
        fs::create_directories(path);
      } else {
        fs::create_directories(path.parent_path());
        testing::WriteFileText(path, eq == std::string::npos ? "x" : e.substr(eq + 1));
      }
    }
  }
  // Directory iteration has no fixed order, hence the sort. It goes by byte value, so capitals
  // come before small letters and "setup.exe" stands after "NVI2". The work folder must exist, or
  // the iterator throws.
  std::vector<std::string> TopLevel() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Work())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A package with every kind of component.
  void FullPackage() const {
    // The descriptors form a chain of two steps: NvApp.nvi requires NvContainer and NvCpl, and the
    // descriptor in NvCpl requires nodejs. The mixed spellings of "requires" all count.
    // Update.Core is optional, PhysX has an empty type and Missing.Component has no folder, so
    // none of these three may turn up in the App's keep set.
    Make({"Display.Driver/", "Display.Driver/DisplayDriver.nvi=" + Nvi({{"requires", "GpxCommon.Oss"}}),
          "HDAudio/", "hdaudio.txt", "PhysX/", "MSVCRT/", "NVI2/", "NVPCF/", "Display.Optimus/", "FrameViewSdk/",
          "NvTelemetry/", "NvContainer/", "NvCpl/", "nodejs/", "NvBackend/", "GFExperience/", "Update.Core/",
          "NvApp/",
          "NvApp/NvApp.nvi=" + Nvi({{"requires", "NvContainer.LocalSystem"}, {"REQUIRES", "Display.NvApp.NvCPL"},
                                    {"optional", "Update.Core"}, {"requires", "Missing.Component"}, {"", "PhysX"}}),
          "NvCpl/other.nvi=" + Nvi({{"Requires", "NvNodejs"}}), "ShadowPlay/", "EULA.txt", "license.txt",
          "setup.cfg=<setup/>", "setup.exe", "ListDevices.txt", "printme.txt", "NvModuleTracker/"});
  }

  testing::TempMachineRoot root_;
};

// Runs Debloat on a full package for each option by itself and for no option at all, and compares
// the whole top level, so an entry kept too many fails as surely as one removed too many.
TEST_F(DebloatTest, KeepSetsByOption) {
  struct Case {
    // The flags stand in the order of Debloat's arguments, because the cases are filled by
    // position.
    bool hd, physx, app, notebook;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> core = {"Display.Driver", "EULA.txt", "ListDevices.txt", "NVI2", "license.txt", "setup.cfg", "setup.exe"};
  // Adds the core entries to a case's own ones and sorts by the same byte order as TopLevel, so
  // the two lists can be compared directly.
  const auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), core.begin(), core.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  for (const auto& c : std::vector<Case>{
           {true, false, false, false, with({"HDAudio"})},
           {false, false, false, false, with({})},
           {false, true, false, false, with({"MSVCRT", "PhysX"})},
           {false, false, false, true, with({"Display.Optimus", "NVPCF"})},
           // The App keeps what its descriptors require, directly or not, and the extras.
           {false, false, true, false, with({"NvApp", "NvBackend", "NvContainer", "NvCpl", "NvTelemetry", "ShadowPlay", "nodejs"})},
       }) {
    // Debloat deletes from the folder, so each case needs the full package again. In the first
    // round there is no folder yet, which remove_all accepts.
    fs::remove_all(Work());
    FullPackage();
    Service::Debloat(Work(), c.hd, c.physx, c.app, c.notebook);
    // On a failure the four flags print as digits: 0010 is the case with the App alone.
    EXPECT_EQ(TopLevel(), c.kept) << c.hd << c.physx << c.app << c.notebook;
  }
}

// The entries that stay keep their own spelling on disk; matching without regard to case must not
// rename them. PhysX is switched off here, so "physx" has to go although its case differs too.
TEST_F(DebloatTest, NamesMatchWhateverTheirLetterCase) {
  Make({"hdaudio/", "DISPLAY.DRIVER/", "Setup.Exe", "physx/"});
  Service::Debloat(Work(), true, false, false, false);
  EXPECT_EQ(TopLevel(), (std::vector<std::string>{"DISPLAY.DRIVER", "Setup.Exe", "hdaudio"}));
}

TEST_F(DebloatTest, DescriptorsAndTheirNames) {
  Make({"Display.Driver/DisplayDriver.nvi=<nvi/>", "Display.Driver/zzz.nvi=<nvi/>", "NvApp/a.nvi=<nvi/>",
        "NvApp/NvApp.nvi=<nvi/>", "Other/readme.txt", "Only/x.nvi=<nvi/>", "Upper/x.NVI=<nvi/>", "Mixed/y.Nvi=<nvi/>", "Near/x.nvix=<nvi/>"});
  // Two folders hold two descriptors each. In NvApp, a.nvi comes first when letter case is
  // ignored, yet NvApp.nvi is the one expected. The extension matches in any case but must match
  // whole, so x.nvix is no descriptor.
  EXPECT_EQ(Service::FindNviFile(Work() / "Display.Driver"), Work() / "Display.Driver" / "DisplayDriver.nvi");
  EXPECT_EQ(Service::FindNviFile(Work() / "NvApp"), Work() / "NvApp" / "NvApp.nvi");
  EXPECT_EQ(Service::FindNviFile(Work() / "Only"), Work() / "Only" / "x.nvi");
  EXPECT_EQ(Service::FindNviFile(Work() / "Other"), std::nullopt);
  EXPECT_EQ(Service::FindNviFile(Work() / "Upper"), Work() / "Upper" / "x.NVI");
  EXPECT_EQ(Service::FindNviFile(Work() / "Mixed"), Work() / "Mixed" / "y.Nvi");
  EXPECT_EQ(Service::FindNviFile(Work() / "Near"), std::nullopt);

  // Most rows turn a dependency name into the folder that provides it, and a name without a rule
  // comes back unchanged, as PhysX does. The NvContainer rule ignores letter case and the suffix
  // after the dot. The NvCPL rule does not ignore case: the spelling in small letters comes back
  // as it was given.
  for (const auto& [dep, folder] : std::vector<std::pair<std::string, std::string>>{
           {"NvContainer.LocalSystem", "NvContainer"}, {"nvcontainer.user", "NvContainer"}, {"NvNodejs", "nodejs"},
           {"GpxCommon.Oss", "Display.Driver"}, {"Display.NvApp.NvCPL", "NvCpl"}, {"display.nvapp.nvcpl", "display.nvapp.nvcpl"},
           {"VirtualAudio.Driver", "NvVAD"}, {"Display.GFExperience", "GFExperience"},
           {"Display.NvApp.NvBackend", "NvBackend"}, {"Display.NvApp.MessageBus", "NvApp.MessageBus"}, {"PhysX", "PhysX"}}) {
    EXPECT_EQ(Service::MapDependencyToFolder(dep), folder) << dep;
  }
  // Descriptors with unexpected or broken content require nothing and fail nothing.
  for (const std::string bad : {"", "<nvi><dependencies><package type=\"requires\"", "<other><package type=\"requires\" package=\"A\"/></other>",
                                "<nvi><dependencies><package type=\"requires\"/><package package=\"B\"/><x/></dependencies></nvi>",
                                "\xff\xfe<"}) {
    // The inputs are an empty text, a text that ends inside a tag, a root other than nvi, a
    // package lacking its name or its type, and bytes that are not XML. Each must give an empty
    // list and no exception.
    EXPECT_TRUE(Service::ReadRequirements(bad).empty()) << bad;
  }
  // The names come back already mapped to folders and in document order: NvNodejs is returned as
  // nodejs, while A has no rule and stays A.
  EXPECT_EQ(Service::ReadRequirements(Nvi({{"requires", "NvNodejs"}, {"requires", "A"}})),
            (std::vector<std::string>{"nodejs", "A"}));
}

TEST_F(DebloatTest, AnUnreadableAppDescriptorKeepsOnlyTheExtras) {
  Make({"NvApp/NvApp.nvi=<nvi><dependencies>", "nodejs/", "NvContainer/"});
  // The second argument lists where the search through descriptors starts, the third what is kept
  // in either case. NvApp's descriptor breaks off, so it adds nothing and nodejs is left out.
  // ShadowPlay is a starting point without a folder and is left out as well. With the whole work
  // folder missing, the extra X is still returned.
  const auto kept = Service::ResolveKeepClosure(Work(), {"NvApp", "ShadowPlay"}, {"NvApp", "NvContainer"});
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), (std::vector<std::string>{"NvApp", "NvContainer"}));
  const auto none = Service::ResolveKeepClosure(root_.path() / "missing", {"NvApp"}, {"X"});
  EXPECT_EQ(std::vector<std::string>(none.begin(), none.end()), std::vector<std::string>{"X"});
}

TEST_F(DebloatTest, SetupManifestLosesItsThreePages) {
  // The last entry carries the same placeholder as the first but is not a file element. It has to
  // survive, so the patch must look at the element's name as well as its attribute.
  Make({"setup.cfg=<?xml version=\"1.0\"?><setup><manifest><file name=\"${{EulaHtmlFile}}\"/>"
        "<file name=\"setup.exe\"/><file name=\"${{PrivacyPolicyFile}}\"/><file name=\"${{FunctionalConsentFile}}\"/>"
        "<other name=\"${{EulaHtmlFile}}\"/></manifest></setup>"});
  Service::PatchSetupConfig(Work());
  const auto doc = XmlDocument::Load(Work() / "setup.cfg");
  std::vector<std::string> names;
  for (const auto& n : doc.Select("/setup/manifest/*")) names.push_back(n.Name() + ":" + n.Attribute("name").value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"file:setup.exe", "other:${{EulaHtmlFile}}"}));

  // Without the entries, the content stays what it was.
  testing::WriteFileText(Work() / "setup.cfg", "<setup><manifest><file name=\"a\"/></manifest></setup>");
  Service::PatchSetupConfig(Work());
  EXPECT_EQ(XmlDocument::Load(Work() / "setup.cfg").Select("/setup/manifest/file").size(), 1u);

  testing::WriteFileText(Work() / "setup.cfg", "<setup><manifest>");
  // The unfinished XML must be rejected before the file is opened for writing, or the original
  // content would be lost. A missing setup.cfg raises the same error, whereas PatchPresentations
  // accepts a missing file.
  EXPECT_THROW(Service::PatchSetupConfig(Work()), XmlError);
  EXPECT_EQ(testing::ReadFileText(Work() / "setup.cfg"), "<setup><manifest>") << "a file that is not XML stays as it was";
  fs::remove(Work() / "setup.cfg");
  EXPECT_THROW(Service::PatchSetupConfig(Work()), XmlError);
}

// The patched file is the file as read with only the patched nodes changed: no indent, no
// declaration, line ends and comments as they were, at any depth.
TEST_F(DebloatTest, PatchedFilesKeepTheirLayout) {
  const std::string head = "<!-- kept -->\r\n<setup>\r\n\t<manifest>\r\n";
  // Only this element is taken out. The two tabs before it and the line end after it are text of
  // the manifest and stay, so the expected result has a line of two tabs in its place.
  const std::string eula = "\t\t<file name=\"${{EulaHtmlFile}}\"/>";
  const std::string tail = "\r\n\t\t<file   name='setup.exe' />\r\n\t</manifest>\r\n</setup>\r\n";
  Make({"setup.cfg=" + head + eula + tail});
  Service::PatchSetupConfig(Work());
  // Tags come out in one form (double quotes, single blanks); everything between them stays.
  EXPECT_EQ(testing::ReadFileText(Work() / "setup.cfg"),
            head + "\t\t\r\n\t\t<file name=\"setup.exe\"/>\r\n\t</manifest>\r\n</setup>\r\n");

  std::string deep = "<?xml version=\"1.0\"?>\n<presentations><properties><string name=\"ProgressPresentationUrl\" value=\"x\"/>";
  // Nests 20,000 elements, so a reader or writer that called itself once per level would need as
  // many stack frames.
  for (int i = 0; i < 20'000; ++i) deep += "<d>";
  for (int i = 0; i < 20'000; ++i) deep += "</d>";
  deep += "</properties></presentations>";
  Make({"NVI2/presentations.cfg=" + deep});
  Service::PatchPresentations(Work());
  std::string expected = deep;
  expected.replace(expected.find("value=\"x\""), 9, "value=\"\"");
  // The first "<d></d>" in the text is the innermost pair, the one element without content. It is
  // written back in the short form, and the other 19,999 pairs keep both their tags.
  expected.replace(expected.find("<d></d>"), 7, "<d/>");
  EXPECT_EQ(testing::ReadFileText(Work() / "NVI2" / "presentations.cfg"), expected);

  // Kept layout does not mean a looser reader: a file that is not one document stays untouched.
  for (const std::string bad : {"<setup/><setup/>", "x<setup/>", "<setup/>\n<![CDATA[x]]>", " \r\n"}) {
    SCOPED_TRACE(bad);
    testing::WriteFileText(Work() / "setup.cfg", bad);
    EXPECT_THROW(Service::PatchSetupConfig(Work()), XmlError);
    EXPECT_EQ(testing::ReadFileText(Work() / "setup.cfg"), bad);
  }
}

TEST_F(DebloatTest, PresentationAddressesAreEmptied) {
  EXPECT_NO_THROW(Service::PatchPresentations(Work())) << "no presentations file";
  // The second address has no value attribute at all. The patch must add an empty one rather than
  // skip the element.
  Make({"NVI2/presentations.cfg=<presentations><properties><string name=\"ProgressPresentationUrl\" value=\"https://x\"/>"
        "<string name=\"ProgressPresentationSelectedPackageUrl\"/><string name=\"Keep\" value=\"k\"/></properties></presentations>"});
  Service::PatchPresentations(Work());
  // The optional tells a missing attribute from an empty one, so an address that was passed over
  // would show as no value and not as "".
  std::map<std::string, std::optional<std::string>> values;
  const auto patched = XmlDocument::Load(Work() / "NVI2" / "presentations.cfg");  // the nodes live in it
  for (const auto& n : patched.Select("/presentations/properties/string"))
    values[n.Attribute("name").value_or("")] = n.Attribute("value");
  EXPECT_EQ(values, (std::map<std::string, std::optional<std::string>>{
                        {"Keep", "k"}, {"ProgressPresentationSelectedPackageUrl", ""}, {"ProgressPresentationUrl", ""}}));
  testing::WriteFileText(Work() / "NVI2" / "presentations.cfg", "not xml");
  EXPECT_THROW(Service::PatchPresentations(Work()), XmlError);
}

}  // namespace
}  // namespace vexil::features
