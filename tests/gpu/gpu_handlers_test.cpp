// The GPU messages at the bridge: the Radeon choice through the real service, and the
// NVIDIA driver card's status and GPU list against the reference server's lookups.
#include "shell/gpu_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "backend/analytics_service.h"
#include "common/bridge_harness.h"
#include "common/golden.h"
#include "core/session_state.h"
#include "features/gpu/gpu_presence_service.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "json/vexil_json_context.h"
#include "platform/file_dialog.h"
#include "platform/registry.h"
#include "shell/message_handlers.h"
#include "shell/tweak_handlers.h"
#include "nvidia/support/nvidia_world.h"
#include "tweaks/tweak_model.h"

namespace vexil::shell {
namespace {

namespace reg = platform::registry;
using features::NvidiaDriverService;
using json::JsonValue;

// Adapter name, hardware id and Windows driver version. The last five digits of the version are
// NVIDIA's own number: 15.6094 gives 56094, read as 560.94, which is older than the 566.36 of the
// default reply.
const std::vector<std::string> kRtx4070 = {"NVIDIA GeForce RTX 4070", "PCI\\VEN_10DE&DEV_2786&SUBSYS_51361458&REV_A1\\4&1",
                                           "32.0.15.6094"};
const std::string kUrl = "https://dl.example.invalid/566.36-desktop-win10-win11-64bit-international-dch-whql.exe";

// Sends messages through the bridge to the registered handlers, while world_ supplies the
// adapters, the product list and the driver replies. The catalog, analytics queue, file dialog and
// login state are process-wide, so they are set or reset around each test.
class GpuHandlersTest : public ::testing::Test {
protected:
  void SetUp() override {
    backend::AnalyticsService::ResetForTests();
    SetCatalog(true);
    RegisterTweakHandlers(harness_.bridge(), ProgramTweakServices());  // the Radeon choice as the program has it
    RegisterNvidiaDriverHandlers(harness_.bridge());
    world_.ProductList(testing::NvidiaWorld::ProductListXml(
        {{"GeForce RTX 4070", "1015"}, {"GeForce RTX 4060 Laptop GPU", "1004"}, {"GeForce GTX 1080", "815"}}));
    world_.DriverReply(testing::NvidiaWorld::DriverReplyJson("566.36", kUrl));
  }
  void TearDown() override {
    platform::SetOpenFileDialogForTesting({});
    backend::AnalyticsService::ResetForTests();
    SessionState::Logout();
  }

  // Replaces the whole session catalog, also in the middle of a test. The NVIDIA entry decides
  // whether the driver card reports itself as available; the Radeon options include 12, which the
  // catalog lists and the service refuses.
  static void SetCatalog(bool withDriverFeature) {
    std::string text = R"({"tweaks":[
      {"id":"radeon.prerenderedFrames","name":"Pre-rendered frames","category":"Radeon","isToggle":false,
       "choices":{"hive":"HKLM","path":"SOFTWARE\\VexilFixture\\Radeon","valueName":"FlipQueueSize","valueKind":"String",
                  "options":[{"value":"1","label":"1"},{"value":"2","label":"2"},{"value":"12","label":"12"}]}})";
    if (withDriverFeature) text += R"(,{"id":"nvidia.driverUpdate","name":"Driver","category":"NVIDIA","isToggle":false})";
    text += "]}";
    SessionState::SetTweaks(json::VexilJsonContext::Default().Deserialize<tweaks::TweaksResponse>(text));
  }

  static JsonValue Golden(const std::string& file) {
    std::ifstream in(std::filesystem::path(VEXIL_SOURCE_DIR) / "tests" / "golden" / file);
    std::stringstream text;
    text << in.rdbuf();
    return JsonValue::parse(text.str());
  }
  // For messages that should succeed: an error is recorded as a failure, and the test goes on with
  // a null value if there is no payload. Messages expected to fail call harness_ directly.
  JsonValue Record(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    auto reply = harness_.Call(type, payload);
    EXPECT_FALSE(reply.Error) << type << ": " << reply.Error.value_or("");
    return reply.Payload.value_or(JsonValue());
  }
  // Comparing the text also fixes the order of the members and shows which ones are left out.
  std::string Text(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    return Record(type, payload).dump();
  }

