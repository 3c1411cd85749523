#include "server/LocalServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/SettingsStore.h"
#include "base/SystemLog.h"
#include "platform/linux/JsonFileSettingsStore.h"
#include "server/TestPage.h"
#include "support/EventLoop.h"

namespace tandel {
namespace {

namespace json = boost::json;
using test::PageClient;
using test::TestPage;

// Log lines written while a test runs.
class CapturedLog {
 public:
  CapturedLog() {
    old_ = SystemLog::setSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { SystemLog::setSink(std::move(old_)); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  SystemLog::Sink old_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

AudioBatch makeBatch(std::size_t size, char fill) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, static_cast<std::uint8_t>(fill));
}

std::string asString(const AudioBatch& batch) { return std::string(batch->begin(), batch->end()); }

// Takes every free file descriptor of the process, under a soft limit lowered for
// the test so that there are few to take; gives them back and restores the limit.
class DescriptorHog {
 public:
  DescriptorHog() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorHog() {
    releaseAll();
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  void takeAll() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  void releaseOne() {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }
  void releaseAll() {
    while (!held_.empty()) releaseOne();
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// A page's socket opened in advance, for when no descriptor is left to open one.
// upgrade() connects and asks for the upgrade; it answers what came back: the
// response's head, or empty when the server closed the connection without one.
class RawPage {
 public:
  RawPage() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawPage() { ::close(fd_); }
  std::string upgrade(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: " + std::string(TestPage::kAllowedOrigin) + "\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos) break;
    }
    return answer;
  }

 private:
  int fd_;
};

// What a command printed on standard output, line by line.
std::vector<std::string> outputOf(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return lines;
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The upgrade client, copied where any user may run it.
class UpgradeClient {
 public:
  UpgradeClient() {
    char folder[] = "/tmp/tandel-upgrade-client-XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    namespace fs = std::filesystem;
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(TANDEL_TEST_UPGRADE_CLIENT, folder_ / "client");
  }
  ~UpgradeClient() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  // The status lines of `count` upgrades one after another; `asUser` runs the client
  // under that uid and gid, without supplementary groups.
  std::vector<std::string> upgrade(const std::string& host, std::uint16_t port, int count,
                                   std::optional<uid_t> asUser = std::nullopt,
                                   const std::string& origin = TestPage::kAllowedOrigin) {
    std::string command;
    if (asUser) {
      std::string id = std::to_string(*asUser);
      command = "setpriv --reuid " + id + " --regid " + id + " --clear-groups ";
    }
    command += (folder_ / "client").string() + " " + host + " " + std::to_string(port) + " " + origin + " " +
               std::to_string(count);
    return outputOf(command);
  }

 private:
  std::filesystem::path folder_;
};

// The upgrade client run as another process of this user, holding its page's socket
// open from its answer until this is destroyed.
class HeldUpgrade {
 public:
  explicit HeldUpgrade(std::uint16_t port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    const char* argv[] = {TANDEL_TEST_UPGRADE_CLIENT, "127.0.0.1", portText.c_str(), TestPage::kAllowedOrigin,
                          "1", "hold", nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char byte;
    while (::read(out[0], &byte, 1) == 1 && byte != '\n') status_.push_back(byte);
    ::close(out[0]);
  }
  ~HeldUpgrade() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The answer's status line.
  const std::string& status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string status_;
};

// The bytes of this machine's established loopback connection from port `local` to
// port `remote` (IPv4) that its end has sent and not yet seen acknowledged, and that
// it has received and not yet read, as /proc/net/tcp shows them; nothing when there
// is no such connection.
std::optional<std::pair<long, long>> loopbackQueues(std::uint16_t local, std::uint16_t remote) {
  char want[64];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", local, remote);
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    const auto at = line.find(want);
    if (at == std::string::npos) continue;
    // "<local> <remote> <state> <tx_queue>:<rx_queue> ..."
    std::istringstream fields(line.substr(at));
    std::string localField, remoteField, state, queues;
    fields >> localField >> remoteField >> state >> queues;
    if (state != "01") continue;  // established; not the remains of an earlier one
    const auto colon = queues.find(':');
    return std::pair{std::strtol(queues.substr(0, colon).c_str(), nullptr, 16),
                     std::strtol(queues.substr(colon + 1).c_str(), nullptr, 16)};
  }
  return std::nullopt;
}

// Polls `done` without running the main thread, for up to 10 s.
bool waitForTrue(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

bool hasIPv6Loopback() {
  test::asio::io_context io;
  test::tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(test::tcp::v6(), ec);
  if (!ec) probe.bind(test::tcp::endpoint(test::asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void TearDown() override { server.reset(); }

  void makeServer(LocalServer::OwnerLookup ownerOf = PeerOwner::lookup) {
    server = std::make_shared<LocalServer>(
        loop, [](std::string_view origin) { return origin == TestPage::kAllowedOrigin; }, port, std::move(ownerOf));
    server->onMessage = [this](ClientID id, json::object message) {
      onMainThread = onMainThread && loop.isMainThread();
      messages.emplace_back(id, std::move(message));
    };
    server->onClientJoined = [this](ClientID id, std::string origin, pid_t peer) {
      onMainThread = onMainThread && loop.isMainThread();
      joined.push_back({id, std::move(origin), peer});
    };
    server->onClientCountChanged = [this](int count) {
      onMainThread = onMainThread && loop.isMainThread();
      counts.push_back(count);
    };
    server->onListenStatus = [this](std::optional<std::string> status) {
      onMainThread = onMainThread && loop.isMainThread();
      statuses.push_back(std::move(status));
    };
    server->start();
  }

  void startListening(LocalServer::OwnerLookup ownerOf = PeerOwner::lookup) {
    makeServer(std::move(ownerOf));
    ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }));
    ASSERT_EQ(statuses.back(), std::nullopt);
  }

  bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, 10.0); }

