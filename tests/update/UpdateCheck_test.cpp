/*
 * Tests the update check from version comparison up to whole checks, using libcurl against a
 * loopback server and an event loop whose clock the test moves by hand. The fixture joins these: a
 * check sends its request through the counting client, the server answers with the reply set
 * beforehand, and the loop runs what the completion posted. A test must set the reply before the
 * check and wait for the completed count before it looks at the result, the log or the
 * notifications. The last test drives the libcurl client alone, against a site that stays silent.
 */
#include "update/UpdateCheck.h"

#include <gtest/gtest.h>

#include <future>

#include "base/SystemLog.h"
#include "platform/curl/CurlHttpGet.h"
#include "support/EventLoop.h"
#include "update/LoopbackHttpServer.h"

namespace tandel {
namespace {

using test::EventLoop;
using test::LoopbackHttpServer;

// Forwards to libcurl and, after each completion has run, posts a marker to the
// main thread: once the marker has run, whatever the completion posted has run too.
// With as many completed as started, nothing is on its way.
class CountedHttpGet : public HttpGet {
 public:
  explicit CountedHttpGet(MainThread& main) : main_(main) {}
  void get(const Url& url, double timeoutSeconds, Completion done) override {
    ++started;
    curl_.get(url, timeoutSeconds, [this, done = std::move(done)](Response response) {
      done(std::move(response));
      // The marker holds a bare `this`, so the client must still exist when the loop runs it; the
      // fixture's own reference sees to that even after a test has dropped its UpdateCheck.
      main_.post([this] { ++completed; });
    });
  }
  int started = 0;    // main thread
  int completed = 0;  // main thread

 private:
  MainThread& main_;
  CurlHttpGet curl_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The sink writes into this fixture's log, so TearDown has to put the previous one back before
  // the fixture is destroyed.
  void SetUp() override { oldSink = SystemLog::setSink([this](std::string_view line) { log.emplace_back(line); }); }
  void TearDown() override { SystemLog::setSink(std::move(oldSink)); }
  std::shared_ptr<UpdateCheck> makeCheck(const std::string& versionFile, std::string current = "1.4.2") {
    auto check = std::make_shared<UpdateCheck>(loop, http, std::move(current), Url::parse(versionFile));
    // One counter serves every check made by the fixture, so a test with several checks sees their
    // notifications added up.
    check->addObserver([this] { ++notified; });
    return check;
  }
  // Runs one check against the server's current reply and waits until it has been handled.
  void checkOnce(UpdateCheck& check) {
    // The count is compared with its value before the call, so this works repeatedly in one test,
    // provided no earlier request is still on its way. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    int before = http->completed;
    check.check();
    ASSERT_TRUE(loop.runUntil([&] { return http->completed > before; }));
  }

  // Declared before the client, which keeps a reference to it, and so destroyed after it.
  EventLoop loop;
  std::shared_ptr<CountedHttpGet> http = std::make_shared<CountedHttpGet>(loop);
  LoopbackHttpServer server;
  std::vector<std::string> log;
  SystemLog::Sink oldSink;
  int notified = 0;
};

TEST(UpdateCheckVersions, ComparisonTable) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  };
  // Parts compare as numbers, so 1.2.10 is newer than 1.2.9 although it sorts lower as text.
  // Missing parts count as zero, so 1.2 and 1.2.0 are equal and neither is newer. If either side
  // does not parse, the answer is false: 1.0.0.0.1 has five parts and is not newer even than 0.9.
  // The largest 64-bit value still compares, and one more does not parse.
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},   {"1.3", "1.2.9", true},       {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},     {"2.0", "1.9.9.9", true},     {"1.0.0.0.1", "0.9", false},
      {"1.5", "1.4 beta", false},  {"01.2", "1.1", true},        {"1.2.9", "1.2.10", false},
      {"1", "0", true},            {"0.1", "0", true},           {"+2", "1", true},
      {"1.-1", "1", false},        {"1..2", "1", false},         {"1.", "1", false},
      {"", "0", false},            {"2", "", false},             {"1.0.0.1", "1", true},
      {"9223372036854775807", "9223372036854775806", true},      {"9223372036854775808", "1", false},
      {" 2", "1", false},          {"2a", "1", false},           {"-0.1", "0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UpdateCheck::isNewer(c.candidate, c.reference), c.newer) << c.candidate << " against " << c.reference;
}