  // Declared before harness_, so it is built first and destroyed after the bridge.
  testing::NvidiaWorld world_;
  testing::BridgeHarness harness_;
};

TEST_F(GpuHandlersTest, RadeonFramesThroughTheRegistry) {
  const std::string adapter = std::string(features::GpuPresenceService::kDisplayClassKey) + "\\0000";
  auto key = reg::CreateKey(reg::Hive::LocalMachine, adapter, reg::KeyAccess::ReadWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key.value().SetValue("DriverDesc", reg::RegistryValue::String("AMD Radeon RX 7800 XT")), reg::RegistryStatus::Ok);
  const std::string id = R"("id":"radeon.prerenderedFrames")";
  EXPECT_EQ(Text("getChoiceTweakValue", "{" + id + "}"), "{}");
  EXPECT_EQ(Text("setChoiceTweak", "{" + id + R"(,"value":"2"})"), R"({"success":true})");
  EXPECT_EQ(Text("getChoiceTweakValue", "{" + id + "}"), R"({"value":"2"})");
  // An option of the catalog that the driver cannot hold.
  EXPECT_EQ(Text("setChoiceTweak", "{" + id + R"(,"value":"12"})"),
            R"({"success":false,"message":"Invalid pre-rendered-frames value: 12"})");
  // Setting without a value clears the choice, and the next read is empty again.
  EXPECT_EQ(Text("setChoiceTweak", "{" + id + "}"), R"({"success":true})");
  EXPECT_EQ(Text("getChoiceTweakValue", "{" + id + "}"), "{}");
}

TEST_F(GpuHandlersTest, StatusOfTheDetectedCard) {
  world_.Adapters({kRtx4070});
  EXPECT_EQ(Record("nvidiaDriverStatus"), Golden("nvidia/status_update.json"));
  EXPECT_FALSE(NvidiaDriverService::PreferStudio());
  // The same for payloads that are not objects, or members of another kind.
  for (const std::string payload : {"null", "[]", "7", R"({"studio":"yes","gpuName":5})"}) {
    EXPECT_EQ(Record("nvidiaDriverStatus", payload)["latestVersion"], "566.36") << payload;
  }
}

TEST_F(GpuHandlersTest, StatusShapes) {
  EXPECT_EQ(Text("nvidiaDriverStatus"),
            R"({"found":false,"available":true,"updateAvailable":false,"isNotebook":false,"studio":false,"needsManualSelection":false})");
  // Picked by name on a machine without an NVIDIA adapter: no installed version.
  const auto picked = Record("nvidiaDriverStatus", R"({"gpuName":"GeForce RTX 4070"})");
  EXPECT_EQ(picked["found"], true);
  EXPECT_FALSE(picked.contains("installedVersion"));
  // With no installed version to compare, the driver found counts as an update.
  EXPECT_EQ(picked["updateAvailable"], true);

  // The vendor id 10DE marks the card as NVIDIA's, but the generic name gives no model to look up,
  // so the user has to pick one.
  world_.Adapters({{"Microsoft Basic Display Adapter", "PCI\\VEN_10DE&DEV_2786", "10.0.22621.1"}});
  EXPECT_EQ(Record("nvidiaDriverStatus"), Golden("nvidia/status_manual.json"));

  // 15.6636 gives 56636, or 566.36, the same version as the reply offers.
  world_.Adapters({{"NVIDIA GeForce RTX 4070", "PCI\\VEN_10DE&DEV_2786", "32.0.15.6636"}});
  EXPECT_EQ(Record("nvidiaDriverStatus"), Golden("nvidia/status_current.json"));

  SetCatalog(false);
  const auto unavailable = Record("nvidiaDriverStatus");
  EXPECT_EQ(unavailable["available"], false);
  EXPECT_EQ(unavailable["found"], true) << "the lookup runs without the feature too";
}

TEST_F(GpuHandlersTest, AStudioBranchThatIsMissingFallsBackToGameReady) {
  world_.Adapters({kRtx4070});
  // Adds a Studio reply for product 1015; the Game Ready reply from SetUp stays in place, which is
  // what the fallback below finds.
  world_.DriverReply(R"({"Success":"1","IDS":[{"downloadInfo":{"Version":"566.14","DownloadURL":")" + kUrl +
                         R"(","DownloadURLFileSize":"687.43 MB"}}]})",
                     "1015", 135, true);
  auto studio = Record("nvidiaDriverStatus", R"({"studio":true,"gpuName":"NVIDIA GeForce RTX 4070"})");
  EXPECT_EQ(studio["studio"], true);
  EXPECT_EQ(studio["latestVersion"], "566.14");
  EXPECT_TRUE(NvidiaDriverService::PreferStudio());
  EXPECT_EQ(Record("nvidiaDriverStatus")["studio"], true) << "the stored branch";

  world_.DriverReply(R"({"Success":"0","IDS":[]})", "1015", 135, true);
  // The stored preference is Studio at this point. When that branch has no driver, the Game Ready
  // result is returned and the preference is reset with it, so the next request without a payload
  // does not ask for Studio again.
  EXPECT_EQ(Record("nvidiaDriverStatus", R"({"studio":true})"), Golden("nvidia/status_no_studio.json"));
  EXPECT_FALSE(NvidiaDriverService::PreferStudio());
  EXPECT_EQ(Record("nvidiaDriverStatus")["studio"], false);
}

