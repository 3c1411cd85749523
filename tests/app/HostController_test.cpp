/*
 * Drives a whole HostController from outside: pages connect to its server and send JSON requests,
 * a simulated sound server stands in for the audio system, and a scripted dialog answers for the
 * user. A request runs from a page's message through the check of its target and the consent
 * dialog to a capture, whose "started", "stopped" and "error" texts and audio frames come back to
 * the pages. Everything runs on one event loop, whose time a test moves with advance() and whose
 * traffic it waits for with runUntil(). Before a test claims that nothing was sent it calls
 * settle(), since a message still under way would go unseen.
 */
#include "app/HostController.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <set>

#include "app/ScriptedConsentDialog.h"
#include "base/ProcessApplications.h"
#include "audio/TapCapture.h"
#include "audio/support/SimulatedSoundServer.h"
#include "server/LocalServer.h"
#include "support/EventLoop.h"
#include "support/MemorySettingsStore.h"
#include "support/PageClient.h"
#include "support/FreeLoopbackPort.h"

namespace tandel {
namespace {

namespace json = boost::json;
using test::PageClient;
using test::SimulatedSoundServer;
using Response = ConsentDialog::Response;

// The one origin that the fixture puts on the allowed list, and the one its pages connect with.
constexpr const char* kOrigin = "http://pages.test";

// The applications of processes from a table that the test fills; counts the questions.
class TableProcessApplications : public ProcessApplications {
 public:
  std::map<pid_t, std::string> table;
  // Counts lookups that find nothing as well, so a test can tell whether the controller asked at
  // all, and how often.
  int asked = 0;

  std::optional<std::string> applicationOf(pid_t pid) override {
    ++asked;
    auto found = table.find(pid);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }
};

// Throws when the message has no "type", so a malformed message ends the test instead of passing
// as an empty type.
std::string typeOf(const json::object& m) { return std::string(m.at("type").as_string()); }
json::object obj(const char* text) { return json::parse(text).as_object(); }

// A page of these tests: the page client, less the answers to settle()'s probes.
class Page : public PageClient {
 public:
  using PageClient::PageClient;

  // Leaves messages out by their position and not by their content: an answer to a "list" that the
  // test itself sent looks the same as a probe's answer and must stay in. The positions in the
  // result are therefore those a test would count without any probes.
  std::vector<json::object> texts() const {
    const auto all = PageClient::texts();
    std::vector<json::object> kept;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!probeAnswers_.count(i)) kept.push_back(all[i]);
    return kept;
  }
  // Correct because a position is noted only for a message already received, and each only once,
  // as the notes are a set.
  std::size_t textCount() const { return PageClient::textCount() - probeAnswers_.size(); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : texts()) out.push_back(typeOf(m));
    return out;
  }
  void clear() {
    // The noted positions belong to the list emptied here. Kept any longer, they would hide the
    // first new messages and make textCount() too small.
    PageClient::clear();
    probeAnswers_.clear();
  }
  void close(bool abrupt = false) {
    // Set before the connection closes, so that settle() no longer waits for an answer this page
    // cannot get.
    left_ = true;
    PageClient::close(abrupt);
  }
  bool left() const { return left_; }

  // Sends "list" and runs the loop until its answer ("hello", "apps") is in: what
  // the program sent the page before has arrived by then.
  bool probe(test::EventLoop& loop) {
    // Only messages from this position on can be the answer; an earlier "hello" and "apps" pair
    // must not be taken for it.
    const std::size_t from = PageClient::textCount();
    send({{"type", "list"}});
    std::size_t at = 0;
    const bool answered = loop.runUntil([&] {
      // Other messages may come in ahead of the answer, so the whole tail is searched again each
      // time. The answer is two messages, hence the bound: with `from` at 3 and four messages
      // received, there is no pair to look at yet.
      const auto all = PageClient::texts();
      for (std::size_t i = from; i + 1 < all.size(); ++i)
        if (typeOf(all[i]) == "hello" && typeOf(all[i + 1]) == "apps") {
          at = i;
          return true;
        }
      return false;
    });
    // Noted only when the answer is in; after a failed probe, a late answer would show up in
    // texts() like any other message.
    if (answered) probeAnswers_.insert({at, at + 1});
    return answered;
  }

 private:
  // Positions in the list of PageClient, not in the filtered one that texts() returns.
  std::set<std::size_t> probeAnswers_;
  bool left_ = false;
};

// A controller with its real server on a free loopback port, the simulated sound
// server, a scripted dialog and pages that are real WebSocket clients.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parts come in the order in which they need each other: the sinks before the process that
    // plays to them, since it names them by their ids, and the controller last, since it is given
    // all the rest.
    settings = std::make_shared<test::MemorySettingsStore>();
    settings->set("AllowedOrigins", json::array{kOrigin});
    speakers = audio.addSink("spk", "Speakers", 48000, 2);
    headphones = audio.addSink("hp", "Headphones", 44100, 2);
    audio.putProcess({player, "com.example.player", "Player", true, true, {speakers}});
    port = test::freeLoopbackPort();
    // The controller's settings share the fixture's store, so a test can change a value while the
    // controller runs and see it used by the next request.
    controller = HostController::create(loop, audio, dialog, HostSettings(settings), port, &applications);
  }
  void TearDown() override {
    // The pages go while the server at their other end still exists, and the controller goes while
    // the loop, the sound server and the dialog it was given still do.
    pages.clear();
    controller.reset();
  }

  // Connects a new page and waits until the controller has counted it.
  Page& connect() {
    const int before = controller->connectedPages();
    std::unique_ptr<Page> page;
    // A controller just created may not be listening yet. Each failed attempt runs the loop for
    // 0.02 seconds so that the server can get there; 200 attempts make 4 seconds before the test
    // gives up.
    for (int attempt = 0; attempt < 200 && !page; ++attempt) {
      try {
        page = std::make_unique<Page>(port, kOrigin);
      } catch (const std::exception&) {
        loop.runFor(0.02);
      }
    }
    if (!page) throw std::runtime_error("the server never listened");
    // The client's side may be connected before the controller knows the page. Waiting for the
    // count makes sure that a message sent next, or a look at the controller's pages(), finds it
    // there.
    EXPECT_TRUE(loop.runUntil([&] { return controller->connectedPages() == before + 1; }));
    // Each page has its own allocation, so the references handed out earlier stay valid while the
    // vector grows.
    pages.push_back(std::move(page));
    return *pages.back();
  }

  void disconnect(Page& page) {
    // The page stays in `pages` after this, so its messages can still be read; settle() passes
    // over it because it has left.
    const int before = controller->connectedPages();
    page.close();
    EXPECT_TRUE(loop.runUntil([&] { return controller->connectedPages() == before - 1; }));
  }

  // Waits for the page to hold `count` text messages.
  bool receive(Page& page, std::size_t count) {
    // True also when more than `count` have arrived. A test that means exactly that many calls
    // settle() and then compares textCount().
    return loop.runUntil([&] { return page.textCount() >= count; });
  }
  // Lets in-flight messages arrive, so a test can tell that none was sent: each page
  // still connected is answered a probe, which comes after everything sent before.
  void settle() {
    // The pages have separate connections with no order between them, so an answer on one says
    // nothing about the others and each needs a probe of its own.
    for (auto& page : pages) {
      if (!page->left()) {
        EXPECT_TRUE(page->probe(loop));
      }
    }
  }

  // The plain form of the request, with one target as a string. Tests that need an array of
  // targets, an "exclude" or a left-out option send their own text.
  json::object start(std::string target, bool muteApp = false, std::int64_t firstChannel = 0) {
    return {{"type", "start"}, {"target", target}, {"muteApp", muteApp}, {"firstChannel", firstChannel}};
  }
  static json::object stop() { return {{"type", "stop"}}; }

  // Declared ahead of what works on it: members are built in this order and destroyed in reverse,
  // so the loop is there before the dialog that takes it and goes after the dialog, the controller
  // and the pages.
  test::EventLoop loop;
  TableProcessApplications applications;
  SimulatedSoundServer audio;
  test::ScriptedConsentDialog dialog{loop};
  std::shared_ptr<test::MemorySettingsStore> settings;
  std::uint32_t speakers = 0, headphones = 0;
  static constexpr pid_t player = 501;
  std::uint16_t port = 0;
  std::shared_ptr<HostController> controller;
  // Filled by connect() in the order of connection; pages that have left stay in it until the test
  // ends or clears it.
  std::vector<std::unique_ptr<Page>> pages;
};

