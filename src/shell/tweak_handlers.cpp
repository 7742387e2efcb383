#include "shell/tweak_handlers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/analytics_service.h"
#include "bridge/payload_reader.h"
#include "bridge/transport_records.h"
#include "bridge/tweak_records.h"
#include "core/session_state.h"
#include "core/settings.h"
#include "features/downloads/catalogs.h"
#include "features/cleanup/cleanup_service.h"
#include "features/cleanup/cleanup_stats_service.h"
#include "features/gpu/gpu_presence_service.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tweaks/detail/text_rules.h"
#include "tweaks/power_plan_service.h"
#include "tweaks/safe_registry.h"
#include "tweaks/toggle_direction_storage.h"
#include "tweaks/tweak_actions_client.h"
#include "tweaks/tweak_executor.h"
#include "tweaks/tweak_model.h"

namespace vexil::shell {
namespace {

namespace reg = platform::registry;
namespace ids = tweaks::tweak_ids;
using bridge::PayloadReader;
using bridge::SuccessMessageResponse;
using tweaks::ChoiceTweak;
using tweaks::TweakDefinition;
using tweaks::TweakExecutor;
using State = TweakExecutor::TweakState;

constexpr std::string_view kTweakNotFound = "Tweak not found.";
constexpr std::string_view kNoActions = "No actions defined for this direction.";
constexpr std::string_view kUnreachable =
    "Couldn't reach the server to fetch this tweak. Check your connection and try again.";
// Without an account the server gives no actions: nothing was asked, so the connection is
// not to blame.
constexpr std::string_view kNeedsAccount =
    "This tweak needs an account: its changes come from the server once you log in.";
constexpr std::string_view kMismatch =
    "The change didn't take effect on this PC \u2014 it may require a different Windows edition or administrator "
    "rights.";
constexpr std::string_view kNoProfileInspector = "NVIDIA Profile Inspector isn't in the catalog.";
constexpr std::string_view kNotAChoice = "Not a choice tweak.";
constexpr std::string_view kNotAnOption = "This value isn't one of the tweak's options.";
constexpr std::string_view kKeyNotAccessible = "Registry key is not accessible.";
constexpr std::string_view kPrefetchFailed = "Couldn't reach the server to prefetch tweak actions.";
constexpr std::string_view kCleanupCategory = "Cleanup";
constexpr std::string_view kPartlyApplied = " Some changes were made; switch it off to revert them.";

// ---------------------------------------------------------------------------------------------
// Lists

std::pair<std::optional<bool>, bool> StateFor(const TweakDefinition& tweak, TweakExecutor::StateProbeCache& cache) {
  if (tweaks::KeepsAppliedDirection(tweak)) {
    const auto recorded = tweaks::ToggleDirectionStorage::TryGet(tweak.Id);
    if (!recorded) return {std::nullopt, false};
    return {recorded->On, recorded->PartlyOn};
  }
  if (!tweaks::HasListedState(tweak)) return {std::nullopt, false};
  const auto state = TweakExecutor::CombineChecks(*tweak.StateChecks, cache);
  if (!state) return {false, false};  // no check applies to this machine: shown off
  return {*state != State::Off, *state == State::Partial};
}

bridge::TweakDto ToDto(const TweakDefinition& t, TweakExecutor::StateProbeCache& cache) {
  bridge::TweakDto dto;
  dto.Id = t.Id;
  dto.Name = t.Name;
  dto.IsToggle = t.IsToggle;
  dto.HasEnable = t.HasEnable;
  dto.HasDisable = t.HasDisable;
  std::tie(dto.State, dto.Partial) = StateFor(t, cache);
  if (t.Services) {
    dto.Services.emplace();
    for (const auto& s : *t.Services) dto.Services->push_back({s.Name, s.Description, s.OriginalStartupType});
  }
  dto.Group = t.Group;
  dto.Description = t.Description;
  dto.Preview = t.Preview;
  dto.PreviewSummary = t.PreviewSummary;
  if (t.Choices) {
    bridge::TweakChoicesDto choices{t.Choices->ValueName, t.Choices->DefaultValue, {}};
    for (const auto& o : t.Choices->Options) choices.Options.push_back({o.Value, o.Label, o.Recommended});
    dto.Choices = std::move(choices);
  }
  return dto;
}

bridge::TweakListResponse ListTweaks(const std::string& category) {
  const auto catalog = SessionState::Tweaks<TweakDefinition>();
  TweakExecutor::StateProbeCache cache;  // one per request: each probe runs at most once
  bridge::TweakListResponse reply;
  for (const TweakDefinition* t : tweaks::ListCategory(catalog.get(), category)) reply.Tweaks.push_back(ToDto(*t, cache));
  return reply;
}

bridge::ToggleStateListResponse ToggleStates() {
  const auto catalog = SessionState::Tweaks<TweakDefinition>();
  std::vector<const TweakDefinition*> toggles;
  for (const auto& t : catalog) {
    if (tweaks::HasListedState(t) || tweaks::KeepsAppliedDirection(t)) toggles.push_back(&t);
  }
  std::stable_sort(toggles.begin(), toggles.end(),
                   [](const TweakDefinition* a, const TweakDefinition* b) { return a->DisplayOrder < b->DisplayOrder; });
  TweakExecutor::StateProbeCache cache;
  bridge::ToggleStateListResponse reply;
  for (const TweakDefinition* t : toggles) {
    const auto [state, partial] = StateFor(*t, cache);
    // A toggle without checks that was never switched here has no state to snapshot.
    if (!state && tweaks::KeepsAppliedDirection(*t)) continue;
    reply.Tweaks.push_back({t->Id, t->Name, t->Category, state, partial});
  }
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Choice values

// The number a DWord or QWord option stands for, as the stored bits; none when it does not
// read. DWord options may be written signed (-1) or unsigned (4294967295).
std::optional<std::uint64_t> OptionBits(std::string_view text, reg::ValueKind kind) {
  const auto n = tweaks::text::ParseInteger<std::int64_t>(text);
  if (!n) return std::nullopt;
  if (kind == reg::ValueKind::DWord) {
    if (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
  }
  return static_cast<std::uint64_t>(*n);
}

// The stored value as the page compares it with the options: a text as stored (expanded for
// an expandable string); a number as the option that stands for the same bits when there is
// one, else as signed decimal.
std::string ChoiceText(const reg::RegistryValue& v, const ChoiceTweak& choice) {
  switch (v.Kind) {
    case reg::ValueKind::String: return v.Text;
    case reg::ValueKind::ExpandString: return platform::paths::ExpandEnvironmentVariables(v.Text);
    case reg::ValueKind::DWord:
    case reg::ValueKind::QWord: {
      const std::uint64_t bits = v.Kind == reg::ValueKind::DWord ? (v.Number & 0xFFFFFFFFu) : v.Number;
      for (const auto& o : choice.Options) {
        if (OptionBits(o.Value, v.Kind) == bits) return o.Value;
      }
      return v.Kind == reg::ValueKind::DWord ? std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)))
                                             : std::to_string(static_cast<std::int64_t>(bits));
    }
    case reg::ValueKind::Binary: return tweaks::text::HexUpper(v.Bytes);
    case reg::ValueKind::MultiString: {
      std::string out;
      for (std::size_t i = 0; i < v.Items.size(); ++i) out += (i ? "|" : "") + v.Items[i];
      return out;
    }
  }
  return {};
}

bridge::ChoiceValueResponse ReadChoice(const TweakFeatureServices& services, const std::string& id) {
  const auto catalog = SessionState::Tweaks<TweakDefinition>();
  const TweakDefinition* t = tweaks::FindTweak(catalog.get(), id);
  if (!t || !t->Choices) return {};
  try {
    if (t->Id == ids::kRadeonPrerenderedFrames) return {services.GetPreRenderedFrames()};
    const auto key = tweaks::SafeRegistry::OpenRead(t->Choices->Hive, t->Choices->Path);
    if (!key) return {};
    auto value = key->GetValue(t->Choices->ValueName);
    if (!value.ok()) return {};
    return {ChoiceText(value.value(), *t->Choices)};
  } catch (...) {
    return {};
  }
}

// The registry value an option's text is written as, by the choice's kind.
reg::RegistryValue ChoiceValue(const std::string& text, const std::string& kind) {
  if (kind == "DWord") {
    const auto bits = OptionBits(text, reg::ValueKind::DWord);
    if (!bits) {
      throw ArgumentError("The value \"" + text + "\" is not a DWord number (a whole number from -2147483648 to 4294967295).");
    }
    return reg::RegistryValue::DWord(static_cast<std::uint32_t>(*bits));
  }
  if (kind == "QWord") {
    const auto n = tweaks::text::ParseInteger<std::int64_t>(text);
    if (!n) {
      throw ArgumentError("The value \"" + text +
                          "\" is not a QWord number (a whole number from -9223372036854775808 to 9223372036854775807).");
    }
    return reg::RegistryValue::QWord(static_cast<std::uint64_t>(*n));
  }
  return reg::RegistryValue::String(text);
}

// Deleting the value: done when it or its key is absent; a key that exists but cannot be
// opened, or a value that stays, is a failure.
SuccessMessageResponse DeleteChoice(const ChoiceTweak& c) {
  auto key = tweaks::SafeRegistry::OpenWrite(c.Hive, c.Path);
  if (!key) {
    const auto hive = reg::ParseHive(c.Hive);
    if (hive && reg::OpenKey(*hive, c.Path, reg::KeyAccess::Read).status() == reg::RegistryStatus::NotFound) {
      return {true};
    }
    return {false, std::string(kKeyNotAccessible)};
  }
  const auto status = key->DeleteValue(c.ValueName);
  if (status == reg::RegistryStatus::Ok || status == reg::RegistryStatus::NotFound) return {true};
  return {false, "The registry value couldn't be deleted (" + std::string(reg::StatusName(status)) + ")."};
}

SuccessMessageResponse WriteChoice(const TweakFeatureServices& services, const std::string& id,
                                   const std::optional<std::string>& value) {
  const auto catalog = SessionState::Tweaks<TweakDefinition>();
  const TweakDefinition* t = tweaks::FindTweak(catalog.get(), id);
  if (!t || !t->Choices) return {false, std::string(kNotAChoice)};
  const ChoiceTweak& c = *t->Choices;
  // Only the catalog's own options are written: a page (or anything posting to it) cannot
  // put another value under the choice's key.
  if (value && std::none_of(c.Options.begin(), c.Options.end(), [&](const auto& o) { return o.Value == *value; })) {
    return {false, std::string(kNotAnOption)};
  }
  try {
    if (t->Id == ids::kRadeonPrerenderedFrames) {
      services.SetPreRenderedFrames(value);
      return {true};
    }
    if (!value) return DeleteChoice(c);
    auto data = ChoiceValue(*value, c.ValueKind);  // a value that does not convert writes nothing
    auto key = tweaks::SafeRegistry::CreateWrite(c.Hive, c.Path);
    if (!key) return {false, std::string(kKeyNotAccessible)};
    const auto status = key->SetValue(c.ValueName, data);
    if (status != reg::RegistryStatus::Ok) {
      return {false, "The registry value couldn't be written (" + std::string(reg::StatusName(status)) + ")."};
    }
    return {true};
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
}

// ---------------------------------------------------------------------------------------------
// Switching a tweak

// One lock per tweak id, so that two runs of one tweak never interleave their actions.
class TweakLocks {
public:
  std::shared_ptr<std::mutex> For(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[id];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      slot = held;
    }
    return held;
  }

private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

TweakLocks& Locks() {
  static auto* locks = new TweakLocks;
  return *locks;
}

std::string LowerInvariant(std::string text) {
  for (char& c : text) c = tweaks::text::Fold(c);
  return text;
}

// Runs a special tweak's own work; its failure's message becomes the reply's.
template <class Work>
SuccessMessageResponse RunSpecial(Work work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return {false, std::string(e.what())};
  }
}

std::optional<SuccessMessageResponse> RunSpecialTweak(const TweakFeatureServices& services, const std::string& id) {
  if (id == ids::kClearLogFiles) {
    return RunSpecial([] {
      features::CleanupService::ClearLogFiles();  // this runs on a pool thread already
      return SuccessMessageResponse{true};
    });
  }
  if (id == ids::kEmptyRecycleBin) {
    return RunSpecial([] {
      features::CleanupService::EmptyRecycleBin();
      return SuccessMessageResponse{true};
    });
  }
  if (id == ids::kImportPowerPlan) {
    return RunSpecial([] {
      tweaks::PowerPlanService::ImportAndActivate();
      return SuccessMessageResponse{true};
    });
  }
  if (id == ids::kNvpiSettings) {
    const auto programs = SessionState::Programs<features::ProgramDefinition>();
    const auto it = std::find_if(programs.begin(), programs.end(), [](const auto& p) { return p.Id == kProfileInspectorId; });
    if (it == programs.end()) return SuccessMessageResponse{false, std::string(kNoProfileInspector)};
    const features::ProgramDefinition program = *it;
    return RunSpecial([&services, &program] {
      std::string host = Settings::DownloadHost();
      while (!host.empty() && host.back() == '/') host.pop_back();
      const auto profile = services.EnsureCompanionFile(host + "/" + std::string(kBaseProfileFileName),
                                                        std::string(kBaseProfileFileName));
      services.StartProgram(program, "\"" + platform::paths::PathText(profile) + "\"");
      return SuccessMessageResponse{true};
    });
  }
  return std::nullopt;
}

// `partlyOn` is set when the run failed after some of its actions had changed the system.
SuccessMessageResponse ExecuteTweak(const TweakFeatureServices& services, const std::string& id,
                                    const std::string& direction, bool& partlyOn) {
  const auto catalog = SessionState::Tweaks<TweakDefinition>();
  const TweakDefinition* tweak = tweaks::FindTweak(catalog.get(), id);
  if (!tweak) return {false, std::string(kTweakNotFound)};
  // Only "enable" and "disable" run anything: a mistyped direction must not run the apply
  // list and then be checked as a revert.
  try {
    (void)tweaks::ParseTweakDirection(direction);
  } catch (const ArgumentError& e) {
    return {false, std::string(e.what())};
  }

  // Runs of one tweak wait for each other.
  const auto lock = Locks().For(tweak->Id);
  std::lock_guard guard(*lock);

  if (tweaks::text::EqualsIgnoringCase(tweak->Category, kCleanupCategory)) {
    features::CleanupStatsService::EmitProgress("\u25B6 " + tweak->Name);
  }
  if (direction == "enable") {
    if (auto reply = RunSpecialTweak(services, tweak->Id)) return *reply;
  }

  tweaks::TweakActionList actions;
  if (const auto* inlineActions = tweaks::ActionsFor(*tweak, direction)) actions = *inlineActions;
  if (actions.empty()) {
    const bool hasSet = tweaks::HasServerList(*tweak, direction);
    const auto orderId = SessionState::OrderId();
    if (hasSet && orderId && !orderId->empty()) {
      // A reply that cannot be read throws here, and the dispatcher answers with its error.
      const auto sets = tweaks::TweakActionsClient::Fetch({tweak->Id});
      if (sets) {
        if (auto it = sets->find(tweak->Id); it != sets->end()) {
          if (const auto* list = tweaks::ActionsFor(it->second, direction)) actions = *list;
        }
      }
    }
    if (actions.empty() && hasSet && (!orderId || orderId->empty())) return {false, std::string(kNeedsAccount)};
    if (actions.empty()) return {false, std::string(hasSet ? kUnreachable : kNoActions)};
  }

  std::size_t ran = 0;  // actions that completed, for a failure half-way through
  try {
    for (const auto& action : actions) {
      TweakExecutor::ExecuteActions({action}, services.Engine);
      ++ran;
    }
    if (tweaks::HasStateChecks(*tweak)) {
      TweakExecutor::StateProbeCache cache;  // a fresh one: the probes see the changed system
      const auto state = TweakExecutor::CombineChecks(*tweak->StateChecks, cache);
      const bool tookEffect = direction == "enable" ? (state && *state != State::Off) : !(state && *state == State::On);
      if (!tookEffect) {
        backend::AnalyticsService::Track(
            "tweak_failed", backend::AnalyticsProperties{{"id", tweak->Id}, {"direction", direction}, {"error", "state_check_mismatch"}});
        return {false, std::string(kMismatch)};
      }
    }
    if (tweaks::KeepsAppliedDirection(*tweak)) {
      // The actions ran; a record that cannot be written only costs the drawn state.
      (void)tweaks::ToggleDirectionStorage::Record(tweak->Id, direction == "enable");
    }
    backend::AnalyticsService::Track("tweak_applied", backend::AnalyticsProperties{{"id", tweak->Id},
                                                                                   {"name", tweak->Name},
                                                                                   {"category", tweak->Category},
                                                                                   {"direction", direction}});
    return {true};
  } catch (...) {
    const auto info = DescribeException(std::current_exception());
    backend::AnalyticsService::Track(
        "tweak_failed", backend::AnalyticsProperties{{"id", tweak->Id}, {"direction", direction}, {"error", info.TypeName}});
    // A toggle the system cannot read back would otherwise draw as it was, and a second
    // click would run the same list again: its revert list could never be reached.
    if (ran > 0 && tweaks::KeepsAppliedDirection(*tweak)) {
      (void)tweaks::ToggleDirectionStorage::RecordPartlyOn(tweak->Id);
      partlyOn = true;
      return {false, info.Message + std::string(kPartlyApplied)};
    }
    return {false, info.Message};
  }
}

}  // namespace

