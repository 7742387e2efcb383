// The NVIDIA driver lookup against the reference server's lookup services, answering with
// replies of the services' recorded shapes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/signing.h"
#include "features/nvidia/nvidia_driver_service.h"
#include "json/json_reader.h"
#include "support/nvidia_world.h"

namespace vexil::features {
namespace {

namespace fs = std::filesystem;
using Service = NvidiaDriverService;

// Fields in the order Adapters reads them: name, PNP device id, driver version. VEN_10DE is
// NVIDIA's PCI vendor id. The version's last five digits, 56094, are what the tests expect to see
// as 560.94.
const std::vector<std::string> kRtx4070 = {"NVIDIA GeForce RTX 4070", "PCI\\VEN_10DE&DEV_2786&SUBSYS_51361458&REV_A1\\4&1",
                                           "32.0.15.6094"};
// Awkward on purpose: the RTX 4070 appears twice in different case with one id, the GTX 1080 is
// padded with spaces, and one entry has no name. The name list built from these six entries must
// hold four.
const std::string kList = testing::NvidiaWorld::ProductListXml(
    {{"GeForce RTX 4090", "995"}, {"GeForce RTX 4070", "1015"}, {"geforce rtx 4070", "1015"},
     {"GeForce RTX 3060 Laptop GPU", "933"}, {"  GeForce GTX 1080 ", "815"}, {"", "1"}});
// The .invalid domain never resolves, so this address only travels through the lookup as text.
const std::string kUrl = "https://dl.example.invalid/566.36-desktop-win10-win11-64bit-international-dch-whql.exe";

// Turns a throw into its text so that a test can compare whole messages. The "(no error)" result
// makes a call that wrongly succeeds show up as a plain mismatch. Something not derived from
// std::exception passes through.
std::string Message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class NvidiaLookupTest : public ::testing::Test {
protected:
  // The reply is stored without a family id, which makes it the fallback for every lookup. Tests
  // that need another answer add a more specific reply beside it.
  void SetUp() override {
    world_.ProductList(kList);
    world_.DriverReply(testing::NvidiaWorld::DriverReplyJson("566.36", kUrl));
  }
  // Where the service keeps its copy of the product list. Tests read it, age it through its write
  // time and delete it.
  [[nodiscard]] fs::path Cache() const { return world_.DriverRoot() / "gpu-lookup.xml"; }

  // Built anew for each test before SetUp runs, so no server reply, request log or saved check
  // carries over from the test before.
  testing::NvidiaWorld world_;
};

TEST(NvidiaNames, VersionsAndNames) {
  // Only digits count, and the last five form the result with a dot after the third: 10.18.13.5362
  // ends in 35362 and gives 353.62. The letters in "v12.34x5" are dropped, leaving exactly 12345.
  // With fewer than five digits, as in "1.2.3", there is no version.
  for (const auto& [windows, nvidia] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"32.0.15.6094", "560.94"}, {"31.0.15.3623", "536.23"}, {"1.2.3", std::nullopt}, {"", std::nullopt},
           {"10.18.13.5362", "353.62"}, {"v12.34x5", "123.45"}}) {
    EXPECT_EQ(Service::ToNvidiaVersion(windows), nvidia) << windows;
  }
  // Names are trimmed, inner runs of spaces shrink to one and letters become upper case. The
  // vendor prefix goes only when a space and more text follow, so "NVIDIAGeForce" keeps it, and
  // "NVIDIA " keeps it too because trimming comes first.
  for (const auto& [name, normal] : std::vector<std::pair<std::string, std::string>>{
           {"  nvidia GeForce  RTX 4070  ", "GEFORCE RTX 4070"}, {"NVIDIA GeForce RTX 4070", "GEFORCE RTX 4070"},
           {"NVIDIAGeForce", "NVIDIAGEFORCE"}, {"GeForce RTX 3060 Laptop GPU", "GEFORCE RTX 3060 LAPTOP GPU"},
           {"NVIDIA ", "NVIDIA"}, {"nvidia  x", "X"}, {"", ""}}) {
    EXPECT_EQ(Service::NormalizeGpuName(name), normal) << "'" << name << "'";
  }
}

