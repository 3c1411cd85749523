/*
 * Checks the decision whether a starting copy has to give way to one that already runs. Each test
 * fills a table of running applications, marks one as this copy through `self`, and asks
 * anotherInstanceIsRunning with an identifier. The answer depends on identifier, launch time,
 * process id and whether the other copy has terminated.
 */
#include <gtest/gtest.h>

#include "app/TandelHostApp.h"
#include "support/TableRunningApplications.h"

namespace tandel {
namespace {

// Unless told otherwise, builds a live copy of the same program; an empty `launch` means that its
// launch date is unknown.
RunningApplication app(pid_t pid, std::optional<std::int64_t> launch, const char* id = "com.tandel.host",
                       bool terminated = false) {
  RunningApplication a;
  a.pid = pid;
  a.launchTime = launch;
  a.bundleIdentifier = id;
  a.terminated = terminated;
  return a;
}

TEST(SingleInstance, Decision) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> selfLaunch;
    std::vector<RunningApplication> others;
    bool expected;
  };
  const std::optional<std::int64_t> none;
  // This copy has pid 100. The earlier launch wins, so it yields to 90 but not to 110. At an equal
  // 100 the lower pid wins: it yields to 50 but not to 500, so only one of two such copies gives
  // way. When a date is missing it yields even to the higher pid 500.
  const std::vector<Case> cases = {
      {"alone", 100, {}, false},
      {"older copy", 100, {app(50, 90)}, true},
      {"younger copy", 100, {app(50, 110)}, false},
      {"equal launch, other has lower pid", 100, {app(50, 100)}, true},
      {"equal launch, other has higher pid", 100, {app(500, 100)}, false},
      {"this copy has no launch date", none, {app(500, 110)}, true},
      {"the other has no launch date", 100, {app(500, none)}, true},
      {"neither has a launch date", none, {app(500, none)}, true},
      {"older copy terminated", 100, {app(50, 90, "com.tandel.host", true)}, false},
      {"older legacy copy", 100, {app(50, 90, "local.tandel.helper")}, true},
      {"younger legacy copy", 100, {app(50, 110, "local.tandel.helper")}, false},
      {"unrelated older application", 100, {app(50, 90, "org.example.other")}, false},
  };
  for (const auto& c : cases) {
    test::TableRunningApplications apps;
    // Its own entry matches in identifier, and the "alone" row proves that it is not taken for
    // another copy.
    apps.self = app(100, c.selfLaunch);
    apps.apps = c.others;
    apps.apps.push_back(apps.self);  // this copy is registered too
    EXPECT_EQ(TandelHostApp::anotherInstanceIsRunning(apps, "com.tandel.host"), c.expected) << c.what;
  }

  // The identifier compared is the one given: a build of another identifier yields
  // only to its own older copies and to the legacy program.
  test::TableRunningApplications apps;
  apps.self = app(100, 100, "org.example.agent");
  apps.apps = {app(50, 90, "com.tandel.host"), apps.self};
  EXPECT_FALSE(TandelHostApp::anotherInstanceIsRunning(apps, "org.example.agent"));
  apps.apps.push_back(app(60, 90, "org.example.agent"));
  EXPECT_TRUE(TandelHostApp::anotherInstanceIsRunning(apps, "org.example.agent"));
  // The list is replaced rather than extended, so that the older copy with pid 60 cannot be what
  // makes the answer true.
  apps.apps = {app(50, 90, "local.tandel.helper"), apps.self};
  EXPECT_TRUE(TandelHostApp::anotherInstanceIsRunning(apps, "org.example.agent"));
}

TEST(SingleInstance, WithoutIdentifierAnswersFalse) {
  test::TableRunningApplications apps;
  apps.self = app(100, 100);
  // Both others launched at 1, long before this copy at 100, so age alone would make the answer
  // true.
  apps.apps = {app(50, 1), app(60, 1, "")};
  EXPECT_FALSE(TandelHostApp::anotherInstanceIsRunning(apps, ""));
}

}  // namespace
}  // namespace tandel
