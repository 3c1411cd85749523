#include "platform/qt/QtMainThread.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QtTestApp.h"

namespace tandel {
namespace {

using test::processUntil;
using Mode = MainThread::TimerMode;

class QtMainThreadTest : public ::testing::Test {
 protected:
  QtMainThreadTest() { test::qtApp(); }
  QtMainThread main;
};

TEST_F(QtMainThreadTest, TasksFromSeveralThreadsRunOnTheGuiThreadInTheOrderEachPosted) {
  constexpr int kPerThread = 2000;
  std::vector<std::pair<int, int>> ran;  // (thread, sequence), GUI thread only
  bool allOnMain = true;
  std::atomic<bool> workerIsMain{false};

  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      if (main.isMainThread()) workerIsMain = true;
      for (int i = 0; i < kPerThread; ++i) {
        main.post([&, t, i] {
          allOnMain = allOnMain && main.isMainThread();
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE(processUntil([&] { return ran.size() == 3 * kPerThread; }));

  EXPECT_TRUE(main.isMainThread());
  EXPECT_FALSE(workerIsMain);
  EXPECT_TRUE(allOnMain);
  std::vector<int> next(3, 0);
  for (auto [t, i] : ran) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

// A task that holds the GUI thread in a nested loop (a message box, as the consent
// dialog does) does not stop the tasks posted after it: they run inside, in order.
TEST_F(QtMainThreadTest, TasksPostedWhileATaskRunsAMessageBoxRunInsideItInOrder) {
  std::vector<std::string> events;
  main.post([&] {
    events.push_back("box opens");
    QMessageBox box;
    box.setText("nested");
    // Posted from another thread while the box runs; the last one closes it.
    std::thread poster([&] {
      for (int i = 0; i < 50; ++i) main.post([&events, i] { events.push_back(std::to_string(i)); });
      main.post([&] { box.done(0); });
    });
    box.exec();
    poster.join();
    events.push_back("box closed");
  });
  main.post([&] { events.push_back("posted before the others"); });

  ASSERT_TRUE(processUntil([&] { return !events.empty() && events.back() == "box closed"; }));
  ASSERT_EQ(events.size(), 53u);
  EXPECT_EQ(events[0], "box opens");
  EXPECT_EQ(events[1], "posted before the others");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[2 + i], std::to_string(i));
}

// The consent dialog's bracket: ordinary timers (the capture's watch timer) wait
// while it runs and an overdue one fires once afterwards; modal timers (its ticker)
// fire only inside it.
TEST_F(QtMainThreadTest, OrdinaryTimersWaitDuringAModalRunAndModalTimersFireOnlyInIt) {
  int ordinary = 0, modal = 0, oneShot = 0;
  const auto ordinaryId = main.startTimer(0.01, true, Mode::Ordinary, [&] { ++ordinary; });
  main.startTimer(0.01, true, Mode::Modal, [&] { ++modal; });

  ASSERT_TRUE(processUntil([&] { return ordinary >= 3; }));
  EXPECT_EQ(modal, 0);

  QEventLoop loop;
  main.enterModal();
  EXPECT_TRUE(main.inModal());
  const int ordinaryAtEnter = ordinary;
  main.startTimer(0.001, false, Mode::Ordinary, [&] { ++oneShot; });
  // Ten modal ticks: the ordinary timers are overdue by several intervals.
  main.startTimer(0.1, false, Mode::Modal, [&] { loop.quit(); });
  loop.exec();
  EXPECT_GE(modal, 3);
  EXPECT_EQ(ordinary, ordinaryAtEnter);
  EXPECT_EQ(oneShot, 0);
  main.leaveModal();
  EXPECT_FALSE(main.inModal());
  const int modalAtLeave = modal;

  // The first pass after the modal run fires each overdue timer once, not once per
  // missed interval.
  ASSERT_TRUE(processUntil([&] { return ordinary > ordinaryAtEnter; }));
  EXPECT_EQ(ordinary, ordinaryAtEnter + 1);
  ASSERT_TRUE(processUntil([&] { return oneShot > 0; }));
  ASSERT_TRUE(processUntil([&] { return ordinary >= ordinaryAtEnter + 3; }));
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(modal, modalAtLeave);
  main.stopTimer(ordinaryId);
}

TEST_F(QtMainThreadTest, TimersStopFromTheirOwnTaskAndIdsAreNeverZeroOrReused) {
  std::set<MainThread::TimerId> ids;
  int fired = 0;
  MainThread::TimerId self = 0;
  self = main.startTimer(0.005, true, Mode::Ordinary, [&] {
    if (++fired == 3) main.stopTimer(self);
  });
  ids.insert(self);
  bool stoppedFired = false;
  const auto stopped = main.startTimer(0.001, false, Mode::Ordinary, [&] { stoppedFired = true; });
  ids.insert(stopped);
  main.stopTimer(stopped);
  bool later = false;
  ids.insert(main.startTimer(0.1, false, Mode::Ordinary, [&] { later = true; }));

  ASSERT_TRUE(processUntil([&] { return later; }));
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(stoppedFired);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
}

}  // namespace
}  // namespace tandel
