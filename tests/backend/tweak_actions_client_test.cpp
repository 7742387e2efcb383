// The action-set client: the sealed "/tweak-actions" call against the reference server, and
// the take-once prefetch cache against a server of the test's own.
#include "tweaks/tweak_actions_client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "common/temp_machine_root.h"
#include "core/session_state.h"
#include "support/fixtures.h"
#include "support/server_world.h"
#include "common/reference_server.h"
#include "transport/api_helper.h"

namespace vexil::tweaks {
namespace {

using shell::SessionState;
using Client = TweakActionsClient;

// SetLogin needs some account type; these tests depend only on the order id passed beside it, so
// it has no fields.
struct TestAccount {};

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";      // 32 bytes
constexpr const char* kOtherKey = "8PHy8/T19vf4+fr7/P3+/w==";                         // 16 bytes

// Sets the order id and then the session, whose token is "st-1" for every account. Passing nullopt
// as the key gives a signed-in session without a catalog key. Two calls with the default key
// differ only in the order id.
void SignIn(const std::string& orderId, std::optional<std::string_view> key = kKey) {
  SessionState::SetLogin<TestAccount>(orderId, std::make_shared<const TestAccount>());
  SessionState::SetSession("st-1", key);
}

// The script goes into the JSON text unescaped, so it must not contain quotes or backslashes.
std::string SetJson(const std::string& script) {
  return R"({"enableActions":[{"type":"powerShell","script":")" + script + R"("}]})";
}

// Reads only the first enable action. A failed fetch, an absent id, an empty list and an action of
// another kind all give nullopt, so a comparison with the expected script fails instead of
// dereferencing nothing.
std::optional<std::string> ScriptOf(const std::optional<TweakActionSetMap>& map, const std::string& id) {
  if (!map) return std::nullopt;
  auto it = map->find(id);
  if (it == map->end() || !it->second.EnableActions || it->second.EnableActions->empty()) return std::nullopt;
  auto* ps = dynamic_cast<const PowerShellAction*>(it->second.EnableActions->front().get());
  return ps && ps->Script ? ps->Script : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The sealed call

class ActionSetServerTest : public testing::ServerWorld {
protected:
  // Session and cache are static and outlive a test, so both are cleared here as well as in
  // TearDown.
  void SetUp() override {
    ServerWorld::SetUp();
    SessionState::Logout();
    Client::DrainCache();
  }
  void TearDown() override {
    SessionState::Logout();
    Client::DrainCache();
    backend::ServerKeyProvider::Invalidate();
  }
};

TEST_F(ActionSetServerTest, SetsComeSealedFromTheServerAndWaitSealedInTheCache) {
  EXPECT_FALSE(Client::Fetch({"network.disableIpv6"})) << "no order id: no request";
  EXPECT_TRUE(server_.Requests().empty());

  SignIn("order-1");
  auto sets = Client::FetchAsync({"network.disableIpv6", "nope"}).get();
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->size(), 1u) << "ids the server does not grant are absent";
  EXPECT_EQ(ScriptOf(sets, "network.disableIpv6"), "Disable-NetAdapterBinding -Name * -ComponentID ms_tcpip6");
  auto log = server_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["endpoint"], "/tweak-actions");
  EXPECT_EQ(log[0]["payload"], nlohmann::json({{"orderId", "order-1"}, {"tweakIds", {"network.disableIpv6", "nope"}}}));
  EXPECT_EQ(log[0]["headers"]["sessionToken"], "st-1");

  // One request fills the cache with both sets; the fetch below takes one of them without a
  // further request.
  EXPECT_TRUE(Client::PrefetchAsync({"network.disableIpv6", "network.interruptModeration"}).get());
  EXPECT_EQ(Client::CachedCountForTests(), 2u);
  sets = Client::Fetch({"network.interruptModeration"});
  ASSERT_TRUE(sets);
  ASSERT_TRUE(sets->at("network.interruptModeration").EnableActions);
  EXPECT_NE(dynamic_cast<const ForEachSubKeyAction*>(sets->at("network.interruptModeration").EnableActions->front().get()),
            nullptr);
  EXPECT_EQ(server_.Requests().size(), 2u) << "taken from the cache";