// --- Greeting ------------------------------------------------------------------

TEST_F(ControllerTest, HelloAndListEachAnswerHelloThenTheAppsInListOrder) {
  // Listed although it is not playing: the second flag, false here, comes back as "playing":
  // false.
  audio.putProcess({502, "com.example.radio", "Radio", true, false, {speakers}});
  auto& page = connect();
  for (const char* type : {"hello", "list"}) {
    page.clear();
    page.send({{"type", type}});
    ASSERT_TRUE(receive(page, 2));
    // Two messages are in by now; this shows that no third one follows them.
    settle();
    auto texts = page.texts();
    ASSERT_EQ(texts.size(), 2u) << type;
    EXPECT_EQ(texts[0], (json::object{{"type", "hello"}, {"version", 1}, {"app", controller->settings().appVersion()}}));
    EXPECT_EQ(typeOf(texts[1]), "apps");
    const json::array expected = {
        json::object{{"id", "com.example.player"}, {"name", "Player"}, {"playing", true}},
        json::object{{"id", "com.example.radio"}, {"name", "Radio"}, {"playing", false}},
    };
    EXPECT_EQ(texts[1].at("apps").as_array(), expected) << type;
  }
}

TEST_F(ControllerTest, WithNoAudioApplicationTheAppsArrayIsEmpty) {
  audio.removeProcess(player);
  auto& page = connect();
  page.send({{"type", "hello"}});
  ASSERT_TRUE(receive(page, 2));
  // The field itself must still be sent, as at() throws when it is missing.
  EXPECT_TRUE(page.texts()[1].at("apps").as_array().empty());
}

TEST_F(ControllerTest, UnknownTypesGetUnknownMessageAndNothingElse) {
  auto& page = connect();
  // A type is compared with its case, and a type that is a number, null or missing is as unknown
  // as a wrong word. Each of the six messages gets one error of its own.
  const std::vector<std::string> messages = {R"({"type":"Hello"})", R"({"type":"LIST"})", R"({"type":7})",
                                             R"({"target":"x"})", R"({"type":"bogus"})", R"({"type":null})"};
  for (const auto& text : messages) page.sendText(text);
  ASSERT_TRUE(receive(page, messages.size()));
  settle();
  ASSERT_EQ(page.textCount(), messages.size());
  for (const auto& m : page.texts()) EXPECT_EQ(m, (json::object{{"type", "error"}, {"message", "Unknown message"}}));
}

// The page's own application: the process at the other end of its connection is one
// of its audio processes, or belongs to it as the desktop knows.
TEST_F(ControllerTest, ThePagesOwnApplicationIsMarkedInItsAppsOnly) {
  // Process ids above the kernel's highest, so that none is this test's own.
  constexpr pid_t browserAudio = 4200001, byID = 4200002, bySubID = 4200003, byPrefix = 4200004, other = 4200005;
  // This process is known twice: the sound server lists it under the browser, and the table below
  // gives it to org.other. It is marked all the same, so being one of the application's audio
  // processes is enough, whatever the table says.
  audio.putProcess({browserAudio, "org.example.browser", "Browser", true, true, {speakers}});
  // Identifiers match downwards only: org.example.browser.gpu belongs to org.example.browser,
  // while the shorter org.example does not.
  applications.table = {{byID, "org.example.browser"}, {bySubID, "org.example.browser.gpu"},
                        {byPrefix, "org.example"}, {other, "org.other"}, {browserAudio, "org.other"}};
  struct Case {
    pid_t peer;
    bool withApplications;
    bool marked;  // the browser; nothing else ever is
  };
  // Peer 0 is no process, so nothing is asked and nothing marked. Without the table, byID can no
  // longer be matched, but browserAudio still can, since the sound server's own list is enough for
  // it.
  const Case cases[] = {
      {browserAudio, true, true}, {byID, true, true},   {bySubID, true, true},        {byPrefix, true, false},
      {other, true, false},       {0, true, false},     {byID, false, false},         {browserAudio, false, true},
  };
  bool recreated = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "peer " << c.peer << (c.withApplications ? "" : " without applications"));
    // The cases without applications stand at the end of the table, so the controller is replaced
    // once and stays so for the rest.
    if (!c.withApplications && !recreated) {
      // A controller that cannot tell which application a process belongs to.
      pages.clear();
      controller.reset();
      port = test::freeLoopbackPort();
      controller = HostController::create(loop, audio, dialog, HostSettings(settings), port, nullptr);
      recreated = true;
    }
    auto& page = connect();
    // Read after connect(), since the page's real arrival may have asked already. The call below
    // lets the same client join again with this case's peer, and only the questions of that call
    // are counted.
    int asked = applications.asked;
    // The page as the server would tell it with that process at its other end.
    controller->clientJoined(controller->pages().back(), kOrigin, c.peer);
    EXPECT_EQ(applications.asked - asked, c.withApplications && c.peer > 0 ? 1 : 0);
    auto& bystander = connect();
    asked = applications.asked;
    // The second page has no such peer, so it must get the same lists without the mark.
    for (auto* p : {&page, &bystander}) {
      p->send({{"type", "hello"}});
      p->send({{"type", "list"}});
      ASSERT_TRUE(receive(*p, 4));
      const auto texts = p->texts();
      // "hello" and "list" are each answered with "hello" and "apps", so the two lists are
      // messages 1 and 3.
      for (std::size_t reply : {1u, 3u})
        for (const auto& entry : texts[reply].at("apps").as_array()) {
          const auto& app = entry.as_object();
          const bool own = p == &page && c.marked && app.at("id") == "org.example.browser";
          EXPECT_EQ(app.contains("thisPage"), own) << app;
          if (own) {
            EXPECT_EQ(app.at("thisPage"), true);
          }
        }
    }
    // Four lists went out since the count was read, so the owner is found once per page and not
    // once per list.
    EXPECT_EQ(applications.asked, asked);  // asked once, as the page joined
    disconnect(page);
    disconnect(bystander);
  }
}

// --- The road of a request -------------------------------------------------------

