// The JSON entry and the bridge round trip against the bare library: the floor parses the same
// texts with nlohmann::json::parse and writes them (or the same reply) with dump. Case and
// floor alternate in one process, and each benchmark reports the ratio as its counter.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bridge/transport_records.h"
#include "shell/profile_handlers.h"
#include "shell/shell_bridge.h"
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

namespace profile {

// A saved profile as the profile list carries it: switch states by tweak id.
struct Profile {
  std::string Id, Name;
  vexil::json::MapOf<bool> Snapshot;
  std::string ToString() const;
};

}  // namespace profile

VEXIL_JSON_RECORD(profile::Profile, VEXIL_FIELD(Id), VEXIL_FIELD(Name), VEXIL_FIELD(Snapshot))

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

// A request through the bridge to a handler and its reply text, against parsing the request
// and writing the same reply with the library alone.
void BM_Bridge_RoundTrip(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(200'000);
  constexpr int kBlock = 2'000;
  vexil::shell::WindowReady::Set();
  std::size_t sent = 0, bare = 0;
  vexil::shell::ShellBridge bridge({[&](const std::string& t) { sent += t.size(); }, nullptr});
  bridge.Register("getSession",
                  [](const vexil::shell::Payload&) { return vexil::shell::ShellBridge::Node(vexil::bridge::OkResponse{}); });
  auto runCase = [&](int) { bridge.OnWebMessageReceived(kRequest); };
  auto runFloor = [&](int) {
    const auto j = nlohmann::json::parse(kRequest);
    const nlohmann::json reply = {{"type", "response"},
                                  {"payload", {{"requestId", j["requestId"]}, {"payload", {{"ok", true}}}}}};
    bare += reply.dump().size();
  };
  for (int i = 0; i < 1000; ++i) runCase(i), runFloor(i);  // warm both sides
  for (auto _ : state) {
    sent = bare = 0;
    const auto t = vexil::bench::Alternate(kRounds, kBlock, runCase, runFloor);
    if (sent == 0 || bare == 0) return state.SkipWithError("nothing was written");
    vexil::bench::Report(state, t, kRounds, "ns");
  }
}

// The tweak catalog (about 1 MiB) read into typed records and written back, against
// nlohmann::json::parse and dump of the same text.
void BM_JsonEntry_ReadWrite_Catalog(benchmark::State& state) {
  const int kRounds = vexil::bench::Rounds(20);
  constexpr int kBlock = 2;
  const auto& text = CatalogText();
  const auto& ctx = vexil::json::VexilJsonContext::Default();
  std::size_t written = 0, bare = 0;
  auto runCase = [&](int) { written += ctx.Serialize(ctx.Deserialize<catalog::Catalog>(text)).size(); };
  auto runFloor = [&](int) { bare += nlohmann::json::parse(text).dump().size(); };
  runCase(0), runFloor(0);
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, kBlock, runCase, runFloor);
    vexil::bench::Report(state, t, kRounds, "ms");
  }
  benchmark::DoNotOptimize(written + bare);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// Reads `text` by the case and by its floor in turns, each giving the count of what it read,
