#include "shell/system_feature_handlers.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bridge/bios_records.h"
#include "bridge/payload_reader.h"
#include "bridge/system_feature_records.h"
#include "bridge/transport_records.h"
#include "core/session_state.h"
#include "features/bios/bios_service.h"
#include "features/cleanup/cleanup_service.h"
#include "features/cleanup/cleanup_stats_service.h"
#include "features/system/dscp_service.h"
#include "features/system/mitigations_service.h"
#include "features/system/services_sections_service.h"
#include "features/machine/wmi_helper.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/tweak_model.h"
#include "tweaks/windows_service_helper.h"

namespace vexil::shell {
namespace {

// The page shows these as they stand, so that a refusal never reads as an unknown error.
constexpr std::string_view kMitigationsNotApplied =
    "Nothing was changed: the restore point could not be created, or the mitigation settings could not be opened "
    "for writing.";
constexpr std::string_view kServicesNotChanged = "These services could not be changed: ";
constexpr std::string_view kNoServicesInstalled = " was not changed: none of its services are installed on this PC.";
constexpr std::string_view kSectionsApplied = "Applied: ";
constexpr std::string_view kDscpStateUnreadable = "The QoS state could not be read afterwards: ";

using bridge::PayloadReader;
using features::DscpService;
using features::MitigationsService;
using features::ServicesSectionsService;
using tweaks::ServiceStartupType;
using tweaks::WindowsServiceHelper;

bridge::DscpStateDto DscpStatePayload(const features::DscpState& state) {
  return {{state.Psched.Status, state.Psched.CanEnable}, {state.Pacer.Status, state.Pacer.CanEnable}, state.Policies,
          state.Programs};
}

// The reply to a policy change with the state read after it. A change that was made stays
// reported as made when that read fails, so that nobody retries it into a name that is taken;
// a change that failed answers the read's failure as before.
bridge::DscpPolicyResponse PolicyReply(const features::DscpActionResult& result) {
  try {
    return {result.Success, result.Message, DscpStatePayload(DscpService::ReadAsync().get())};
  } catch (const std::exception& e) {
    if (!result.Success) throw;
    std::string text = result.Message.empty() ? std::string() : result.Message + " ";
    return {true, text + std::string(kDscpStateUnreadable) + e.what(), std::nullopt};
  }
}

bridge::MitigationsDto StateToPayload(const features::MitigationsState& state) {
  return {state.Meltdown, state.Spectre};
}

// The processor socket; empty when the query gives nothing.
std::string CpuSocket() {
  try {
    auto values = features::WmiHelper::GetSingleFieldInstances("SocketDesignation", "Win32_Processor");
    return values.empty() ? std::string() : values.front();
  } catch (...) {
    return {};
  }
}

// Why switching the Meltdown mitigation off must be refused on this machine, or none. The
// page asks first; the host holds the same line for any caller.
std::optional<std::string> MeltdownRefusal(const std::string& socket) {
  if (socket == "AM5") {
    return "Meltdown mitigation can't be disabled on an AM5 (Ryzen) system: it is known to reduce performance there.";
  }
  if (socket.empty()) {
    return "Couldn't detect your CPU socket, so the Meltdown mitigation can't be adjusted safely.";
  }
  return std::nullopt;
}

// The services the tweak catalog manages: the only ones whose start type the page may set.
bool CatalogNamesService(std::string_view name) {
  const auto tweaks = SessionState::Tweaks<tweaks::TweakDefinition>();
  for (const auto& tweak : tweaks) {
    if (!tweak.Services) continue;
    for (const auto& service : *tweak.Services) {
      if (service.Name == name) return true;
    }
  }
  return false;
}

bridge::BiosInitResponse BiosInitPayload(const features::BiosInitResult& result) {
  bridge::BiosInitResponse reply{result.Compatible, result.ErrorMessage, result.CpuManufacturer, result.NeedsVendor,
                                 result.OfferShare, {}};
  for (const auto& group : result.Groups) {
    bridge::BiosGroupDto dto{group.Id, group.Title, {}};
    for (const auto& sub : group.Subgroups) {
      bridge::BiosSubgroupDto subDto{sub.Id, sub.Name, sub.Description, sub.Available, {}};
      for (const auto& toggle : sub.Toggles)
        subDto.Toggles.push_back({toggle.Id, toggle.QuestionName, toggle.Checked, toggle.DefaultMatchesRecommended,
                                  toggle.OnOption, toggle.OffOption, toggle.Mixed, toggle.OnOptions, toggle.OffOptions});
      dto.Subgroups.push_back(std::move(subDto));
    }
    reply.Groups.push_back(std::move(dto));
  }
  return reply;
}

// The result of the latest "initializeBios" of this bridge, which a save works against
// (with the recommended and fallback values the page never sees). Replaced whole by every
// initialisation that completes, a failed one included; never cleared.
class LastBiosInit {
public:
  void Set(features::BiosInitResult result) {
    auto held = std::make_shared<const features::BiosInitResult>(std::move(result));
    std::lock_guard lock(mutex_);
    last_ = std::move(held);
  }
  [[nodiscard]] std::shared_ptr<const features::BiosInitResult> Get() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const features::BiosInitResult> last_;
};

// "vendor" of an "initializeBios" payload: none without an object payload or for null; a
// member of another kind fails the request.
std::optional<std::string> BiosVendor(const Payload& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  return PayloadReader(payload).String("vendor");
}

// The toggle states of an "applyBiosSettings" payload, by toggle id; only true and false
// count, and a name given twice keeps its last value.
std::map<std::string, bool> BiosStates(const Payload& payload) {
  const PayloadReader reader(payload);
  std::map<std::string, bool> states;
  const auto* given = reader.Find("states");
  if (!given || !given->is_object()) return states;
  for (auto it = given->begin(); it != given->end(); ++it) {
    if (it.value().is_boolean()) states.insert_or_assign(it.key(), it.value().get<bool>());
  }
  return states;
}

// Cleanup lines go to the bridge registered last; a bridge made after it (tests make many)
// takes them over.
std::mutex g_progressMutex;
ShellBridge* g_progressTarget = nullptr;
std::atomic<std::uint64_t> g_progressGeneration{0};

void ForwardCleanupProgress(ShellBridge& bridge) {
  const std::uint64_t generation = ++g_progressGeneration;
  {
    std::lock_guard lock(g_progressMutex);
    g_progressTarget = &bridge;
  }
  features::CleanupStatsService::OnProgress([generation](const std::string& line) {
    std::lock_guard lock(g_progressMutex);
    if (generation != g_progressGeneration.load() || !g_progressTarget) return;
    g_progressTarget->Send("cleanupProgress", bridge::CleanupProgressEvent{line});
  });
}

}  // namespace

void RegisterSystemFeatureHandlers(ShellBridge& bridge) {
  ForwardCleanupProgress(bridge);

  // --- network QoS ---
  bridge.RegisterAsync("getDscpState", [&bridge](const Payload&, Completion done) {
    bridge.BgResp([] { return DscpStatePayload(DscpService::ReadAsync().get()); }, std::move(done));
  });
  bridge.Register("enableDscpPsched", [](const Payload&) {
    const auto result = DscpService::EnablePsched();
    return ShellBridge::Node(bridge::SuccessMessageResponse{result.Success, result.Message});
  });
  bridge.RegisterAsync("enableDscpPacer", [&bridge](const Payload&, Completion done) {
    bridge.BgResp(
        [] {
          const auto result = DscpService::EnablePacerAsync().get();
          return bridge::SuccessMessageResponse{result.Success, result.Message};
        },
        std::move(done));
  });
  bridge.RegisterAsync("createDscpPolicy", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    std::string name = reader.String("name", "");
    std::string executable = reader.String("executable", "");
    bridge.BgResp(
        [name = std::move(name), executable = std::move(executable)] {
          return PolicyReply(DscpService::CreatePolicyAsync(name, executable).get());
        },
        std::move(done));
  });
  bridge.RegisterAsync("deleteDscpPolicy", [&bridge](const Payload& payload, Completion done) {
    std::string name = PayloadReader(payload).String("name", "");
    bridge.BgResp(
        [name = std::move(name)] {
          return PolicyReply(DscpService::DeletePolicyAsync(name).get());
        },
        std::move(done));
  });

