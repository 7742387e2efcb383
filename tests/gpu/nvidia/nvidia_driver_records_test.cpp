// The NVIDIA driver card's records in their wire form. The page tests read these files as
// the host's answers.
#include <gtest/gtest.h>

#include <string>

#include "bridge/nvidia_driver_records.h"
#include "common/golden.h"
#include "json/vexil_json_context.h"

namespace vexil::bridge {
namespace {

// Takes any record type and uses the default context, so the golden files and the literal strings
// below go through one serializer.
std::string Json(const auto& record) { return json::VexilJsonContext::Default().Serialize(record); }

// The flags move related fields together: update sets the installed version to 560.94 against the
// latest 566.36, and notebook changes both the GPU name and IsNotebook. A record from here
// therefore does not contradict itself.
NvidiaDriverStatusResponse Found(bool update, bool studio, bool notebook) {
  NvidiaDriverStatusResponse r;
  r.Found = true;
  r.Available = true;
  r.GpuName = notebook ? "NVIDIA GeForce RTX 4060 Laptop GPU" : "NVIDIA GeForce RTX 4070";
  r.InstalledVersion = update ? "560.94" : "566.36";
  r.LatestVersion = "566.36";
  r.UpdateAvailable = update;
  r.DownloadSize = "687.43 MB";
  r.IsNotebook = notebook;
  r.Studio = studio;
  return r;
}

TEST(NvidiaDriverRecords, RepliesAndEventsInTheWireForm) {
  using testing::ExpectGolden;
  ExpectGolden("nvidia/status_update.json", Json(Found(true, false, false)));
  ExpectGolden("nvidia/status_current.json", Json(Found(false, false, false)));
  ExpectGolden("nvidia/status_studio.json", Json(Found(false, true, false)));
  ExpectGolden("nvidia/status_notebook.json", Json(Found(true, false, true)));
  NvidiaDriverStatusResponse picked = Found(true, false, false);
  // Both fields are optionals, and an empty one is left out of the JSON instead of being written
  // as null.
  picked.InstalledVersion.reset();
  picked.DownloadSize.reset();
  ExpectGolden("nvidia/status_picked.json", Json(picked));
  // The lambda is called on the spot, so its changed copy stays local. Available is the one field
  // that differs from status_update.json.
  ExpectGolden("nvidia/status_unavailable.json", [] {
    auto r = Found(true, false, false);
    r.Available = false;
    return Json(r);
  }());
  // Filled by position: the values go to the record's first two fields. Reordering the fields of
  // the record would silently change these cases.
  ExpectGolden("nvidia/status_no_gpu.json", Json(NvidiaDriverStatusResponse{false, true}));
  NvidiaDriverStatusResponse manual{false, true};
  manual.NeedsManualSelection = true;
  ExpectGolden("nvidia/status_manual.json", Json(manual));
  // One record serves both error files; between them just the text changes.
  NvidiaDriverStatusResponse failed{false, true};
  failed.Error = "NVIDIA has no Studio driver for this GPU and OS combination.";
  ExpectGolden("nvidia/status_no_studio.json", Json(failed));
  failed.Error = "NVIDIA's driver lookup answered with status 503.";
  ExpectGolden("nvidia/status_error.json", Json(failed));

  ExpectGolden("nvidia/gpu_list.json",
               Json(NvidiaDriverGpuListResponse{{"GeForce GTX 1080", "GeForce RTX 3060 Laptop GPU", "GeForce RTX 4070"}}));
  ExpectGolden("nvidia/gpu_list_empty.json", Json(NvidiaDriverGpuListResponse{}));
  // A failed list still carries an empty list next to its error text, so a reader finds the list
  // in either case.
  ExpectGolden("nvidia/gpu_list_failed.json",
               Json(NvidiaDriverGpuListResponse{{}, "NVIDIA's product list couldn't be read."}));

  // The positions are success, message, reboot and cancelled. The cancelled case has to pass
  // std::nullopt and false to reach the last flag, and so has no message.
  ExpectGolden("nvidia/install_ok.json", Json(NvidiaDriverInstallResponse{true, "Driver 566.36 installed clean"}));
  ExpectGolden("nvidia/install_reboot.json", Json(NvidiaDriverInstallResponse{true, "Driver installed clean", true}));
  ExpectGolden("nvidia/install_cancelled.json", Json(NvidiaDriverInstallResponse{false, std::nullopt, false, true}));
  ExpectGolden("nvidia/install_failed.json", Json(NvidiaDriverInstallResponse{false, "NVIDIA's installer exited with code 2."}));
  ExpectGolden("nvidia/install_not_available.json",
               Json(NvidiaDriverInstallResponse{false, "Driver updates aren't available yet."}));
  // Downloading carries a real percentage; the two later phases send -1 because they have none.
  ExpectGolden("nvidia/progress_downloading.json", Json(NvidiaDriverProgressEvent{"downloading", 42}));
  ExpectGolden("nvidia/progress_extracting.json", Json(NvidiaDriverProgressEvent{"extracting", -1}));
  ExpectGolden("nvidia/progress_installing.json", Json(NvidiaDriverProgressEvent{"installing", -1}));
}

TEST(NvidiaDriverRecords, FlagsAlwaysWrittenTextsLeftOutWhenNone) {
  // Compares the whole text, which fixes the camel case names and the order of the keys too. False
  // flags and an empty list are written out, while texts that are not set leave no key behind.
  EXPECT_EQ(Json(NvidiaDriverStatusResponse{}),
            R"({"found":false,"available":false,"updateAvailable":false,"isNotebook":false,"studio":false,"needsManualSelection":false})");
  EXPECT_EQ(Json(NvidiaDriverGpuListResponse{}), R"({"gpus":[]})");
  EXPECT_EQ(Json(NvidiaDriverInstallResponse{}), R"({"success":false,"rebootRequired":false,"cancelled":false})");
  EXPECT_EQ(Json(NvidiaDriverProgressEvent{"extracting", -1}), R"({"phase":"extracting","percent":-1})");
}

}  // namespace
}  // namespace vexil::bridge
