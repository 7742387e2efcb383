// The notification agent against the reference server: what each poll reply turns into
// (recorded toasts, the stored cursor), and the rules that make toast texts.
#include "backend/notification_agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/toast_service.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/toasts.h"
#include "support/login_fixture.h"
#include "transport/credential_storage.h"
#include "transport/refresh_token_storage.h"

namespace vexil::backend {
namespace {

using nlohmann::json;
namespace reg = platform::registry;

// The id is fixed at 1 because the tests that use this helper compare texts and launch targets,
// none of which show an id.
NotificationItem Item(std::string kind, std::string title, std::string body, std::optional<std::string> url = {}) {
  NotificationItem item;
  item.Id = 1;
  item.Kind = std::move(kind);
  item.Title = std::move(title);
  item.Body = std::move(body);
  item.Url = std::move(url);
  return item;
}

// Kinds match whole and case-sensitively: "Update" and "update " with a trailing blank both fall
// back to the program's name, as does an empty kind.
TEST(ToastTextTest, KindLabelsAndLaunchTargets) {
  EXPECT_EQ(NotificationAgent::KindLabel("youtube"), "New video");
  EXPECT_EQ(NotificationAgent::KindLabel("update"), "Update available");
  for (const char* other : {"", "Update", "YOUTUBE", "general", "update "}) EXPECT_EQ(NotificationAgent::KindLabel(other), "Tarvo Vexil");

  struct Case {
    const char* Kind;
    std::optional<std::string> Url;
    std::optional<std::string> Launch;
  };
  const Case cases[] = {
      {"update", "https://x.example/notes", "tarvovx:update"},
      {"update", std::nullopt, "tarvovx:update"},
      {"youtube", "https://video.example/watch?v=1", "https://video.example/watch?v=1"},
      {"youtube", "HTTPS://video.example/", "HTTPS://video.example/"},
      {"general", std::nullopt, std::nullopt},
      {"general", "http://plain.example/", std::nullopt},
      {"general", "javascript:alert(1)", std::nullopt},
      {"general", "tarvovx:update", std::nullopt},
      {"general", "file:///etc/passwd", std::nullopt},
      {"general", "https://x.example/a b", std::nullopt},
      {"general", "https://x.example/\"onload=\"", std::nullopt},
      {"general", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " " + c.Url.value_or("<none>"));
    EXPECT_EQ(NotificationAgent::ToastLaunchUri(Item(c.Kind, "t", "", c.Url)), c.Launch);
  }
}

TEST(ToastTextTest, PlainTextRemovesMarkdown) {
  // Markers vanish and a link shrinks to its text, so "[a](b)[c](d)" becomes "ac". A link needs a
  // non-empty text, which is why "[](empty text)" stays whole. Trimming at the ends covers the
  // ideographic space (U+3000) and the no-break space (U+00A0) as well as ASCII blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"**bold** and _it_ ~~x~~ `code` |a|", "bold and it x code a"},
      {"see [the notes](https://x.example/n) now", "see the notes now"},
      {"[a](b)[c](d)", "ac"},
      {"[](empty text) stays", "[](empty text) stays"},
      {"[a [b](c)", "a [b"},         // leftmost match: the text runs to the first "]"
      {"[a] (b)", "[a] (b)"},        // a blank between the parts is no link
      {"[open](no close", "[open](no close"},
      {"[x](a(b)c)", "xc)"},         // the address ends at the first ")"
      {"  \u3000 spaced \u00a0\n", "spaced"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NotificationAgent::PlainText(in), out) << in;
}

TEST(ToastTextTest, ToastBodyJoinsTitleAndOneLineOfBodyCutOnWholeCharacters) {
  // A limit counted in bytes would cut this text, as it has 136 + 4 * 2 = 144 bytes. The row using
  // it expects it whole, which pins the limit of 140 to characters.
  const std::string e140 = std::string(136, 'e') + "\u00e9\u00e9\u00e9\u00e9";  // 140 characters, 144 bytes
  struct Case {
    std::string Title, Body, Expected;
  };
  // A body of up to 140 characters stays whole; a longer one keeps 139 and gains an ellipsis.
  // Blanks are joined before the cut: 138 "z", a blank and "tail" make 143 characters, the first
  // 139 end in the blank, and that blank is dropped before the ellipsis. The title has no limit. A
  // body of blanks alone leaves out the dash too, while "**" is not blank as sent, so the dash
  // stays although nothing remains after it.
  const Case cases[] = {
      {"**Big** news", "Words **in bold**, a [link](https://x.example)  and  two   blanks.",
       "Big news \u2014 Words in bold, a link and two blanks."},
      {"Title only", "", "Title only"},
      {"Title only", " \t\n\u2028 ", "Title only"},
      {"T", std::string(300, 'x'), "T \u2014 " + std::string(139, 'x') + "\u2026"},
      {"T", std::string(140, 'y'), "T \u2014 " + std::string(140, 'y')},
      {"T", std::string(138, 'z') + "   tail", "T \u2014 " + std::string(138, 'z') + "\u2026"},
      {"T", e140, "T \u2014 " + e140},
      // 141 characters of which the last are two-byte and four-byte ones: never cut inside.
      {"T", std::string(137, 'a') + "\u00e9\U0001F600\u00e9\u00e9", "T \u2014 " + std::string(137, 'a') + "\u00e9\U0001F600\u2026"},
      {"T", "line one\r\nline\ttwo", "T \u2014 line one line two"},
      {"A very long title is never cut " + std::string(200, 't'), "b", "A very long title is never cut " + std::string(200, 't') + " \u2014 b"},
      {"T", "**", "T \u2014 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body.substr(0, 40));
    EXPECT_EQ(NotificationAgent::ToastBody(Item("general", c.Title, c.Body)), c.Expected);
  }
}

TEST(ToastTextTest, ALongBodyOfBracketsIsHandledInOnePass) {
  // Several megabytes of "[" and of "[x](": a backtracking matcher would recurse per character.
  std::string body(4 << 20, '[');
  // No "]" follows the 4 MiB of brackets, so none of them opens a link and they count as ordinary
  // text. The expected toast therefore shows the first 139 of them.
  body += std::string(1 << 20, 'x');
  const auto text = NotificationAgent::ToastBody(Item("general", "T", body));
  EXPECT_EQ(text, "T \u2014 " + std::string(139, '[') + "\u2026");
  std::string links;
  // No ")" occurs anywhere, so none of the 200,000 links is complete and the text must come back
  // unchanged. Looking for the end afresh from each opening would read about 400,000 characters on
  // average, some 80 billion in all.
  for (int i = 0; i < 200000; ++i) links += "[x](";
  EXPECT_EQ(NotificationAgent::PlainText(links), links);
}

TEST(ToastDocumentTest, TextsAreEscapedAndCharactersXmlCannotHoldAreDropped) {
  // The input counts as plain text, not markup, so an "&amp;" already in it is escaped once more
  // and the reader sees exactly what was sent.
  EXPECT_EQ(ToastService::Escape(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  EXPECT_EQ(ToastService::Document("Fish & <Chips>", "body", std::nullopt),
            "<toast><visual><binding template=\"ToastGeneric\"><text>Fish &amp; &lt;Chips&gt;</text>"
            "<text>body</text></binding></visual></toast>");
  // The launch address sits inside a quoted attribute, so its quotes and ampersands are escaped
  // like the texts. The activationType attribute appears only together with it.
  EXPECT_EQ(ToastService::Document("t", "b", std::string("https://x.example/?a=1&b=\"2\"")),
            "<toast activationType=\"protocol\" launch=\"https://x.example/?a=1&amp;b=&quot;2&quot;\"><visual>"
            "<binding template=\"ToastGeneric\"><text>t</text><text>b</text></binding></visual></toast>");
  // An empty launch address gives the same document as none at all, rather than an empty launch
  // attribute.
  EXPECT_EQ(ToastService::Document("t", "b", std::string()),
            "<toast><visual><binding template=\"ToastGeneric\"><text>t</text><text>b</text></binding></visual></toast>");
  // The explicit length of 3 keeps the text after the NUL, where a plain literal would end. Bytes
  // that are not valid UTF-8 are dropped without a replacement character, including an encoded
  // surrogate and an overlong form. U+FFFE and U+FFFF are well-formed UTF-8 but not XML
  // characters, so they go too, while tab, line feed, carriage return and DEL are allowed and
  // stay.
  const std::pair<std::string, std::string> chars[] = {
      {std::string("a\0b", 3), "ab"},
      {"bell\x07 esc\x1b[31m del\x7f", "bell esc[31m del\x7f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"bad \xff\xfe utf8 \xc3", "bad  utf8 "},
      {"surrogate \xed\xa0\x80 overlong \xc0\xaf", "surrogate  overlong "},
      {"\xef\xbf\xbe\xef\xbf\xbf nonchars", " nonchars"},
      {"ok \u00e9\U0001F600", "ok \u00e9\U0001F600"},
  };
  for (const auto& [in, out] : chars) EXPECT_EQ(ToastService::XmlChars(in), out) << in;
}

// The toast service remembers within the process that it registered the program's identity, so it
// is reset on both sides of each test. Otherwise the first toast of one test would depend on which
// tests ran before it.
class NotificationAgentTest : public testing::LoginWorld {
protected:
  void SetUp() override {
    LoginWorld::SetUp();
    ToastService::ResetForTests();
  }
  void TearDown() override {
    ToastService::ResetForTests();
    LoginWorld::TearDown();
  }
  // The recorded toasts as "title | body | launch".
  static std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    // A record that does not exist opens as a failed stream, the loop ends at once and the list is
    // empty. Tests can thus compare with an empty list whether or not a file was written.
    std::ifstream in(platform::toasts::RecordPath());
    for (std::string line; std::getline(in, line);) {
      const auto toast = json::parse(line);
      EXPECT_EQ(toast["appId"], "Tarvo.Vexil");
      EXPECT_EQ(toast["desktop"], false);  // no session bus in the tests
      out.push_back(toast["title"].get<std::string>() + " | " + toast["body"].get<std::string>() + " | " +
                    toast.value("launch", "-"));
    }
    return out;
  }
  static void StoreCursor(std::int64_t cursor) { NotificationCursorStorage::Set(cursor); }

  // As a member it is in force before SetUp runs and until after TearDown, so each toast of a test
  // is recorded with "desktop" false.
  testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

json Entry(int id, const std::string& kind, const std::string& title, const std::string& body,
           std::optional<std::string> url = {}) {
  json entry = {{"id", id}, {"kind", kind}, {"title", title}, {"body", body}, {"createdAt", "2026-07-22T07:15:00+00:00"}};
  // Without an address the member is absent rather than null.
  if (url) entry["url"] = *url;
  return entry;
}

TEST_F(NotificationAgentTest, EachPollReplyGivesItsToastsAndCursor) {
  // These belong to ids 101, 102 and 103 on the reference server, in that order. A stored cursor
  // of 101 therefore leaves the last two.
  const std::string fresh[] = {
      "Update available | Version 2026.714.3 is out \u2014 Faster start-up. | tarvovx:update",
      "New video | New video: tuning your network | https://video.tarvovexil.invalid/watch?v=abc",
      "Tarvo Vexil | Maintenance window \u2014 The server is down for a short while on Sunday. | -",
  };
  // Two MiB of "w" must shrink to 139 and an ellipsis, so the " end" must not show up in the
  // toast.
  const std::string huge = std::string(2 << 20, 'w') + " end";
  struct Case {
    const char* Name;
    std::int64_t StoredCursor;  // -1: none stored
    json Faults;
    std::vector<std::string> Toasts;
    std::int64_t CursorAfter;
  };
  // A failed poll shows nothing and leaves the cursor alone, and a reply with a lower cursor does
  // not move it back: 0 against a stored 57 leaves 57. Items are judged one by one. Of the nine
  // malformed ones, those that are no object or lack an integer id are skipped, while id 7 with an
  // unknown kind and id 8 with neither title nor body are still shown. The cursor is read apart
  // from the items, so a list that does not read still advances it to 150, and a cursor sent as
  // text still lets its toast appear.
  const std::vector<Case> cases = {
      {"fresh machine", -1, json::array(), {fresh[0], fresh[1], fresh[2]}, 103},
      {"stored cursor", 101, json::array(), {fresh[1], fresh[2]}, 103},
      {"nothing new", 103, json::array(), {}, 103},
      {"cursor going back", 57, json::array({{{"merge", {{"cursor", 0}}}}}), {fresh[0], fresh[1], fresh[2]}, 57},
      {"server error", 5, json::array({{{"error", "Server is busy."}}}), {}, 5},
      {"no message", 5, json::array({{{"noMessage", true}}}), {}, 5},
      {"HTTP 500", 5, json::array({{{"status", 500}}}), {}, 5},
      {"unopenable reply", 5, json::array({{{"body", "tampered-tag"}}}), {}, 5},
      {"malformed items",
       0,
       json::array({{{"merge",
                      {{"items", json::array({42, nullptr, "text", json::array(), {{"id", "abc"}},
                                              {{"id", 1.5}, {"title", "fraction"}}, {{"title", json::array()}},
                                              Entry(7, "weird-kind", "Shown", "still"), {{"id", 8}}})},
                       {"cursor", 200}}}}}),
       {"Tarvo Vexil | Shown \u2014 still | -", "Tarvo Vexil |  | -"},
       200},
      {"items not a list", 0, json::array({{{"merge", {{"items", "nope"}, {"cursor", 150}}}}}), {}, 150},
      {"unreadable cursor", 9, json::array({{{"merge", {{"items", json::array({Entry(10, "update", "U", "")})}, {"cursor", "200"}}}}}),
       {"Update available | U | tarvovx:update"}, 9},
      {"huge body and control characters",
       0,
       json::array({{{"merge",
                      {{"items", json::array({Entry(11, "youtube", std::string("Bell\x07 \x1b[1mTitle\x01", 15), huge),
                                              Entry(12, "general", "Nul", std::string("a\0b", 3))})},
                       {"cursor", 12}}}}}),
       {"New video | Bell [1mTitle \u2014 " + std::string(139, 'w') + "\u2026 | -", "Tarvo Vexil | Nul \u2014 ab | -"},
       12},
      {"launch addresses",
       0,
       json::array({{{"merge",
                      {{"items", json::array({Entry(13, "general", "http", "", "http://x.example/"),
                                              Entry(14, "general", "js", "", "javascript:alert(1)"),
                                              Entry(15, "update", "up", "", "https://x.example/")})},
                       {"cursor", 15}}}}}),
       {"Tarvo Vexil | http | -", "Tarvo Vexil | js | -", "Update available | up | tarvovx:update"},
       15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Also forgets the requests of the row before, which the count of one poll below relies on.
    server_.Reset();
    std::filesystem::remove(platform::toasts::RecordPath());
    // The value itself is removed, not set to 0, so that the row with -1 starts with no cursor
    // stored at all.
    if (auto key = reg::OpenKey(reg::Hive::CurrentUser, NotificationCursorStorage::kKey, reg::KeyAccess::ReadWrite);
        key.ok())
      (void)key.value().DeleteValue(NotificationCursorStorage::kValue);
    // The ids shown by earlier rows would otherwise suppress the same toasts here, as several rows
    // reuse 101 to 103.
    CredentialStorage::Delete(NotificationAgent::kShownEntry);
    if (c.StoredCursor >= 0) StoreCursor(c.StoredCursor);
    if (!c.Faults.empty()) server_.QueueFaults(c.Faults);
    NotificationAgent::RunAsync().get();
    EXPECT_EQ(Toasts(), c.Toasts);
    EXPECT_EQ(NotificationCursorStorage::Get(), c.CursorAfter);
    const auto polls = RequestsTo("/notifications/poll");
    // One poll is expected for the failing replies too, so a run does not retry.
    ASSERT_EQ(polls.size(), 1u);
    // With no cursor stored the poll asks from 0. The comparison covers the whole payload, so it
    // also shows that no token member is sent when none is stored.
    EXPECT_EQ(polls[0]["payload"], json({{"sinceId", std::max<std::int64_t>(c.StoredCursor, 0)}}));
  }
}

// The cursor is not kept when the reply's does not read, or the hive refuses it; the agent
// still remembers what it showed.
TEST_F(NotificationAgentTest, NoToastIsShownTwiceWhateverTheCursor) {
  const json items = json::array({Entry(101, "general", "A", ""), Entry(102, "general", "B", ""), Entry(103, "general", "C", "")});
  // A number sent as text, 2^63, which is one more than a signed 64-bit integer holds, and null:
  // none can be stored as a cursor. Each run therefore receives the same three items again, and
  // only the remembered ids keep them from being shown.
  for (const json& cursor : {json("103"), json(9223372036854775808ULL), json(nullptr)}) {
    SCOPED_TRACE(cursor.dump());
    std::filesystem::remove(platform::toasts::RecordPath());
    CredentialStorage::Delete(NotificationAgent::kShownEntry);
    const json fault = {{"merge", {{"items", items}, {"cursor", cursor}}}};
    // One fault is used up per poll, hence three for the three runs.
    server_.QueueFaults(json::array({fault, fault, fault}));
    for (int run = 0; run < 3; ++run) NotificationAgent::Run();
    EXPECT_EQ(Toasts(), (std::vector<std::string>{"Tarvo Vexil | A | -", "Tarvo Vexil | B | -", "Tarvo Vexil | C | -"}));
    EXPECT_EQ(CredentialStorage::Get(NotificationAgent::kShownEntry), "101,102,103");
  }
  // Only the newest ids are kept; an unreadable entry is no id.
  std::string many = "x";
  // Gives 150 ids after the unreadable "x".
  for (int id = 1001; id <= 1150; ++id) many += "," + std::to_string(id);
  ASSERT_TRUE(CredentialStorage::Save(NotificationAgent::kShownEntry, many));
  // Ids 7 and 200 are lower than the remembered ones but not among them, so both are shown. The
  // check is for membership, not for being above the highest id.
  server_.QueueFaults(json::array({{{"merge", {{"items", json::array({Entry(1150, "general", "seen", ""), Entry(7, "general", "old", ""),
                                                                       Entry(200, "general", "new", "")})}}}}}));
  std::filesystem::remove(platform::toasts::RecordPath());
  NotificationAgent::Run();
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"Tarvo Vexil | old | -", "Tarvo Vexil | new | -"}));
  const auto kept = CredentialStorage::Get(NotificationAgent::kShownEntry).value_or("");
  // 1053 to 1150 are 98 ids, and with 7 and 200 that makes 100 kept. The oldest fall out first,
  // and the new ones are appended in the order shown, not sorted by number.
  EXPECT_TRUE(kept.starts_with("1053,1054,")) << kept;
  EXPECT_TRUE(kept.ends_with(",1150,7,200")) << kept;
}

TEST_F(NotificationAgentTest, ThePollCarriesTheStoredRefreshToken) {
  ASSERT_TRUE(RefreshTokenStorage::Save("rt-agent-1"));
  NotificationAgent::Run();
  const auto polls = RequestsTo("/notifications/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["payload"], json({{"refreshToken", "rt-agent-1"}, {"sinceId", 0}}));
}

TEST_F(NotificationAgentTest, WhenNoToastCanBeRecordedTheCursorStaysAndTheNextRunShowsThemAgain) {
  // A file where the record's folder belongs: nothing can be recorded.
  const auto folder = platform::toasts::RecordPath().parent_path();
  // Only the level above is created, so that the folder's own name is free for the file that
  // blocks it.
  std::filesystem::create_directories(folder.parent_path());
  { std::ofstream(folder) << "in the way"; }
  StoreCursor(101);
  NotificationAgent::Run();
  // Moving on to 103 here would lose 102 and 103, as the next poll would no longer ask for them.
  EXPECT_EQ(NotificationCursorStorage::Get(), 101);

  std::filesystem::remove(folder);
  NotificationAgent::Run();
  // Both appear now, which also shows that the failed run did not remember their ids as shown.
  EXPECT_EQ(Toasts().size(), 2u);
  EXPECT_EQ(NotificationCursorStorage::Get(), 103);
}

TEST_F(NotificationAgentTest, TheCursorIsReadOnlyAsAQword) {
  auto key = reg::CreateKey(reg::Hive::CurrentUser, NotificationCursorStorage::kKey, reg::KeyAccess::ReadWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key.value().SetValue("NotificationCursor", reg::RegistryValue::DWord(57)), reg::RegistryStatus::Ok);
  // A value of another type reads as 0, the same as no cursor, even where its content would make a
  // fine number.
  EXPECT_EQ(NotificationCursorStorage::Get(), 0);
  ASSERT_EQ(key.value().SetValue("NotificationCursor", reg::RegistryValue::String("57")), reg::RegistryStatus::Ok);
  EXPECT_EQ(NotificationCursorStorage::Get(), 0);
  // Set replaces the text value left above, type included. The largest value also shows that
  // nothing on the way narrows it to 32 bits or rounds it through a double.
  NotificationCursorStorage::Set(INT64_MAX);
  EXPECT_EQ(NotificationCursorStorage::Get(), INT64_MAX);
  EXPECT_EQ(key.value().GetValue("NotificationCursor").value(), reg::RegistryValue::QWord(INT64_MAX));
}

TEST_F(NotificationAgentTest, TheFirstToastRegistersTheProgramsIdentityOnce) {
  const auto dir = root_.path() / "install";
  std::filesystem::create_directories(dir / "Properties");
  { std::ofstream(dir / "Properties" / "vexil-icon.ico") << "icon"; }
  { std::ofstream(dir / "tarvo-vexil") << "the program"; }
  // The expected icon path below is derived from this one: Properties/vexil-icon.ico beside the
  // executable.
  platform::process::SetExecutablePathForTesting((dir / "tarvo-vexil").string());
  ToastService::Show("t", "b", std::nullopt);
  auto key = reg::OpenKey(reg::Hive::CurrentUser, ToastService::kIdentityKey, reg::KeyAccess::Read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().GetValue("DisplayName").value(), reg::RegistryValue::String("Tarvo Vexil"));
  EXPECT_EQ(key.value().GetValue("IconUri").value(),
            reg::RegistryValue::String((dir / "Properties" / "vexil-icon.ico").string()));
  // The same registration covers the address scheme that update toasts launch.
  EXPECT_TRUE(reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\tarvovx", reg::KeyAccess::Read).ok());

  // Registered once per process: a removed key is not written again.
  auto parent = reg::OpenKey(reg::Hive::CurrentUser, "Software\\Classes\\AppUserModelId", reg::KeyAccess::ReadWrite);
  ASSERT_TRUE(parent.ok());
  ASSERT_EQ(parent.value().DeleteTree("Tarvo.Vexil"), reg::RegistryStatus::Ok);
  // This toast would write the key again if the service looked at the registry instead of its own
  // memory.
  ToastService::Show("t", "b", std::nullopt);
  EXPECT_EQ(reg::OpenKey(reg::Hive::CurrentUser, ToastService::kIdentityKey, reg::KeyAccess::Read).status(),
            reg::RegistryStatus::NotFound);
  // The override is held outside the fixture, so it is cleared here for the tests that follow.
  platform::process::SetExecutablePathForTesting(std::nullopt);
}

TEST(ToastPlatformTest, ADocumentThatIsNoToastIsRefused) {
  testing::TempMachineRoot root;
  // Being well-formed is not enough: the fourth document parses but holds no text to show. The
  // last one fails on an entity that XML does not define.
  for (const char* doc : {"", "<toast>", "<other/>", "<toast><visual/></toast>", "<toast>&bogus;</toast>"}) {
    EXPECT_THROW(platform::toasts::Show("Tarvo.Vexil", doc), platform::toasts::ToastFormatError) << doc;
  }
  // The refusal comes before anything is written, so not even an empty record appears.
  EXPECT_FALSE(std::filesystem::exists(platform::toasts::RecordPath()));
}

}  // namespace
}  // namespace vexil::backend
