/*
 * Checks which way a native message takes: to the page as a "hostDialog" event, or to a message
 * box. The fixture attaches the page dialogs to a test bridge with two switches, page up and
 * asking thread is the window's, and replaces the real box with a recorder. A question blocks its
 * caller until "hostDialogAnswer" brings the matching id or the dialogs are detached, so those
 * tests ask from a second thread. Notices return at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "common/bridge_harness.h"
#include "common/golden.h"
#include "core/native_dialog.h"
#include "platform/message_box.h"
#include "shell/page_dialogs.h"

namespace vexil::shell {
namespace {

namespace box = platform::MessageBoxFlags;
namespace result = platform::MessageBoxResult;

// The page as the host sees it: up or not, and whether the asking thread is the window's.
class PageDialogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    NativeDialog::SetBoxForTests([this](void*, std::string_view text, std::string_view, std::uint32_t) {
      boxes_.push_back(std::string(text));
      // Yes whatever the buttons are, so an Ok or a No seen by a test cannot have come from the
      // box.
      return result::Yes;
    });
    PageDialogs::Attach(harness_.bridge(), [this] { return up_.load(); }, [this] { return onUi_.load(); });
  }
  void TearDown() override {
    // Both hooks hold pointers into this fixture, so they are taken out before its members go.
    PageDialogs::Detach();
    NativeDialog::SetBoxForTests({});
  }
  // The events "hostDialog" sent so far, once `count` of them are there.
  std::vector<json::JsonValue> Dialogs(std::size_t count) {
    // Waits at most about five minutes (60000 x 5 ms), then gives whatever has been sent by then.
    for (int i = 0; i < 60000 && harness_.Events("hostDialog").size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return harness_.Events("hostDialog");
  }

  testing::BridgeHarness harness_;
  // Atomic because the asking thread reads these through the callbacks while the test thread owns
  // them.
  std::atomic<bool> up_{true};
  std::atomic<bool> onUi_{false};
  std::vector<std::string> boxes_;
};

TEST_F(PageDialogsTest, AQuestionIsThePagesDialogAndWaitsForItsAnswer) {
  for (const auto& [answer, expected] : {std::pair{"yes", result::Yes}, std::pair{"no", result::No}}) {
    // Both rounds share one harness: the first waits for event 1, the second for event 2, so
    // back() is this round's question.
    const std::size_t before = harness_.Events("hostDialog").size();
    auto asked = std::async(std::launch::async, [] {
      return NativeDialog::Ask("Do you want to create a restore point before proceeding?", "Tarvo Vexil",
                               box::YesNo | box::IconQuestion | box::SetForeground);
    });
    const auto event = Dialogs(before + 1).back();
    EXPECT_EQ(event["text"], "Do you want to create a restore point before proceeding?");
    EXPECT_EQ(event["caption"], "Tarvo Vexil");
    EXPECT_EQ(event["buttons"], "yesNo");
    EXPECT_EQ(event["tone"], "question");
    // An answer for another dialog does not end this one.
    EXPECT_EQ(harness_.Call("hostDialogAnswer", R"({"id":999,"answer":"yes"})").Payload->dump(),
              R"({"ok":false,"error":"No such dialog."})");
    const std::string reply =
        harness_.Call("hostDialogAnswer", R"({"id":)" + event["id"].dump() + R"(,"answer":")" + answer + "\"}").Payload->dump();
    EXPECT_EQ(reply, R"({"ok":true})");
    EXPECT_EQ(asked.get(), expected);
  }
  // The "yes" round would get the same result from the box, so the empty record is what proves the
  // page answered.
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(PageDialogsTest, ANoticeIsAToastThatNothingWaitsFor) {
  // Asked on the test's own thread: if a notice waited for an answer, the test would hang here.
  EXPECT_EQ(NativeDialog::Ask("Created restore point successfully.", "Tarvo Vexil", box::Ok | box::IconInformation),
            result::Ok);
  EXPECT_EQ(NativeDialog::Ask("Failed to create a restore point, no tweaks were applied.", "Tarvo Vexil",
                              box::Ok | box::IconError),
            result::Ok);
  const auto events = Dialogs(2);
  ASSERT_EQ(events.size(), 2u);
  testing::ExpectGolden("bridge/host_dialog_info.json", events[0].dump());
  testing::ExpectGolden("bridge/host_dialog_error.json", events[1].dump());
  EXPECT_EQ(events[0].dump(),
            R"({"id":0,"text":"Created restore point successfully.","caption":"Tarvo Vexil","buttons":"ok","tone":"info"})");
  EXPECT_EQ(events[1]["tone"], "error");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(NativeDialog::PageIsUp());
}

TEST_F(PageDialogsTest, TheBoxWhereThePageCannotShowIt) {
  // Not up yet; a question on the window's own thread; buttons the page has no dialog for.
  up_ = false;
  EXPECT_FALSE(NativeDialog::PageIsUp());
  // Yes from a box with just an Ok button shows that the recorder answered.
  EXPECT_EQ(NativeDialog::Ask("before the page", "Tarvo Vexil", box::Ok), result::Yes);
  up_ = true;
  onUi_ = true;
  // A question holds its thread until the answer comes, which on this thread would hold up the
  // window itself.
  EXPECT_EQ(NativeDialog::Ask("on the window's thread", "Tarvo Vexil", box::YesNo), result::Yes);
  onUi_ = false;
  EXPECT_EQ(NativeDialog::Ask("three buttons", "Tarvo Vexil", box::YesNoCancel), result::Yes);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"before the page", "on the window's thread", "three buttons"}));
  EXPECT_TRUE(harness_.Events("hostDialog").empty());
}

TEST_F(PageDialogsTest, AClosedWindowAnswersAWaitingQuestionNoAndLaterOnesAreBoxes) {
  auto asked = std::async(std::launch::async, [] { return NativeDialog::Ask("still open?", "Tarvo Vexil", box::YesNo); });
  (void)Dialogs(1);
  // The event has been seen, so the question is already waiting when the dialogs go. TearDown
  // detaches once more, so a second Detach must do no harm.
  PageDialogs::Detach();
  EXPECT_EQ(asked.get(), result::No);
  EXPECT_EQ(NativeDialog::Ask("after", "Tarvo Vexil", box::YesNo), result::Yes);
  EXPECT_EQ(boxes_, (std::vector<std::string>{"after"}));
}

}  // namespace
}  // namespace vexil::shell
