#pragma once
// The tweak pages' messages: the tweaks of a category with their live state, the state of
// every switch, the value behind a choice tweak and its change, the GPU makers present, the
// prefetch of action sets, and switching a tweak on or off ("executeTweak").

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "features/downloads/catalogs.h"
#include "shell/shell_bridge.h"
#include "tweaks/tweak_executor.h"

namespace vexil::shell {

// What the handlers use of the features above the engine, given where the program is put
// together (tests give their own).
struct TweakFeatureServices {
  // The Radeon driver's frame-queue setting as text, or none while no adapter holds one.
  std::function<std::optional<std::string>()> GetPreRenderedFrames;
  // Writes it on every Radeon adapter (none: deletes it); throws for a value it refuses.
  std::function<void(const std::optional<std::string>& value)> SetPreRenderedFrames;
  // Fetches a companion data file and gives its local path.
  std::function<std::filesystem::path(const std::string& url, const std::string& fileName)> EnsureCompanionFile;
  // Starts a catalog program (fetched, checked and cached as its entry says) with arguments.
  std::function<void(const features::ProgramDefinition& program, const std::string& arguments)> StartProgram;
  // What the engine's actions use: downloads, the downloads folder, cleanup lines and counts.
  tweaks::TweakExecutor::Services Engine;
};

// The id of the NVIDIA profile program in the programs catalog, and its companion file.
inline constexpr std::string_view kProfileInspectorId = "nvidiaProfileInspector";
inline constexpr std::string_view kBaseProfileFileName = "Base_Profile.nip";

// Registers the seven tweak handlers. "getTweaks" and "getAllToggleStates" run on the pool
// (their state probes start processes and wait for them); "executeTweak" and
// "prefetchTweakActions" read their payload on the UI thread and go on on the pool.
void RegisterTweakHandlers(ShellBridge& bridge, TweakFeatureServices services);

}  // namespace vexil::shell