TEST(UpdateCheckVersions, Parts) {
  using Parts = std::optional<std::vector<std::int64_t>>;
  EXPECT_EQ(UpdateCheck::parts("1.4.2"), Parts({1, 4, 2}));
  EXPECT_EQ(UpdateCheck::parts("007"), Parts(std::vector<std::int64_t>{7}));
  EXPECT_EQ(UpdateCheck::parts("1.2.3.4"), Parts({1, 2, 3, 4}));
  // A sign is allowed as long as the value is not negative: -0 reads as 0, while -1 below is
  // refused.
  EXPECT_EQ(UpdateCheck::parts("-0"), Parts(std::vector<std::int64_t>{0}));
  EXPECT_EQ(UpdateCheck::parts("+0.+5"), Parts({0, 5}));
  EXPECT_EQ(UpdateCheck::parts("1.2.3.4.5"), std::nullopt);
  EXPECT_EQ(UpdateCheck::parts("-1"), std::nullopt);
  EXPECT_EQ(UpdateCheck::parts("+"), std::nullopt);
  EXPECT_EQ(UpdateCheck::parts("1.2\n"), std::nullopt);
  // This is the smallest 64-bit value, in range but negative; the next one is out of range.
  EXPECT_EQ(UpdateCheck::parts("-9223372036854775808"), std::nullopt);
  EXPECT_EQ(UpdateCheck::parts("99999999999999999999"), std::nullopt);
}

TEST_F(UpdateCheckTest, OffWithoutAddress) {
  auto check = std::make_shared<UpdateCheck>(loop, http, "1.4.2", std::nullopt);
  EXPECT_EQ(check->url(), std::nullopt);
  check->start();
  check->check();
  EXPECT_FALSE(check->started());
  EXPECT_EQ(loop.timerCount(), 0u);
  // Two whole intervals, enough for a daily timer to fire if one had been set.
  loop.advance(UpdateCheck::kIntervalSeconds * 2);
  EXPECT_EQ(http->completed, 0);
}

TEST_F(UpdateCheckTest, AnyVersionIsNewerThanZero) {
  // "0" is the program's version when its build names none.
  auto check = makeCheck(server.url("/version.json"), "0");
  EXPECT_EQ(check->current(), "0");
  // The third part decides: 0 counts as 0.0.0, which is less than 0.0.1.
  server.setReply({200, R"({"host": "0.0.1"})"});
  checkOnce(*check);
  EXPECT_EQ(check->available(), "0.0.1");
}

TEST_F(UpdateCheckTest, PublishesNewerVersionAndLogs) {
  auto check = makeCheck(server.url("/version.json"));
  EXPECT_EQ(check->current(), "1.4.2");

  server.setReply({200, R"({"host": "1.5", "notes": [1, 2]})"});
  checkOnce(*check);
  EXPECT_EQ(check->available(), "1.5");
  EXPECT_EQ(notified, 1);

  // The same version as the running one clears the entry; every successful read logs.
  server.setReply({200, R"({"host": "1.4.2"})"});
  checkOnce(*check);
  EXPECT_EQ(check->available(), std::nullopt);
  EXPECT_EQ(notified, 2);

  // Puts a version back first, so that the older 1.3.9 has something to clear.
  server.setReply({200, R"({"host": "1.6"})"});
  checkOnce(*check);
  server.setReply({200, R"({"host": "1.3.9"})"});
  checkOnce(*check);
  EXPECT_EQ(check->available(), std::nullopt);

  // A version that does not parse is a successful read that is not newer.
  server.setReply({200, R"({"host": "2.0 beta"})"});
  checkOnce(*check);
  EXPECT_EQ(check->available(), std::nullopt);

  // One line for each of the five checks, in order, the unparsable version included; only 1.5 and
  // 1.6 are marked as updates.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Tandel Host: update check: this is 1.4.2, the site offers 1.5 (update available)",
                     "Tandel Host: update check: this is 1.4.2, the site offers 1.4.2",
                     "Tandel Host: update check: this is 1.4.2, the site offers 1.6 (update available)",
                     "Tandel Host: update check: this is 1.4.2, the site offers 1.3.9",
                     "Tandel Host: update check: this is 1.4.2, the site offers 2.0 beta",
                 }));
  // The request: the version file, asking for no cached answer.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/version.json");
  EXPECT_EQ(requests[0].cacheControl, "no-cache");
}

