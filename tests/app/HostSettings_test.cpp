#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/HostSettings.h"
#include "base/BuildInfo.h"
#include "support/MemorySettingsStore.h"

namespace tandel {
namespace {

namespace json = boost::json;

// A fresh settings store for each test, read through HostSettings with a build that
// names nothing unless the test gives one.
class SettingsTest : public ::testing::Test {
 protected:
  HostSettings host(HostSettings::Build build = {}) const { return HostSettings(settings, std::move(build)); }

  std::shared_ptr<test::MemorySettingsStore> settings = std::make_shared<test::MemorySettingsStore>();
};

// Records the order of writes.
class RecordingStore : public test::MemorySettingsStore {
 public:
  std::vector<std::string> writes;
  void set(std::string_view key, json::value v) override {
    writes.emplace_back(key);
    MemorySettingsStore::set(key, std::move(v));
  }
};

TEST_F(SettingsTest, FirstStartCopiesOnlyMissingKeysAndSecondStartNothing) {
  settings->set("AllowedOrigins", json::array{"https://mine.example"});
  settings->setDomain("local.tandel.helper",
                      {{"HostPageURL", "https://old.example/host.html"},
                       {"AllowedOrigins", json::array{"https://old.example"}},
                       {"ConfirmTimeoutSeconds", 12.5}});
  host().adoptLegacySettings();

  EXPECT_EQ(settings->string("HostPageURL"), "https://old.example/host.html");
  EXPECT_EQ(settings->stringArray("AllowedOrigins"), std::vector<std::string>{"https://mine.example"});
  EXPECT_EQ(settings->value("ConfirmTimeoutSeconds"), json::value(12.5));  // kept with its type
  EXPECT_EQ(settings->boolean("AdoptedLegacySettings"), true);

  settings->setDomain("local.tandel.helper", {{"UpdateCheckURL", "https://old.example/v.json"}});
  host().adoptLegacySettings();
  EXPECT_FALSE(settings->value("UpdateCheckURL"));
}

TEST_F(SettingsTest, NoLegacyDomainStillSetsTheFlagSoALaterOneIsIgnored) {
  host().adoptLegacySettings();
  EXPECT_EQ(settings->boolean("AdoptedLegacySettings"), true);
  settings->setDomain("local.tandel.helper", {{"HostPageURL", "https://old.example/host.html"}});
  host().adoptLegacySettings();
  EXPECT_FALSE(settings->value("HostPageURL"));
}

TEST_F(SettingsTest, FlagIsWrittenBeforeAnythingIsCopied) {
  auto store = std::make_shared<RecordingStore>();
  store->setDomain("local.tandel.helper", {{"HostPageURL", "x"}, {"AllowedOrigins", json::array{}}});
  HostSettings(store, {}).adoptLegacySettings();
  ASSERT_EQ(store->writes.size(), 3u);
  EXPECT_EQ(store->writes.front(), "AdoptedLegacySettings");
}

TEST_F(SettingsTest, FlagOfAnotherTypeCountsAsNotAdopted) {
  settings->set("AdoptedLegacySettings", "yes");
  settings->setDomain("local.tandel.helper", {{"HostPageURL", "https://old.example/host.html"}});
  host().adoptLegacySettings();
  EXPECT_EQ(settings->string("HostPageURL"), "https://old.example/host.html");
}

TEST_F(SettingsTest, HostPageURLPrecedence) {
  EXPECT_EQ(host().hostPageURL(), "http://localhost:8787/host.html");
  const HostSettings built = host({.hostPageURL = "https://build.example/a/host.html"});
  EXPECT_EQ(built.hostPageURL(), "https://build.example/a/host.html");
  settings->set("HostPageURL", 42);  // another type falls through
  EXPECT_EQ(built.hostPageURL(), "https://build.example/a/host.html");
  settings->set("HostPageURL", "https://user.example/b/host.html");
  EXPECT_EQ(built.hostPageURL(), "https://user.example/b/host.html");
  settings->set("HostPageURL", "");
  EXPECT_EQ(built.hostPageURL(), "");
  EXPECT_FALSE(built.sitePage("index.html"));
  // Without a store the build's values alone apply.
  EXPECT_EQ(HostSettings(nullptr, {.hostPageURL = "https://build.example/a/host.html"}).hostPageURL(),
            "https://build.example/a/host.html");
  EXPECT_EQ(HostSettings(nullptr, {}).hostPageURL(), "http://localhost:8787/host.html");
}

TEST_F(SettingsTest, SitePage) {
  auto privacy = host().sitePage("privacy.html");
  ASSERT_TRUE(privacy);
  EXPECT_EQ(privacy->text(), "http://localhost:8787/privacy.html");
  settings->set("HostPageURL", "https://user.example/dir/sub/host.html?x=1");
  EXPECT_EQ(host().sitePage("version.json")->text(), "https://user.example/dir/sub/version.json?x=1");
  for (const char* bad : {"not a url", "host.html", "//example.com/host.html", "http://exa mple.com/"}) {
    settings->set("HostPageURL", bad);
    EXPECT_FALSE(host().sitePage("index.html")) << bad;
  }
}

TEST_F(SettingsTest, AllowedOriginsAreExactAndComeFromBothSources) {
  const HostSettings s = host({.allowedOrigins = {"https://build.example", "https://both.example"}});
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
    EXPECT_EQ(s.isAllowedOrigin(c.origin), c.allowed) << c.origin;

  settings->set("AllowedOrigins", json::array{"https://user.example", 7});  // not all strings: empty
  EXPECT_FALSE(s.isAllowedOrigin("https://user.example"));
  EXPECT_TRUE(s.isAllowedOrigin("https://build.example"));

  // A copy made earlier (the server's origin policy holds one) sees the next edit.
  const HostSettings copy = s;
  settings->set("AllowedOrigins", json::array{"https://later.example"});
  EXPECT_TRUE(copy.isAllowedOrigin("https://later.example"));
  settings->remove("AllowedOrigins");
  EXPECT_FALSE(copy.isAllowedOrigin("https://later.example"));
}

TEST_F(SettingsTest, NoOriginIsAllowedByDefault) {
  EXPECT_FALSE(host().isAllowedOrigin("http://localhost:8787"));
  EXPECT_FALSE(HostSettings(nullptr, {}).isAllowedOrigin("http://localhost:8787"));
}

TEST_F(SettingsTest, UpdateCheckURL) {
  // Neither the setting nor a host page named by the build: off, even with the
  // user's host page.
  settings->set("HostPageURL", "https://example.test/app/host.html");
  EXPECT_EQ(host().updateCheckURL(), std::nullopt);
  // A host page named by the build selects the page beside the host page in force.
  const HostSettings built = host({.hostPageURL = "https://build.example/host.html"});
  EXPECT_EQ(built.updateCheckURL(), Url::parse("https://example.test/app/version.json"));
  // ... but not when that host page does not parse.
  settings->set("HostPageURL", "not a url");
  EXPECT_EQ(built.updateCheckURL(), std::nullopt);
  settings->remove("HostPageURL");
  EXPECT_EQ(built.updateCheckURL(), Url::parse("https://build.example/version.json"));
  // A setting holding text wins, and when it does not parse nothing else is consulted.
  settings->set("UpdateCheckURL", "https://other.test/v.json");
  EXPECT_EQ(built.updateCheckURL(), Url::parse("https://other.test/v.json"));
  settings->set("UpdateCheckURL", "not a url");
  EXPECT_EQ(built.updateCheckURL(), std::nullopt);
  // A setting of another type counts as missing.
  settings->set("UpdateCheckURL", 3);
  EXPECT_EQ(built.updateCheckURL(), Url::parse("https://build.example/version.json"));
}

TEST(HostSettingsBuild, VersionFallsBackToZeroAndThisBuildIsBuildInfo) {
  EXPECT_EQ(HostSettings(nullptr, {.version = "1.4.2"}).appVersion(), "1.4.2");
  EXPECT_EQ(HostSettings(nullptr, {}).appVersion(), "0");
  // This build's facts are the generated constants; the version is the project's.
  const HostSettings::Build build = HostSettings::thisBuild();
  EXPECT_EQ(build.version, TANDEL_PROJECT_VERSION);
  EXPECT_EQ(HostSettings(nullptr).appVersion(), TANDEL_PROJECT_VERSION);
  EXPECT_EQ(build.buildNumber, BuildInfo::kBuildNumber);
  EXPECT_EQ(build.hostPageURL, BuildInfo::kHostPageURL);
  EXPECT_EQ(build.allowedOrigins, std::vector<std::string>(BuildInfo::kAllowedOrigins.begin(), BuildInfo::kAllowedOrigins.end()));
}

}  // namespace
}  // namespace tandel
