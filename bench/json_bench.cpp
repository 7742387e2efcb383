// The JSON entry and the bridge round trip against the same texts parsed by nlohmann alone and
// written back by the project's own writer from the parsed tree: the floor does the parse and
// the write, and leaves out only the typed records in between.
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bridge/transport_records.h"
#include "shell/shell_bridge.h"
#include "json/json_writer.h"
#include "json/vexil_json_context.h"

namespace catalog {

// Records shaped like the tweak catalog: definitions with polymorphic checks and actions.
struct Check {
  virtual ~Check() = default;
};
struct ValueCheck : Check {
  std::optional<std::string> Hive, Path, Name, ExpectedValue, ValueKind;
  std::string ToString() const;
};
struct KeyCheck : Check {
  std::optional<std::string> Hive, Path;
  bool ShouldExist = true;
  std::string ToString() const;
};
struct Action {
  virtual ~Action() = default;
};
struct WriteAction : Action {
  std::optional<std::string> Hive, Path, Name, Value, ValueKind;
  std::string ToString() const;
};
struct CommandAction : Action {
  std::optional<std::string> FileName, Arguments;
  bool WaitForExit = true;
  bool ShowWindow = false;
  std::string ToString() const;
};
struct Definition {
  std::string Id, Name, Description, Category;
  std::optional<std::string> Warning;
  bool IsToggle = true;
  bool RequiresRestart = false;
  std::int32_t Order = 0;
  std::vector<std::string> Tags;
  std::vector<std::shared_ptr<const Check>> StateChecks;
  std::vector<std::shared_ptr<const Action>> EnableActions, DisableActions;
  std::string ToString() const;
};
struct Catalog {
  bool Success = true;
  std::vector<Definition> Tweaks;
  std::string ToString() const;
};

}  // namespace catalog

VEXIL_JSON_RECORD(catalog::ValueCheck, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(Name),
                  VEXIL_FIELD(ExpectedValue), VEXIL_FIELD(ValueKind))
VEXIL_JSON_RECORD(catalog::KeyCheck, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(ShouldExist))
VEXIL_JSON_RECORD(catalog::WriteAction, VEXIL_FIELD(Hive), VEXIL_FIELD(Path), VEXIL_FIELD(Name), VEXIL_FIELD(Value),
                  VEXIL_FIELD(ValueKind))
VEXIL_JSON_RECORD(catalog::CommandAction, VEXIL_FIELD(FileName), VEXIL_FIELD(Arguments), VEXIL_FIELD(WaitForExit),
                  VEXIL_FIELD(ShowWindow))
VEXIL_JSON_FAMILY(catalog::Check, VEXIL_KIND(catalog::ValueCheck, "registryValue"),
                  VEXIL_KIND(catalog::KeyCheck, "registryKeyExists"))
VEXIL_JSON_FAMILY(catalog::Action, VEXIL_KIND(catalog::WriteAction, "registryWrite"),
                  VEXIL_KIND(catalog::CommandAction, "command"))
VEXIL_JSON_RECORD(catalog::Definition, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Description),
                  VEXIL_FIELD(Category), VEXIL_FIELD(Warning), VEXIL_FIELD(IsToggle), VEXIL_FIELD(RequiresRestart),
                  VEXIL_FIELD(Order), VEXIL_FIELD(Tags), VEXIL_FIELD(StateChecks), VEXIL_FIELD(EnableActions),
                  VEXIL_FIELD(DisableActions))
VEXIL_JSON_RECORD(catalog::Catalog, VEXIL_FIELD(Success), VEXIL_FIELD(Tweaks))