TEST_F(GpuHandlersTest, GpuList) {
  // Letter case makes no second entry; the first form met is kept.
  world_.ProductList(testing::NvidiaWorld::ProductListXml({{"GeForce RTX 4070", "1015"},
                                                           {"GeForce RTX 3060 Laptop GPU", "933"},
                                                           {" GeForce GTX 1080", "815"},
                                                           {"GEFORCE GTX 1080", "1"}}));
  EXPECT_EQ(Record("nvidiaDriverGpuList"), Golden("nvidia/gpu_list.json"));
  world_.ProductList("<html>portal</html>");
  // The earlier lookup may have kept its list in this file, and a kept list would hide the
  // unreadable reply.
  std::filesystem::remove(world_.DriverRoot() / "gpu-lookup.xml");
  EXPECT_EQ(Text("nvidiaDriverGpuList"),
            R"({"gpus":[],"error":"NVIDIA's product list couldn't be read: the reply holds no products."})");
}

// Flattens each queued event to one line, its name followed by key=value pairs, so a test can
// compare plain strings. A test that has tracked more than one event looks at the last line.
std::vector<std::string> Tracked() {
  std::vector<std::string> out;
  for (const auto& e : backend::AnalyticsService::QueuedForTests()) {
    std::string line = e.Name;
    if (e.Properties)
      for (const auto& [k, v] : *e.Properties) line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

TEST_F(GpuHandlersTest, InstallRequestsAnsweredBeforeTheService) {
  SetCatalog(false);
  // keepPhysX has the wrong kind here, but availability is checked first, so the answer is the
  // plain refusal. With the feature on, the same kind of mistake is a bridge error, as the loop
  // below shows.
  EXPECT_EQ(Record("nvidiaDriverInstall", R"({"keepPhysX":"odd"})"), Golden("nvidia/install_not_available.json"));
  EXPECT_TRUE(harness_.Events("nvidiaDriverProgress").empty());
  SetCatalog(true);

  std::vector<platform::OpenFileDialogOptions> asked;
  platform::SetOpenFileDialogForTesting([&](const platform::OpenFileDialogOptions& o) {
    asked.push_back(o);
    return std::vector<std::string>{};
  });
  EXPECT_EQ(Record("nvidiaDriverInstall", R"({"useLocalFile":true})"), Golden("nvidia/install_cancelled.json"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Title, "Choose an NVIDIA driver package");
  EXPECT_EQ(asked[0].Filters, (std::vector<std::pair<std::string, std::string>>{{"NVIDIA driver package (*.exe)", "*.exe"}}));
  EXPECT_FALSE(asked[0].AllowMultiple);
  EXPECT_TRUE(Tracked().empty()) << "a closed dialog tracks nothing";

  for (const std::string bad : {R"({"keepPhysX":1})", R"({"useLocalFile":"yes"})", "[]", "null"}) {
    // Unlike the status message, an install is strict about its payload: a wrong kind or a
    // non-object is refused, not ignored.
    EXPECT_TRUE(harness_.Call("nvidiaDriverInstall", bad).Error) << bad;
  }
  EXPECT_EQ(Text("nvidiaDriverCancel"), R"({"ok":true})") << "no install runs";
}

TEST_F(GpuHandlersTest, InstallOutcomesAndTheirAnalytics) {
  platform::SetOpenFileDialogForTesting([&](const platform::OpenFileDialogOptions&) {
    // A path that is chosen but does not exist gets past the dialog and fails afterwards, so
    // unlike a closed dialog it is tracked.
    return std::vector<std::string>{(world_.Root() / "gone.exe").string()};
  });
  EXPECT_EQ(Text("nvidiaDriverInstall", R"({"useLocalFile":true,"keepShadowPlay":true})"),
            R"({"success":false,"message":"The selected file no longer exists.","rebootRequired":false,"cancelled":false})");
  // The request names only keepShadowPlay, yet the event has keepHdAudio and keepNvApp as True,
  // and keepShadowPlay itself is not listed.
  EXPECT_EQ(Tracked(), std::vector<std::string>{
                           "nvidia_driver_failed keepHdAudio=True keepNvApp=True keepPhysX=False source=import"});

  // A download without any NVIDIA card fails in the lookup, with its message and type.
  EXPECT_EQ(Text("nvidiaDriverInstall", "{}"),
            R"({"success":false,"message":"No NVIDIA GPU was detected on this system.","rebootRequired":false,"cancelled":false})");
  // A failed lookup is tracked with the error's type alone, without the keep options or a source.
  EXPECT_EQ(Tracked().back(), "nvidia_driver_failed error=DriverLookupError");
}

}  // namespace
}  // namespace vexil::shell