TEST_F(ControllerTest, AnApprovedStartStreamsTheAppToThatPageOnlyUntilStop) {
  auto& sharer = connect();
  auto& other = connect();
  EXPECT_EQ(controller->connectedPages(), 2);

  sharer.send(start("com.example.player", false, 0));
  ASSERT_TRUE(receive(sharer, 1));
  // The test scripts no answer here; left as it is, the dialog approves.
  ASSERT_EQ(dialog.shown.size(), 1u);
  EXPECT_EQ(dialog.shown[0].message, "Share \u201CPlayer\u201D with your listeners?");
  EXPECT_EQ(dialog.shown[0].informativeText,
            "A Tandel host page wants to capture \u201CPlayer\u201D and stream it. Only allow this if you just "
            "started a session.");
  EXPECT_EQ(dialog.shown[0].origin, kOrigin);

  const json::object started = obj(R"({"type":"started","sampleRate":48000,"channels":2,
      "target":"com.example.player","name":"Player","muted":false,"device":"Speakers","deviceChannels":2,
      "firstChannel":0,"exact":true,"waiting":false})");
  // Whole objects are compared, so a missing, extra or changed field fails here; the order of the
  // fields does not matter.
  EXPECT_EQ(sharer.texts()[0], started);
  // The news of a share goes to both pages, while the audio further down goes only to the one that
  // asked.
  ASSERT_TRUE(receive(other, 1));
  EXPECT_EQ(other.texts()[0], started);
  EXPECT_EQ(controller->capturing(), "Player");
  EXPECT_EQ(controller->formatText(), "48.0 kHz \u00B7 Speakers outputs 1\u20132");

  // Each cycle of 480 frames becomes one binary message: 480 frames of two channels with 4 bytes a
  // sample are 3840 bytes, the channels interleaved.
  audio.deliverCycles(3, 480);
  ASSERT_TRUE(loop.runUntil([&] { return sharer.binaryCount() >= 3; }));
  settle();
  EXPECT_EQ(other.binaryCount(), 0u);
  const auto frames = sharer.binaries();
  ASSERT_EQ(frames.size(), 3u);
  // Counts on from one message to the next, so a lost, repeated or swapped message shows: the
  // second must begin with frame 480 and the third with frame 960.
  std::uint64_t frame = 0;
  for (const auto& bytes : frames) {
    ASSERT_EQ(bytes.size(), 480u * 2 * sizeof(float));
    std::vector<float> samples(bytes.size() / sizeof(float));
    // Copied instead of cast, because the bytes of a message need not be aligned for floats.
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    for (std::size_t i = 0; i < samples.size(); i += 2, ++frame) {
      ASSERT_EQ(samples[i], SimulatedSoundServer::sample(frame, 0)) << "frame " << frame;
      ASSERT_EQ(samples[i + 1], SimulatedSoundServer::sample(frame, 1)) << "frame " << frame;
    }
  }

  sharer.send(stop());
  ASSERT_TRUE(receive(sharer, 2));
  ASSERT_TRUE(receive(other, 2));
  EXPECT_EQ(typeOf(sharer.texts()[1]), "stopped");
  EXPECT_EQ(typeOf(other.texts()[1]), "stopped");
  EXPECT_EQ(audio.runningCaptures(), 0u);
  EXPECT_FALSE(controller->capturing());
  EXPECT_EQ(controller->formatText(), "");

  // The share has ended, so a second "stop" finds nothing and no page gets another "stopped".
  sharer.send(stop());
  settle();
  EXPECT_EQ(sharer.textCount(), 2u);
  EXPECT_EQ(other.textCount(), 2u);
}

TEST_F(ControllerTest, StopWithNothingSharedSendsNothingAndStopFromABystanderChangesNothing) {
  auto& sharer = connect();
  auto& bystander = connect();
  bystander.send(stop());
  settle();
  EXPECT_EQ(bystander.textCount(), 0u);

  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(bystander, 1));
  bystander.send(stop());
  settle();
  // The one message is the "started" of the other page's share; the bystander's own "stop" is not
  // answered at all.
  EXPECT_EQ(bystander.textCount(), 1u);
  EXPECT_EQ(controller->capturing(), "Player");
  EXPECT_EQ(controller->sharingClient().has_value(), true);
}

// --- Confirmation ------------------------------------------------------------------

TEST_F(ControllerTest, ApprovalIsRememberedPerPageAndTargetAlsoWhileAnotherDialogIsOpen) {
  auto& first = connect();
  auto& second = connect();
  first.send(start("com.example.player"));
  ASSERT_TRUE(receive(first, 1));
  first.send(stop());
  ASSERT_TRUE(receive(first, 2));
  ASSERT_EQ(dialog.shown.size(), 1u);

  // The second page's dialog stays open; the first page's repeat start needs none.
  dialog.answer = std::nullopt;
  // With no answer scripted, the dialog stays open until the test gives one or the controller
  // closes it.
  second.send(start("__system__"));
  ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
  first.send(start("com.example.player"));
  ASSERT_TRUE(receive(first, 3));
  EXPECT_EQ(typeOf(first.texts()[2]), "started");
  EXPECT_TRUE(dialog.isOpen());
  second.close();
  ASSERT_TRUE(loop.runUntil([&] { return !dialog.isOpen(); }));
  // Two dialogs in all: one for each page's first start and none for the repeated one.
  EXPECT_EQ(dialog.shown.size(), 2u);
  EXPECT_EQ(dialog.shown[1].message, "Share all system audio with your listeners?");
  // The second page left during its dialog: no capture of its own, the first one's runs.
  settle();
  EXPECT_EQ(controller->capturing(), "Player");
}

// The dialog, "started" and the menu name exactly the set asked for.
TEST_F(ControllerTest, TheDialogAndStartedNameTheWholeSetAsked) {
  audio.putProcess({601, "com.example.game", "Game", true, true, {speakers}});
  audio.putProcess({602, "com.example.music", "Music", true, true, {speakers}});
  audio.putProcess({603, "org.example.chat", "Chat", true, true, {speakers}});
  struct Case {
    const char* start;    // "target" and "exclude", with "muteApp" true
    const char* label;    // in the dialog
    const char* name;     // in "started" and the menu
    const char* target;   // as "started" gives it back
    const char* exclude;  // in "started"; none: no such field
    bool muted;
  };
  // A repeated application is dropped and its first mention keeps its place, so game, music, game
  // reads "Game and Music" in the label, the name and the target handed back. An empty "exclude"
  // counts as none and is left out of "started". Muting is asked for in every case but applies to
  // applications only: with all system audio, "muted" is false.
  const Case cases[] = {
      {R"("target":["com.example.player"])", "\u201CPlayer\u201D", "Player", R"(["com.example.player"])", nullptr, true},
      {R"("target":["com.example.game","com.example.music","com.example.game"])",
       "\u201CGame\u201D and \u201CMusic\u201D", "Game and Music", R"(["com.example.game","com.example.music"])",
       nullptr, true},
      {R"("target":["com.example.music","com.example.player","com.example.game"])",
       "\u201CMusic\u201D, \u201CPlayer\u201D and \u201CGame\u201D", "Music, Player and Game",
       R"(["com.example.music","com.example.player","com.example.game"])", nullptr, true},
      {R"("target":"__system__","exclude":["org.example.chat"])", "all system audio except \u201CChat\u201D",
       "All system audio except Chat", R"("__system__")", R"(["org.example.chat"])", false},
      {R"("target":"__system__","exclude":["org.example.chat","com.example.game"])",
       "all system audio except \u201CChat\u201D and \u201CGame\u201D", "All system audio except Chat and Game",
       R"("__system__")", R"(["org.example.chat","com.example.game"])", false},
      {R"("target":"__system__","exclude":[])", "all system audio", "All system audio", R"("__system__")", nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto& page = connect();
    page.sendText(std::string(R"({"type":"start","muteApp":true,)") + c.start + "}");
    ASSERT_TRUE(receive(page, 1));
    // The case's position plus one: each case must bring exactly one dialog. Its page is new, so
    // no approval from an earlier case can spare it.
    ASSERT_EQ(dialog.shown.size(), std::size_t(&c - cases) + 1);
    const std::string label = c.label;
    EXPECT_EQ(dialog.shown.back().message, "Share " + label + " with your listeners?");
    EXPECT_EQ(dialog.shown.back().informativeText, "A Tandel host page wants to capture " + label +
                                                       " and stream it. Only allow this if you just started a session.");
    const json::object started = page.texts()[0];
    EXPECT_EQ(typeOf(started), "started");
    EXPECT_EQ(started.at("name"), c.name);
    EXPECT_EQ(started.at("target"), json::parse(c.target));
    EXPECT_EQ(started.contains("exclude"), c.exclude != nullptr);
    if (c.exclude) {
      EXPECT_EQ(started.at("exclude"), json::parse(c.exclude));
    }
    EXPECT_EQ(started.at("muted"), c.muted);
    EXPECT_EQ(controller->capturing(), c.name);
    // Ends this case's share, so the next case starts with nothing captured.
    disconnect(page);
  }
}

// An approval is for the set of applications shared, or left out of all system
// audio, whatever their order or repeats; the options are no part of it.
TEST_F(ControllerTest, AnApprovalIsForTheSetAskedInAnyOrder) {
  audio.putProcess({601, "com.example.game", "Game", true, true, {speakers}});
  audio.putProcess({603, "org.example.chat", "Chat", true, true, {speakers}});
  struct Step {
    const char* start;
    bool asks;
  };
  // The steps build on each other, as they all come from one page and its approvals add up. An
  // approved set covers neither its parts nor a larger set: game with player asks although player
  // alone was approved, and game alone asks although the pair was. When game alone returns in the
  // last step, it needs no dialog.
  const Step steps[] = {
      {R"("target":"com.example.player")", true},
      {R"("target":["com.example.player"],"muteApp":true)", false},
      {R"("target":["com.example.game","com.example.player"])", true},
      {R"("target":["com.example.player","com.example.game","com.example.player"])", false},
      {R"("target":["com.example.game"])", true},
      {R"("target":"__system__","exclude":["org.example.chat","com.example.game"])", true},
      {R"("target":"__system__","exclude":["com.example.game","org.example.chat","com.example.game"])", false},
      {R"("target":"__system__","exclude":["org.example.chat"])", true},
      {R"("target":"__system__")", true},
      {R"("target":"__system__","exclude":[],"firstChannel":1)", false},
      {R"("target":["com.example.game"])", true},
  };
  auto& page = connect();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.start);
    // No "stop" is sent in between, and each step adds one "started", so the message of step n is
    // at position n.
    const std::size_t at = std::size_t(&step - steps);
    // Counted before the request goes out, so the check below sees only this step's dialog.
    const std::size_t shown = dialog.shown.size();
    page.sendText(std::string(R"({"type":"start",)") + step.start + "}");
    ASSERT_TRUE(receive(page, at + 1));
    EXPECT_EQ(typeOf(page.texts()[at]), "started");
    EXPECT_EQ(dialog.shown.size(), shown + (step.asks ? 1 : 0));
  }
}