  // Refusals and transport failures are no sets.
  server_.QueueFaults(nlohmann::json::array({{{"status", 500}}, {{"error", "Not allowed."}}}));
  // "x" is not cached, so this fetch has to ask the server and uses up the 500. That leaves the
  // "Not allowed." refusal for the prefetch.
  EXPECT_FALSE(Client::Fetch({"network.disableIpv6", "x"}));
  EXPECT_FALSE(Client::Prefetch({"network.disableIpv6"}));
  EXPECT_EQ(Client::CachedCountForTests(), 0u) << "a prefetch drops the earlier cache, also when it fails";
  SessionState::SetLogin<TestAccount>(std::string(), std::make_shared<const TestAccount>());
  EXPECT_FALSE(Client::Fetch({"network.disableIpv6"})) << "an empty order id is none";
}

// ---------------------------------------------------------------------------------------------
// The cache

class ActionSetCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    SessionState::Logout();
    Client::DrainCache();
    // Replaces the network call with Serve, so request counts and replies are under the test's
    // control. The lambda holds this fixture's address, which is why TearDown removes it before
    // the fixture is destroyed.
    Client::SetPosterForTests([this](const TweakActionsRequest& r) { return Serve(r); });
    SignIn("order-1");
  }
  void TearDown() override {
    Client::SetPosterForTests({});
    Client::DrainCache();
    SessionState::Logout();
  }

  // Stands in for the server and runs on whichever thread made the client call. Each granted
  // script names the account and the id, so "order-1:A" shows who asked for A. The id "unknown" is
  // left out of the reply, like an id that is not granted.
  backend::ApiResponse Serve(const TweakActionsRequest& request) {
    std::unique_lock lock(mutex_);
    asked_.push_back(request);
    if (hold_) {
      entered_.set_value();
      // Cleared before the wait, so just one request is held; a second set_value on the same
      // promise would throw.
      hold_ = false;
      auto release = release_.get_future();
      // The lock is released while waiting, so Asked() and other requests are not blocked by the
      // held one.
      lock.unlock();
      release.wait();
      lock.lock();
    }
    if (down_) return {std::string("Unexpected failure"), std::nullopt};
    // Returned as the raw reply body, which lets a test supply text that does not parse.
    if (message_) return {std::nullopt, *message_};
    // Ordered: each action keeps "type" first.
    nlohmann::ordered_json actions = nlohmann::ordered_json::object();
    for (const auto& id : request.TweakIds) {
      if (id != "unknown") actions[id] = nlohmann::ordered_json::parse(SetJson(request.OrderId + ":" + id));
    }
    return {std::nullopt, nlohmann::ordered_json{{"actions", actions}}.dump()};
  }
  std::vector<std::vector<std::string>> Asked() {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> ids;
    for (const auto& r : asked_) ids.push_back(r.TweakIds);
    return ids;
  }

  testing::TempMachineRoot root_;
  std::mutex mutex_;
  std::vector<TweakActionsRequest> asked_;
  // The tests change this and message_ without the lock, which holds up only while no request is
  // running.
  bool down_ = false;
  std::optional<std::string> message_;
  bool hold_ = false;
  // Both promises work once, so a test can hold a single request; each test gets a new fixture and
  // with it new promises.
  std::promise<void> entered_, release_;
};

