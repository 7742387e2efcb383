// The profile messages against the reference server: what each payload sends, what reaches
// the page, and the refusals that never reach the server.
#include "shell/profile_handlers.h"

#include <gtest/gtest.h>

#include "common/bridge_harness.h"
#include "core/session_state.h"
#include "support/login_fixture.h"

namespace vexil::shell {
namespace {

using nlohmann::json;

struct TestAccount {};

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ProfileHandlersTest : public testing::LoginWorld {
protected:
  ProfileHandlersTest() { RegisterProfileHandlers(harness_.bridge()); }
  void LogIn() { SessionState::SetLogin<TestAccount>(std::string("order-7"), std::make_shared<const TestAccount>()); }

  // The reply record, or {"bridgeError": text} for an error reply.
  json Call(const std::string& type, const std::optional<std::string>& payload = std::nullopt) {
    const auto reply = harness_.Call(type, payload);
    if (reply.Error) return json{{"bridgeError", *reply.Error}};
    return reply.Payload.value_or(json());
  }
  // The opened request the server received last for one endpoint, or null.
  json LastRequestTo(const std::string& endpoint) {
    auto all = RequestsTo(endpoint);
    return all.empty() ? json() : all.back()["payload"];
  }
  std::string Create(const std::string& name) {
    return Call("profilesUpsert", json({{"name", name}, {"snapshot", {{"a", true}}}}).dump())["profile"]["id"];
  }

  testing::BridgeHarness harness_;
};

TEST_F(ProfileHandlersTest, WithoutAnAccountNothingIsSent) {
  for (const auto* type : {"profilesList", "profilesUpsert", "profilesDelete", "profilesActivate"}) {
    SCOPED_TRACE(type);
    // The order test comes before the payload is read, so even a missing payload is refused plainly.
    EXPECT_EQ(Call(type), json({{"error", "Not logged in."}}));
  }
  SessionState::SetLogin<TestAccount>(std::string(), std::make_shared<const TestAccount>());
  EXPECT_EQ(Call("profilesList"), json({{"error", "Not logged in."}}));
  EXPECT_TRUE(server_.Requests().empty());
}

// Each payload of "profilesUpsert" and the request it sends (or the reply it gets instead).
TEST_F(ProfileHandlersTest, UpsertPayloadsAndTheirRequests) {
  LogIn();
  const std::string existing = Create("Gaming");
  struct Case {
    const char* name;
    json payload;
    json request;  // what the server is sent; null: nothing is sent
    json reply;    // the expected reply when it is not a stored profile
  };
  const Case cases[] = {
      {"booleans of the snapshot only, no id for a new profile",
       {{"name", "Quiet"}, {"description", "night"}, {"color", "teal"}, {"id", nullptr},
        {"snapshot", {{"a", true}, {"b", "on"}, {"c", false}, {"d", 1}, {"e", nullptr}}}},
       {{"orderId", "order-7"}, {"name", "Quiet"}, {"description", "night"}, {"color", "teal"},
        {"snapshot", {{"a", true}, {"c", false}}}},
       nullptr},
      {"missing texts are empty, a missing snapshot is empty",
       {{"name", "X"}},
       {{"orderId", "order-7"}, {"name", "X"}, {"description", ""}, {"color", ""}, {"snapshot", json::object()}},
       nullptr},
      // Sent as empty, a wrong-kind snapshot would wipe the saved profile's states.
      {"a snapshot that is an array is refused", {{"name", "X"}, {"id", existing}, {"snapshot", json::array({true})}},
       nullptr, {{"error", "Invalid profile snapshot."}}},
      {"a snapshot that is a string is refused", {{"name", "X"}, {"id", existing}, {"snapshot", "a=true"}}, nullptr,
       {{"error", "Invalid profile snapshot."}}},
      {"an id in braces and capitals is the same profile",
       {{"name", "Renamed"}, {"id", "{" + Upper(existing) + "}"}},
       {{"orderId", "order-7"}, {"name", "Renamed"}, {"description", ""}, {"color", ""}, {"snapshot", json::object()},
        {"id", existing}},
       nullptr},
      {"an id that is no identifier is refused, not saved as a second profile",
       {{"name", "Dup"}, {"id", "not-a-guid"}}, nullptr, {{"error", "Invalid profile id."}}},
      {"an id that is a number is refused", {{"name", "Dup"}, {"id", 12}}, nullptr, {{"error", "Invalid profile id."}}},
      {"the server's refusal passes through", {{"name", ""}},
       {{"orderId", "order-7"}, {"name", ""}, {"description", ""}, {"color", ""}, {"snapshot", json::object()}},
       {{"error", "Profile name is required."}}},
      {"a name that is no text fails the request", {{"name", 5}}, nullptr, "bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server_.Requests().size();
    const auto reply = Call("profilesUpsert", c.payload.dump());
    if (c.request.is_null()) {
      EXPECT_EQ(server_.Requests().size(), before);
    } else {
      EXPECT_EQ(LastRequestTo("/profiles/upsert"), c.request);
    }
    if (c.reply == "bridge") {
      EXPECT_TRUE(reply.contains("bridgeError")) << reply;
    } else if (!c.reply.is_null()) {
      EXPECT_EQ(reply, c.reply);
    } else {
      ASSERT_TRUE(reply.contains("profile")) << reply;
      EXPECT_EQ(reply["profile"]["snapshot"], c.request["snapshot"]);
      if (c.request.contains("id")) { EXPECT_EQ(reply["profile"]["id"], existing); }
    }
  }
}

TEST_F(ProfileHandlersTest, DeleteAndActivateIds) {
  LogIn();
  const std::string kept = Create("Work");
  struct Case {
    const char* type;
    std::optional<std::string> payload;
    json request;
    json reply;
  };
  const std::string other = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Case cases[] = {
      {"profilesDelete", R"({"id":12})", nullptr, {{"error", "Missing profile id."}}},
      {"profilesDelete", R"({"id":"x"})", nullptr, {{"error", "Missing profile id."}}},
      {"profilesDelete", R"({})", nullptr, {{"error", "Missing profile id."}}},
      {"profilesDelete", std::nullopt, nullptr, "bridge"},
      {"profilesDelete", json({{"id", other}}).dump(), {{"orderId", "order-7"}, {"id", other}},
       {{"error", "Profile not found."}}},
      {"profilesActivate", R"({"id":null})", {{"orderId", "order-7"}}, {{"ok", true}}},
      {"profilesActivate", R"({})", {{"orderId", "order-7"}}, {{"ok", true}}},
      // Present but no identifier: an error, not a silent clearing of the selection.
      {"profilesActivate", R"({"id":"abc"})", nullptr, {{"error", "Invalid profile id."}}},
      {"profilesActivate", R"({"id":7})", nullptr, {{"error", "Invalid profile id."}}},
      {"profilesActivate", json({{"id", kept}}).dump(), {{"orderId", "order-7"}, {"id", kept}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.payload.value_or("(none)"));
    const auto before = server_.Requests().size();
    const auto reply = Call(c.type, c.payload);
    const auto endpoint = std::string(c.type) == "profilesDelete" ? "/profiles/delete" : "/profiles/activate";
    if (c.request.is_null()) {
      EXPECT_EQ(server_.Requests().size(), before);
    } else {
      EXPECT_EQ(LastRequestTo(endpoint), c.request);
    }
    if (c.reply == "bridge") {
      EXPECT_TRUE(reply.contains("bridgeError")) << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
  }
  // The selection and a delete, as the list shows them.
  auto list = Call("profilesList");
  EXPECT_EQ(list["activeId"], kept);
  ASSERT_EQ(list["profiles"].size(), 1u);
  EXPECT_EQ(Call("profilesDelete", json({{"id", kept}}).dump()), json({{"ok", true}}));
  EXPECT_EQ(Call("profilesList"), json({{"profiles", json::array()}}));
}

// The server's reply reaches the page written anew: undeclared members dropped, and the
// failures of an empty or unreadable reply.
TEST_F(ProfileHandlersTest, RepliesAreWrittenAnew) {
  LogIn();
  const std::string id = Create("<b>Gaming</b>");
  server_.QueueFaults(json::array({{{"merge", {{"extra", 1}, {"activeId", id}}}}}));
  const auto list = nlohmann::ordered_json::parse(harness_.Call("profilesList").Text)["payload"]["payload"];
  EXPECT_FALSE(list.contains("extra"));
  ASSERT_EQ(list["profiles"].size(), 1u);
  const auto& p = list["profiles"][0];
  std::vector<std::string> names;
  for (const auto& [k, v] : p.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "description", "color", "snapshot", "updatedAt"}));
  EXPECT_EQ(p["name"], "<b>Gaming</b>");  // text as the server keeps it; the page draws it as text

  const struct {
    json fault;
    json reply;
  } failures[] = {
      {{{"noMessage", true}}, {{"error", "No response."}}},
      {{{"messageText", "null"}}, {{"error", "Invalid response."}}},
      // An unreadable body is the server's fault: an answer for the page, not a failure report.
      {{{"messageText", "{broken"}}, {{"error", "Invalid response."}}},
      {{{"messageText", "[1,2]"}}, {{"error", "Invalid response."}}},
      {{{"messageText", R"({"profiles":"none"})"}}, {{"error", "Invalid response."}}},
      {{{"error", "Server says no."}}, {{"error", "Server says no."}}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.fault.dump());
    server_.QueueFaults(json::array({f.fault}));
    const auto reply = Call("profilesList");
    if (f.reply == "bridge") {
      EXPECT_TRUE(reply.contains("bridgeError")) << reply;
    } else {
      EXPECT_EQ(reply, f.reply);
    }
  }
  // A snapshot value that is not a boolean is left out; the list and the other profiles stand.
  const std::string second = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const json stored = {{"profiles",
                        {{{"id", id}, {"name", "A"}, {"description", ""}, {"color", ""},
                          {"snapshot", {{"t", "yes"}, {"u", true}, {"v", nullptr}, {"w", 1}}}, {"updatedAt", "2026-01-02T03:04:05.000Z"}},
                         {{"id", second}, {"name", "B"}, {"description", ""}, {"color", ""}, {"snapshot", {{"x", false}}},
                          {"updatedAt", "2026-01-02T03:04:05.000Z"}}}},
                       {"activeId", second}};
  server_.QueueFaults(json::array({{{"messageText", stored.dump()}}}));
  const auto mixed = Call("profilesList");
  ASSERT_EQ(mixed["profiles"].size(), 2u) << mixed;
  EXPECT_EQ(mixed["profiles"][0]["snapshot"], json({{"u", true}}));
  EXPECT_EQ(mixed["profiles"][1]["snapshot"], json({{"x", false}}));
  EXPECT_EQ(mixed["activeId"], second);

  // A profile that does not read is left out and the others are shown; an active id that is
  // empty or no identifier means none is selected.
  const json good = stored["profiles"][1];
  const struct {
    const char* name;
    json profiles;
    json activeId;
    std::size_t shown;
  } odd[] = {
      {"an id that is no identifier", json::array({{{"id", "legacy-7"}, {"name", "Old"}}, good}), second, 1},
      {"an id of the wrong kind and an empty entry", json::array({good, {{"id", 7}}, nullptr}), second, 1},
      {"a date that does not read", json::array({{{"id", id}, {"name", "A"}, {"updatedAt", "yesterday"}}, good}),
       second, 1},
      {"an empty active id", json::array({good}), "", 1},
      {"an active id that is no identifier", json::array({good}), "legacy-7", 1},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    const json body = {{"profiles", c.profiles}, {"activeId", c.activeId}};
    server_.QueueFaults(json::array({{{"messageText", body.dump()}}}));
    const auto reply = Call("profilesList");
    ASSERT_FALSE(reply.contains("bridgeError")) << reply;
    ASSERT_EQ(reply["profiles"].size(), c.shown) << reply;
    EXPECT_EQ(reply["profiles"][0]["id"], second);
    if (c.activeId == second) {
      EXPECT_EQ(reply["activeId"], second);
    } else {
      EXPECT_FALSE(reply.contains("activeId")) << reply;
    }
  }

}

// A repeated tweak id keeps its last state, in what the page sends and in what the server
// gives back, and only booleans stay; a snapshot of 160 000 states reads whole, in its order.
TEST_F(ProfileHandlersTest, SnapshotsKeepTheLastStateOfARepeatedIdAndOnlyBooleans) {
  LogIn();
  const auto saved = Call("profilesUpsert", R"({"name":"X","snapshot":{"a":true,"b":1,"a":false,"c":true,"c":"on"}})");
  ASSERT_TRUE(saved.contains("profile")) << saved;
  EXPECT_EQ(LastRequestTo("/profiles/upsert")["snapshot"], json({{"a", false}}));

  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string head = R"({"profiles":[{"id":")" + id + R"(","name":"A","description":"","color":"",)";
  const std::string tail = R"(,"updatedAt":"2026-01-02T03:04:05.000Z"}]})";
  server_.QueueFaults(json::array(
      {{{"messageText", head + R"("snapshot":{"t":"yes","u":true,"t":true,"v":null,"u":false,"w":1})" + tail}}}));
  EXPECT_EQ(Call("profilesList")["profiles"][0]["snapshot"], json({{"t", true}, {"u", false}}));

  std::string wide = head + R"("snapshot":{)";
  for (int i = 0; i < 160'000; ++i)
    wide += (i ? ",\"s" : "\"s") + std::to_string(i) + (i % 5 == 4 ? "\":\"on\"" : i % 2 ? "\":true" : "\":false");
  wide += R"(,"s0":true,"s1":"off"})" + tail;
  const auto list = ReadProfilesListReply(wide);
  ASSERT_TRUE(list && list->Profiles.size() == 1);
  const auto& snapshot = list->Profiles[0].Snapshot;
  EXPECT_EQ(snapshot.size(), 160'000u - 32'000u - 1u);
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(snapshot.begin()->first, "s2");  // s0 and s1 stand where they were written last
  EXPECT_EQ(snapshot.rbegin()->first, "s0");
  EXPECT_TRUE(snapshot.rbegin()->second);
  EXPECT_EQ(snapshot.count("s1"), 0u);
  EXPECT_EQ(snapshot.at("s3"), true);
  EXPECT_EQ(snapshot.count("s4"), 0u);
  EXPECT_EQ(snapshot.at("s159998"), false);
}

// A call that failed on its way says so in the login's words, the same for every profile
// message; a text the server sent in its reply is its own.
TEST_F(ProfileHandlersTest, FailedCallsSpeakAsTheLoginDoes) {
  LogIn();
  const std::string id = Create("Gaming");
  const auto cases = testing::AccountFailures("Profile name is required.");
  const std::pair<const char*, std::string> calls[] = {
      {"profilesList", "{}"},
      {"profilesUpsert", json({{"name", "Gaming"}, {"id", id}}).dump()},
      {"profilesDelete", json({{"id", id}}).dump()},
      {"profilesActivate", json({{"id", id}}).dump()},
  };
  for (const auto& [type, payload] : calls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.Name);
      server_.QueueFaults(c.Faults);
      EXPECT_EQ(Call(type, payload), json({{"error", c.Text}}));
    }
    SCOPED_TRACE(std::string(type) + ": no server reached");
    testing::ScopedEnv closed("VEXIL_API_BASE_URL", "https://127.0.0.1:1/client");
    EXPECT_EQ(Call(type, payload), json({{"error", backend::login_texts::kUnreachable}}));
  }
}

}  // namespace
}  // namespace vexil::shell