  // --- Services Manager ---
  bridge.Register("getServicesSectionsState", [](const Payload&) {
    return ShellBridge::Node(bridge::ServicesSectionsStateResponse{ServicesSectionsService::Read()});
  });
  // The restore point and the section writes can take minutes: they run on the pool.
  bridge.RegisterAsync("applyServicesSections", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    const features::ServicesSectionState state{reader.Flag("restorePoints"), reader.Flag("vpn"),
                                               reader.Flag("wifi"),          reader.Flag("bluetooth"),
                                               reader.Flag("printing"),      reader.Flag("diagnostics")};
    bridge.BgResp(
        [state] {
          try {
            const auto result = ServicesSectionsService::Apply(state);
            const auto names = [](const std::vector<std::string>& list, bool sections) {
              std::string out;
              for (const auto& item : list)
                out += (out.empty() ? "" : ", ") +
                       std::string(sections ? ServicesSectionsService::SectionName(item) : std::string_view(item));
              return out;
            };
            std::string text;
            if (!result.Failed.empty()) text = std::string(kServicesNotChanged) + names(result.Failed, false) + ".";
            for (const auto& id : result.NoneInstalled) {
              text += (text.empty() ? "" : " ") + std::string(ServicesSectionsService::SectionName(id)) +
                      std::string(kNoServicesInstalled);
            }
            // Beside a failure, what did change, so the user knows what the switches now mean.
            if (!text.empty() && !result.Switched.empty())
              text += " " + std::string(kSectionsApplied) + names(result.Switched, true) + ".";
            std::optional<std::string> message;
            if (!text.empty()) message = std::move(text);
            return bridge::ApplyServicesSectionsResponse{
                result.Applied && !message, bridge::ServicesSectionsStateResponse{ServicesSectionsService::Read()},
                message};
          } catch (const std::exception& e) {
            return bridge::ApplyServicesSectionsResponse{false, std::nullopt, std::string(e.what())};
          }
        },
        std::move(done));
  });

  // --- per-service start types ---
  bridge.Register("getServiceStates", [](const Payload& payload) {
    const PayloadReader reader(payload);
    bridge::ServiceStatesResponse reply;
    const auto* names = reader.Find("names");
    if (!names || !names->is_array()) return ShellBridge::Node(reply);
    for (const auto& element : *names) {
      if (element.is_null()) continue;
      if (!element.is_string()) throw InvalidOperationError("Every element of \"names\" must be a String.");
      const auto name = element.get<std::string>();
      if (tweaks::text::Trim(name).empty()) continue;
      const auto type = WindowsServiceHelper::GetServiceStartupType(name);
      reply.Services.push_back({name, type.has_value(),
                                type ? std::optional<std::int32_t>(static_cast<std::int32_t>(*type)) : std::nullopt});
    }
    return ShellBridge::Node(reply);
  });
  bridge.Register("setServiceStartup", [](const Payload& payload) {
    using Reply = bridge::SetServiceStartupResponse;
    const PayloadReader reader(payload);
    const auto name = reader.String("name");
    if (!name || tweaks::text::Trim(*name).empty()) return ShellBridge::Node(Reply{false, std::nullopt, "Missing service name."});
    const auto* typeMember = reader.Find("startupType");
    if (!typeMember || !typeMember->is_number()) {
      return ShellBridge::Node(Reply{false, std::nullopt, "Missing or invalid startup type."});
    }
    const std::int32_t number = *reader.Int32("startupType");  // not a 32-bit whole number: fails
    if (number < 0 || number > 4) return ShellBridge::Node(Reply{false, std::nullopt, "Startup type out of range."});
    // Boot and system start belong to drivers; a wrong one can keep Windows from starting.
    if (number < static_cast<std::int32_t>(ServiceStartupType::Automatic)) {
      return ShellBridge::Node(Reply{false, std::nullopt, "Boot and system start types can't be set here."});
    }
    if (!WindowsServiceHelper::IsValidServiceName(*name) || !CatalogNamesService(*name)) {
      return ShellBridge::Node(Reply{false, std::nullopt, "This service is not managed by Tarvo Vexil."});
    }
    if (!WindowsServiceHelper::GetServiceStartupType(*name)) {
      return ShellBridge::Node(Reply{false, true, "Service is not installed."});
    }
    const bool written =
        WindowsServiceHelper::SetServiceStartupType(*name, static_cast<ServiceStartupType>(number));
    return ShellBridge::Node(Reply{written, std::nullopt, std::nullopt});
  });

  // --- BIOS settings ---
  // Both run the firmware's setup tool, which can take minutes: on the pool.
  auto lastBios = std::make_shared<LastBiosInit>();
  bridge.RegisterAsync("initializeBios", [&bridge, lastBios](const Payload& payload, Completion done) {
    auto vendor = BiosVendor(payload);
    bridge.BgResp(
        [lastBios, vendor = std::move(vendor)] {
          auto result = features::BiosService::Initialize(vendor);
          auto reply = BiosInitPayload(result);
          lastBios->Set(std::move(result));
          return reply;
        },
        std::move(done));
  });
  bridge.RegisterAsync("applyBiosSettings", [&bridge, lastBios](const Payload& payload, Completion done) {
    auto last = lastBios->Get();
    if (!last || !last->Compatible) {
      done.Succeed(ShellBridge::Node(bridge::SuccessMessageResponse{false, "BIOS session not initialized."}));
      return;
    }
    auto states = BiosStates(payload);
    bridge.BgResp(
        [last = std::move(last), states = std::move(states)] {
          const auto result = features::BiosService::Apply(states, *last);
          return bridge::SuccessMessageResponse{result.Success, result.Message};
        },
        std::move(done));
  });

  // --- CPU side-channel mitigations ---
  bridge.Register("getMitigationsState", [](const Payload&) {
    return ShellBridge::Node(bridge::MitigationsStateResponse{StateToPayload(MitigationsService::Read()), CpuSocket()});
  });
  bridge.Register("applyMitigations", [](const Payload& payload) {
    using Reply = bridge::ApplyMitigationsResponse;
    features::MitigationsState state;
    try {
      const PayloadReader reader(payload);
      state = {reader.Flag("meltdown"), reader.Flag("spectre")};
    } catch (const std::exception& e) {
      return ShellBridge::Node(Reply{false, std::nullopt, "Malformed payload: " + std::string(e.what())});
    }
    try {
      const auto current = MitigationsService::Read();
      if (state.Meltdown && !current.Meltdown) {
        if (auto refusal = MeltdownRefusal(CpuSocket())) {
          return ShellBridge::Node(Reply{false, StateToPayload(current), std::move(refusal)});
        }
      }
      const bool applied = MitigationsService::Apply(state);
      return ShellBridge::Node(Reply{applied, StateToPayload(MitigationsService::Read()),
                                     applied ? std::nullopt : std::optional<std::string>(kMitigationsNotApplied)});
    } catch (const std::exception& e) {
      return ShellBridge::Node(Reply{false, std::nullopt, std::string(e.what())});
    }
  });

  // --- cleanup statistics ---
  bridge.Register("getCleanupStats", [](const Payload&) {
    return ShellBridge::Node(bridge::CleanupStatsResponse{features::CleanupStatsService::SessionBytes(),
                                                          features::CleanupStatsService::AllTimeBytes()});
  });
  // What a built-in cleanup ("id") would delete, so the page can ask before it runs.
  bridge.Register("getCleanupPreview", [](const Payload& payload) {
    const std::string id = PayloadReader(payload).String("id", "");
    std::optional<features::CleanupPreview> preview;
    if (id == tweaks::tweak_ids::kEmptyRecycleBin) preview = features::CleanupService::PreviewRecycleBin();
    else if (id == tweaks::tweak_ids::kClearLogFiles) preview = features::CleanupService::PreviewLogFiles();
    if (preview) return ShellBridge::Node(bridge::CleanupPreviewResponse{true, preview->Items, preview->Bytes, {}});
    // A catalog cleanup cannot be counted ahead, but the folders it empties can be named.
    // Only its own actions are read: a list the server holds back is asked for when it runs.
    bridge::CleanupPreviewResponse reply;
    const auto catalog = SessionState::Tweaks<tweaks::TweakDefinition>();
    if (const auto* tweak = tweaks::FindTweak(catalog.get(), id)) {
      if (const auto* actions = tweaks::ActionsFor(*tweak, "enable"))
        reply.Folders = features::CleanupService::PreviewFolders(*actions);
    }
    return ShellBridge::Node(reply);
  });
}

}  // namespace vexil::shell
