#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/fakes/virtual_clock.h"

namespace talvex::platform {
namespace {

TEST(MessageLoopTest, PostedTasksRunInTheNextYieldOfTheirThreadOnly) {
  MessageLoop& loop = MessageLoop::Current();
  std::vector<int> ran;
  loop.Post([&] { ran.push_back(1); });
  std::thread other([&] {
    loop.Post([&] { ran.push_back(2); });
    MessageLoop::Current().DoEvents();  // another thread's yield runs nothing of ours
  });
  other.join();
  EXPECT_TRUE(ran.empty());

  loop.DoEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  loop.DoEvents();
  EXPECT_EQ(ran.size(), 2u);
}

TEST(MessageLoopTest, ATaskPostedByATaskWaitsForTheNextYield) {
  MessageLoop& loop = MessageLoop::Current();
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) loop.Post(again);
  };
  loop.Post(again);
  loop.DoEvents();  // returns although the task posts another
  EXPECT_EQ(runs, 1);
  loop.DoEvents();
  EXPECT_EQ(runs, 2);
  loop.DoEvents();
  EXPECT_EQ(runs, 3);
}

TEST(MessageLoopTest, ManyThreadsPostingLoseNothing) {
  MessageLoop& loop = MessageLoop::Current();
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) loop.Post([&] { ++ran; });
    });
  }
  while (ran < 4000) loop.DoEvents();  // hangs, and the suite times out, if a task is lost
  for (auto& t : threads) t.join();
  loop.DoEvents();
  EXPECT_EQ(ran, 4000);
}

bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

// A wait in a device polls the loop's wake descriptor beside the line, so a
// stop posted from another thread ends it at once. Readable while nothing
// waits, it would make every such wait spin; unreadable while a task waits,
// the stop would wait for the line.
TEST(MessageLoopTest, TheWakeDescriptorIsReadableExactlyWhileATaskWaits) {
  MessageLoop& loop = MessageLoop::Current();
  ASSERT_GE(loop.WakeFd(), 0);
  EXPECT_FALSE(Readable(loop.WakeFd()));

  std::thread other([&] {
    loop.Post([] {});
    loop.Post([] {});
  });
  other.join();
  EXPECT_TRUE(Readable(loop.WakeFd()));
  loop.DoEvents();
  EXPECT_FALSE(Readable(loop.WakeFd()));

  loop.Post([&] { loop.Post([] {}); });  // a task that posts another: one still waits
  loop.DoEvents();
  EXPECT_TRUE(Readable(loop.WakeFd()));
  loop.DoEvents();
  EXPECT_FALSE(Readable(loop.WakeFd()));
}

class TimerTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock{0};  // time moves only when the test says so
  int fired = 0;
  Timer timer{clock, 5000, [this] { ++fired; }};
};

TEST_F(TimerTest, FiresOnceInAYieldAfterItsPeriod) {
  timer.SetEnabled(true);
  clock.Advance(4'999'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 0);

  clock.Advance(1'000);
  EXPECT_EQ(fired, 0);  // due, but only a yield runs it
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.Enabled());

  clock.Advance(10'000'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);
}

// A wait that may last a second stops short of the control's time-out.
TEST_F(TimerTest, TheLoopTellsHowLongUntilItsFirstTimerIsDue) {
  MessageLoop& loop = MessageLoop::Current();
  EXPECT_EQ(loop.UsUntilTimer(1'000'000), 1'000'000);  // none enabled
  timer.SetEnabled(true);
  clock.Advance(4'600'000);
  EXPECT_EQ(loop.UsUntilTimer(1'000'000), 400'000);
  EXPECT_EQ(loop.UsUntilTimer(100'000), 100'000);
  clock.Advance(500'000);
  EXPECT_EQ(loop.UsUntilTimer(1'000'000), 0);  // overdue
  timer.SetEnabled(false);
}

TEST_F(TimerTest, EnablingARunningTimerKeepsItsPeriod) {
  timer.SetEnabled(true);
  clock.Advance(4'000'000);
  timer.SetEnabled(true);
  clock.Advance(1'000'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, DisablingCancelsAndEnablingAgainStartsAFreshPeriod) {
  timer.SetEnabled(true);
  clock.Advance(4'000'000);
  timer.SetEnabled(false);
  clock.Advance(2'000'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 0);

  timer.SetEnabled(true);
  clock.Advance(4'999'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 0);
  clock.Advance(1'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, FiresOnlyOnTheThreadThatEnabledIt) {
  std::thread other([&] { timer.SetEnabled(true); });
  other.join();
  clock.Advance(6'000'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 0);
  timer.SetEnabled(false);
}

TEST(TimerHandlerTest, IsDisabledInItsHandlerAndMayEnableItselfAgain) {
  testing::VirtualClock clock{0};
  int fired = 0;
  bool enabled_inside = true;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(clock, 0, [&] {
    ++fired;
    enabled_inside = timer->Enabled();
    timer->SetEnabled(true);
  });
  timer->SetEnabled(true);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);  // a zero period fires once a yield, never in a loop
  EXPECT_FALSE(enabled_inside);
  EXPECT_TRUE(timer->Enabled());
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 2);
  timer->SetEnabled(false);
}

TEST(TimerHandlerTest, MayDestroyATimerThatIsAlsoDue) {
  testing::VirtualClock clock{0};
  std::unique_ptr<Timer> second;
  int second_fired = 0;
  Timer first(clock, 10, [&] { second.reset(); });
  second = std::make_unique<Timer>(clock, 10, [&] { ++second_fired; });
  first.SetEnabled(true);
  second->SetEnabled(true);
  clock.Advance(20'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(second_fired, 0);
}

TEST(TimerHandlerTest, MayDestroyItself) {
  testing::VirtualClock clock{0};
  int fired = 0;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(clock, 10, [&] {
    ++fired;
    timer.reset();
  });
  timer->SetEnabled(true);
  clock.Advance(20'000);
  MessageLoop::Current().DoEvents();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(timer, nullptr);
}

}  // namespace
}  // namespace talvex::platform