  std::unique_ptr<PageClient> connect(int receiveBuffer = 0) {
    std::size_t before = counts.size();
    auto page = TestPage::connect(port, TestPage::kAllowedOrigin, receiveBuffer);
    EXPECT_TRUE(page);
    EXPECT_TRUE(waitFor([&] { return counts.size() > before; }));
    return page;
  }

  // The page's identity, learnt from a message it sends.
  ClientID identify(PageClient& page) {
    std::string tag = "whoami" + std::to_string(++tags_);
    page.sendText(json::serialize(json::object{{"type", tag}}));
    std::optional<ClientID> id;
    waitFor([&] {
      for (auto& [from, message] : messages)
        if (message["type"] == tag.c_str()) id = from;
      return id.has_value();
    });
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  // Waits until the page's count of outstanding sends stops moving: its socket
  // buffers are full.
  void waitUntilStalled(ClientID id) {
    std::optional<int> last;
    int steady = 0;
    for (int i = 0; i < 500 && steady < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto now = server->pendingSends(id);
      steady = now == last ? steady + 1 : 0;
      last = now;
    }
    EXPECT_EQ(steady, 5) << "the page's writes never stalled";
  }

  static json::object readJson(PageClient& page) {
    auto message = page.read();
    EXPECT_FALSE(message.error) << message.error.message();
    EXPECT_TRUE(message.text);
    if (message.error || !message.text) return {};
    return json::parse(message.bytes).as_object();
  }

  test::EventLoop loop;
  std::uint16_t port = test::freeLoopbackPort();
  std::shared_ptr<LocalServer> server;
  std::vector<std::pair<ClientID, json::object>> messages;
  struct Joined {
    ClientID id;
    std::string origin;
    pid_t peer;
  };
  std::vector<Joined> joined;
  std::vector<int> counts;
  std::vector<std::optional<std::string>> statuses;
  bool onMainThread = true;

 private:
  int tags_ = 0;
};

// ---- Handshake and listener ----

TEST_F(LocalServerTest, OriginDecidesTheUpgradeByTheFirstOriginHeaderInAnyCase) {
  CapturedLog log;
  startListening();
  struct Case {
    std::vector<std::string> headers;
    int status;
    const char* logLine;  // nullptr: none
  } cases[] = {
      {{"Origin: https://host.example"}, 101, nullptr},
      {{"ORIGIN: https://host.example"}, 101, nullptr},
      {{"origin: https://host.example"}, 101, nullptr},
      {{"Origin: https://other.example"}, 403, "Tandel Host: rejected connection from origin 'https://other.example'"},
      {{"Origin: https://host.example", "Origin: https://other.example"}, 101, nullptr},
      {{"oRiGiN: https://other.example", "Origin: https://host.example"}, 403,
       "Tandel Host: rejected connection from origin 'https://other.example'"},
      {{}, 403, "Tandel Host: rejected connection from origin ''"},
  };
  std::vector<int> expectedCounts;
  std::vector<std::string> expectedLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("no Origin") : c.headers.front());
    EXPECT_EQ(test::rawUpgrade(port, c.headers), c.status);
    if (c.status == 101) {
      // The socket closed on return: the page came and went.
      expectedCounts.insert(expectedCounts.end(), {1, 0});
      EXPECT_TRUE(waitFor([&] { return counts.size() == expectedCounts.size(); }));
    } else {
      expectedLog.push_back(c.logLine);
    }
  }
  // A rejected page never counted: the next real page is the only one.
  auto page = connect();
  expectedCounts.push_back(1);
  EXPECT_EQ(counts, expectedCounts);
  EXPECT_EQ(log.lines(), expectedLog);
  EXPECT_TRUE(onMainThread);
}

TEST_F(LocalServerTest, AnotherUsersProgramIsRefusedOverEitherLoopbackEvenWithTheAllowedOrigin) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another uid needs root";
  CapturedLog log;
  startListening();
  UpgradeClient client;
  std::vector<std::string> hosts{"127.0.0.1"};
  if (hasIPv6Loopback()) hosts.push_back("::1");
  constexpr uid_t kOther = 54321;
  constexpr int kTries = 5;
  std::vector<int> expectedCounts;
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    // The same program as our own user is served, and counted.
    EXPECT_EQ(client.upgrade(host, port, 1), std::vector<std::string>{"HTTP/1.1 101 Switching Protocols"});
    expectedCounts.insert(expectedCounts.end(), {1, 0});
    EXPECT_TRUE(waitFor([&] { return counts.size() == expectedCounts.size(); }));
    // As another user, with the allowed origin: refused every time, never counted.
    EXPECT_EQ(client.upgrade(host, port, kTries, kOther), std::vector<std::string>(kTries, "HTTP/1.1 403 Forbidden"));
  }
  // Refused before its origin is looked at: the log names the user, not the origin.
  EXPECT_EQ(client.upgrade(hosts[0], port, 1, kOther, "https://other.example"),
            std::vector<std::string>{"HTTP/1.1 403 Forbidden"});
  auto page = connect();
  expectedCounts.push_back(1);
  EXPECT_EQ(counts, expectedCounts);
  // Named in the log, but not once per refusal.
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), hosts.size() * kTries);
  for (const auto& line : lines) EXPECT_EQ(line, "Tandel Host: rejected connection from another user (uid 54321)");
}