TEST_F(ControllerTest, WhileADialogIsOpenOtherStartsAreRefusedWithTheRightText) {
  auto& asking = connect();
  auto& other = connect();
  dialog.answer = std::nullopt;
  asking.send(start("com.example.player"));
  ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
  // Shows the order of the checks: an application that is not listed is refused as such even now,
  // and only a target that could be shared gets the text about the open dialog.
  other.send(start("com.example.nothing"));
  other.send(start("__system__"));
  // The page that is being asked about gets the same refusal, even for the same target, and its
  // first request stays open.
  asking.send(start("com.example.player"));
  // The messages travel on two connections and may be handled in either order, so the wait is for
  // both counts together.
  ASSERT_TRUE(loop.runUntil([&] { return other.textCount() >= 2 && asking.textCount() >= 1; }));
  EXPECT_TRUE(dialog.isOpen());
  dialog.give(Response::DontShare);
  ASSERT_TRUE(receive(asking, 2));
  settle();
  EXPECT_EQ(other.texts()[0].at("message"),
            "That app isn't running or hasn't used audio yet. Play something in it and refresh.");
  EXPECT_EQ(other.texts()[1].at("message"), "Tandel Host is already asking for permission.");
  EXPECT_EQ(asking.texts()[0].at("message"), "Tandel Host is already asking for permission.");
  EXPECT_EQ(asking.texts()[1].at("message"), "Sharing was declined in Tandel Host.");
  EXPECT_EQ(asking.textCount(), 2u);
  EXPECT_EQ(other.textCount(), 2u);
  EXPECT_EQ(dialog.shown.size(), 1u);
  EXPECT_FALSE(controller->capturing());
  // The refusal also frees the place of the asking page; as long as one is confirming, other
  // starts are turned away.
  EXPECT_FALSE(controller->confirmingClient());
}

TEST_F(ControllerTest, AnUnknownTargetIsRefusedWithoutADialog) {
  auto& page = connect();
  page.send(start("com.example.nothing"));
  page.sendText(R"({"type":"start","target":5})");
  // Every application of an array, and every one left out of all system audio,
  // must be listed; an array names applications only.
  audio.putProcess({603, "org.example.chat", "Chat", true, true, {speakers}});
  // One entry that cannot be shared refuses the whole request; the valid ones beside it are not
  // shared without it.
  const char* refused[] = {
      R"({"type":"start","target":["com.example.player","com.example.nothing"]})",
      R"({"type":"start","target":"__system__","exclude":["org.example.chat","com.example.nothing"]})",
      R"({"type":"start","target":[]})",
      R"({"type":"start","target":["com.example.player",5]})",
      R"({"type":"start","target":["__system__"]})",
      R"({"type":"start","target":["com.example.player","__system__"]})",
  };
  for (const char* text : refused) page.sendText(text);
  // The two messages sent first and the six of the table, each answered with one error.
  ASSERT_TRUE(receive(page, 2 + std::size(refused)));
  settle();
  EXPECT_EQ(page.textCount(), 2 + std::size(refused));
  for (const auto& m : page.texts())
    EXPECT_EQ(m.at("message"), "That app isn't running or hasn't used audio yet. Play something in it and refresh.");
  EXPECT_TRUE(dialog.shown.empty());
}

// The time-out is a timer of its own: the dialog closes exactly when it is due, also
// while the other pages' messages are being handled.
TEST_F(ControllerTest, AnUnansweredDialogTimesOutAfterTheSetTime) {
  struct Case {
    std::optional<double> setting;
    double seconds;
  };
  // A missing, zero or negative setting means 50 seconds; a positive one such as 5 is used as it
  // is. The change takes effect with the next dialog, without a new controller.
  const Case cases[] = {{std::nullopt, 50}, {0, 50}, {-3, 50}, {5, 5}};
  auto& page = connect();
  auto& other = connect();
  dialog.answer = std::nullopt;
  for (const auto& c : cases) {
    if (c.setting)
      settings->set("ConfirmTimeoutSeconds", *c.setting);
    else
      settings->remove("ConfirmTimeoutSeconds");
    // The pages serve all the cases, so the counts must begin at zero again in each.
    page.clear();
    other.clear();
    page.send(start("com.example.player"));
    ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
    // Another page is answered meanwhile, and the time moves on in steps.
    other.send({{"type", "list"}});
    ASSERT_TRUE(receive(other, 2));
    // Stops 0.01 seconds short of the due time and later moves on by 0.02: with 50 seconds, the
    // dialog is open at 49.99 and gone at 50.01.
    loop.advance(c.seconds - 0.01);
    settle();
    EXPECT_TRUE(dialog.isOpen());
    EXPECT_EQ(page.textCount(), 0u);
    loop.advance(0.02);
    ASSERT_TRUE(receive(page, 1));
    EXPECT_FALSE(dialog.isOpen());
    // Goes up by one for each dialog that the controller closes itself, so after the third case it
    // has to be 3.
    EXPECT_EQ(dialog.closedFromCode, static_cast<int>(&c - cases) + 1);
    EXPECT_EQ(page.texts()[0].at("message"), "No answer in the Tandel Host dialog. Click Start session to try again.");
    EXPECT_FALSE(controller->confirmingClient());
  }
  EXPECT_FALSE(controller->capturing());
}

