/*
 * Runs JsonFileSettingsStore on real files in a temporary directory, one file "<domain>.json" for
 * each domain. Tests change settings through the store, or write the file behind its back as a
 * hand edit would, then compare values, file content, mode and log lines. The fixture diverts
 * SystemLog into a vector for the length of a test, so that messages can be counted and compared
 * word for word.
 */
#include "platform/linux/JsonFileSettingsStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/SystemLog.h"

namespace tandel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Returns the bytes as they are; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class JsonFileSettingsStoreTest : public ::testing::Test {
 protected:
  // The directory is cleared but not created, so that a test can begin without one; the store or
  // writeRaw makes it.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tandel-settings-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // The sink points into this fixture, so TearDown has to put the old one back before the
    // fixture goes.
    old = SystemLog::setSink([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      log.emplace_back(line);
    });
  }
  void TearDown() override {
    SystemLog::setSink(std::move(old));
    fs::remove_all(dir);
  }
  // Replaces the whole file in place, without the store's knowledge. The text need not be valid
  // JSON.
  void writeRaw(const std::string& domain, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / (domain + ".json"), std::ios::binary) << text;
  }

  fs::path dir;
  SystemLog::Sink old;
  // Guards the sink's appends, since stores on several threads may log. Tests read the log without
  // it, when no reader thread is running.
  std::mutex logMutex;
  std::vector<std::string> log;
};

TEST_F(JsonFileSettingsStoreTest, TypedReadsAndWritesThroughTheFile) {
  JsonFileSettingsStore store(dir, "com.tandel.host");
  EXPECT_FALSE(store.value("HostPageURL"));  // no directory, no file yet
  store.set("AdoptedLegacySettings", true);
  store.set("ConfirmTimeoutSeconds", 5);
  store.set("HostPageURL", "https://example.com/host.html");
  store.set("AllowedOrigins", json::array{"https://a.example", "https://b.example"});

  EXPECT_EQ(store.path(), dir / "com.tandel.host.json");
  // A second store shares no memory with the first, so what it returns has come through the file.
  JsonFileSettingsStore again(dir, "com.tandel.host");  // what another reader sees
  EXPECT_EQ(again.boolean("AdoptedLegacySettings"), true);
  // Written as the integer 5, read back as a double.
  EXPECT_EQ(again.number("ConfirmTimeoutSeconds"), 5.0);
  EXPECT_EQ(again.string("HostPageURL"), "https://example.com/host.html");
  EXPECT_EQ(again.stringArray("AllowedOrigins"), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Has to come before the mismatched reads below, which log.
  EXPECT_TRUE(log.empty());
  // A value of another type counts as missing.
  EXPECT_FALSE(again.string("ConfirmTimeoutSeconds"));
  EXPECT_FALSE(again.boolean("HostPageURL"));
  EXPECT_FALSE(again.number("AdoptedLegacySettings"));
  EXPECT_FALSE(again.stringArray("HostPageURL"));
}

TEST_F(JsonFileSettingsStoreTest, AValueOfTheWrongTypeIsLoggedOnceWithItsKeyAndTheTypeExpected) {
  writeRaw("com.tandel.host", R"({"AllowedOrigins": "https://studio.example.com", "ConfirmTimeoutSeconds": "30"})");
  JsonFileSettingsStore store(dir, "com.tandel.host");
  // Three reads of each key must leave one line per key, in the order of the first reads.
  for (int read = 0; read < 3; ++read) {
    EXPECT_FALSE(store.stringArray("AllowedOrigins"));
    EXPECT_FALSE(store.number("ConfirmTimeoutSeconds"));
  }
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Tandel Host: setting \"AllowedOrigins\" ignored: it should be an array of strings, not a string",
                     "Tandel Host: setting \"ConfirmTimeoutSeconds\" ignored: it should be a number, not a string"}));

  // Another wrong value is worth a line of its own; a right one, none.
  log.clear();
  // One number among the strings makes the whole array count as missing; the strings beside it are
  // not returned on their own.
  writeRaw("com.tandel.host", R"({"AllowedOrigins": ["https://studio.example.com", 7], "ConfirmTimeoutSeconds": 30})");
  EXPECT_FALSE(store.stringArray("AllowedOrigins"));
  EXPECT_FALSE(store.stringArray("AllowedOrigins"));
  EXPECT_EQ(store.number("ConfirmTimeoutSeconds"), 30.0);
  writeRaw("com.tandel.host", R"({"AllowedOrigins": ["https://studio.example.com"]})");
  EXPECT_EQ(store.stringArray("AllowedOrigins"), std::vector<std::string>{"https://studio.example.com"});
  // The two reads of the mixed array gave one line, and the corrected values added none.
  EXPECT_EQ(log, (std::vector<std::string>{"Tandel Host: setting \"AllowedOrigins\" ignored: it should be an array of "
                                           "strings, not an array that holds something other than strings"}));
}

TEST_F(JsonFileSettingsStoreTest, AReadOnlyFileIsNotReplacedAndAWritableOneKeepsItsMode) {
  const std::string text = R"({"AllowedOrigins": ["https://studio.example.com"]})";
  writeRaw("com.tandel.host", text);
  JsonFileSettingsStore store(dir, "com.tandel.host");
  // Replacing a file by a rename needs write permission on its folder, not on the file, so the
  // mode itself has to hold the store back.
  ASSERT_EQ(::chmod(store.path().c_str(), 0444), 0);
  store.set("AdoptedLegacySettings", true);
  EXPECT_EQ(readFile(store.path()), text);
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms(0444));
  EXPECT_EQ(log, (std::vector<std::string>{"Tandel Host: settings file " + store.path().string() +
                                           " is read-only; not saving \"AdoptedLegacySettings\""}));
  // Refusing to save must not stop the store from reading.
  EXPECT_EQ(store.stringArray("AllowedOrigins"), std::vector<std::string>{"https://studio.example.com"});

  log.clear();
  ASSERT_EQ(::chmod(store.path().c_str(), 0640), 0);
  store.set("AdoptedLegacySettings", true);
  EXPECT_EQ(store.boolean("AdoptedLegacySettings"), true);
  // 0640 has to survive the save, even if the content arrives in a new file with a mode of its
  // own.
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_TRUE(log.empty());
}