TEST_F(ActionSetCacheTest, EachPrefetchedSetIsHandedOutOnce) {
  // No ids give an empty map, not nullopt, and send nothing: the count after the prefetch below is
  // still 1.
  EXPECT_EQ(Client::Fetch({}), TweakActionSetMap{});
  ASSERT_TRUE(Client::Prefetch({"A", "B"}));
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_EQ(ScriptOf(Client::Fetch({"A"}), "A"), "order-1:A");
  EXPECT_EQ(Asked().size(), 1u) << "from the cache";
  EXPECT_EQ(ScriptOf(Client::Fetch({"A"}), "A"), "order-1:A");
  EXPECT_EQ(Asked().back(), std::vector<std::string>{"A"}) << "used once: the second fetch asks the server";
  // The one left is B. The set for A that was just fetched from the server is handed over without
  // being cached.
  EXPECT_EQ(Client::CachedCountForTests(), 1u);
  EXPECT_TRUE(ScriptOf(Client::Fetch({"B"}), "B"));
  EXPECT_EQ(Client::CachedCountForTests(), 0u);
  EXPECT_EQ(Asked().size(), 2u);

  // Only the ids the cache lacks are asked; the sets taken out while the cache emptied still open.
  ASSERT_TRUE(Client::Prefetch({"A", "B"}));
  auto both = Client::Fetch({"A", "B", "C"});
  EXPECT_EQ(Asked().back(), std::vector<std::string>{"C"});
  EXPECT_EQ(ScriptOf(both, "A"), "order-1:A");
  EXPECT_EQ(ScriptOf(both, "B"), "order-1:B");
  EXPECT_EQ(ScriptOf(both, "C"), "order-1:C");

  // When the request for the rest fails, nothing comes back and the taken sets are gone.
  ASSERT_TRUE(Client::Prefetch({"A", "B"}));
  down_ = true;
  EXPECT_FALSE(Client::Fetch({"A", "C"}));
  down_ = false;
  // B is still there: the failed fetch took out only the cached id it was asked for, A.
  EXPECT_EQ(Client::CachedCountForTests(), 1u);
  const auto asked = Asked().size();
  EXPECT_TRUE(Client::Fetch({"A"}));
  EXPECT_EQ(Asked().size(), asked + 1) << "A was not put back";
}

TEST_F(ActionSetCacheTest, WhatThePrefetchKeeps) {
  // Without a catalog key nothing is kept; anonymously nothing is asked.
  SignIn("order-1", std::nullopt);
  // The call succeeds because the server answered, even though without a key the sets cannot be
  // sealed for keeping.
  EXPECT_TRUE(Client::Prefetch({"A"}));
  EXPECT_EQ(Client::CachedCountForTests(), 0u);
  SessionState::SetAnonymousErased({});
  EXPECT_FALSE(Client::Prefetch({"A"}));
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_TRUE(Client::Prefetch({})) << "no ids: nothing to do";

  // A 16-byte catalog key seals as well as a 32-byte one.
  SignIn("order-1", kOtherKey);
  ASSERT_TRUE(Client::Prefetch({"A", "unknown"}));
  EXPECT_EQ(Client::CachedCountForTests(), 1u) << "only the sets the server granted";
  EXPECT_EQ(ScriptOf(Client::Fetch({"A"}), "A"), "order-1:A");

  // An unreadable reply fails the call; an empty map is no error.
  message_ = "not json";
  // A reply that cannot be read throws, unlike a failed request, which returns nullopt. The cache
  // is empty here, so the fetch does reach Serve.
  EXPECT_THROW((void)Client::Fetch({"A"}), json::JsonError);
  // Well-formed JSON can be unreadable too: the action type is "Command", where the reference
  // fixtures spell it "command".
  message_ = R"({"actions":{"A":{"enableActions":[{"type":"Command","fileName":"x"}]}}})";
  EXPECT_THROW((void)Client::Prefetch({"A"}), json::JsonError);
  message_ = "{}";
  // A reply without an "actions" member counts as granting nothing.
  EXPECT_EQ(Client::Fetch({"A"}), TweakActionSetMap{});
}