TEST_F(LocalServerTest, AConnectionWhoseOwnerCannotBeFoundIsRefused) {
  CapturedLog log;
  startListening([](const test::tcp::endpoint&, const test::tcp::endpoint&) {
    return PeerOwner::Answer{std::nullopt, "no socket of this machine is the other end"};
  });
  EXPECT_EQ(test::rawUpgrade(port, {"Origin: https://host.example"}), 403);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Tandel Host: rejected connection from an unknown user (no socket of this machine is "
                             "the other end)"});
  EXPECT_TRUE(counts.empty());
}

TEST_F(LocalServerTest, BusyPortIsRetriedUntilItFrees) {
  test::asio::io_context io;
  auto holder = std::make_unique<test::tcp::acceptor>(
      io, test::tcp::endpoint(test::asio::ip::address_v4::loopback(), port));
  makeServer();
  std::string busy = "Waiting for port " + std::to_string(port) + " (Address already in use)\u2026";
  // Reported, then reported again by the next attempt.
  ASSERT_TRUE(waitFor([&] { return statuses.size() >= 2; }));
  EXPECT_EQ(statuses[0], busy);
  EXPECT_EQ(statuses[1], busy);
  holder.reset();
  ASSERT_TRUE(waitFor([&] { return statuses.back() == std::nullopt; }));
  auto page = connect();
  EXPECT_EQ(counts, std::vector<int>{1});
}

