#include "platform/qt/QtMainThread.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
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

// Timers fire from every loop of the GUI thread, a nested one (an open menu's) too:
// a repeating one until stopped, a one-shot once.
TEST_F(QtMainThreadTest, TimersFireInsideANestedLoopAsOutsideIt) {
  int repeating = 0, oneShot = 0;
  const auto repeatingId = main.startTimer(0.01, true, [&] { ++repeating; });
  ASSERT_TRUE(processUntil([&] { return repeating >= 3; }));

  main.post([&] {
    QEventLoop loop;
    const int atStart = repeating;
    main.startTimer(0.001, false, [&] { ++oneShot; });
    MainThread::TimerId quitter = 0;
    quitter = main.startTimer(0.01, true, [&] {
      if (repeating < atStart + 3 || oneShot == 0) return;
      main.stopTimer(quitter);
      loop.quit();
    });
    loop.exec();
  });
  ASSERT_TRUE(processUntil([&] { return oneShot > 0 && repeating >= 6; }));

  main.stopTimer(repeatingId);
  const int atStop = repeating;
  QTest::qWait(50);
  EXPECT_EQ(repeating, atStop);
  EXPECT_EQ(oneShot, 1);
}

TEST_F(QtMainThreadTest, TimersStopFromTheirOwnTaskAndIdsAreNeverZeroOrReused) {
  std::set<MainThread::TimerId> ids;
  int fired = 0;
  MainThread::TimerId self = 0;
  self = main.startTimer(0.005, true, [&] {
    if (++fired == 3) main.stopTimer(self);
  });
  ids.insert(self);
  bool stoppedFired = false;
  const auto stopped = main.startTimer(0.001, false, [&] { stoppedFired = true; });
  ids.insert(stopped);
  main.stopTimer(stopped);
  bool later = false;
  ids.insert(main.startTimer(0.1, false, [&] { later = true; }));

  ASSERT_TRUE(processUntil([&] { return later; }));
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(stoppedFired);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(0), 0u);
}

}  // namespace
}  // namespace tandel