TEST(NvidiaNames, UpdateAvailableComparesDottedVersions) {
  struct Case {
    std::optional<std::string> installed;
    std::string latest;
    bool update;
  };
  // Parts compare as numbers, so 566.9 is older than 566.36. A part that is absent ranks below a
  // zero: 566.36 is older than 566.36.0, but not the other way round. Where either side is no
  // usable version (nothing installed, "?", or five parts), an update is offered.
  for (const auto& c : std::vector<Case>{{"560.94", "566.36", true},
                                         {"566.36", "566.36", false},
                                         {"567.01", "566.36", false},  // a higher first part wins over a lower second
                                         {"566.9", "566.36", true},
                                         {std::nullopt, "566.36", true},
                                         {"566.36", "?", true},
                                         {"566", "566.36", true},
                                         {"1.2.3.4.5", "1.2", true},
                                         {"566.36.0", "566.36", false},
                                         {"566.36", "566.36.0", true}}) {
    DriverCheck check;
    check.InstalledVersion = c.installed;
    check.LatestVersion = c.latest;
    EXPECT_EQ(Service::IsUpdateAvailable(check), c.update) << c.installed.value_or("null") << " -> " << c.latest;
  }
}

TEST(NvidiaNames, FlexibleIntegers) {
  // Accepts an integer either bare or quoted, with spaces inside the quotes ignored. Values of
  // another kind, or text that is no number, give nullopt instead of an error, and INT32_MIN is
  // still in range.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::optional<std::int32_t>>>{
           {R"("1")", 1}, {R"(" 1 ")", 1}, {R"("0")", 0}, {"1", 1}, {R"("one")", std::nullopt}, {"true", std::nullopt},
           {"null", std::nullopt}, {"[1]", std::nullopt}, {"-2147483648", INT32_MIN}}) {
    EXPECT_EQ(Service::ReadFlexibleInt(json::ParseJson(text)), value) << text;
  }
  // A bare number that doesn't fit is an error, not nullopt. 2147483648 is one past INT32_MAX, and
  // 1e3 is refused for its form although it equals 1000.
  for (const std::string bad : {"1.5", "2147483648", "1e3"}) {
    EXPECT_THROW((void)Service::ReadFlexibleInt(json::ParseJson(bad)), DriverLookupError) << bad;
  }
}

TEST(NvidiaNames, DriverRepliesThatCannotBeUsed) {
  const std::string ok = testing::NvidiaWorld::DriverReplyJson("566.36", kUrl);
  const auto check = Service::ReadDriverReply(ok, false);
  EXPECT_EQ(check.LatestVersion, "566.36");
  EXPECT_EQ(check.DownloadUrl, kUrl);
  EXPECT_EQ(check.DownloadSize, "687.43 MB");

  const std::string noGr = "NVIDIA reported no driver for this GPU and OS combination.";
  struct Case {
    std::string reply;
    bool studio;
    std::string message;
  };
  // An opening fragment: each case appends its own downloadInfo object and then "}]}" to close the
  // entry, the array and the reply. Success is a bare 1 here and a quoted "1" elsewhere, since
  // both forms must be accepted.
  const std::string info = R"({"Success":1,"IDS":[{"downloadInfo":)";
  // The order of the checks shows in the messages. Success is judged before IDS, so an empty IDS
  // without Success reports no driver for the GPU, while the same array with Success "1" reports
  // an empty list. A key that is absent and a key that is null have different messages. The
  // version must be a string of the strict dotted form: a trailing space, path characters or a
  // JSON number are all refused.
  for (const auto& c : std::vector<Case>{
           {"", false, "NVIDIA's driver lookup reply couldn't be read: it is not JSON."},
           {"<!DOCTYPE html><html><body>Sign in to the network</body></html>", false,
            "NVIDIA's driver lookup reply couldn't be read: it is not JSON."},
           {ok.substr(0, ok.size() / 2), false, "NVIDIA's driver lookup reply couldn't be read: it is not JSON."},
           {"[]", false, noGr},
           {R"({"Success":"0"})", false, noGr},
           {R"({"Success":"0"})", true, "NVIDIA has no Studio driver for this GPU and OS combination."},
           {R"({"IDS":[]})", false, noGr},
           {R"({"Success":1.5})", false, "NVIDIA's driver lookup reply holds a number that is not a whole number."},
           {R"({"Success":"1"})", false, "NVIDIA's driver lookup reply has no \"IDS\"."},
           {R"({"Success":"1","IDS":[]})", false, "NVIDIA's driver lookup reply lists no driver."},
           {R"({"Success":"1","IDS":{}})", false, "NVIDIA's driver lookup reply lists no driver."},
           {R"({"Success":"1","IDS":[{}]})", false, "NVIDIA's driver lookup reply has no \"downloadInfo\"."},
           {R"({"Success":"1","IDS":[7]})", false,
            "NVIDIA's driver lookup reply is not in the expected form (\"downloadInfo\" is missing)."},
           {info + R"({"DownloadURL":"x"}}]})", false, "NVIDIA's driver lookup reply has no \"Version\"."},
           {info + R"({"Version":"566.36"}}]})", false, "NVIDIA's driver lookup reply has no \"DownloadURL\"."},
           {info + R"({"Version":null,"DownloadURL":"x"}}]})", false, "NVIDIA's response is missing the driver version."},
           {info + R"({"Version":"566.36","DownloadURL":null}}]})", false, "NVIDIA's response is missing the download URL."},
           {info + R"({"Version":"..\\..\\evil","DownloadURL":"x"}}]})", false, "NVIDIA's response holds no valid driver version."},
           {info + R"({"Version":"566.36 ","DownloadURL":"x"}}]})", false, "NVIDIA's response holds no valid driver version."},
           {info + R"({"Version":566.36,"DownloadURL":"x"}}]})", false, "NVIDIA's response holds no valid driver version."},
           {info + R"({"Version":"566.36","DownloadURL":5}}]})", false, "NVIDIA's response holds no valid download URL."},
       }) {
    EXPECT_EQ(Message([&] { (void)Service::ReadDriverReply(c.reply, c.studio); }), c.message) << c.reply;
  }
}