void RegisterTweakHandlers(ShellBridge& bridge, TweakFeatureServices services) {
  // Shared by the handlers, which outlive this call.
  const auto shared = std::make_shared<const TweakFeatureServices>(std::move(services));
  // Pool handlers: the state probes start processes and wait for them, off the UI thread.
  bridge.Register("getTweaks", [](const Payload& payload) {
    return ShellBridge::Node(ListTweaks(PayloadReader(payload).String("category", "")));
  });
  bridge.Register("getAllToggleStates", [](const Payload&) { return ShellBridge::Node(ToggleStates()); });

  bridge.Register("gpuVendors", [](const Payload&) {
    const auto found = features::GpuPresenceService::Detect();
    return ShellBridge::Node(bridge::GpuVendorsResponse{found.Nvidia, found.Radeon});
  });
  bridge.Register("getChoiceTweakValue", [shared](const Payload& payload) {
    return ShellBridge::Node(ReadChoice(*shared, PayloadReader(payload).String("id", "")));
  });
  bridge.Register("setChoiceTweak", [shared](const Payload& payload) {
    const PayloadReader reader(payload);
    auto id = reader.String("id", "");
    auto value = reader.String("value");
    return ShellBridge::Node(WriteChoice(*shared, id, value));
  });

  bridge.RegisterAsync("executeTweak", [&bridge, shared](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);  // a missing or non-object payload fails the request here
    std::string id = reader.String("id", "");
    std::string direction = LowerInvariant(reader.String("direction", "enable"));
    bridge.BgResp(
        [shared, id = std::move(id), direction = std::move(direction)] {
          bool partlyOn = false;
          auto reply = ShellBridge::Node(ExecuteTweak(*shared, id, direction, partlyOn));
          // The page draws the switch partly on and offers the revert list.
          if (partlyOn && reply) (*reply)["partial"] = true;
          return reply;
        },
        std::move(done));
  });

  bridge.RegisterAsync("prefetchTweakActions", [&bridge](const Payload& payload, Completion done) {
    const PayloadReader reader(payload);
    const auto* member = reader.Find("ids");
    if (!member || !member->is_array()) {
      done.Succeed(ShellBridge::Node(SuccessMessageResponse{true}));
      return;
    }
    std::vector<std::string> list;
    for (const auto& element : *member) {
      if (element.is_null()) continue;
      if (!element.is_string()) throw InvalidOperationError("Every element of \"ids\" must be a String.");
      auto text = element.get<std::string>();
      if (!text.empty()) list.push_back(std::move(text));
    }
    const auto orderId = SessionState::OrderId();
    if (list.empty() || !orderId || orderId->empty()) {  // an anonymous session never prefetches
      done.Succeed(ShellBridge::Node(SuccessMessageResponse{true}));
      return;
    }
    bridge.BgResp(
        [list = std::move(list)] {
          return tweaks::TweakActionsClient::Prefetch(list) ? SuccessMessageResponse{true}
                                                            : SuccessMessageResponse{false, std::string(kPrefetchFailed)};
        },
        std::move(done));
  });
}

}  // namespace vexil::shell