// The page's "stop", or its leaving, ends its dialog at once and silently; an answer
// the user gives after that shares nothing.
TEST_F(ControllerTest, StopOrLeavingDuringTheDialogEndsItSilently) {
  // Connected during both rounds, to show that other pages hear nothing of a dialog that was given
  // up.
  auto& watcher = connect();
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leaving" : "stop");
    auto& asking = connect();
    dialog.answer = std::nullopt;
    // The loop's time must be the same afterwards, which proves that the message or the leaving
    // ended the dialog and not the time-out.
    const double before = loop.now();
    const int closed = dialog.closedFromCode;
    asking.send(start("com.example.player"));
    ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
    if (leave)
      asking.close();
    else
      asking.send(stop());
    ASSERT_TRUE(loop.runUntil([&] { return !dialog.isOpen() && !controller->confirmingClient(); }));
    EXPECT_EQ(loop.now(), before);
    EXPECT_EQ(dialog.closedFromCode, closed + 1);
    dialog.give(Response::Share);  // too late: nothing is open
    settle();
    EXPECT_EQ(asking.textCount(), 0u);
    EXPECT_EQ(watcher.textCount(), 0u);
    EXPECT_FALSE(controller->capturing());
    EXPECT_FALSE(controller->sharingClient());
    EXPECT_EQ(audio.runningCaptures(), 0u);
    // Nor does the time-out fire later.
    loop.advance(60);
    // More than the default 50 seconds have passed by now, so a timer left behind would have
    // fired.
    settle();
    EXPECT_EQ(watcher.textCount(), 0u);
  }
}

// The controller going while the user is asked closes the dialog; an answer after
// that reaches no one.
TEST_F(ControllerTest, AControllerThatGoesClosesItsOpenDialog) {
  auto& page = connect();
  dialog.answer = std::nullopt;
  page.send(start("com.example.player"));
  ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
  controller.reset();
  // Checked without running the loop in between: the dialog has to be closed by the end of the
  // reset above, not by some later event.
  EXPECT_FALSE(dialog.isOpen());
  EXPECT_EQ(dialog.closedFromCode, 1);
  loop.advance(60);  // nor does its time-out fire
  EXPECT_EQ(audio.runningCaptures(), 0u);
}

TEST_F(ControllerTest, DontShareLeavesAnotherPagesCaptureRunning) {
  auto& sharer = connect();
  auto& other = connect();
  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(other, 1));
  dialog.answer = Response::DontShare;
  other.send(start("__system__"));
  // The first message is the "started" of the sharer's capture, the second the refusal of this
  // page's own request.
  ASSERT_TRUE(receive(other, 2));
  settle();
  EXPECT_EQ(other.texts()[1].at("message"), "Sharing was declined in Tandel Host.");
  // A refusal goes only to the page that asked; the sharing page keeps its one message.
  EXPECT_EQ(sharer.textCount(), 1u);
  EXPECT_EQ(controller->capturing(), "Player");
  EXPECT_EQ(controller->sharingClient().has_value(), true);
}

// --- Capture control ------------------------------------------------------------------

TEST_F(ControllerTest, AnAppWithoutOutputWaitsThenStartsWhenItGetsOne) {
  // An empty list of sinks: the application is known to the sound server but plays to no device.
  audio.setSinks(player, {});
  // Differs from the fixture's 48000, so the rate in the waiting "started" can be traced: it is
  // that of the speakers, although the application plays to nothing yet.
  audio.setSinkFormat(speakers, 44100, 2);
  auto& page = connect();
  page.send(start("com.example.player", true, 1));
  ASSERT_TRUE(receive(page, 1));
  // Muting was asked for but reads false, since nothing is captured yet; the second "started"
  // below has it true. The first channel is given back as asked, with "exact" false as long as no
  // device is known.
  EXPECT_EQ(page.texts()[0], obj(R"({"type":"started","sampleRate":44100,"channels":2,
      "target":"com.example.player","name":"Player","muted":false,"device":"","deviceChannels":0,
      "firstChannel":1,"exact":false,"waiting":true})"));
  EXPECT_TRUE(controller->waiting());
  EXPECT_EQ(controller->capturing(), "Player");
  EXPECT_EQ(controller->formatText(), "Waiting for Player to play");
  EXPECT_EQ(audio.runningCaptures(), 0u);

  loop.advance(2.0);
  settle();
  EXPECT_EQ(page.textCount(), 1u);  // still no output: nothing happens

  audio.setSinks(player, {speakers});
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 2));
  // The request itself has not changed; a page learns that the waiting is over from another
  // "started".
  const json::object again = page.texts()[1];
  EXPECT_EQ(again.at("waiting"), false);
  EXPECT_EQ(again.at("exact"), true);
  EXPECT_EQ(again.at("muted"), true);
  EXPECT_FALSE(controller->waiting());
}

TEST_F(ControllerTest, ANewProcessOrADeviceSwitchRestartsTheCaptureWithinATick) {
  auto& page = connect();
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  loop.advance(1.0);
  settle();
  EXPECT_EQ(page.textCount(), 1u);  // nothing changed, no restart

  audio.putProcess({502, "com.example.player", "Player", true, true, {speakers}});
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 2));
  EXPECT_EQ(typeOf(page.texts()[1]), "started");

  // Both processes move, and this must count as one restart: the total is still three messages at
  // the end of the test.
  audio.setSinks(player, {headphones});
  audio.setSinks(502, {headphones});
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 3));
  EXPECT_EQ(page.texts()[2].at("device"), "Headphones");
  // Parsed JSON may hold 44100 as an integer; value_to converts either kind of number, so the
  // comparison does not depend on it.
  EXPECT_EQ(json::value_to<double>(page.texts()[2].at("sampleRate")), 44100.0);
  EXPECT_EQ(controller->formatText(), "44.1 kHz \u00B7 Headphones outputs 1\u20132");

  // The application quitting leaves the request and the last capture as they are.
  audio.removeProcess(player);
  audio.removeProcess(502);
  loop.advance(1.0);
  settle();
  // Without a process left there is nothing to restart on, so no error and no "stopped" is sent,
  // and the name stays.
  EXPECT_EQ(page.textCount(), 3u);
  EXPECT_TRUE(controller->request());
  EXPECT_EQ(controller->capturing(), "Player");
}