// and reports the ratio; the two must read the same count.
template <class C, class F>
void ReadAgainstFloor(benchmark::State& state, const std::string& text, C&& readCase, F&& readFloor) {
  const int kRounds = vexil::bench::Rounds(10);
  constexpr int kBlock = 1;
  std::size_t read = 0, bare = 0;
  auto runCase = [&](int) { read += readCase(text); };
  auto runFloor = [&](int) { bare += readFloor(text); };
  if (!vexil::bench::SmokeRun()) runCase(0), runFloor(0);
  for (auto _ : state) {
    const auto t = vexil::bench::Alternate(kRounds, kBlock, runCase, runFloor);
    if (read != bare) return state.SkipWithError("the two sides read different counts");
    vexil::bench::Report(state, t, kRounds, "ms");
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

std::size_t LibraryRead(const std::string& text) { return nlohmann::json::parse(text).size(); }

// One object of 200 000 members (a page message or server reply well under the reply limit)
// read by the JSON entry, against nlohmann::json::parse of the same text.
void BM_JsonEntry_Read_WideObject(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 200'000; ++i) text += (i ? ",\"member" : "\"member") + std::to_string(i) + "\":" + std::to_string(i);
  text += '}';
  ReadAgainstFloor(state, text, [](const std::string& t) { return vexil::json::ParseJson(t).size(); }, LibraryRead);
}

// A profile whose snapshot holds 160 000 switch states (about 4 MB, under the reply limit)
// read into its record, against ParseJson of the same text: the tree is the record read's
// own first step, so the ratio is what reading the map costs on top of it.
void BM_JsonEntry_Read_WideMap(benchmark::State& state) {
  std::string text = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Everything","snapshot":{)";
  for (int i = 0; i < 160'000; ++i)
    text += (i ? ",\"tweak.switch" : "\"tweak.switch") + std::to_string(i) + (i % 3 ? "\":true" : "\":false");
  text += "}}";
  ReadAgainstFloor(
      state, text,
      [](const std::string& t) {
        return vexil::json::VexilJsonContext::Default().Deserialize<profile::Profile>(t).Snapshot.size();
      },
      [](const std::string& t) { return vexil::json::ParseJson(t)["snapshot"].size(); });
}

// A profile-list reply whose one profile holds 160 000 switch states, one in ten of them not
// a boolean (about 4 MB, under the reply limit), read as "profilesList" gives it to the page,
// against ParseJson of the same text and a count of its boolean states: the tree is the
// read's own first step, so the ratio is what leaving out the others and reading the record
// costs on top of it.
void BM_Profiles_Read_ListReply(benchmark::State& state) {
  std::string text = R"({"profiles":[{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"Everything",)"
                     R"("description":"","color":"","updatedAt":"2026-01-02T03:04:05.000Z","snapshot":{)";
  for (int i = 0; i < 160'000; ++i)
    text += (i ? ",\"tweak.switch" : "\"tweak.switch") + std::to_string(i) +
            (i % 10 == 9 ? "\":\"on\"" : i % 3 ? "\":true" : "\":false");
  text += "}}]}";
  ReadAgainstFloor(
      state, text,
      [](const std::string& t) {
        const auto list = vexil::shell::ReadProfilesListReply(t);
        return list && !list->Profiles.empty() ? list->Profiles[0].Snapshot.size() : 0;
      },
      [](const std::string& t) {
        const auto tree = vexil::json::ParseJson(t);
        std::size_t states = 0;
        for (const auto& v : tree["profiles"][0]["snapshot"]) states += v.is_boolean();
        return states;
      });
}

// Number-heavy texts (about 4 MB): arrays of decimals as measurements and prices come (2 to
// 10 significant digits), and of doubles written at full precision (up to 17 digits), read by
// ParseJson against nlohmann::json::parse of the same text.
std::string MakeNumbersText(bool fullPrecision) {
  std::string text = "[";
  std::uint64_t x = 88172645463325252u;  // a fixed sequence: the same text on every run
  while (text.size() < (4u << 20)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (text.size() > 1) text += ',';
    if (fullPrecision) {
      std::array<char, 32> buf;
      text += vexil::json::FormatDouble(static_cast<double>(x % 100000000) / 997.0, buf);
    } else {
      const int digits = 2 + static_cast<int>(x % 9);
      std::string n = std::to_string(x % 1000000000000u).substr(0, static_cast<std::size_t>(digits));
      const std::size_t point = 1 + (x >> 40) % (n.size() - 1);
      n.insert(point, ".");
      while (n.back() == '0') n.back() = '7';
      text += ((x >> 50) & 1 ? "-" : "") + n;
    }
  }
  text += ']';
  return text;
}

void BM_JsonEntry_Read_Numbers(benchmark::State& state) {
  ReadAgainstFloor(state, MakeNumbersText(state.range(0) == 1),
                   [](const std::string& t) { return vexil::json::ParseJson(t).size(); }, LibraryRead);
}

BENCHMARK(BM_Bridge_RoundTrip)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);
BENCHMARK(BM_JsonEntry_ReadWrite_Catalog)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);
BENCHMARK(BM_JsonEntry_Read_WideObject)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);
BENCHMARK(BM_JsonEntry_Read_WideMap)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);
BENCHMARK(BM_Profiles_Read_ListReply)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);
BENCHMARK(BM_JsonEntry_Read_Numbers)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->Apply(vexil::bench::Smoke);

}  // namespace

int main(int argc, char** argv) {
  return vexil::bench::RunWithRatios(argc, argv, {});
}