TEST_F(NvidiaLookupTest, ChecksTheDetectedAdapter) {
  // Only the third adapter qualifies: the first has another vendor's id, and the second has
  // NVIDIA's id but a blank name. Detection must go past both instead of stopping at the first
  // NVIDIA id.
  world_.Adapters({{"Intel(R) UHD Graphics 770", "PCI\\VEN_8086&DEV_4680", "31.0.101.4502"}, {" ", "PCI\\VEN_10DE&DEV_0001"}, kRtx4070});
  // Build 22631 is Windows 11, which the query below must carry as osID=135.
  world_.WindowsBuild("22631");
  const auto check = Service::Check(std::nullopt, false);
  EXPECT_EQ(check, (DriverCheck{"NVIDIA GeForce RTX 4070", "560.94", "566.36", kUrl, "687.43 MB", false, false}));
  EXPECT_TRUE(Service::IsUpdateAvailable(check));
  EXPECT_EQ(Service::LastCheck(), check);
  // Resolving the name also stores the family id, here 1015 from the product list.
  EXPECT_EQ(Service::ReadLastPfId(), 1015);
  EXPECT_EQ(world_.LookupRequests(),
            (std::vector<std::string>{"/Download/API/lookupValueSearch.aspx?TypeID=3",
                                      "/services_toolkit/services/com/nvidia/services/AjaxDriverService.php"
                                      "?func=DriverManualLookup&pfid=1015&osID=135&upCRD=0&dch=1"}));
  // The product list is cached: the next check asks only for the driver.
  (void)Service::Check(std::nullopt, false);
  // Two requests from the first check plus one driver lookup from the second.
  EXPECT_EQ(world_.LookupRequests().size(), 3u);
}

TEST_F(NvidiaLookupTest, OsIdAndBranchInTheQuery) {
  world_.Adapters({kRtx4070});
  // Build 19045 is Windows 10 and must become osID=57.
  world_.WindowsBuild("19045");
  // Stored for exactly family 1015, OS id 57 and the Studio branch. The fallback reply says
  // 566.36, so reading 566.14 back shows that all three values reached the server.
  world_.DriverReply(testing::NvidiaWorld::DriverReplyJson("566.14", kUrl), "1015", 57, true);
  const auto check = Service::Check(std::nullopt, true);
  EXPECT_TRUE(check.Studio);
  EXPECT_EQ(check.LatestVersion, "566.14");
  EXPECT_NE(world_.LookupRequests().back().find("&pfid=1015&osID=57&upCRD=1&dch=1"), std::string::npos);
}