TEST_F(JsonFileSettingsStoreTest, ASyntaxErrorIsReportedWithItsLineAndColumn) {
  struct Case {
    std::string text;
    std::string position;  // of the first character the parser cannot take
  };
  const Case cases[] = {
      {"{\n  \"AllowedOrigins\": [\"https://a.example\",]\n}\n", "line 2, column 42"},
      {"{\"HostPageURL\": \"https://\u00e9t\u00e9.example\" \"x\"}", "line 1, column 39"},
      {"{\n  \"AllowedOrigins\": [\n", "line 3, column 1"},
  };
  for (const Case& c : cases) {
    writeRaw("com.tandel.host", c.text);
    JsonFileSettingsStore store(dir, "com.tandel.host");
    // Drops the line of the case before, so that the one counted below comes from this set().
    log.clear();
    store.set("AdoptedLegacySettings", true);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("it is not valid JSON ("), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(" at " + c.position + ")"), std::string::npos) << log[0];
  }
}

TEST_F(JsonFileSettingsStoreTest, HandEditsAreReadAtTheNextReadAndKeptByWrites) {
  writeRaw("com.tandel.host", "{\n  \"AllowedOrigins\": [\"https://mine.example\"],\n  \"MyNote\": {\"a\": [1, 2.5, null]}\n}\n");
  JsonFileSettingsStore store(dir, "com.tandel.host");
  EXPECT_EQ(store.stringArray("AllowedOrigins"), std::vector<std::string>{"https://mine.example"});
  // The store is not told of this edit; its next read must notice it.
  writeRaw("com.tandel.host", R"({"AllowedOrigins": ["https://other.example"], "MyNote": {"a": [1, 2.5, null]}})");
  EXPECT_EQ(store.stringArray("AllowedOrigins"), std::vector<std::string>{"https://other.example"});
  // The save has to start from the file as it is now. Starting from the first content read would
  // bring back mine.example, and writing just the known keys would lose MyNote.
  store.set("AdoptedLegacySettings", true);
  auto saved = json::parse(readFile(store.path())).as_object();
  EXPECT_EQ(saved.at("MyNote"), json::parse(R"({"a": [1, 2.5, null]})"));
  EXPECT_EQ(saved.at("AllowedOrigins"), json::parse(R"(["https://other.example"])"));
}

TEST_F(JsonFileSettingsStoreTest, AFileThatDoesNotParseIsNeverOverwritten) {
  // The last two texts are valid JSON but not objects, so they have no place for a key; they must
  // be left alone like the broken one.
  for (const std::string& text : {std::string("{\"AllowedOrigins\": [\"https://a.example\",]"), std::string("[1, 2]"),
                                 std::string("\"just text\"")}) {
    writeRaw("com.tandel.host", text);
    JsonFileSettingsStore store(dir, "com.tandel.host");
    log.clear();
    store.set("AdoptedLegacySettings", true);
    EXPECT_EQ(readFile(store.path()), text);
    ASSERT_EQ(log.size(), 1u) << text;
    EXPECT_NE(log[0].find(store.path().string()), std::string::npos) << log[0];
    // The refused value must not linger in memory either, where it would look saved.
    EXPECT_FALSE(store.value("AdoptedLegacySettings"));
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename(), "com.tandel.host.json") << "temporary file left behind";
  }
}

TEST_F(JsonFileSettingsStoreTest, WholeDomainOfAnotherStore) {
  JsonFileSettingsStore store(dir, "com.tandel.host");
  EXPECT_FALSE(store.domain("local.tandel.helper"));
  writeRaw("local.tandel.helper", R"({"HostPageURL": "https://old.example/host.html", "N": 3})");
  auto legacy = store.domain("local.tandel.helper");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, json::parse(R"({"HostPageURL": "https://old.example/host.html", "N": 3})").as_object());
  // Unlike a file that cannot be opened for want of descriptors, one that has turned invalid gives
  // nothing, not the content read before.
  writeRaw("local.tandel.helper", "not json");
  EXPECT_FALSE(store.domain("local.tandel.helper"));
}

TEST_F(JsonFileSettingsStoreTest, OutOfDescriptorsReadsAnswerWithTheLastContentRead) {
  JsonFileSettingsStore store(dir, "com.tandel.host");
  // Both domains are read once while descriptors are still to be had; that is the content the
  // store must fall back on later.
  store.set("AllowedOrigins", json::array{"https://a.example"});
  writeRaw("com.tandel.other", R"({"HostPageURL":"https://x.example/"})");
  ASSERT_TRUE(store.domain("com.tandel.other"));
  ASSERT_EQ(store.stringArray("AllowedOrigins"), std::vector<std::string>{"https://a.example"});

  // Every descriptor taken, under a soft limit lowered for the test.
  rlimit old{};
  // This local hides the fixture's member of the same name, which holds the log sink.
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Takes the smaller value so that the limit is never raised; at most 256 keeps the loop below
  // short.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> held;
  // Opens until the system refuses, which leaves the store no descriptor for its file.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  // Results are kept and compared after the descriptors and the limit are back, so that the checks
  // do not run short themselves.
  auto origins = store.stringArray("AllowedOrigins");
  auto other = store.domain("com.tandel.other");
  auto neverRead = store.domain("com.tandel.unread");
  store.set("HostPageURL", "https://y.example/");  // cannot read, so does not write
  for (int fd : held) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(other, (json::object{{"HostPageURL", "https://x.example/"}}));
  // A domain that was never read has no earlier content to answer with.
  EXPECT_FALSE(neverRead);
  EXPECT_FALSE(store.value("HostPageURL"));
}

TEST_F(JsonFileSettingsStoreTest, ConcurrentReadersNeverSeeAHalfWrittenFile) {
  JsonFileSettingsStore store(dir, "com.tandel.host");
  // Values large enough that a non-atomic write would be seen half done.
  const std::string a(200000, 'a'), b(300000, 'b');
  // Written before the readers start, so that a missing value counts as an error from the first
  // read.
  store.set("Big", json::string(a));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      // A store for each thread: the readers share the file with the writer, not a store object.
      JsonFileSettingsStore reader(dir, "com.tandel.host");
      while (!done) {
        auto v = reader.string("Big");
        // Counted here and checked on the main thread after the join. A missing value is as bad as
        // a mixed one.
        if (!v || (*v != a && *v != b)) ++bad;
        ++reads;
      }
    });
  // Alternates between b (even i) and a (odd i). They differ in length as well as in letter, so a
  // partly written file could not pass for either.
  for (int i = 0; i < 60; ++i) store.set("Big", json::string(i % 2 ? a : b));
  while (reads < 100) std::this_thread::yield();
  // Set after at least 100 reads, so that the test cannot pass without the readers having done any
  // work.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace tandel