TEST_F(UpdateCheckTest, FailuresAreSilentAndKeepTheResult) {
  struct Case {
    const char* what;
    LoopbackHttpServer::Reply reply;
  };
  // Where a body names a version it is 9.9, above the 2.0 already found, so a reply taken by
  // mistake would show in available().
  const Case cases[] = {
      {"304", {304, ""}},
      {"500 with a version", {500, R"({"host": "9.9"})"}},
      {"201 with a version", {201, R"({"host": "9.9"})"}},
      {"not JSON", {200, "<html>9.9</html>"}},
      {"empty body", {200, ""}},
      {"top level not an object", {200, R"(["9.9"])"}},
      {"host as a number", {200, R"({"host": 9.9})"}},
      {"host missing", {200, R"({"version": "9.9"})"}},
  };
  auto check = makeCheck(server.url("/version.json"));
  // The cookie is offered with the first reply, so that a client that kept cookies would send it
  // with the later requests, which are checked below.
  server.setReply({200, R"({"host": "2.0"})", {{"Set-Cookie", "session=abc; Path=/"}}});
  checkOnce(*check);
  ASSERT_EQ(check->available(), "2.0");
  // Starts the counts afresh after the successful check, so that whatever shows up from here on
  // comes from a failure.
  log.clear();
  notified = 0;

  for (const auto& c : cases) {
    server.setReply(c.reply);
    checkOnce(*check);
    EXPECT_EQ(check->available(), "2.0") << c.what;
  }
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(log.empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases) + 1);
  for (const auto& r : requests) EXPECT_EQ(r.cookie, "");

  // Nothing listening, and an address that is not HTTP.
  for (std::string address : {std::string("http://127.0.0.1:1/version.json"), std::string("file:///etc/hostname")}) {
    // A new check with no earlier result, so available() must stay empty. A failed request also
    // completes, which is what checkOnce waits for.
    auto other = makeCheck(address);
    checkOnce(*other);
    EXPECT_EQ(other->available(), std::nullopt) << address;
  }
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(UpdateCheckTest, StartSchedulesOneCheckAndOneDailyTimer) {
  server.setReply({200, R"({"host": "1.5"})"});
  auto check = makeCheck(server.url("/version.json"));
  check->start();
  check->start();
  EXPECT_TRUE(check->started());
  EXPECT_EQ(loop.timerCount(), 2u);  // the first check and the daily timer

  // Stops 0.1 s short of the first check; the second advance below covers the rest.
  loop.advance(UpdateCheck::kFirstCheckDelaySeconds - 0.1);
  loop.runUntilIdle();
  EXPECT_EQ(http->started, 0);
  EXPECT_EQ(server.requests().size(), 0u);
  loop.advance(0.1);
  ASSERT_TRUE(loop.runUntil([&] { return http->completed == 1; }));
  EXPECT_EQ(check->available(), "1.5");
  EXPECT_EQ(loop.timerCount(), 1u);

  check->start();  // again, later: still nothing new
  EXPECT_EQ(loop.timerCount(), 1u);

  // Then every 24 hours after the first call, one request each.
  server.setReply({200, R"({"host": "1.0"})"});
  // The daily timer counts from start(), not from the first check. The clock already stands at the
  // first delay, so advancing by the interval less that delay lands on one full interval.
  loop.advance(UpdateCheck::kIntervalSeconds - UpdateCheck::kFirstCheckDelaySeconds);
  ASSERT_TRUE(loop.runUntil([&] { return http->completed == 2; }));
  EXPECT_EQ(check->available(), std::nullopt);
  loop.advance(UpdateCheck::kIntervalSeconds);
  ASSERT_TRUE(loop.runUntil([&] { return http->completed == 3; }));
  // Lets anything still queued run, so that an extra request would show in the counts.
  loop.runUntilIdle();
  EXPECT_EQ(http->started, 3);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UpdateCheckTest, GoneBeforeTheAnswerDoesNothing) {
  server.setReply({200, R"({"host": "9.0"})"});
  auto check = makeCheck(server.url("/version.json"));
  check->start();
  check->check();
  // Drops the test's reference with a request on its way and both timers set. The answer still
  // arrives and is counted, but 9.0 must be neither announced nor logged, and the timers must send
  // nothing more.
  check.reset();
  ASSERT_TRUE(loop.runUntil([&] { return http->completed == 1; }));
  loop.advance(UpdateCheck::kIntervalSeconds * 2);
  loop.runUntilIdle();
  EXPECT_EQ(http->started, 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(log.empty());
}

// A site that accepts the connection and never answers.
class SilentSite {
 public:
  // The acceptor listens but nothing calls accept: the system completes the TCP connection by
  // itself, so a client connects and then waits for an answer.
  SilentSite() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  Url url() const {
    return *Url::parse("http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/version.json");
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

TEST(CurlHttpGet, GivesUpOnASilentSite) {
  SilentSite site;
  // Both promises are declared outside the client's block because the completions refer to them,
  // and the second one is completed by the client's destruction.
  std::promise<HttpGet::Response> timedOut;
  std::promise<HttpGet::Response> abandoned;
  {
    CurlHttpGet http;
    http.get(site.url(), 0.2, [&](HttpGet::Response r) { timedOut.set_value(std::move(r)); });
    // Blocks with no event loop running, so the completion has to come from another thread.
    auto first = timedOut.get_future().get();
    EXPECT_EQ(first.status, std::nullopt);
    EXPECT_NE(first.error, "");
    // Destroying the client ends a long request at once instead of waiting it out.
    http.get(site.url(), 600, [&](HttpGet::Response r) { abandoned.set_value(std::move(r)); });
  }
  // The promise is still alive here, so if the client had gone without calling the completion,
  // this would wait forever.
  auto second = abandoned.get_future().get();
  EXPECT_EQ(second.status, std::nullopt);
  EXPECT_EQ(second.error, "the request was abandoned");
}

}  // namespace
}  // namespace tandel