TEST_F(NvidiaLookupTest, FailuresEndWithTheirMessages) {
  // The world starts with no adapters, so the check stops at detection, before it sends any
  // request.
  EXPECT_EQ(Message([] { (void)Service::Check(std::nullopt, false); }), "No NVIDIA GPU was detected on this system.");
  EXPECT_TRUE(world_.LookupRequests().empty());

  // A card on Windows' basic driver has a name NVIDIA's list does not know, and no version.
  (void)Service::GetGpuList();  // a fresh cache
  world_.Adapters({{"Microsoft Basic Display Adapter", "PCI\\VEN_10DE&DEV_2786", "10.0.22621.1"}});
  // The last five digits of 10.0.22621.1 would read as 262.11, yet detection must report no
  // installed version for this adapter.
  EXPECT_EQ(Service::FindNvidiaGpu(), (DetectedGpu{"Microsoft Basic Display Adapter", std::nullopt}));
  // The saved id must not stand in for a name that can't be matched: the check below still fails
  // instead of looking up family 995.
  Service::SaveLastPfId(995);  // another card resolved once on this machine
  EXPECT_EQ(Message([] { (void)Service::Check(std::nullopt, false); }),
            "Couldn't identify \"Microsoft Basic Display Adapter\" in NVIDIA's product list.");
  // One request came from GetGpuList and one from the refetch. No driver lookup follows an
  // unmatched name.
  EXPECT_EQ(world_.LookupRequests().size(), 2u) << "an unmatched name fetches the list afresh, even when cached";

  // After the pick, the installed version is unknown and an update is offered.
  const auto picked = Service::Check("GeForce RTX 4070", false);
  EXPECT_EQ(picked.InstalledVersion, std::nullopt);
  EXPECT_TRUE(Service::IsUpdateAvailable(picked));

  // The product list is cached by now, so the queued fault meets the driver lookup.
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"status":503}])"));
  EXPECT_EQ(Message([] { (void)Service::Check("GeForce RTX 4070", false); }),
            "Response status code does not indicate success: 503 (Service Unavailable).");
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"kind":"html"}])"));
  EXPECT_EQ(Message([] { (void)Service::Check("GeForce RTX 4070", false); }),
            "NVIDIA's driver lookup reply couldn't be read: it is not JSON.");
  EXPECT_EQ(Service::LastCheck(), picked) << "a failed check leaves the last one";
}

TEST_F(NvidiaLookupTest, ANotebookByNameOrBattery) {
  world_.Adapters({{"NVIDIA GeForce RTX 3060 Laptop GPU", "PCI\\VEN_10DE&DEV_2560", "32.0.15.6094"}});
  EXPECT_TRUE(Service::Check(std::nullopt, false).IsNotebook);
  EXPECT_TRUE(Service::IsNotebook("GeForce RTX 4070 with Max-Q Design"));
  // Holds only while the world has no battery, which is how it starts. With one present, the same
  // name counts as a notebook below.
  EXPECT_FALSE(Service::IsNotebook("GeForce RTX 4070"));
  world_.Battery(true);
  EXPECT_TRUE(Service::IsNotebook("GeForce RTX 4070"));
}

TEST_F(NvidiaLookupTest, TheCacheTakesOnlyAProductList) {
  world_.Adapters({kRtx4070});
  (void)Service::Check(std::nullopt, false);
  const std::string good = testing::ReadFileText(Cache());
  // The cache holds the reply byte for byte, so later comparisons can use the whole text.
  EXPECT_EQ(good, kList);

  // Stale: fetched again before the lookup. A captive portal's page, an empty list or a
  // cut-off document fails the check and leaves the old cache as it was.
  const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  // Four replies without a usable product: a web page, a well-formed list with no entries, a
  // document cut in half and an empty body. All must give the same message.
  for (const std::string& bad : {std::string("<html><body>Sign in to the network</body></html>"),
                                testing::NvidiaWorld::ProductListXml({}), kList.substr(0, kList.size() / 2),
                                std::string()}) {
    // Ageing the file inside the loop makes every bad reply start from a stale cache, so each pass
    // really does fetch.
    fs::last_write_time(Cache(), stale);
    world_.ProductList(bad);
    EXPECT_EQ(Message([] { (void)Service::Check(std::nullopt, false); }),
              "NVIDIA's product list couldn't be read: the reply holds no products.")
        << bad;
    EXPECT_EQ(testing::ReadFileText(Cache()), good);
  }
  // A fetch that fails fails the check, though the old file is there.
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"status":500}])"));
  EXPECT_THROW((void)Service::Check(std::nullopt, false), std::exception);
  // The file is 31 days old, so a limit of 30 days rejects it and the limit of 40 below accepts
  // it. The next lookup also differs in case and spacing, which shows that names are normalized
  // before they are compared.
  EXPECT_EQ(Service::ResolvePfIdFromCache(Cache(), "GeForce RTX 4070", 30), std::nullopt) << "too old";
  EXPECT_EQ(Service::ResolvePfIdFromCache(Cache(), "nvidia geforce rtx  4070", 40), 1015);
  EXPECT_EQ(Service::ResolvePfIdFromCache(world_.DriverRoot() / "missing.xml", "GeForce RTX 4070", 40), std::nullopt);

  // The id changes from 1015 to 1016, so the result can only come from a new fetch, which the
  // still stale file calls for.
  world_.ProductList(testing::NvidiaWorld::ProductListXml({{"GeForce RTX 4070", "1016"}}));
  EXPECT_EQ(Service::ResolvePfId("GeForce RTX 4070"), 1016);
}