// Applications shared together: the union of their processes, in the order asked, on
// the device of the first that plays to one, restarted as that union or its device
// changes, waiting while none plays.
TEST_F(ControllerTest, SeveralAppsAreCapturedTogetherAndFollowedAsOne) {
  audio.setSinks(player, {});
  audio.putProcess({601, "com.example.game", "Game", true, true, {}});
  auto& page = connect();
  page.sendText(R"({"type":"start","target":["com.example.game","com.example.player"],"muteApp":true})");
  ASSERT_TRUE(receive(page, 1));
  EXPECT_EQ(page.texts()[0].at("waiting"), true);
  EXPECT_EQ(controller->formatText(), "Waiting for Game and Player to play");
  // Waiting opens no capture, so the first step below produces record number one.
  EXPECT_TRUE(audio.captures().empty());

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<pid_t> pids;
    const char* device;
  };
  // The game was asked for first, so its processes lead the list and its device counts as soon as
  // it has one: the second step goes from the headphones to the speakers. When it quits, player
  // comes first and its headphones count, although 604 plays to the speakers.
  const Step steps[] = {
      {"one of them plays", [&] { audio.setSinks(player, {headphones}); }, {601, player}, "Headphones"},
      {"the first of them plays", [&] { audio.setSinks(601, {speakers}); }, {601, player}, "Speakers"},
      {"one of them has a new process",
       [&] { audio.putProcess({604, "com.example.player", "Player", true, true, {speakers}}); },
       {601, player, 604}, "Speakers"},
      {"one of them quits", [&] { audio.removeProcess(601); }, {player, 604}, "Headphones"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Message 0 was the waiting "started", so the first step's message is at position 1, and one
    // capture has been opened by then; each further step adds one of each.
    const std::size_t at = std::size_t(&step - steps) + 1;
    step.change();
    ASSERT_TRUE(receive(page, at + 1));
    const json::object started = page.texts()[at];
    EXPECT_EQ(started.at("waiting"), false);
    EXPECT_EQ(started.at("muted"), true);
    EXPECT_EQ(started.at("device"), step.device);
    EXPECT_EQ(started.at("name"), "Game and Player");
    const auto records = audio.captures();
    ASSERT_EQ(records.size(), at);
    EXPECT_EQ(records.back().spec.pids, step.pids);
    EXPECT_TRUE(records.back().spec.mute);
  }

  // None of them is left: the request and the last capture stay as they are.
  audio.removeProcess(player);
  audio.removeProcess(604);
  loop.advance(1.0);
  settle();
  EXPECT_EQ(page.textCount(), 1 + std::size(steps));
  // The capture of the last step goes on although both of its processes are gone.
  EXPECT_EQ(audio.runningCaptures(), 1u);
  EXPECT_EQ(controller->capturing(), "Game and Player");
}

// All system audio but some applications leaves out every process of theirs: the
// sound server is given the applications too, and leaves out one that starts later
// without a restart; another application starting, or one of theirs ending, needs
// no restart either.
TEST_F(ControllerTest, AllSystemAudioButSomeAppsLeavesOutEachProcessOfThem) {
  audio.putProcess({603, "org.example.chat", "Chat", true, true, {speakers}});
  auto& page = connect();
  page.sendText(R"({"type":"start","target":"__system__","exclude":["org.example.chat"],"muteApp":true})");
  ASSERT_TRUE(receive(page, 1));
  EXPECT_EQ(page.texts()[0].at("exclude"), json::parse(R"(["org.example.chat"])"));
  auto records = audio.captures();
  ASSERT_EQ(records.size(), 1u);
  // No list of pids stands for all system audio; the two exceptions then say what to leave out, as
  // the processes known now and as the application they belong to.
  EXPECT_FALSE(records[0].spec.pids);
  EXPECT_EQ(records[0].spec.exceptPids, (std::vector<pid_t>{603}));
  EXPECT_EQ(records[0].spec.exceptApps, (std::vector<std::string>{"org.example.chat"}));
  EXPECT_FALSE(records[0].spec.mute);
  EXPECT_EQ(audio.recorded(0), (std::vector<pid_t>{player}));

  audio.putProcess({605, "org.example.chat", "Chat", true, true, {speakers}});
  audio.putProcess({606, "com.example.radio", "Radio", true, true, {speakers}});
  audio.removeProcess(603);
  loop.advance(1.0);
  settle();
  EXPECT_EQ(page.textCount(), 1u);
  EXPECT_EQ(audio.captures().size(), 1u);
  // Still capture 0, as no restart took place: 606 has come in, while 605, unknown when the
  // capture began, is kept out by its application's identifier.
  EXPECT_EQ(audio.recorded(0), (std::vector<pid_t>{player, 606}));

  // Following the default device, it leaves out what it left out.
  audio.setDefaultSink(headphones);
  ASSERT_TRUE(receive(page, 2));
  EXPECT_EQ(page.texts()[1].at("name"), "All system audio except Chat");
  records = audio.captures();
  ASSERT_EQ(records.size(), 2u);
  // The list of processes is drawn up anew for each capture: 603 has ended, and 605 has taken its
  // place.
  EXPECT_EQ(records[1].spec.exceptPids, (std::vector<pid_t>{605}));
  EXPECT_EQ(records[1].spec.exceptApps, (std::vector<std::string>{"org.example.chat"}));
}