namespace {

using vexil::json::JsonValue;

std::string MakeCatalogText(std::size_t targetBytes) {
  catalog::Catalog c;
  for (int i = 0; c.Tweaks.size() < 100000; ++i) {
    catalog::Definition d;
    d.Id = "network.tweak" + std::to_string(i);
    d.Name = "Disable Nagle's algorithm " + std::to_string(i);
    d.Description = "Sends small packets at once instead of batching them, for lower latency in online games.";
    d.Category = i % 3 ? "network" : "system";
    if (i % 4 == 0) d.Warning = "Some adapters need a restart.";
    d.Order = i;
    d.Tags = {"latency", "network"};
    auto check = std::make_shared<catalog::ValueCheck>();
    check->Hive = "HKLM";
    check->Path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{subKey}";
    check->Name = "TcpAckFrequency";
    check->ExpectedValue = "1";
    check->ValueKind = "DWord";
    d.StateChecks.push_back(check);
    auto key = std::make_shared<catalog::KeyCheck>();
    key->Hive = "HKCU";
    key->Path = "Software\\Tarvo\\Vexil";
    d.StateChecks.push_back(key);
    auto write = std::make_shared<catalog::WriteAction>();
    write->Hive = "HKLM";
    write->Path = check->Path;
    write->Name = "TcpAckFrequency";
    write->Value = "1";
    write->ValueKind = "DWord";
    d.EnableActions.push_back(write);
    auto cmd = std::make_shared<catalog::CommandAction>();
    cmd->FileName = "powercfg.exe";
    cmd->Arguments = "/setactive SCHEME_MIN";
    d.DisableActions.push_back(cmd);
    c.Tweaks.push_back(std::move(d));
    if (i % 64 == 0 && vexil::json::JsonHelper::Serialize(c).size() >= targetBytes) break;
  }
  return vexil::json::JsonHelper::Serialize(c);
}

const std::string& CatalogText() {
  static const std::string text = MakeCatalogText(1 << 20);
  return text;
}

const std::string kRequest = R"({"type":"getSession","requestId":"42","payload":{"id":"network.tweak1"}})";

void BM_Baseline_ParseWrite_Request(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(kRequest);
    auto reply = nlohmann::ordered_json{{"type", "response"},
                                        {"payload", {{"requestId", j["requestId"]}, {"payload", {{"ok", true}}}}}};
    vexil::json::JsonWriter w;
    w.Value(reply);
    benchmark::DoNotOptimize(std::move(w).Take());
  }
}

void BM_Bridge_RoundTrip(benchmark::State& state) {
  vexil::shell::WindowReady::Set();
  std::size_t sent = 0;
  vexil::shell::ShellBridge bridge({[&](const std::string& t) { sent += t.size(); }, nullptr});
  bridge.Register("getSession",
                  [](const vexil::shell::Payload&) { return vexil::shell::ShellBridge::Node(vexil::bridge::OkResponse{}); });
  for (auto _ : state) bridge.OnWebMessageReceived(kRequest);
  benchmark::DoNotOptimize(sent);
}

void BM_Baseline_ParseWrite_Catalog(benchmark::State& state) {
  const auto& text = CatalogText();
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    vexil::json::JsonWriter w;
    w.Value(j);
    benchmark::DoNotOptimize(std::move(w).Take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_JsonEntry_ReadWrite_Catalog(benchmark::State& state) {
  const auto& text = CatalogText();
  const auto& ctx = vexil::json::VexilJsonContext::Default();
  for (auto _ : state) {
    auto c = ctx.Deserialize<catalog::Catalog>(text);
    benchmark::DoNotOptimize(ctx.Serialize(c));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Baseline_ParseWrite_Request);
BENCHMARK(BM_Bridge_RoundTrip);
BENCHMARK(BM_Baseline_ParseWrite_Catalog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonEntry_ReadWrite_Catalog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vexil::bench::RunWithRatios(argc, argv,
                                     {{"BM_Bridge_RoundTrip", "BM_Baseline_ParseWrite_Request"},
                                      {"BM_JsonEntry_ReadWrite_Catalog", "BM_Baseline_ParseWrite_Catalog"}});
}