TEST_F(LocalServerTest, RestartBindsWhileOldConnectionsLinger) {
  startListening();
  auto page = connect();
  server.reset();  // the server's side closes first and lingers
  statuses.clear();
  makeServer();
  ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses.front(), std::nullopt);
}

TEST_F(LocalServerTest, ListensOnLoopbackOnly) {
  startListening();
  // ::1 where the machine has it.
  test::asio::io_context io;
  test::tcp::socket v6(io);
  boost::system::error_code ec;
  v6.connect(test::tcp::endpoint(test::asio::ip::address_v6::loopback(), port), ec);
  if (ec != test::asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL &&
      ec != test::asio::error::network_unreachable) {
    EXPECT_FALSE(ec) << ec.message();
  }

  // Any other address of this machine refuses.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int tried = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto address = test::asio::ip::address_v4(
        ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    if (address.is_loopback()) continue;
    test::tcp::socket s(io);
    s.connect(test::tcp::endpoint(address, port), ec);
    EXPECT_EQ(ec, test::asio::error::connection_refused) << address.to_string();
    ++tried;
  }
  freeifaddrs(list);
  if (tried == 0) GTEST_SKIP() << "no address besides loopback";
}

TEST_F(LocalServerTest, OutOfDescriptorsRefusesNewPagesWithOneTrueLogLineAndServesTheOthers) {
  CapturedLog log;
  // The allow-list as the program reads it: from the settings file, at every upgrade.
  auto dir = std::filesystem::temp_directory_path() / ("tandel-server-fds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  JsonFileSettingsStore settings(dir, "com.tandel.test");
  settings.set("AllowedOrigins", json::array{TestPage::kAllowedOrigin});
  server = std::make_shared<LocalServer>(
      loop,
      [&settings](std::string_view origin) {
        auto allowed = settings.stringArray("AllowedOrigins").value_or(std::vector<std::string>{});
        return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
      },
      port);
  server->onMessage = [this](ClientID id, json::object message) { messages.emplace_back(id, std::move(message)); };
  server->onClientCountChanged = [this](int count) { counts.push_back(count); };
  server->onListenStatus = [this](std::optional<std::string> status) { statuses.push_back(std::move(status)); };
  server->start();
  ASSERT_TRUE(waitFor([&] { return !statuses.empty(); }));

  auto served = connect();
  ClientID id = identify(*served);
  // Once before: UndefinedBehaviorSanitizer's type check opens a pipe the first
  // time it meets a type at an address, and has no descriptor for it below.
  server->send(json::object{{"type", "before"}}, id);
  EXPECT_EQ(readJson(*served), (json::object{{"type", "before"}}));
  RawPage noneLeft, lastOne, another;
  {
    DescriptorHog hog;
    hog.takeAll();
    // No descriptor to accept into, and one accepted into the last one: both are
    // closed without an answer, not refused as if their origin were not allowed.
    EXPECT_EQ(noneLeft.upgrade(port), "");
    hog.releaseOne();
    EXPECT_EQ(lastOne.upgrade(port), "");
    // The page already connected is served on.
    server->send(json::object{{"type", "still"}}, id);
    EXPECT_EQ(readJson(*served), (json::object{{"type", "still"}}));
    EXPECT_EQ(another.upgrade(port), "");
  }
  // Descriptors free again: the next page is served at once.
  auto next = connect();
  EXPECT_TRUE(next);
  EXPECT_EQ(counts, (std::vector<int>{1, 2}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Tandel Host: refusing new connections: Too many open files"});
  EXPECT_EQ(statuses, std::vector<std::optional<std::string>>{std::nullopt});
  server.reset();
  std::filesystem::remove_all(dir);
}

// ---- The table and its counts ----

TEST_F(LocalServerTest, CountsFollowPagesInOrderAndIdentitiesAreNeverReused) {
  startListening();
  auto a = connect();
  auto b = connect();
  ClientID idA = identify(*a);
  ClientID idB = identify(*b);
  EXPECT_NE(idA, idB);
  a->abort();
  ASSERT_TRUE(waitFor([&] { return counts.size() == 3; }));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
  EXPECT_FALSE(server->isConnected(idA));
  EXPECT_TRUE(server->isConnected(idB));

  auto c = connect();
  ClientID idC = identify(*c);
  EXPECT_NE(idC, idA);
  EXPECT_NE(idC, idB);
  EXPECT_TRUE(onMainThread);
}

TEST_F(LocalServerTest, AJoiningPageNamesTheProcessAtTheOtherEnd) {
  startListening();
  {
    HeldUpgrade other(port);
    ASSERT_EQ(other.status(), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(waitFor([&] { return joined.size() == 1; }));
    EXPECT_EQ(joined[0].peer, other.pid());
    EXPECT_EQ(joined[0].origin, TestPage::kAllowedOrigin);
  }
  auto page = connect();
  ASSERT_TRUE(waitFor([&] { return joined.size() == 2; }));
  EXPECT_EQ(joined[1].peer, ::getpid());
  EXPECT_EQ(joined[1].id, identify(*page));
  EXPECT_TRUE(onMainThread);
}

// ---- Reception ----

TEST_F(LocalServerTest, OnlyTextHoldingAnObjectReachesOnMessageAndReadingGoesOn) {
  startListening();
  auto page = connect();
  ClientID id = identify(*page);
  messages.clear();
  page->sendText("[1,2]");
  page->sendText("42");
  page->sendText("{\"type\":");
  page->sendText("\"hello\"");
  page->sendBinary("{\"type\":\"binary\"}");
  page->sendText("{\"type\":\"hello\",\"n\":1}");
  page->sendText("{\"type\":\"list\"}");
  // Delivered also while a modal run holds the main thread.
  EXPECT_TRUE(loop.runModal([&] { return messages.size() >= 2; }));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first, id);
  EXPECT_EQ(messages[0].second, (json::object{{"type", "hello"}, {"n", 1}}));
  EXPECT_EQ(messages[1].first, id);
  EXPECT_EQ(messages[1].second, (json::object{{"type", "list"}}));
  EXPECT_EQ(counts, std::vector<int>{1});
  EXPECT_TRUE(onMainThread);
}

TEST_F(LocalServerTest, APageThatFloodsMessagesDoesNotGetAheadOfAnother) {
  startListening();
  auto flooding = connect();
  auto other = connect();
  ClientID floodingID = identify(*flooding);
  ClientID otherID = identify(*other);
  messages.clear();
  // Sent while the main thread handles nothing: the server reads the flood's first
  // message and the other page's, and the flood's next only once the first is handled.
  for (int i = 0; i < 2000; ++i) flooding->sendText("{\"type\":\"list\"}");
  other->sendText("{\"type\":\"hello\"}");
  // The server has taken the other page's message from its socket: the page's end
  // has seen all it sent acknowledged, and nothing waits in the kernel at the
  // server's end.
  ASSERT_TRUE(waitForTrue([&] {
    const auto page = loopbackQueues(other->localPort(), port), server = loopbackQueues(port, other->localPort());
    return page && server && page->first == 0 && server->second == 0;
  }));
  auto otherAt = [&] {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.first == otherID; });
  };
  ASSERT_TRUE(waitFor([&] { return otherAt() != messages.end(); }));
  EXPECT_LE(otherAt() - messages.begin(), 2);
  // The flood is still delivered whole, in order.
  ASSERT_TRUE(waitFor([&] { return messages.size() == 2001; }));
  for (const auto& [from, message] : messages) EXPECT_TRUE(from == floodingID || from == otherID);
}

TEST_F(LocalServerTest, APageIsReadOnWhileItsOwnMessageHoldsAModalRun) {
  startListening();
  auto page = connect();
  bool stopSeenInModal = false;
  server->onMessage = [&](ClientID, json::object message) {
    messages.emplace_back(0, message);
    // As the consent dialog does: a modal run inside the handling of "start".
    if (message["type"] == "start")
      stopSeenInModal = loop.runModal([&] { return messages.back().second["type"] == "stop"; });
  };
  page->sendText("{\"type\":\"start\"}");
  page->sendText("{\"type\":\"stop\"}");
  ASSERT_TRUE(waitFor([&] { return messages.size() == 2; }));
  EXPECT_TRUE(stopSeenInModal);
}

TEST_F(LocalServerTest, CloseFrameEndsThePage) {
  startListening();
  auto page = connect();
  ClientID id = identify(*page);
  page->close();
  ASSERT_TRUE(waitFor([&] { return counts.size() == 2; }));
  EXPECT_EQ(counts, (std::vector<int>{1, 0}));
  EXPECT_FALSE(server->isConnected(id));
}

TEST_F(LocalServerTest, MessagesAboveTheLimitEndThePageWithOneCountReport) {
  startListening();
  auto page = connect();
  messages.clear();
  // Exactly at the limit: delivered.
  std::string prefix = "{\"type\":\"big\",\"pad\":\"";
  std::string atLimit = prefix + std::string(65536 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), 65536u);
  page->sendText(atLimit);
  ASSERT_TRUE(waitFor([&] { return messages.size() == 1; }));

  std::string overLimit = prefix + std::string(65537 - prefix.size() - 2, 'x') + "\"}";
  page->sendText(overLimit);
  auto reply = page->read();
  EXPECT_TRUE(reply.error);  // the connection ends
  ASSERT_TRUE(waitFor([&] { return counts.size() == 2; }));
  // The read error and the end of the connection make one report; a new page is
  // reported next.
  auto next = connect();
  EXPECT_EQ(counts, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(messages.size(), 1u);
}

// ---- Sending ----

TEST_F(LocalServerTest, RepliesKeepTheirOrderAndBroadcastsReachEveryPage) {
  startListening();
  auto a = connect();
  auto b = connect();
  ClientID idA = identify(*a);
  server->send(json::object{{"type", "hello"}, {"version", 1}}, idA);
  server->send(json::object{{"type", "bad"}, {"x", std::nan("")}}, idA);  // not representable: not sent
  server->broadcast(json::object{{"type", "stopped"}});
  EXPECT_EQ(readJson(*a), (json::object{{"type", "hello"}, {"version", 1}}));
  EXPECT_EQ(readJson(*a), (json::object{{"type", "stopped"}}));
  EXPECT_EQ(readJson(*b), (json::object{{"type", "stopped"}}));
}

TEST_F(LocalServerTest, AudioGoesToTheRecipientOnly) {
  startListening();
  auto a = connect();
  auto b = connect();
  ClientID idA = identify(*a);
  ClientID idB = identify(*b);
  auto mark = [&](const char* n) { server->broadcast(json::object{{"type", "mark"}, {"n", n}}); };
  auto expectMark = [&](PageClient& page, const char* n) {
    EXPECT_EQ(readJson(page), (json::object{{"type", "mark"}, {"n", n}}));
  };

  server->broadcastAudio(makeBatch(3840, 'n'));  // no recipient yet: dropped
  server->setAudioRecipient(idA);
  AudioBatch first = makeBatch(3840, 'a');
  server->broadcastAudio(first);
  mark("1");
  auto audio = a->read();
  EXPECT_FALSE(audio.text);
  EXPECT_EQ(audio.bytes, asString(first));
  expectMark(*a, "1");
  expectMark(*b, "1");

  // A page that connects later gets no audio. Three cycles handed over at once are
  // three messages.
  auto c = connect();
  auto three = std::make_shared<std::vector<std::uint8_t>>();
  for (char fill : {'b', 'x', 'y'}) three->insert(three->end(), 3840, std::uint8_t(fill));
  server->broadcastAudio(three, 3);
  mark("2");
  EXPECT_EQ(a->read().bytes, std::string(3840, 'b'));
  EXPECT_EQ(a->read().bytes, std::string(3840, 'x'));
  EXPECT_EQ(a->read().bytes, std::string(3840, 'y'));
  expectMark(*a, "2");
  expectMark(*b, "2");
  expectMark(*c, "2");

  // Moving the audio, then clearing it.
  server->setAudioRecipient(idB);
  server->broadcastAudio(makeBatch(16, 'c'));
  server->setAudioRecipient(std::nullopt);
  server->broadcastAudio(makeBatch(16, 'd'));
  mark("3");
  expectMark(*a, "3");
  EXPECT_EQ(b->read().bytes, std::string(16, 'c'));
  expectMark(*b, "3");
  expectMark(*c, "3");
}

TEST_F(LocalServerTest, StalledPageHasAudioSkippedButJsonQueuedAndResumesAfterDraining) {
  startListening();
  auto page = connect(4096);
  ClientID id = identify(*page);
  server->setAudioRecipient(id);

  // One shared batch: each send still queued here holds one reference to it. The
  // kernel's buffers take some megabytes too; they count towards the limit.
  AudioBatch batch = makeBatch(65536, 's');
  for (int i = 0; i < 600; ++i) server->broadcastAudio(batch);
  waitUntilStalled(id);
  const int queued = server->pendingSends(id).value_or(-1);
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, 201);
  EXPECT_EQ(batch.use_count(), 1 + queued);

  server->send(json::object{{"type", "queued"}}, id);
  EXPECT_EQ(server->pendingSends(id), queued + 1);  // JSON is never skipped
  for (int i = 0; i < 50; ++i) server->broadcastAudio(batch);
  EXPECT_EQ(server->pendingSends(id), queued + 1);
  EXPECT_EQ(batch.use_count(), 1 + queued);

  // Draining: the waiting audio, then the JSON, then fresh audio again. What
  // waited, here and in the kernel, is the limit's worth of batches.
  int audioBefore = 0;
  for (;;) {
    auto message = page->read();
    ASSERT_FALSE(message.error) << message.error.message();
    if (message.text) {
      EXPECT_EQ(json::parse(message.bytes), (json::object{{"type", "queued"}}));
      break;
    }
    ++audioBefore;
  }
  EXPECT_GE(audioBefore, 200);
  EXPECT_LE(audioBefore, 203);
  AudioBatch after = makeBatch(3840, 'r');
  server->broadcastAudio(after);
  EXPECT_EQ(page->read().bytes, asString(after));
  EXPECT_TRUE(waitFor([&] { return server->pendingSends(id) == 0; }));
}

