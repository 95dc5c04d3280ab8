#include "framework/core/api/websocket/hub.h"

#include <gtest/gtest.h>

#include "framework/core/util/testing/wait_for.h"

namespace framework::core::api::websocket::internal {
namespace {

namespace util = framework::core::util;
using namespace std::chrono_literals;

// The next frame queued for the session; "" when none comes within 2 s.
std::string Next(WebsocketConnection& c, std::chrono::milliseconds wait = 2000ms) {
  std::string frame;
  const auto got = c.signalChannel().ReceiveFor(lang::Duration(wait), frame);
  return got == lang::RecvStatus::kOk ? frame : "";
}

std::shared_ptr<WebsocketConnection> Session(std::string id) { return std::make_shared<WebsocketConnection>(id); }

TEST(Hub, GreetsEachSessionAndBroadcastsToAll) {
  Hub hub;
  hub.Start(Greeting{true, true}, false);
  auto a = Session("aaaaaaaaaaaaaaaaaaaa");
  auto b = Session("bbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(hub.Register(a));
  ASSERT_TRUE(hub.Register(b));
  EXPECT_TRUE(Next(*a).starts_with("SYSTEM "));
  EXPECT_TRUE(Next(*a).starts_with("CONFIG "));
  EXPECT_EQ(Next(*a), "CONFIG websocket-session-id: aaaaaaaaaaaaaaaaaaaa");
  for (int i = 0; i < 3; i++) (void)Next(*b);

  ASSERT_TRUE(hub.Offer(""));  // queued, but sent to nobody
  ASSERT_TRUE(hub.Offer("hi"));
  EXPECT_EQ(Next(*a), "PUBLIC hi");
  EXPECT_EQ(Next(*b), "PUBLIC hi");

  hub.Unregister(a);  // returns once the hub took it; the hub closes the queue next
  EXPECT_TRUE(util::testing::WaitFor([&] { return a->signalChannel().Closed(); }));
  ASSERT_TRUE(hub.Offer("after"));
  EXPECT_EQ(Next(*b), "PUBLIC after");
  EXPECT_EQ(a->WriteMessage("PRIVATE", "x").Error(), "websocket: session closed");
}

TEST(Hub, OnlyTheIdentifierWithoutEchoSettings) {
  Hub hub;
  hub.Start(Greeting{}, false);
  auto a = Session("cccccccccccccccccccc");
  ASSERT_TRUE(hub.Register(a));
  EXPECT_EQ(Next(*a), "CONFIG websocket-session-id: cccccccccccccccccccc");
  EXPECT_EQ(Next(*a, 100ms), "");
}

TEST(Hub, ASixthWaitingBroadcastIsDropped) {
  Hub hub;  // not started yet: what is offered waits
  for (int i = 0; i < 5; i++) EXPECT_TRUE(hub.Offer("m" + std::to_string(i))) << i;
  EXPECT_FALSE(hub.Offer("m5"));
  hub.Start(Greeting{}, false);
  auto a = Session("dddddddddddddddddddd");
  ASSERT_TRUE(hub.Register(a));  // after the five: none reaches it
  EXPECT_EQ(Next(*a), "CONFIG websocket-session-id: dddddddddddddddddddd");
  EXPECT_TRUE(hub.Offer("m6"));  // room again once the hub took them
  EXPECT_EQ(Next(*a), "PUBLIC m6");
}

TEST(Hub, AFullSessionQueueMissesFramesWithoutHoldingTheHub) {
  Hub hub;
  hub.Start(Greeting{}, false);
  auto slow = Session("eeeeeeeeeeeeeeeeeeee");
  auto fast = Session("ffffffffffffffffffff");
  ASSERT_TRUE(hub.Register(slow));
  ASSERT_TRUE(hub.Register(fast));
  (void)Next(*fast);
  lang::error full;
  for (int i = 0; i < 300 && !full; i++) full = slow->WriteMessage("PRIVATE", "fill");
  EXPECT_EQ(full.Error(), "websocket: session queue full");
  for (int i = 0; i < 20; i++) {
    while (!hub.Offer("b" + std::to_string(i))) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Next(*fast), "PUBLIC b" + std::to_string(i));
  }
  EXPECT_EQ(slow->signalChannel().Size(), 256u);
}

TEST(Hub, StopClosesEverySessionAndRefusesNewOnes) {
  Hub hub;
  hub.Start(Greeting{}, false);
  auto a = Session("gggggggggggggggggggg");
  ASSERT_TRUE(hub.Register(a));
  hub.Stop();  // joins the hub thread, which closed the queues
  EXPECT_TRUE(a->signalChannel().Closed());
  auto late = Session("hhhhhhhhhhhhhhhhhhhh");
  EXPECT_FALSE(hub.Register(late));
  EXPECT_FALSE(hub.Offer("x"));
  hub.Unregister(late);  // a session the stopped hub never knew still ends
  EXPECT_TRUE(late->signalChannel().Closed());
}

}  // namespace
}  // namespace framework::core::api::websocket::internal
