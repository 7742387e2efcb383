/*
 * Builds the replies expected for the fixture catalog out of the bridge's own record types. The
 * category lists and the toggle snapshot stay records for the caller to serialize, while the small
 * replies come back as finished JSON text. A list row starts as Toggle or Row, passes through With
 * for its group and description, and gets its preview, choices or services before it is pushed,
 * because the list holds a copy. Row order is part of the expected text. No state is shared: each
 * call builds its values anew.
 */
#pragma once
// The replies the tweak handlers give for the fixture catalog (fixtures/tweak_catalog.json)
// on the fixture machine (TweakWorld in tweak_world.h): the golden texts under
// tests/golden/tweaks/ are written from these.
#include <string>
#include <utility>
#include <vector>

#include "bridge/transport_records.h"
#include "bridge/tweak_records.h"
#include "json/vexil_json_context.h"

namespace vexil::testing {

namespace tweak_golden {
using namespace bridge;

// Markup that would set window.injected if a page inserted it as HTML. Its inner quotes also have
// to be escaped once it becomes a JSON string.
inline const std::string kInjected = "<img src=x onerror=\"window.injected=1\">";
// The same kind of text for a group heading. Two of the hostile rows carry it, so they name one
// and the same group.
inline const std::string kHostileGroup = "<b onmouseover=\"window.injected=1\">Group</b>";

// The state has three readings: true, false, and nullopt for a toggle that has nothing to report.
// Partial is separate from it, so a half-applied toggle is passed as state true with partial true.
inline TweakDto Toggle(std::string id, std::string name, std::optional<bool> state, bool partial = false) {
  TweakDto t;
  t.Id = std::move(id);
  t.Name = std::move(name);
  t.IsToggle = true;
  t.State = state;
  t.Partial = partial;
  return t;
}
// Leaves IsToggle, State and the action flags at the record's defaults, for rows that run once,
// offer choices or list services.
inline TweakDto Row(std::string id, std::string name) {
  TweakDto t;
  t.Id = std::move(id);
  t.Name = std::move(name);
  return t;
}
// Takes the row by value and returns it, so it can wrap Toggle or Row in one expression. Both
// fields are overwritten: leaving out the description clears one that was set earlier.
inline TweakDto With(TweakDto t, std::optional<std::string> group, std::optional<std::string> description = std::nullopt) {
  t.Group = std::move(group);
  t.Description = std::move(description);
  return t;
}
}  // namespace tweak_golden

// "getTweaks" per category, named by golden file.
inline std::vector<std::pair<std::string, bridge::TweakListResponse>> TweakListGoldens() {
  using namespace tweak_golden;
  // The first member of each pair is the name under which the handler test looks up the golden
  // file, so a rename has to be made in both places.
  std::vector<std::pair<std::string, TweakListResponse>> out;

  {
    TweakListResponse basic;
    basic.Tweaks.push_back(With(Toggle("basic.on", "Game Mode", true), "Gaming", "Lets Windows put the game first."));
    basic.Tweaks.push_back(With(Toggle("basic.partial", "Game Bar captures", true, true), "Gaming"));
    basic.Tweaks.push_back(With(Toggle("basic.off", "Telemetry uploads", false), "Performance"));
    // This toggle reads as off, not as unknown; the absent state belongs to the next row alone.
    basic.Tweaks.push_back(With(Toggle("basic.noState", "Energy-efficient Ethernet", false), "Performance"));
    auto noChecks = Toggle("basic.noChecks", "Background apps", std::nullopt);
    // The flags announce both directions although the catalog holds no action lists for this
    // tweak: running it asks the server for them.
    noChecks.HasEnable = noChecks.HasDisable = true;
    basic.Tweaks.push_back(noChecks);
    auto run = With(Row("basic.run", "Rebuild the icon cache"), "Maintenance & Reporting",
                    "Clears the cached icons so Explorer draws them again.");
    run.Preview = std::vector<json::Text>{json::Text("LastRun = yes"), json::Text("Icon cache emptied")};
    run.PreviewSummary = "What this run changes";
    basic.Tweaks.push_back(run);
    auto choice = With(Row("basic.choice", "Timer quantum"), "Performance",
                       "How long a thread runs before the next one gets the processor.");
    // 4294967295 is the largest unsigned 32-bit number. It stays in its unsigned spelling here,
    // and the handler has to read a stored DWord with all bits set back as this very text.
    choice.Choices = TweakChoicesDto{"Quantum", "1", {{"0", "Off", false}, {"1", "On", true}, {"4294967295", "Every bit set", false}}};
    basic.Tweaks.push_back(choice);
    auto services = With(Row("basic.services", "Xbox services"), "Services", "Services that only Xbox features use.");
    services.Services = std::vector<TweakServiceDto>{{"XblGameSave", "Xbox Live Game Save", 3},
                                                     {"XboxNetApiSvc", "Xbox Live Networking", 2}};
    basic.Tweaks.push_back(services);
    out.emplace_back("tweaks_basic", basic);
  }
  {
    TweakListResponse advanced;
    auto sched = With(Row("advanced.processScheduling", "Processor scheduling"), "Scheduling",
                      "How Windows shares processor time between the program in front and the rest.");
    // The record's second field names 2 while the flagged option is 38, so neither can be worked
    // out from the other. The last label lacks the dots that the others are divided by.
    sched.Choices = TweakChoicesDto{"Win32PrioritySeparation",
                                    "2",
                                    {{"38", "Short · Variable · 3:1 (38)", true},
                                     {"2", "Default · Default · 3:1 (2)", false},
                                     {"24", "Long · Fixed · 1:1 (24)", false},
                                     {"40", "A label without its separators", false}}};
    advanced.Tweaks.push_back(sched);
    advanced.Tweaks.push_back(With(Toggle("advanced.memoryCompression", "Memory compression", true), "Memory"));
    out.emplace_back("tweaks_advanced", advanced);
  }
  {
    TweakListResponse network;
    auto ipv6 = With(Toggle("network.disableIpv6", "IPv6", false), "NIC Features", "Unbinds IPv6 from every adapter.");
    ipv6.HasEnable = ipv6.HasDisable = true;
    network.Tweaks.push_back(ipv6);
    auto lldp = With(Toggle("network.disableLldp", "Link-layer discovery", true), "NIC Features");
    lldp.HasEnable = lldp.HasDisable = true;
    network.Tweaks.push_back(lldp);
    network.Tweaks.push_back(With(Toggle("network.noDelay", "Send small packets at once", false), "TCP"));
    out.emplace_back("tweaks_network", network);
  }
  {
    TweakListResponse nvidia;
    nvidia.Tweaks.push_back(Row("nvidia.driverUpdate", "Driver update"));
    auto nvpi = With(Row("nvidia.nvpiSettings", "Import the base profile"), "Profile",
                     "Loads the base driver profile into NVIDIA Profile Inspector.");
    nvpi.Preview = std::vector<json::Text>{json::Text("Low latency mode: Ultra"), json::Text("Shader cache: 10 GB")};
    nvidia.Tweaks.push_back(nvpi);
    out.emplace_back("tweaks_nvidia", nvidia);
  }
  {
    TweakListResponse radeon;
    auto frames = Row("radeon.prerenderedFrames", "Pre-rendered frames");
    // A choice may leave the second field out, which is the case nullopt covers here.
    frames.Choices = TweakChoicesDto{"FlipQueueSize", std::nullopt, {{"1", "1 frame", true}, {"2", "2 frames", false}, {"3", "3 frames", false}}};
    radeon.Tweaks.push_back(frames);
    out.emplace_back("tweaks_radeon", radeon);
  }
  {
    TweakListResponse cleanup;
    cleanup.Tweaks.push_back(With(Row("cleanup.clearLogFiles", "Clear log files"), "Maintenance & Reporting"));
    cleanup.Tweaks.push_back(With(Row("cleanup.emptyRecycleBin", "Empty the Recycle Bin"), "Maintenance & Reporting"));
    out.emplace_back("tweaks_cleanup", cleanup);
  }
  {
    TweakListResponse mitigations;
    mitigations.Tweaks.push_back(With(Toggle("mitigations.cfg", "Control Flow Guard", false), "Exploit mitigations"));
    out.emplace_back("tweaks_mitigations", mitigations);
  }
  {
    TweakListResponse hostile;
    // Names, descriptions and previews go into the record as the catalog has them. Escaping for
    // JSON is the serializer's part, and nothing is stripped or turned into HTML entities
    // beforehand.
    auto toggle = With(Toggle("hostile.toggle", kInjected, false), kHostileGroup, "<script>window.injected=1</script>& more");
    toggle.Preview = std::vector<json::Text>{json::Text(kInjected), json::Text("a & b < c")};
    toggle.PreviewSummary = "<i>summary</i>";
    hostile.Tweaks.push_back(toggle);
    auto choice = With(Row("hostile.choice", "Choice \" ' ` +"), kHostileGroup);
    // The option's value begins with a quote and an angle bracket, which would close an HTML
    // attribute if it were pasted into one.
    choice.Choices = TweakChoicesDto{"<x>", kInjected, {{"\"><img src=x onerror=\"window.injected=1\">", kInjected, false}}};
    hostile.Tweaks.push_back(choice);
    auto services = Row("hostile.services", "Services </div>");
    services.Services = std::vector<TweakServiceDto>{{"Svc\"><img src=x onerror=\"window.injected=1\">", kInjected, 3}};
    hostile.Tweaks.push_back(services);
    out.emplace_back("tweaks_hostile", hostile);
  }
  // A category that matches no tweak gives an empty list, not an error.
  out.emplace_back("tweaks_empty", TweakListResponse{});
  return out;
}

// "getAllToggleStates" over the whole fixture catalog.
inline bridge::ToggleStateListResponse ToggleStatesGolden() {
  // The fields are id, name, category, state and partial. Rows are not grouped by category, and
  // basic.noChecks is missing because it has no state to snapshot. Categories keep the catalog's
  // capitals even though requests may spell them differently.
  return {{{"basic.on", "Game Mode", "Basic", true, false},
           {"network.disableIpv6", "IPv6", "Network", false, false},
           {"mitigations.cfg", "Control Flow Guard", "Mitigations", false, false},
           {"hostile.toggle", tweak_golden::kInjected, "Hostile", false, false},
           {"basic.partial", "Game Bar captures", "Basic", true, true},
           {"advanced.memoryCompression", "Memory compression", "Advanced", true, false},
           {"network.disableLldp", "Link-layer discovery", "Network", true, false},
           {"basic.off", "Telemetry uploads", "Basic", false, false},
           {"basic.noState", "Energy-efficient Ethernet", "Basic", false, false},
           {"network.noDelay", "Send small packets at once", "Network", false, false}}};
}

// The small replies: choice values, GPU vendors, and the success-and-message outcomes.
inline std::vector<std::pair<std::string, std::string>> SmallReplyGoldens() {
  using namespace bridge;
  // The small replies are of different record types, so they are serialized at once to fit into
  // one list of texts.
  const auto json = [](const auto& r) { return vexil::json::VexilJsonContext::Default().Serialize(r); };
  // Optional members that are not set are left out of the text: an unset choice is an empty
  // object, and a plain success carries no message.
  return {
      {"choice_value_set", json(ChoiceValueResponse{"38"})},
      {"choice_value_unset", json(ChoiceValueResponse{})},
      {"gpu_none", json(GpuVendorsResponse{false, false})},
      {"gpu_nvidia", json(GpuVendorsResponse{true, false})},
      {"gpu_both", json(GpuVendorsResponse{true, true})},
      {"success", json(SuccessMessageResponse{true})},
      {"execute_not_found", json(SuccessMessageResponse{false, "Tweak not found."})},
      {"execute_no_actions", json(SuccessMessageResponse{false, "No actions defined for this direction."})},
      {"execute_unreachable",
       json(SuccessMessageResponse{false,
                                   "Couldn't reach the server to fetch this tweak. Check your connection and try again."})},
      {"execute_needs_account",
       json(SuccessMessageResponse{false, "This tweak needs an account: its changes come from the server once you "
                                          "log in."})},
      {"execute_mismatch",
       json(SuccessMessageResponse{false, "The change didn't take effect on this PC \u2014 it may require a different "
                                          "Windows edition or administrator rights."})},
      {"execute_action_failed",
       json(SuccessMessageResponse{false, "Cannot start \"<img>.exe\": the program is not in the system folders."})},
      {"choice_not_a_choice", json(SuccessMessageResponse{false, "Not a choice tweak."})},
      {"choice_not_an_option", json(SuccessMessageResponse{false, "This value isn't one of the tweak's options."})},
      {"choice_key_inaccessible", json(SuccessMessageResponse{false, "Registry key is not accessible."})},
      {"prefetch_failed", json(SuccessMessageResponse{false, "Couldn't reach the server to prefetch tweak actions."})},
  };
}

}  // namespace vexil::testing
