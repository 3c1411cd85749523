/*
 * Checks the settings side of HelperController through its static functions: adopting the values
 * of a legacy settings domain, deciding whether another instance runs, and deriving the host
 * page's address, its sibling pages, the allowed origins and the version. Most of these functions
 * read two process-wide objects, the standard SettingsStore and the main BundleInfo, so the
 * fixture replaces both before a test and removes them after it. A test changes those objects and
 * calls again, which also shows that an answer follows the values present at the call.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/HelperController.h"
#include "base/BundleInfo.h"
#include "support/MemorySettingsStore.h"
#include "support/TableRunningApplications.h"

namespace tandel {
namespace {

namespace json = boost::json;

// Installs a fresh settings store and bundle table for each test.
class SettingsTest : public ::testing::Test {
 protected:
  // A test that needs other bundle values calls setBundle() again, which replaces the whole table
  // and not single keys.
  void SetUp() override {
    settings = std::make_shared<test::MemorySettingsStore>();
    SettingsStore::setStandard(settings);
    setBundle(R"({"CFBundleIdentifier": "com.tandel.host"})");
  }
  // Both objects are process-wide, so values left in them would reach whatever test runs next in
  // the same program.
  void TearDown() override {
    SettingsStore::setStandard(nullptr);
    BundleInfo::setMain(nullptr);
  }
  void setBundle(const char* text) { BundleInfo::setMain(std::make_shared<BundleInfo>(BundleInfo::fromJson(text))); }

  // The same object as the standard store: what a test writes here HelperController reads, and
  // what it writes can be read back here.
  std::shared_ptr<test::MemorySettingsStore> settings;
};

// Records the order of writes.
class RecordingStore : public test::MemorySettingsStore {
 public:
  // Keys in the order of the calls to set(), repeats included; the values are not recorded.
  std::vector<std::string> writes;
  void set(std::string_view key, json::value v) override {
    writes.emplace_back(key);
    MemorySettingsStore::set(key, std::move(v));
  }
};

TEST_F(SettingsTest, FirstStartCopiesOnlyMissingKeysAndSecondStartNothing) {
  // This key is there before the adoption, so the legacy value for it must not win.
  settings->set("AllowedOrigins", json::array{"https://mine.example"});
  settings->setDomain("local.tandel.helper",
                      {{"HostPageURL", "https://old.example/host.html"},
                       {"AllowedOrigins", json::array{"https://old.example"}},
                       {"ConfirmTimeoutSeconds", 12.5}});
  HelperController::adoptLegacySettings();

  EXPECT_EQ(settings->string("HostPageURL"), "https://old.example/host.html");
  EXPECT_EQ(settings->stringArray("AllowedOrigins"), std::vector<std::string>{"https://mine.example"});
  EXPECT_EQ(settings->value("ConfirmTimeoutSeconds"), json::value(12.5));  // kept with its type
  EXPECT_EQ(settings->boolean("AdoptedLegacySettings"), true);

  // The flag is set by now, so this key stays out although the store has no value for it.
  settings->setDomain("local.tandel.helper", {{"UpdateCheckURL", "https://old.example/v.json"}});
  HelperController::adoptLegacySettings();
  EXPECT_FALSE(settings->value("UpdateCheckURL"));
}

TEST_F(SettingsTest, NoLegacyDomainStillSetsTheFlagSoALaterOneIsIgnored) {
  HelperController::adoptLegacySettings();
  EXPECT_EQ(settings->boolean("AdoptedLegacySettings"), true);
  settings->setDomain("local.tandel.helper", {{"HostPageURL", "https://old.example/host.html"}});
  HelperController::adoptLegacySettings();
  EXPECT_FALSE(settings->value("HostPageURL"));
}

TEST_F(SettingsTest, FlagIsWrittenBeforeAnythingIsCopied) {
  RecordingStore store;
  store.setDomain("local.tandel.helper", {{"HostPageURL", "x"}, {"AllowedOrigins", json::array{}}});
  // The store is handed in, so the recording one need not be installed as the standard store.
  HelperController::adoptLegacySettings(store);
  // One flag and two copied keys make three; filling the legacy domain with setDomain() leaves no
  // entry in the list.
  ASSERT_EQ(store.writes.size(), 3u);
  EXPECT_EQ(store.writes.front(), "AdoptedLegacySettings");
}

TEST_F(SettingsTest, FlagOfAnotherTypeCountsAsNotAdopted) {
  // A string where a boolean belongs reads as no flag at all, so the copying goes ahead.
  settings->set("AdoptedLegacySettings", "yes");
  settings->setDomain("local.tandel.helper", {{"HostPageURL", "https://old.example/host.html"}});
  HelperController::adoptLegacySettings();
  EXPECT_EQ(settings->string("HostPageURL"), "https://old.example/host.html");
}

// A row of the application table. Launch times are only compared with each other, so small numbers
// do: 90 is older than 100, and no value means that the time is unknown.
RunningApplication app(pid_t pid, std::optional<std::int64_t> launch, const char* id = "com.tandel.host",
                       bool terminated = false) {
  RunningApplication a;
  a.pid = pid;
  a.launchTime = launch;
  a.bundleIdentifier = id;
  a.terminated = terminated;
  return a;
}

TEST_F(SettingsTest, SingleInstanceDecision) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> selfLaunch;
    std::vector<RunningApplication> others;
    bool expected;
  };
  const std::optional<std::int64_t> none;
  // Only a live application with the current or the legacy identifier counts. The earlier launch
  // wins, an equal one goes to the lower pid, and a launch time missing on either side answers
  // true whatever the pids: 500 is higher than this copy's 100 and still counts.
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
    // Pid 100 lies between the 50 and the 500 of the others, so the tie on launch times can be
    // tried both ways.
    apps.self = app(100, c.selfLaunch);
    apps.apps = c.others;
    apps.apps.push_back(apps.self);  // this copy is registered too
    EXPECT_EQ(HelperController::anotherInstanceIsRunning(apps), c.expected) << c.what;
  }
}

TEST_F(SettingsTest, SingleInstanceWithoutBundleIdentifierAnswersFalse) {
  setBundle("{}");
  test::TableRunningApplications apps;
  apps.self = app(100, 100);
  // Launched at 1 against 100, this one would count as the older copy, so only the missing
  // identifier can make the answer false.
  apps.apps = {app(50, 1)};
  EXPECT_FALSE(HelperController::anotherInstanceIsRunning(apps));
}

// Goes from the weakest source to the strongest: the built-in address, the bundle's
// TandelHostPageURL, then the settings' HostPageURL when that is a string.
TEST_F(SettingsTest, HostPageURLPrecedence) {
  EXPECT_EQ(HelperController::hostPageURL(), "http://localhost:8787/host.html");
  setBundle(R"({"TandelHostPageURL": "https://build.example/a/host.html"})");
  EXPECT_EQ(HelperController::hostPageURL(), "https://build.example/a/host.html");
  settings->set("HostPageURL", 42);  // another type falls through
  EXPECT_EQ(HelperController::hostPageURL(), "https://build.example/a/host.html");
  settings->set("HostPageURL", "https://user.example/b/host.html");
  EXPECT_EQ(HelperController::hostPageURL(), "https://user.example/b/host.html");
  settings->set("HostPageURL", "");
  EXPECT_EQ(HelperController::hostPageURL(), "");
  EXPECT_FALSE(HelperController::sitePage("index.html"));
}

TEST_F(SettingsTest, SitePage) {
  auto privacy = HelperController::sitePage("privacy.html");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->text(), "http://localhost:8787/privacy.html");
  settings->set("HostPageURL", "https://user.example/dir/sub/host.html?x=1");
  // Only the last path segment is replaced: the directories /dir/sub/ and the query x=1 stay.
  EXPECT_EQ(HelperController::sitePage("version.json")->text(), "https://user.example/dir/sub/version.json?x=1");
  // None of these is a full address: the second has no scheme and no host, the third no scheme,
  // and the last has a space in its host.
  for (const char* bad : {"not a url", "host.html", "//example.com/host.html", "http://exa mple.com/"}) {
    settings->set("HostPageURL", bad);
    EXPECT_FALSE(HelperController::sitePage("index.html")) << bad;
  }
}

TEST_F(SettingsTest, AllowedOriginsAreExactAndComeFromBothSources) {
  // The two lists add up. One origin is in the bundle only, one in the settings only, and
  // both.example is in each, even twice in the settings, which changes nothing.
  setBundle(R"({"TandelAllowedOrigins": ["https://build.example", "https://both.example"]})");
  settings->set("AllowedOrigins", json::array{"https://user.example/", "https://both.example", "https://both.example"});
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (auto c : std::vector<Case>{{"https://build.example", true},
                                  {"https://user.example/", true},
                                  {"https://both.example", true},
                                  {"https://user.example", false},   // listed with a trailing slash
                                  {"https://Build.example", false},  // case is not forgiven
                                  {"http://build.example", false},
                                  {"https://build.example/", false},
                                  {"https://build.example.evil", false},
                                  {"", false},
                                  {"null", false}})
    EXPECT_EQ(HelperController::isAllowedOrigin(c.origin), c.allowed) << c.origin;

  settings->set("AllowedOrigins", json::array{"https://user.example", 7});  // not all strings: empty
  EXPECT_FALSE(HelperController::isAllowedOrigin("https://user.example"));
  // The bundle's list is read on its own, so the spoiled list in the settings takes none of its
  // origins away.
  EXPECT_TRUE(HelperController::isAllowedOrigin("https://build.example"));
}

TEST_F(SettingsTest, NoOriginIsAllowedByDefault) {
  // This is the origin of the default host page, yet it too has to be listed before it is allowed.
  EXPECT_FALSE(HelperController::isAllowedOrigin("http://localhost:8787"));
}

TEST(AppVersion, FallsBackToZero) {
  EXPECT_EQ(HelperController::versionOf(BundleInfo::fromJson(R"({"CFBundleShortVersionString": "1.4.2"})")), "1.4.2");
  EXPECT_EQ(HelperController::versionOf(BundleInfo::fromJson("{}")), "0");
  // The number 2 is not a string and counts as a missing version.
  EXPECT_EQ(HelperController::versionOf(BundleInfo::fromJson(R"({"CFBundleShortVersionString": 2})")), "0");
  // The built-in table carries the project's version.
  EXPECT_EQ(HelperController::versionOf(*BundleInfo::builtIn()), TANDEL_PROJECT_VERSION);
}

}  // namespace
}  // namespace tandel
