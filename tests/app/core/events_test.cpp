/*
 * Tests the path of an event from App to the page: the table of names, the sender's queue and the
 * shell that delivers. Send() puts an event in a bounded queue and asks the shell for one pump,
 * which later delivers what has gathered, in order. Events sent before a shell is attached are
 * dropped. FakeShell records deliveries and can hold its pumps back until RunPending(), so the
 * tests see the queue before and after it is emptied.
 */
#include "app/core/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"

namespace tolvo::app::core {
namespace {

using testing::AppTest;
using testing::FakeShell;
using testing::ShellEvent;

// Names go into a set, so two events sharing a name would bring its size below 32. Each name must
// also lead back to its own event. The two events without a listener are named, so swapping one
// for another fails although the count stays at 30.
TEST(EventTableTest, ThirtyTwoNamesThirtyListenedTo) {
  std::set<std::string> names;
  int listened = 0;
  for (size_t i = 0; i < kUIEventCount; ++i) {
    auto e = static_cast<UIEvent>(i);
    std::string name(EventName(e));
    names.insert(name);
    EXPECT_EQ(EventByName(name), e) << name;
    listened += EventHasListener(e) ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 32u);
  EXPECT_EQ(listened, 30);
  EXPECT_FALSE(EventHasListener(UIEvent::siglip2DownloadComplete));
  EXPECT_FALSE(EventHasListener(UIEvent::buffaloDownloadComplete));
  EXPECT_EQ(EventName(UIEvent::refreshUI), "refreshUI");
  EXPECT_EQ(EventName(UIEvent::albumImportReview), "albumImportReview");
  // The lookup heeds letter case: the event's own name has a capital P.
  EXPECT_EQ(EventByName("resyncprogress"), std::nullopt);
}

// Nothing is saved up for a shell that comes later. Of the three events sent, just the one after
// Attach() arrives.
TEST(EventSenderTest, EventsBeforeTheShellAreDropped) {
  EventSender sender;
  sender.Send(UIEvent::refreshUI);
  sender.Send(UIEvent::status, base::Json{{"deviceId", "p"}});
  auto shell = std::make_shared<FakeShell>();
  sender.Attach(shell);
  sender.Send(UIEvent::moveProgress, base::Json{{"done", 1}, {"total", 2}});
  EXPECT_EQ(shell->Events(), (std::vector<ShellEvent>{{"moveProgress", R"({"done":1,"total":2})"}}));
}

// The same rule seen through App, for an event sent by its own method and for one sent by name. An
// event without data is delivered with no payload at all, not with an empty object.
TEST_F(AppTest, AnEventBeforeStartupIsDroppedWithoutError) {
  auto app = MakeApp(AppOptions{.startTask = [](std::string, std::function<void()>) {}});
  app->EmitUIRefresh();
  app->emit("resyncStart", base::Json{{"folder", "trip"}});
  auto shell = std::make_shared<FakeShell>();
  app->startup(shell);  // its own tasks are not run here
  EXPECT_TRUE(shell->Events().empty());
  app->EmitUIRefresh();
  EXPECT_EQ(shell->Events(), (std::vector<ShellEvent>{{"refreshUI", std::nullopt}}));
}

TEST(EventSenderTest, PayloadsAreWrittenAsThePageReadsThem) {
  EventSender sender;
  auto shell = std::make_shared<FakeShell>();
  sender.Attach(shell);
  // A map: keys in byte order, the runtime's escapes.
  sender.Send(UIEvent::albumScanCheckFailed, base::Json{{"path", "<a&b>"}, {"deviceId", "p"}, {"error", "x"}});
  // A record: fields in declared order.
  base::OrderedJson rec = base::OrderedJson::object();
  rec["zeta"] = 1;
  rec["alpha"] = true;
  sender.Send(UIEvent::modelWarmupProgress, rec);
  auto got = shell->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, R"({"deviceId":"p","error":"x","path":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(got[1].payload, R"({"zeta":1,"alpha":true})");
}

// The sender only queues; the one scheduled pump delivers everything in send order, also
// what arrives while it delivers.
TEST(EventSenderTest, SenderNeverDeliversItselfAndOrderIsKept) {
  EventSender sender;
  // With inlinePump off, a scheduled pump waits for RunPending(). That stands for a busy UI thread
  // and shows what the sender does alone.
  auto shell = std::make_shared<FakeShell>(/*inlinePump=*/false);
  sender.Attach(shell);
  for (int i = 0; i < 100; ++i) sender.Send(UIEvent::resyncProgress, base::Json{{"done", i}});
  EXPECT_TRUE(shell->Events().empty());
  // A hundred sends share one pump, so a burst does not flood the UI thread with wake-ups.
  EXPECT_EQ(shell->PendingPumps(), 1u);
  EXPECT_EQ(shell->RunPending(), 1u);
  auto got = shell->Events();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].payload, R"({"done":)" + std::to_string(i) + "}");

  // The pump that ran must have cleared its mark. If it did not, this event would sit in the queue
  // with nothing to deliver it.
  sender.Send(UIEvent::refreshUI);
  EXPECT_EQ(shell->PendingPumps(), 1u) << "a new pump once the last one finished";
}

TEST(EventSenderTest, APageThatFallsBehindLosesTheNewestEventsOnly) {
  EventSender sender;
  auto shell = std::make_shared<FakeShell>(/*inlinePump=*/false);
  sender.Attach(shell);
  const size_t extra = 10;
  // The queue is filled past its limit while nothing drains it. The last ten events are dropped,
  // so the newest one delivered is number kMaxPending - 1.
  for (size_t i = 0; i < EventSender::kMaxPending + extra; ++i) {
    sender.Send(UIEvent::moveProgress, base::Json{{"done", i}});
  }
  shell->RunPending();
  auto got = shell->Events();
  ASSERT_EQ(got.size(), EventSender::kMaxPending);
  EXPECT_EQ(got.back().payload, R"({"done":)" + std::to_string(EventSender::kMaxPending - 1) + "}");
}

// Senders on several threads while a "UI thread" drains: each sender's events arrive in
// its own order and none is lost.
TEST(EventSenderTest, ConcurrentSendersKeepTheirOwnOrder) {
  EventSender sender;
  auto shell = std::make_shared<FakeShell>(/*inlinePump=*/false);
  sender.Attach(shell);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Tells the draining thread when to stop. It is lowered after all senders have been joined, so
  // no send can follow it.
  std::atomic<bool> sending{true};
  std::thread ui([&] {
    while (sending.load()) shell->RunPending();
    // Events may arrive between the last drain in the loop and the moment the flag is seen, so the
    // queue is drained once more.
    shell->RunPending();
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // deviceId carries the sender's number and filesCount its running count, which lets the check
    // below split the mixed stream again.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        sender.Send(UIEvent::status, base::Json{{"deviceId", std::to_string(t)}, {"filesCount", i}});
    });
  }
  for (auto& s : senders) s.join();
  sending = false;
  ui.join();
  shell->RunPending();

  // next[t] is the count expected next from sender t. It is set from the value received, so a
  // single gap is reported once and not for every event after it.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : shell->Events()) {
    auto j = base::Json::parse(*e.payload);
    int t = std::stoi(j["deviceId"].get<std::string>());
    EXPECT_EQ(j["filesCount"].get<int>(), next[t]);
    next[t] = j["filesCount"].get<int>() + 1;
  }
  // Ending at kEach proves that the last events arrived too, which the comparison inside the loop
  // cannot show.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

}  // namespace
}  // namespace tolvo::app::core