// The sound server's own change restarts the capture at once, without a tick of
// the watch (virtual time stands still), once for a burst of changes.
TEST_F(ControllerTest, AChangeOnTheServerRestartsTheCaptureAtOnceOncePerBurst) {
  struct Case {
    const char* what;
    const char* target;
    std::function<void()> change;
    const char* device;  // in the "started" that follows
  };
  // Each change is made of several steps that must lead to one restart. The second also adds a
  // process of another application on the headphones, which must not draw the capture away from
  // the speakers.
  const Case cases[] = {
      {"the application moves", "com.example.player",
       [&] {
         audio.setSinks(player, {headphones});
         audio.setPlaying(player, false);
         audio.setPlaying(player, true);
       },
       "Headphones"},
      {"a process of it appears", "com.example.player",
       [&] {
         audio.putProcess({502, "com.example.player", "Player", true, true, {speakers}});
         audio.putProcess({503, "com.example.radio", "Radio", true, true, {headphones}});
       },
       "Speakers"},
      {"the default device changes", "__system__",
       [&] {
         audio.setDefaultSink(headphones);
         audio.setSinks(player, {headphones});
       },
       "Headphones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one sound server, so each first puts back what the one before it changed; in
    // the first round these two processes do not exist yet.
    audio.removeProcess(502);
    audio.removeProcess(503);
    audio.setSinks(player, {speakers});
    audio.setDefaultSink(speakers);
    auto& page = connect();
    page.send(start(c.target));
    ASSERT_TRUE(receive(page, 1));
    // The records of earlier cases stay in the list, so the restarts of this case are counted from
    // here.
    const std::size_t captures = audio.captures().size();
    const double before = loop.now();

    c.change();
    ASSERT_TRUE(receive(page, 2));
    settle();
    EXPECT_EQ(loop.now(), before);
    EXPECT_EQ(page.types(), (std::vector<std::string>{"started", "started"}));
    EXPECT_EQ(page.texts()[1].at("device"), c.device);
    // Exactly one more, although every one of these changes had two or three steps.
    EXPECT_EQ(audio.captures().size(), captures + 1);
    EXPECT_EQ(audio.runningCaptures(), 1u);

    // Nothing more changed: the watch leaves it running.
    loop.advance(1.0);
    settle();
    EXPECT_EQ(page.textCount(), 2u);
    disconnect(page);
  }
}

// A capture whose picture of the sound server has not changed since a check found
// nothing to do leaves this thread asleep: the watch's tick rests until a change,
// which restarts the capture at once, as ever.
TEST_F(ControllerTest, ASettledCaptureTicksNoMoreAndStillFollowsTheServer) {
  struct Case {
    const char* what;
    const char* target;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the application moves", "com.example.player", [&] { audio.setSinks(player, {headphones}); }},
      {"the default device changes", "__system__", [&] { audio.setDefaultSink(headphones); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio.setSinks(player, {speakers});
    audio.setDefaultSink(speakers);
    auto& page = connect();
    page.send(start(c.target));
    ASSERT_TRUE(receive(page, 1));
    // The tick is still needed right after a start; the first check that finds nothing to do, half
    // a second later, lets it rest.
    EXPECT_TRUE(controller->ticking());
    loop.advance(0.5);
    settle();
    EXPECT_FALSE(controller->ticking());
    // The request is still followed although its timer is gone: watching() tells the first,
    // ticking() the second.
    EXPECT_TRUE(controller->watching());
    // Not only the watch's timer: the loop has none at all, so nothing wakes it before an event
    // comes in.
    EXPECT_EQ(loop.timerCount(), 0u);

    const double before = loop.now();
    c.change();
    // Arrives without advance(), so the change itself must have started the check; with no timer
    // left, nothing else could.
    ASSERT_TRUE(receive(page, 2));
    EXPECT_EQ(loop.now(), before);
    EXPECT_EQ(page.texts()[1].at("device"), "Headphones");
    loop.advance(0.5);
    settle();
    // The new capture has to settle in the same way: one quiet check, and the tick rests again.
    EXPECT_FALSE(controller->ticking());
    EXPECT_EQ(page.textCount(), 2u);
    disconnect(page);
    // Leaving ends the request and the following of the server with it.
    EXPECT_FALSE(controller->watching());
  }
}

TEST_F(ControllerTest, ASystemCaptureFollowsTheDefaultDevice) {
  auto& page = connect();
  page.send(start("__system__", true, 0));
  ASSERT_TRUE(receive(page, 1));
  EXPECT_EQ(page.texts()[0].at("device"), "Speakers");

  audio.setDefaultSink(headphones);
  ASSERT_TRUE(receive(page, 2));
  // Muting was asked for here too, and "muted" stays false because the share is of all system
  // audio.
  EXPECT_EQ(page.texts()[1], obj(R"({"type":"started","sampleRate":44100,"channels":2,
      "target":"__system__","name":"All system audio","muted":false,"device":"Headphones","deviceChannels":2,
      "firstChannel":0,"exact":true,"waiting":false})"));
  EXPECT_EQ(controller->formatText(), "44.1 kHz \u00B7 Headphones outputs 1\u20132");
  const auto records = audio.captures();
  // The list keeps captures that have ended; the first one is still there, no longer running.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[1].spec.pids);
  EXPECT_EQ(records[1].spec.sink, headphones);
  EXPECT_FALSE(records[0].running);
  audio.deliverCycles(2, 441);
  ASSERT_TRUE(loop.runUntil([&] { return page.binaryCount() >= 2; }));

  // No default device: the capture stays where it is.
  audio.removeSink(headphones);
  loop.advance(1.0);
  settle();
  EXPECT_EQ(page.textCount(), 2u);
  // With no device to go to, the running capture is kept and the page is told nothing.
  EXPECT_EQ(audio.runningCaptures(), 1u);
  // One again: the capture goes there.
  audio.setDefaultSink(speakers);
  ASSERT_TRUE(receive(page, 3));
  EXPECT_EQ(page.texts()[2].at("device"), "Speakers");
}

// The watch does not restart the capture while the consent dialog is open, and
// neither does a change: one check runs as the dialog closes.
TEST_F(ControllerTest, AChangeDuringTheDialogRestartsTheCaptureWhenItCloses) {
  auto& sharer = connect();
  auto& asking = connect();
  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(sharer, 1));
  dialog.answer = std::nullopt;
  asking.send(start("__system__"));
  ASSERT_TRUE(loop.runUntil([&] { return dialog.isOpen(); }));
  audio.setSinks(player, {headphones});
  loop.advance(2.0);  // ticks of the watch, and the change's own check
  settle();
  // Two seconds are enough for several checks, yet there is neither a message nor a new capture
  // while the dialog is open.
  EXPECT_EQ(sharer.textCount(), 1u);
  EXPECT_EQ(audio.captures().size(), 1u);
  dialog.give(Response::DontShare);
  // This page's first message was the "started" of the other page's share, so the refusal is its
  // second.
  ASSERT_TRUE(receive(asking, 2));
  EXPECT_EQ(asking.texts()[1].at("message"), "Sharing was declined in Tandel Host.");
  // The answer concerned the other page's request, but the closing of the dialog is what lets the
  // delayed check run; it finds the device changed and restarts once.
  ASSERT_TRUE(receive(sharer, 2));
  EXPECT_EQ(sharer.texts()[1].at("device"), "Headphones");
  settle();
  EXPECT_EQ(sharer.textCount(), 2u);
  EXPECT_EQ(audio.captures().size(), 2u);
}

TEST_F(ControllerTest, AFailedStartEndsTheRequestAndLeavesNothingBehind) {
  auto& page = connect();
  audio.failCaptures("the sound server refused the recording: Input/output error");
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  settle();
  ASSERT_EQ(page.textCount(), 1u);
  EXPECT_EQ(page.texts()[0].at("message"),
            "Couldn't start capture: the sound server refused the recording: Input/output error");
  // A first start that fails drops the request, so nothing tries again. A failed restart, as in
  // the next test, keeps it.
  EXPECT_FALSE(controller->request());
  EXPECT_FALSE(controller->watching());
  EXPECT_FALSE(controller->capturing());
  EXPECT_EQ(audio.runningCaptures(), 0u);
}

TEST_F(ControllerTest, AFailedRestartRetriesEveryTickWhileTheRequestStays) {
  auto& page = connect();
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  // Far more failures than this test makes attempts, so every one fails until the count is set
  // back to 0.
  audio.failCaptures("the output device is gone", 1000);
  // The move restarts at once, and the restart fails.
  audio.setSinks(player, {headphones});
  ASSERT_TRUE(receive(page, 2));
  // More changes add no attempts: the watch tries once a tick.
  audio.setPlaying(player, false);
  audio.setPlaying(player, true);
  settle();
  // One "started" and one error: the two changes just made brought no further attempt.
  EXPECT_EQ(page.textCount(), 2u);
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 3));
  settle();
  EXPECT_EQ(page.textCount(), 3u);
  // Message 1 comes from the attempt at the move, message 2 from the one a tick later.
  for (int i : {1, 2}) EXPECT_EQ(page.texts()[i].at("message"), "Couldn't start capture: the output device is gone");
  // The state between two attempts: the request is there and the tick runs, but nothing is being
  // captured.
  EXPECT_TRUE(controller->request());
  EXPECT_TRUE(controller->ticking());
  EXPECT_FALSE(controller->capturing());

  audio.failCaptures("", 0);
  // The page sends nothing for this; the next tick repeats the kept request, which now succeeds.
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 4));
  EXPECT_EQ(typeOf(page.texts()[3]), "started");
  EXPECT_EQ(controller->capturing(), "Player");
}

TEST_F(ControllerTest, ASecondPagesApprovedStartTakesTheAudioWithoutStopped) {
  auto& first = connect();
  auto& second = connect();
  first.send(start("com.example.player"));
  // The other page's "started" has arrived here, so its share is running before the takeover
  // begins.
  ASSERT_TRUE(receive(second, 1));
  second.send(start("__system__", true, 0));
  ASSERT_TRUE(receive(first, 2));
  ASSERT_TRUE(receive(second, 2));
  for (auto* page : {&first, &second}) {
    // The pages hear no "stopped" in a takeover: the second "started" stands for the end of the
    // first share as well.
    EXPECT_EQ(page->types(), (std::vector<std::string>{"started", "started"}));
    EXPECT_EQ(page->texts()[1].at("name"), "All system audio");
    EXPECT_EQ(page->texts()[1].at("muted"), false);
  }
  EXPECT_TRUE(controller->watching());  // all system audio follows the default device
  audio.deliverCycles(2, 480);
  ASSERT_TRUE(loop.runUntil([&] { return second.binaryCount() >= 2; }));
  settle();
  // The first page still hears of the share in its texts but gets none of the audio.
  EXPECT_EQ(first.binaryCount(), 0u);
}