TEST_F(ActionSetCacheTest, EntriesThatDoNotOpenAreFetchedAgain) {
  const auto set = *json::JsonHelper::Deserialize<TweakActionSet>(SetJson("cached"));
  const auto sealed = Client::EncryptSet(set);
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the serialized set, so the minimum sealed size is the fixed cost
  // of nonce and tag.
  EXPECT_EQ(sealed->size(), Client::kMinSealedSize + json::JsonHelper::Serialize(set).size()) << "nonce, ciphertext, tag";
  EXPECT_TRUE(Client::DecryptSet(sealed->span()));

  // A copy, since the intact bytes are needed again for entry C and for the check under the other
  // key. The flipped bit is in the last byte, which belongs to the tag.
  auto tampered = SecureBuffer(sealed->span());
  tampered.data()[tampered.size() - 1] ^= 1;
  Client::PutSealedForTests("order-1", "A", SecureBuffer(std::vector<std::uint8_t>(27, 1)));
  Client::PutSealedForTests("order-1", "B", std::move(tampered));
  Client::PutSealedForTests("order-1", "C", SecureBuffer(sealed->span()));
  auto sets = Client::Fetch({"A", "B", "C"});
  EXPECT_EQ(Asked().back(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ScriptOf(sets, "A"), "order-1:A");
  // "cached" rather than "order-1:C" proves this set came from the sealed entry and not from
  // Serve.
  EXPECT_EQ(ScriptOf(sets, "C"), "cached");
  EXPECT_EQ(Client::CachedCountForTests(), 0u) << "entries leave the cache whether or not they open";

  // Under another catalog key a sealed set no longer opens.
  SignIn("order-1", kOtherKey);
  EXPECT_FALSE(Client::DecryptSet(sealed->span()));
}

// Both accounts use the same catalog key, so the first account's entry would still decrypt. Only
// the order id can keep it from the second, and the script prefix shows which account the set was
// made for.
TEST_F(ActionSetCacheTest, NothingPrefetchedForOneAccountReachesTheNext) {
  ASSERT_TRUE(Client::Prefetch({"A"}));
  SignIn("order-2");  // same catalog key, another account
  EXPECT_EQ(ScriptOf(Client::Fetch({"A"}), "A"), "order-2:A");
  EXPECT_EQ(asked_.back().OrderId, "order-2");
  EXPECT_EQ(Client::CachedCountForTests(), 0u) << "the other account's sets were dropped";

  ASSERT_TRUE(Client::Prefetch({"A"}));
  Client::DrainCache();  // logout
  EXPECT_EQ(Client::CachedCountForTests(), 0u);
}

TEST_F(ActionSetCacheTest, TwoThreadsNeverShareOnePrefetchedSet) {
  // Which thread wins depends on scheduling, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Client::Prefetch({"A"}));
    const auto before = Asked().size();
    std::promise<void> go;
    // A shared future, because both threads wait on it; neither fetches before go is set, which
    // makes the two calls likely to overlap.
    auto start = go.get_future().share();
    auto fetch = [start] {
      start.wait();
      return Client::Fetch({"A"});
    };
    auto one = std::async(std::launch::async, fetch);
    auto two = std::async(std::launch::async, fetch);
    go.set_value();
    EXPECT_EQ(ScriptOf(one.get(), "A"), "order-1:A");
    EXPECT_EQ(ScriptOf(two.get(), "A"), "order-1:A");
    // No added request would mean both got the one cached set; two would mean neither did.
    EXPECT_EQ(Asked().size(), before + 1) << "one took the cached set, the other asked the server";
    EXPECT_EQ(Client::CachedCountForTests(), 0u);
  }
}

// Serve holds the prefetch after the request has been recorded, so the drain falls between request
// and reply. A late reply must not refill a cache that was emptied for a logout or another login.
TEST_F(ActionSetCacheTest, APrefetchInFlightKeepsNothingOnceAnotherThreadDrained) {
  hold_ = true;
  auto entered = entered_.get_future();
  auto prefetch = std::async(std::launch::async, [] { return Client::Prefetch({"A", "B"}); });
  entered.wait();          // the request is with the server
  Client::DrainCache();    // logout or a new login meanwhile
  // Without this the prefetch would never finish, and the get below would wait forever.
  release_.set_value();
  // The prefetch still reports success, as the server did answer; only the keeping is skipped.
  EXPECT_TRUE(prefetch.get());
  EXPECT_EQ(Client::CachedCountForTests(), 0u);
  const auto asked = Asked().size();
  (void)Client::Fetch({"A"});
  // One more request confirms that A was not waiting in the cache.
  EXPECT_EQ(Asked().size(), asked + 1);
}

}  // namespace
}  // namespace vexil::tweaks
