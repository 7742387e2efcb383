/*
 * Drives the static session store through its public calls and checks what readers get back:
 * notification order, read marks, tool lookup, the lending and wiping of the catalog key, and the
 * switches between login, anonymous and logged out. The store's state is shared by the whole
 * process, so the fixture logs out after each test to keep one test's values from the next.
 * Setters take a block of records and getters hand back list snapshots, which stay as they were
 * when a later call publishes a new list. Two tests run threads against the store, one for lost
 * updates and one for states mixed from two sessions.
 */
#include "core/session_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/crypto.h"
#include "json/date_time.h"
#include "tweaks/tweak_model.h"

namespace vexil::shell {
namespace {

// Stand-ins for the records of the subsystems above, with the members the store reads.
struct Note {
  std::int64_t Id = 0;
  json::DateTimeOffset CreatedAt;
  bool Read = false;
  // Lets a test compare two lists by content, apart from whether they are the same list object.
  bool operator==(const Note&) const = default;
};
struct Tool {
  std::string Id;
  std::string FileName;
};
struct ToolsBlock {
  std::vector<Tool> Tools;
};
struct Account {
  std::string Email;
};
struct Tweak {
  std::string Id;
};
struct BiosGroup {
  std::string Id;
};
struct TweaksBlock {
  std::vector<Tweak> Tweaks;
  // Kept optional so that a block without a BIOS catalog can be passed; the store then reads back
  // as an empty list.
  std::optional<std::vector<BiosGroup>> BiosTweakCatalog;
};
struct Program {
  std::string Id;
};
struct ProgramsBlock {
  std::vector<Program> Programs;
};
struct Section {
  std::string Name;
};
struct ServicesBlock {
  std::vector<Section> Sections;
};

json::DateTimeOffset At(int hour, int offsetMinutes = 0) {
  json::DateTimeOffset t;
  // Ticks holds the clock reading and the offset is stored beside it, not subtracted: At(11, 120)
  // has the ticks of 11:00 but means the instant 09:00 UTC. The 64-bit start value matters, since
  // 739000 * 86400 is already past the 32-bit range.
  t.Ticks = (std::int64_t{739'000} * 86400 + hour * 3600) * json::kTicksPerSecond;
  t.OffsetMinutes = static_cast<decltype(t.OffsetMinutes)>(offsetMinutes);
  return t;
}

std::vector<std::int64_t> Ids(const SharedList<Note>& notes) {
  std::vector<std::int64_t> ids;
  for (const auto& n : notes) ids.push_back(n.Id);
  return ids;
}

std::string Base64(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> v(bytes);
  return platform::crypto::Base64Encode(v);
}

class SessionStateTest : public ::testing::Test {
protected:
  ~SessionStateTest() override {
    // The observer goes first: its lambda refers to locals of the test body, which are gone by
    // now, and a wipe during Logout would still call it.
    SessionState::SetWipeObserverForTests(nullptr);
    SessionState::Logout();
  }
};

TEST_F(SessionStateTest, NotificationsAreOrderedNewestFirstByInstantUnreadFirstOnTies) {
  SessionState::SetNotifications<Note>(nullptr, nullptr);
  EXPECT_TRUE(SessionState::Notifications<Note>().empty());

  // 11:00+02:00 is 09:00 UTC: older than 10:00Z although its clock reads later.
  std::vector<Note> unread = {{1, At(11, 120)}, {2, At(10)}};
  std::vector<Note> read = {{3, At(10), true}, {4, At(12), true}};
  // As instants, id 4 is 12:00, ids 2 and 3 are both 10:00, and id 1 is 09:00. The tie goes to id
  // 2 because it is unread, which gives 4, 2, 3, 1.
  SessionState::SetNotifications<Note>(&unread, &read);
  EXPECT_EQ(Ids(SessionState::Notifications<Note>()), (std::vector<std::int64_t>{4, 2, 3, 1}));

  // The new lists replace the old ones, so ids 1 and 2 disappear instead of being merged in.
  SessionState::SetNotifications<Note>(std::nullopt, std::optional<std::vector<Note>>(read));
  EXPECT_EQ(Ids(SessionState::Notifications<Note>()), (std::vector<std::int64_t>{4, 3}));
}

TEST_F(SessionStateTest, MarkingReadReplacesTheListAndMarksEveryMatch) {
  SessionState::SetNotificationList(SharedList<Note>::From({{7, At(3)}, {8, At(2)}, {7, At(1)}}));
  auto before = SessionState::Notifications<Note>();

  // No note has id 99, yet a new list object is published: the contents are equal, but SameAs
  // tells the two apart.
  SessionState::MarkNotificationRead<Note>(99);
  auto unchanged = SessionState::Notifications<Note>();
  EXPECT_FALSE(unchanged.SameAs(before));
  EXPECT_EQ(*unchanged, *before);

  // Id 7 occurs twice and both entries must be marked, with the order kept and id 8 between them
  // untouched.
  SessionState::MarkNotificationRead<Note>(7);
  auto marked = SessionState::Notifications<Note>();
  EXPECT_EQ(Ids(marked), (std::vector<std::int64_t>{7, 8, 7}));
  EXPECT_TRUE(marked->at(0).Read && marked->at(2).Read);
  EXPECT_FALSE(marked->at(1).Read);
  EXPECT_FALSE(before->at(0).Read) << "a reader's snapshot is never edited";

  SessionState::MarkAllNotificationsRead<Note>();
  for (const auto& n : SessionState::Notifications<Note>()) EXPECT_TRUE(n.Read);
}

TEST_F(SessionStateTest, ConcurrentMarksLoseNoUpdate) {
  std::vector<Note> notes;
  for (int i = 0; i < 64; ++i) notes.push_back({i, At(1)});
  SessionState::SetNotificationList(SharedList<Note>::From(notes));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Thread t marks t, t + 8, up to t + 56, so the eight threads cover the 64 ids once each. If
      // two threads copied the same list and both published, one mark would vanish and that id
      // would stay unread.
      for (int i = t; i < 64; i += 8) SessionState::MarkNotificationRead<Note>(i);
    });
  for (auto& t : threads) t.join();
  for (const auto& n : SessionState::Notifications<Note>()) EXPECT_TRUE(n.Read) << n.Id;
}

TEST_F(SessionStateTest, ToolsAreFoundIgnoringCase) {
  SessionState::SetTools(static_cast<const ToolsBlock*>(nullptr));
  EXPECT_FALSE(SessionState::GetTool<Tool>("scewin"));
  // Two ids that differ just in case: a lookup matches both, and the first in list order wins,
  // hence a.zip.
  ToolsBlock block{{{"scewin", "a.zip"}, {"SCEWIN", "b.zip"}}};
  SessionState::SetTools(&block);
  ASSERT_TRUE(SessionState::GetTool<Tool>("SceWin"));
  EXPECT_EQ(SessionState::GetTool<Tool>("SceWin")->FileName, "a.zip");
  EXPECT_FALSE(SessionState::GetTool<Tool>("powerPlan"));
  // A prefix is no match; the whole id is compared.
  EXPECT_FALSE(SessionState::GetTool<Tool>("scewi"));
}

TEST_F(SessionStateTest, TheProgramsOwnCatalogRecordsAreTheDefaultTypes) {
  tweaks::TweaksResponse block;
  block.Tweaks.push_back(tweaks::TweakDefinition{.Id = "power.importPowerPlan", .Name = "Import"});
  block.BiosTweakCatalog = std::vector<tweaks::BiosTweakGroupDef>{{.Id = "g1"}};
  SessionState::SetTweaks(block);
  // Read without a template argument, unlike the other tests, which name their own record types.
  auto list = SessionState::Tweaks();
  ASSERT_NE(tweaks::FindTweak(*list, "power.importPowerPlan"), nullptr);
  EXPECT_EQ(SessionState::BiosTweakCatalog()->at(0).Id, "g1");
}

TEST_F(SessionStateTest, ReadingAListAsAnotherTypeFails) {
  ToolsBlock block{{{"scewin", "a.zip"}}};
  SessionState::SetTools(&block);
  // Tool and Program both have an Id, but the stored list is bound to its record type and not to
  // its shape, so the read throws instead of reinterpreting the records.
  EXPECT_THROW((void)SessionState::Tools<Program>(), InvalidOperationError);
}

TEST_F(SessionStateTest, CatalogKeyIsLentOpenForOneCallAndWipedAfter) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> wiped;
  const std::uint8_t* lentAt = nullptr;
  SessionState::SetWipeObserverForTests([&](std::string_view kind, std::span<const std::uint8_t> bytes) {
    // Other open buffers may be wiped too, so the address picks out the one that was lent. The
    // bytes are copied here as the observer sees them, and the zeros expected below show that it
    // runs after the clearing.
    if (kind == "open" && bytes.data() == lentAt) wiped.emplace_back("lent", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  });

  SessionState::SetSession("token-1", Base64({1, 2, 3, 250}));
  EXPECT_EQ(SessionState::SessionToken(), "token-1");
  ASSERT_TRUE(SessionState::HasCatalogKey());
  auto seen = SessionState::WithCatalogKey([&](std::span<const std::uint8_t> key) {
    lentAt = key.data();
    // The key is copied out inside the call because the lent span is zeroed once the lambda
    // returns.
    return std::vector<std::uint8_t>(key.begin(), key.end());
  });
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3, 250}));
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].second, (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // Also when the call fails.
  wiped.clear();
  EXPECT_THROW(SessionState::WithCatalogKey([&](std::span<const std::uint8_t> key) -> int {
                 // Taken again because this call need not lend the same buffer as the one before.
                 lentAt = key.data();
                 throw std::runtime_error("sealing failed");
               }),
               std::runtime_error);
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].second, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(SessionStateTest, NoKeyMeansTheCallIsSkippedAndANewKeyWipesTheOld) {
  SessionState::SetSession("token-2", "");
  EXPECT_EQ(SessionState::SessionToken(), "token-2");
  EXPECT_FALSE(SessionState::HasCatalogKey());
  bool called = false;
  // With no key held the lambda is not run and nothing is thrown; the caller gets a value that is
  // not the lambda's "x".
  auto value = SessionState::WithCatalogKey([&](std::span<const std::uint8_t>) {
    called = true;
    return std::string("x");
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(value, "");

  std::vector<std::vector<std::uint8_t>> sealedWipes;
  SessionState::SetWipeObserverForTests([&](std::string_view kind, std::span<const std::uint8_t> bytes) {
    if (kind == "sealed") sealedWipes.emplace_back(bytes.begin(), bytes.end());
  });
  SessionState::SetSession("t", Base64({9, 9}));
  // The session before this one held no key, so storing the first key has nothing to wipe. The
  // next SetSession replaces it and reports one wipe.
  EXPECT_TRUE(sealedWipes.empty());
  SessionState::SetSession("t", Base64({7, 7, 7}));
  ASSERT_EQ(sealedWipes.size(), 1u);
  // Needed beside the next check, as all_of is also true for an empty range.
  EXPECT_FALSE(sealedWipes[0].empty());
  EXPECT_TRUE(std::all_of(sealedWipes[0].begin(), sealedWipes[0].end(), [](auto b) { return b == 0; }));
  EXPECT_EQ(SessionState::WithCatalogKey([](auto key) { return std::vector<std::uint8_t>(key.begin(), key.end()); }),
            (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST_F(SessionStateTest, KeyTextThatIsNotBase64KeepsTheTokenAndHoldsNoKey) {
  SessionState::SetSession("old", Base64({1}));
  // The failed call is not undone: the new token is already in place and the old key is gone, so a
  // caller that catches FormatError has a session without a key.
  EXPECT_THROW(SessionState::SetSession("new", "not base64!"), FormatError);
  EXPECT_EQ(SessionState::SessionToken(), "new");
  EXPECT_FALSE(SessionState::HasCatalogKey());
}

TEST_F(SessionStateTest, LogoutAndAnonymousLeaveNoValueOfTheOldSession) {
  SessionState::SetLogin("order-1", Account{"a@b.c"});
  TweaksBlock tweaks{{{"t1"}}, std::vector<BiosGroup>{{"g1"}}};
  SessionState::SetTweaks(tweaks);
  ProgramsBlock programs{{{"p1"}}};
  SessionState::SetPrograms(&programs);
  ToolsBlock tools{{{"scewin", "s.zip"}}};
  SessionState::SetTools(&tools);
  SessionState::SetNotificationList(SharedList<Note>::From({{1, At(1)}}));
  SessionState::SetSession("token", Base64({5}));

  // Starts from a store with every kind of value set. The tweaks are replaced, and the null
  // programs block empties that list instead of leaving p1 in it.
  SessionState::SetAnonymous(TweaksBlock{{{"t2"}}, std::nullopt}, static_cast<const ProgramsBlock*>(nullptr),
                             static_cast<const ServicesBlock*>(nullptr));
  EXPECT_FALSE(SessionState::OrderId());
  EXPECT_FALSE(SessionState::AccountInfo<Account>());
  EXPECT_FALSE(SessionState::SessionToken());
  EXPECT_FALSE(SessionState::HasCatalogKey());
  EXPECT_TRUE(SessionState::IsAnonymous());
  EXPECT_EQ(SessionState::Tweaks<Tweak>()->at(0).Id, "t2");
  EXPECT_TRUE(SessionState::BiosTweakCatalog<BiosGroup>().empty());
  EXPECT_TRUE(SessionState::Programs<Program>().empty());
  EXPECT_EQ(SessionState::Tools<Tool>().size(), 1u) << "the bootstrap sets tools itself";
  // Notifications outlive the switch to anonymous; Logout below clears them, together with the
  // tools.
  EXPECT_EQ(SessionState::Notifications<Note>().size(), 1u);

  SessionState::Logout();
  auto now = SessionState::Current<Account, Note>();
  EXPECT_FALSE(now.OrderId);
  EXPECT_FALSE(now.AccountInfo);
  EXPECT_FALSE(now.IsAnonymous);
  EXPECT_FALSE(now.HasSessionToken);
  EXPECT_TRUE(now.Notifications.empty());
  EXPECT_TRUE(SessionState::Tweaks<Tweak>().empty());
  EXPECT_TRUE(SessionState::Tools<Tool>().empty());
  EXPECT_TRUE(SessionState::ServicesSections<Section>().empty());
}

TEST_F(SessionStateTest, ReadersNeverSeeHalfASessionWhileWritersSwitch) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      SessionState::SetLogin("order-" + std::to_string(i), Account{"user" + std::to_string(i)});
      SessionState::SetNotificationList(SharedList<Note>::From({{i, At(1)}}));
      // Alternates the two ways of leaving a login, anonymous on every third round and logout on
      // the rest, so that readers meet both switches.
      if (i % 3 == 0) SessionState::SetAnonymous(TweaksBlock{}, static_cast<const ProgramsBlock*>(nullptr),
                                                 static_cast<const ServicesBlock*>(nullptr));
      else SessionState::Logout();
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done) {
        // One call returns all the fields together. Separate OrderId and AccountInfo calls could
        // fall on either side of a switch and look torn when the store is right.
        auto s = SessionState::Current<Account, Note>();
        // A login sets order id and account together; anonymous and logout clear both.
        if (s.OrderId.has_value() != (s.AccountInfo != nullptr)) ++torn;
        if (s.IsAnonymous && s.OrderId) ++torn;
        // Dropping the six characters of "order-" leaves the round number: "order-17" must come
        // with "user17", or the fields belong to two logins.
        if (s.OrderId && s.AccountInfo && s.AccountInfo->Email != "user" + s.OrderId->substr(6)) ++torn;
        for (const auto& n : s.Notifications) (void)n.Id;  // a held snapshot stays valid
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  SessionState::Logout();
  EXPECT_FALSE(SessionState::OrderId());
  EXPECT_TRUE(SessionState::Notifications<Note>().empty());
}

}  // namespace
}  // namespace vexil::shell