TEST_F(NvidiaLookupTest, GpuListDistinctAndSorted) {
  // The blank entry is dropped, the padded name is trimmed, and the two RTX 4070 spellings merge
  // into the one listed first.
  EXPECT_EQ(Service::GetGpuList(), (std::vector<std::string>{"GeForce GTX 1080", "GeForce RTX 3060 Laptop GPU",
                                                             "GeForce RTX 4070", "GeForce RTX 4090"}));
  EXPECT_EQ(Service::GetGpuList().size(), 4u);
  EXPECT_EQ(world_.LookupRequests().size(), 1u) << "a fresh cache needs no fetch";
  fs::remove(Cache());
  world_.Server().QueueDownloadFaults(nlohmann::json::parse(R"([{"kind":"html"}])"));
  EXPECT_THROW((void)Service::GetGpuList(), DriverLookupError);
  // With no earlier cache to keep, a bad reply must not create one.
  EXPECT_FALSE(fs::exists(Cache()));
}

TEST_F(NvidiaLookupTest, AnOlderCheckAnsweringLateDoesNotBecomeTheLastCheck) {
  world_.Adapters({kRtx4070});
  world_.DriverReply(testing::NvidiaWorld::DriverReplyJson("566.14", kUrl), "1015", 135, true);
  (void)Service::GetGpuList();  // the product list is cached, so both checks go straight to the driver
  std::mutex m;
  std::condition_variable cv;
  bool newerDone = false;
  // The Studio check starts first and is held until the Game Ready one has finished.
  std::promise<void> studioWaiting;
  // The hook captures this test's locals by reference, so it has to be cleared before they go out
  // of scope. It lets the Game Ready check pass and holds the Studio one. The promise can be set
  // only once, so just one Studio check may run while the hook is in place.
  Service::SetBeforeDriverLookupForTests([&](bool studio) {
    if (!studio) return;
    studioWaiting.set_value();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return newerDone; });
  });
  // The async policy matters: a deferred task would not start until get(), and the wait below
  // would never end.
  auto older = std::async(std::launch::async, [] { return Service::Check(std::nullopt, true); });
  // Guarantees that the Studio check has begun before the newer one starts, which makes it the
  // older of the two.
  studioWaiting.get_future().wait();
  const auto newer = Service::Check(std::nullopt, false);
  {
    std::lock_guard lock(m);
    // Set under the mutex so that the waiting thread can't test the flag and then miss the
    // notification.
    newerDone = true;
  }
  cv.notify_all();
  // Waits for the older check to finish. It still returns its own result to its caller, but must
  // not replace the newer one as the last check.
  EXPECT_TRUE(older.get().Studio);
  Service::SetBeforeDriverLookupForTests({});
  EXPECT_EQ(Service::LastCheck(), newer);
}

TEST_F(NvidiaLookupTest, PreferencesInTheRegistry) {
  EXPECT_FALSE(Service::PreferStudio());
  Service::SetPreferStudio(true);
  EXPECT_TRUE(Service::PreferStudio());
  // Going back to false shows that a stored preference can be undone, not just set.
  Service::SetPreferStudio(false);
  EXPECT_FALSE(Service::PreferStudio());
  EXPECT_EQ(Service::ReadLastPfId(), std::nullopt);
  Service::SaveLastPfId(933);
  EXPECT_EQ(Service::ReadLastPfId(), 933);
}

}  // namespace
}  // namespace vexil::features