TEST_F(LocalServerTest, SendsToAPageThatHasJustGoneReportNothingAndSettle) {
  startListening();
  auto gone = connect(4096);
  auto other = connect();
  ClientID id = identify(*gone);
  server->setAudioRecipient(id);
  AudioBatch batch = makeBatch(65536, 'g');
  for (int i = 0; i < 300; ++i) server->broadcastAudio(batch);
  waitUntilStalled(id);
  EXPECT_GT(server->pendingSends(id), 0);

  messages.clear();
  gone->abort();
  server->send(json::object{{"type", "late"}}, id);
  server->broadcastAudio(batch);
  ASSERT_TRUE(waitFor([&] { return counts.size() == 3; }));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 1}));
  EXPECT_FALSE(server->isConnected(id));
  EXPECT_EQ(server->pendingSends(id), std::nullopt);
  server->send(json::object{{"type", "later"}}, id);
  // Every send handed to the dead connection completed: nothing holds the batch.
  EXPECT_TRUE(waitFor([&] { return batch.use_count() == 1; }));
  EXPECT_TRUE(messages.empty());

  server->broadcast(json::object{{"type", "stopped"}});
  EXPECT_EQ(readJson(*other), (json::object{{"type", "stopped"}}));
}

}  // namespace
}  // namespace tandel