// The capture that ran for one page may deliver its last cycle as it ends; that
// audio, recorded for the first page, never reaches the page that takes over.
TEST_F(ControllerTest, TheLastCycleOfACaptureTakenOverStaysWithItsPage) {
  auto& first = connect();
  auto& second = connect();
  first.send(start("com.example.player"));
  ASSERT_TRUE(receive(second, 1));
  audio.deliverCycles(3, 480);
  ASSERT_TRUE(loop.runUntil([&] { return first.binaryCount() >= 3; }));
  // From here on, a capture that is ended delivers one more cycle while it stops, which the
  // takeover below brings about.
  audio.endCapturesWithACycle(true);
  second.send(start("__system__"));
  ASSERT_TRUE(receive(second, 2));
  settle();
  EXPECT_EQ(second.binaryCount(), 0u);
  // The three cycles from before and the one delivered at the end.
  EXPECT_EQ(first.binaryCount(), 4u);
  // Switched off again, so that only cycles the test asks for arrive from now on.
  audio.endCapturesWithACycle(false);
  audio.deliverCycles(1, 480);
  ASSERT_TRUE(loop.runUntil([&] { return second.binaryCount() >= 1; }));
  // The new capture's own first frame.
  std::vector<float> head(2);
  std::memcpy(head.data(), second.binaries()[0].data(), sizeof(float) * 2);
  // A capture counts its frames from 0. After three cycles of 480, anything left from the old one
  // would begin at frame 1440, so frame 0 proves that this message belongs to the new capture.
  EXPECT_EQ(head[0], SimulatedSoundServer::sample(0, 0));
  settle();
  EXPECT_EQ(first.binaryCount(), 4u);
}

TEST_F(ControllerTest, TheSharingPageLeavingEndsTheRequestForTheOthers) {
  auto& sharer = connect();
  auto& other = connect();
  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(other, 1));
  disconnect(sharer);
  ASSERT_TRUE(receive(other, 2));
  // Leaving has the effect of a "stop" for the pages that stay: they are told, and the capture
  // ends.
  EXPECT_EQ(typeOf(other.texts()[1]), "stopped");
  EXPECT_FALSE(controller->request());
  EXPECT_EQ(audio.runningCaptures(), 0u);
  EXPECT_EQ(controller->connectedPages(), 1);
}

TEST_F(ControllerTest, TheMenusStopSharingIsTheSharingPagesStop) {
  auto& sharer = connect();
  auto& other = connect();
  controller->stopSharing();  // nothing shared: nothing sent
  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(other, 1));
  ASSERT_TRUE(receive(sharer, 1));

  controller->stopSharing();
  ASSERT_TRUE(receive(sharer, 2));
  ASSERT_TRUE(receive(other, 2));
  // The page that shared is told as well, although it did not ask for this stop itself.
  EXPECT_EQ(typeOf(sharer.texts()[1]), "stopped");
  EXPECT_EQ(typeOf(other.texts()[1]), "stopped");
  EXPECT_FALSE(controller->capturing());
  EXPECT_FALSE(controller->sharingClient());
  EXPECT_FALSE(controller->request());
  EXPECT_EQ(audio.runningCaptures(), 0u);

  // As after the page's own "stop", its approval stays: the same start needs no dialog.
  controller->stopSharing();
  sharer.send(start("com.example.player"));
  ASSERT_TRUE(receive(sharer, 3));
  settle();
  EXPECT_EQ(typeOf(sharer.texts()[2]), "started");
  // "started", "stopped" and "started": the extra stopSharing() with nothing shared has added no
  // message.
  EXPECT_EQ(other.textCount(), 3u);
  EXPECT_EQ(dialog.shown.size(), 1u);
}

TEST_F(ControllerTest, TheFormatTextCountsChannelsFromOne) {
  audio.setSinkFormat(speakers, 48000, 6);
  auto& page = connect();
  page.send(start("com.example.player", false, 2));
  ASSERT_TRUE(receive(page, 1));
  EXPECT_EQ(page.texts()[0].at("firstChannel"), 2);
  EXPECT_EQ(page.texts()[0].at("deviceChannels"), 6);
  // Channels are counted from 0 in the messages and from 1 in the text: two channels from
  // firstChannel 2 on are outputs 3 and 4.
  EXPECT_EQ(controller->formatText(), "48.0 kHz \u00B7 Speakers outputs 3\u20134");
}

TEST_F(ControllerTest, WithoutASoundServerAStartIsAnsweredInWords) {
  audio.setConnected(false);
  auto& page = connect();
  // All system audio names no application, so this request passes the check of its target and
  // fails only as the capture starts. The next one fails at the check already, hence the two
  // different texts.
  page.send(start("__system__"));
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 2));
  EXPECT_EQ(page.texts()[0].at("message"), "Couldn't start capture: no sound server is running");
  // The list is empty without a server: the application is not there to share.
  EXPECT_EQ(page.texts()[1].at("message"),
            "That app isn't running or hasn't used audio yet. Play something in it and refresh.");
  EXPECT_FALSE(controller->request());
}

TEST_F(ControllerTest, ALostSoundServerIsToldAndTheCaptureAnnouncedAgainWhenItResumes) {
  auto& page = connect();
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  audio.emit(SoundServer::CaptureEvent::Interrupted);
  ASSERT_TRUE(receive(page, 2));
  EXPECT_EQ(page.texts()[1], obj(R"({"type":"error",
      "message":"The sound server stopped. Sharing goes on when it is back."})"));
  // The share counts as running during the interruption, so its name stays and only the format
  // text tells of the wait.
  EXPECT_EQ(controller->capturing(), "Player");
  EXPECT_EQ(controller->formatText(), "Waiting for the sound server");

  audio.emit(SoundServer::CaptureEvent::Resumed);
  ASSERT_TRUE(receive(page, 3));
  // The same message as at the start, field for field, so a page can handle it as it handles any
  // "started".
  EXPECT_EQ(page.texts()[2], page.texts()[0]);
  EXPECT_EQ(controller->formatText(), "48.0 kHz \u00B7 Speakers outputs 1\u20132");
}

TEST_F(ControllerTest, ACaptureThatFailsAfterStartingEndsAsAFailedRestartDoes) {
  // An application capture: the pages hear why, and the watch starts it again.
  auto& page = connect();
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  // The sound server ends the recording by itself, so this comes without a request or a change of
  // devices before it.
  audio.emit(SoundServer::CaptureEvent::Failed, "the sound server ended the recording");
  ASSERT_TRUE(receive(page, 2));
  EXPECT_EQ(page.texts()[1].at("message"), "Couldn't start capture: the sound server ended the recording");
  EXPECT_FALSE(controller->capturing());
  EXPECT_EQ(audio.runningCaptures(), 0u);
  // The request outlives its capture, and that is what the tick half a second later starts again.
  EXPECT_TRUE(controller->request());
  loop.advance(0.5);
  ASSERT_TRUE(receive(page, 3));
  EXPECT_EQ(typeOf(page.texts()[2]), "started");
  EXPECT_EQ(audio.runningCaptures(), 1u);

  // All system audio has no watch: the request ends.
  page.clear();
  page.send(start("__system__"));
  // The takeover of the share still running sends no "stopped", so after clear() the first message
  // is this "started".
  ASSERT_TRUE(receive(page, 1));
  audio.emit(SoundServer::CaptureEvent::Failed, "the sound server ended the recording");
  ASSERT_TRUE(receive(page, 3));
  // The reason comes first and "stopped" after it; nothing tries again, since the request is gone.
  EXPECT_EQ(page.types(), (std::vector<std::string>{"started", "error", "stopped"}));
  EXPECT_FALSE(controller->request());
  EXPECT_EQ(audio.runningCaptures(), 0u);
}

TEST_F(ControllerTest, ObserversHearEveryAssignment) {
  int notified = 0;
  controller->addObserver([&] { ++notified; });
  auto& page = connect();
  // A page joining is already an assignment; how many notifications that makes is left open.
  EXPECT_GE(notified, 1);
  // Set back to zero, so that only the notifications of the start are counted below.
  notified = 0;
  page.send(start("com.example.player"));
  ASSERT_TRUE(receive(page, 1));
  EXPECT_EQ(notified, 2);  // capturing and formatText
}

}  // namespace
}  // namespace tandel
