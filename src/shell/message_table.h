/*
 * Holds the message contract between page and host as compile-time arrays. The main table gives
 * each page message its way of running and its use of the payload, a second list picks out those
 * that change the PC, and a third names the events going the other way. The first two are joined
 * by spelling alone, so a renamed message must be changed in both, and where its handler is
 * registered. System changes occur among UI, Async and Pool handlers alike, so the way a message
 * runs does not tell whether it changes the PC.
 */
#pragma once
// Every message type the page may send, how its handler runs and whether it takes the payload.

#include <array>
#include <string_view>

namespace vexil::shell {

// Decides what a handler may do before it returns. A UI handler holds up the UI thread until it is
// done, so slow work does not belong there. The same goes for the first part of an Async handler:
// markNotificationRead marks the session at once and leaves the server request to background work.
// A Pool handler keeps the UI thread free but must not count on running there.
enum class HandlerRuns {
  UI,     // runs to completion on the UI thread inside the dispatch
  Async,  // starts on the UI thread and finishes on the pool
  Pool,   // runs wholly on a pool thread
};

// One row of the table. TakesPayload is false for getNotificationSettings, whose handler ignores
// its payload argument, and true for markNotificationRead, which reads "notificationId" and "all"
// from it.
struct MessageType {
  std::string_view Type;
  HandlerRuns Runs;
  bool TakesPayload;
};

// The size is written out and must follow the rows: one row too many fails to compile, while one
// too few compiles and leaves a last entry with an empty Type, UI and false.
inline constexpr std::array<MessageType, 60> kMessageTable{{
    {"revealWindow", HandlerRuns::UI, false},
    {"dragWindow", HandlerRuns::UI, false},
    {"getWindowState", HandlerRuns::UI, false},
    {"windowAction", HandlerRuns::UI, true},
    {"startEdgeResize", HandlerRuns::UI, true},
    {"resizeWindow", HandlerRuns::UI, true},
    {"openExternal", HandlerRuns::UI, true},
    {"exit", HandlerRuns::UI, false},
    {"getSession", HandlerRuns::UI, false},
    {"getStoredCredentials", HandlerRuns::UI, false},
    {"tryRefreshTokenLogin", HandlerRuns::Async, true},
    {"startBrowserAuth", HandlerRuns::Async, false},
    {"pollBrowserAuth", HandlerRuns::Async, true},
    {"completeBrowserAuth", HandlerRuns::Async, true},
    {"bootstrapAnonymous", HandlerRuns::Async, false},
    {"exitAnonymous", HandlerRuns::UI, false},
    {"logout", HandlerRuns::UI, false},
    {"getHomeUpdates", HandlerRuns::Async, false},
    {"getHomeNews", HandlerRuns::Async, false},
    {"getHomeVideos", HandlerRuns::Async, false},
    {"profilesList", HandlerRuns::Async, false},
    {"profilesUpsert", HandlerRuns::Async, true},
    {"profilesDelete", HandlerRuns::Async, true},
    {"profilesActivate", HandlerRuns::Async, true},
    {"markNotificationRead", HandlerRuns::Async, true},
    {"getNotificationSettings", HandlerRuns::Async, false},
    {"setNotificationSettings", HandlerRuns::Async, true},
    {"trackEvent", HandlerRuns::UI, true},
    {"checkForUpdate", HandlerRuns::Async, false},
    {"installUpdate", HandlerRuns::Async, false},
    {"applyUpdateAndRestart", HandlerRuns::UI, false},
    {"getTweaks", HandlerRuns::Pool, true},
    {"gpuVendors", HandlerRuns::UI, false},
    {"getAllToggleStates", HandlerRuns::Pool, false},
    {"getChoiceTweakValue", HandlerRuns::UI, true},
    {"setChoiceTweak", HandlerRuns::UI, true},
    {"executeTweak", HandlerRuns::Async, true},
    {"prefetchTweakActions", HandlerRuns::Async, true},
    {"getDscpState", HandlerRuns::Async, false},
    {"enableDscpPacer", HandlerRuns::Async, false},
    {"enableDscpPsched", HandlerRuns::UI, false},
    {"createDscpPolicy", HandlerRuns::Async, true},
    {"deleteDscpPolicy", HandlerRuns::Async, true},
    {"getServicesSectionsState", HandlerRuns::UI, false},
    {"applyServicesSections", HandlerRuns::Async, true},
    {"getServiceStates", HandlerRuns::UI, true},
    {"setServiceStartup", HandlerRuns::UI, true},
    {"initializeBios", HandlerRuns::Async, true},
    {"applyBiosSettings", HandlerRuns::Async, true},
    {"getMitigationsState", HandlerRuns::UI, false},
    {"applyMitigations", HandlerRuns::Pool, true},
    {"getPrograms", HandlerRuns::UI, false},
    {"downloadProgram", HandlerRuns::Async, true},
    {"nvidiaDriverStatus", HandlerRuns::Async, true},
    {"nvidiaDriverGpuList", HandlerRuns::Async, false},
    {"nvidiaDriverInstall", HandlerRuns::Async, true},
    {"nvidiaDriverCancel", HandlerRuns::UI, false},
    {"getCleanupStats", HandlerRuns::UI, false},
    {"getCleanupPreview", HandlerRuns::Pool, true},
    {"hostDialogAnswer", HandlerRuns::UI, true},
}};

// The messages whose handlers change this PC: each holds a system-work scope until it has
// answered, so an update's restart waits for them (core/system_work.h).
inline constexpr std::array<std::string_view, 12> kSystemChangeTypes{
    "setChoiceTweak",        "executeTweak",      "enableDscpPacer", "enableDscpPsched",
    "createDscpPolicy",      "deleteDscpPolicy",  "applyServicesSections", "setServiceStartup",
    "initializeBios",        "applyBiosSettings", "applyMitigations",      "nvidiaDriverInstall",
};

// The push events the host sends.
inline constexpr std::array<std::string_view, 8> kPushEvents{
    "windowStateChanged", "cleanupProgress",      "updateProgress",  "updateState",
    "browserAuthNudge",   "nvidiaDriverProgress", "downloadProgress", "hostDialog",
};

}  // namespace vexil::shell
