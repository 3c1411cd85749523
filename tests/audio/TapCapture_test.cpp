/*
 * Drives TapCapture against a SimulatedSoundServer and checks what it asks of the server, what it
 * hands to its callbacks, and how it ends when stopped, refused or released. The fixture sets up
 * process 300 playing to one sink and gathers batches and events in a Received shared by both
 * callbacks and the test. A test arranges the server, calls start, then moves time on itself with
 * deliverCycles or emit and compares the results. Expected sound comes from
 * SimulatedSoundServer::sample, which depends on frame and channel, so a lost, repeated or swapped
 * sample shows up as a wrong value.
 */
#include "audio/TapCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "audio/CaptureError.h"
#include "audio/support/SimulatedSoundServer.h"

namespace tandel {
namespace {

using test::SimulatedSoundServer;
using Event = SoundServer::CaptureEvent;

// Batches and events as they arrive on the sound server's thread.
struct Received {
  // Guards the three vectors below, which the callbacks fill while the test may be on another
  // thread.
  std::mutex mutex;
  std::vector<TapCapture::Batch> batches;
  // take() leaves this list alone, so it covers the whole test while batches starts afresh after
  // each take().
  std::vector<std::size_t> cycles;  // of each batch
  std::vector<std::pair<Event, std::uint64_t>> events;

  // Moves the gathered batches out and leaves none behind, so they are let go as soon as the
  // caller drops the returned vector. The buffer reuse test depends on that.
  std::vector<TapCapture::Batch> take() {
    std::lock_guard lock(mutex);
    return std::move(batches);
  }
};

// Copies the bytes out instead of casting the pointer, since a batch is a plain byte buffer. The
// division rounds down: 3840 bytes give 960 floats, and a tail shorter than one float would be
// dropped.
std::vector<float> floatsOf(const TapCapture::Batch& batch) {
  std::vector<float> values(batch->size() / sizeof(float));
  std::memcpy(values.data(), batch->data(), values.size() * sizeof(float));
  return values;
}

class TapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speakers = sim.addSink("spk", "Speakers", 48000, 2);
    sim.putProcess({300, "com.player", "Player", true, true, {speakers}});
    received = std::make_shared<Received>();
    capture = std::make_shared<TapCapture>(sim);
    // The callbacks own a share of Received and do not refer to the fixture, so they stay valid in
    // whatever order the fixture's members are destroyed.
    capture->onAudio = [received = received](TapCapture::Batch batch, std::size_t cycles) {
      std::lock_guard lock(received->mutex);
      received->batches.push_back(std::move(batch));
      received->cycles.push_back(cycles);
    };
    capture->onEvent = [received = received](Event event, const std::string&, std::uint64_t number) {
      std::lock_guard lock(received->mutex);
      received->events.emplace_back(event, number);
    };
  }

  // Declared before the capture and therefore destroyed after it, because the capture is built on
  // this server.
  SimulatedSoundServer sim;
  std::uint32_t speakers = 0;
  std::shared_ptr<Received> received;
  std::shared_ptr<TapCapture> capture;
};

TEST_F(TapCaptureTest, StartRecordsTheProcessesOnTheirSinkAndDeliversEveryCycle) {
  // The arguments are the processes to record, whether to mute them, and the first device channel
  // wanted. The returned format must equal the one format() reports while the capture runs.
  const TapCapture::Format format = capture->start(std::vector<pid_t>{300}, true, 0);
  EXPECT_EQ(format, (TapCapture::Format{48000, 2, "Speakers", 2, 0, speakers}));
  ASSERT_TRUE(capture->format());
  EXPECT_EQ(*capture->format(), format);
  ASSERT_EQ(sim.captures().size(), 1u);
  const SoundServer::CaptureSpec spec = sim.captures()[0].spec;
  EXPECT_EQ(spec.pids, std::vector<pid_t>{300});
  EXPECT_EQ(spec.sink, speakers);
  EXPECT_TRUE(spec.mute);

  // Two cycles one at a time, then three that the server delivers together: one
  // batch that says it holds three.
  sim.deliverCycles(2, 480);
  sim.deliverCycles(1, 3 * 480);
  const std::vector<TapCapture::Batch> batches = received->take();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(received->cycles, (std::vector<std::size_t>{1, 1, 3}));
  // Runs on across the batches: the third one starts at frame 960 and ends before 2400, so a gap
  // or an overlap between batches fails the comparison.
  std::uint64_t frame = 0;
  for (std::size_t k = 0; k < batches.size(); ++k) {
    const std::vector<float> values = floatsOf(batches[k]);
    // Two floats per frame: 960 values in each of the first two batches and 2880 in the third.
    ASSERT_EQ(values.size(), (k < 2 ? 480u : 1440u) * 2);
    for (std::size_t f = 0; f < values.size() / 2; ++f, ++frame)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(values[f * 2 + c], SimulatedSoundServer::sample(frame, c)) << k << " " << f << " " << c;
  }

  // Stop ends the recording; stopping an idle capture again is harmless.
  capture->stop();
  // runningCaptures() counts only what still records, whereas captures() also keeps the ones that
  // have stopped.
  EXPECT_EQ(sim.runningCaptures(), 0u);
  EXPECT_FALSE(capture->format());
  // Stopping must leave the callback in place, or a capture started again would have nobody to
  // deliver to.
  EXPECT_TRUE(capture->onAudio);
  capture->stop();
  sim.deliverCycles(1);
  EXPECT_TRUE(received->take().empty());
}

// Batch buffers go round once their receivers let go, and never while one holds on.
TEST_F(TapCaptureTest, AHeldBatchIsNeverReusedAndOneLetGoIs) {
  capture->start(std::vector<pid_t>{300}, false, 0);
  sim.deliverCycles(1, 480);
  const std::vector<TapCapture::Batch> held = received->take();  // kept to the end
  ASSERT_EQ(held.size(), 1u);
  const std::vector<float> heldValues = floatsOf(held[0]);
  // Addresses of the buffers seen in the loop. Their number tells how many different buffers the
  // capture needed.
  std::set<const std::uint8_t*> buffers;
  for (int i = 0; i < 20; ++i) {
    sim.deliverCycles(1, 480);
    const std::vector<TapCapture::Batch> batches = received->take();  // let go after each turn
    ASSERT_EQ(batches.size(), 1u);
    // The held batch still owns its buffer, so a new cycle has to be written somewhere else.
    EXPECT_NE(batches[0]->data(), held[0]->data());
    buffers.insert(batches[0]->data());
  }
  EXPECT_EQ(floatsOf(held[0]), heldValues);
  // Twenty turns used a single address, since each batch was let go at the end of its turn, before
  // the next cycle asked for a buffer.
  EXPECT_EQ(buffers.size(), 1u);
  // Held past the capture's end, it stays whole.
  capture.reset();
  EXPECT_EQ(floatsOf(held[0]), heldValues);
}

TEST_F(TapCaptureTest, TheDeviceIsTheFirstSinkOfTheFirstProcessThatPlaysToOne) {
  const std::uint32_t headphones = sim.addSink("hp", "Headphones", 44100, 2);
  sim.putProcess({301, "com.quiet", "Quiet", true, false, {}});
  sim.putProcess({303, "com.later", "Later", true, true, {headphones, speakers}});
  const auto state = sim.state();
  // 301 has no sink and 999 does not exist, so both are passed over. 303 lists the headphones
  // first, which settles it before its second sink or process 300 is looked at.
  EXPECT_EQ(TapCapture::outputDevice(*state, {301, 999, 303, 300}), headphones);
  EXPECT_EQ(TapCapture::outputDevice(*state, {301}), std::nullopt);
  EXPECT_EQ(TapCapture::outputDevice(*state, {}), std::nullopt);

  const TapCapture::Format format = capture->start(std::vector<pid_t>{301, 303}, false, 0);
  EXPECT_EQ(format, (TapCapture::Format{44100, 2, "Headphones", 2, 0, headphones}));
  // The quiet process is not dropped from the request: 301 took no part in choosing the sink but
  // is still handed to the server.
  EXPECT_EQ(sim.captures().back().spec.pids, (std::vector<pid_t>{301, 303}));
  capture->stop();

  // None of them plays anywhere: waiting, and nothing asked of the server.
  EXPECT_THROW(capture->start(std::vector<pid_t>{301}, false, 0), TapCapture::NotPlayingError);
  EXPECT_THROW(capture->start(std::vector<pid_t>{}, true, 0), TapCapture::NotPlayingError);
  // Still the one capture from above, so the two failed starts never reached the server.
  EXPECT_EQ(sim.captures().size(), 1u);
  EXPECT_FALSE(capture->format());
}

TEST_F(TapCaptureTest, SystemAudioRecordsTheDefaultSinkAndNeverMutes) {
  const std::uint32_t headphones = sim.addSink("hp", "", 44100, 2);
  sim.setDefaultSink(headphones);
  // No process list means system audio. Mute is asked for here on purpose, to show below that the
  // request to the server does not carry it.
  const TapCapture::Format format = capture->start(std::nullopt, true, 0);
  EXPECT_EQ(format, (TapCapture::Format{44100, 2, "output device", 2, 0, headphones}));
  const SoundServer::CaptureSpec spec = sim.captures()[0].spec;
  EXPECT_FALSE(spec.pids);
  EXPECT_EQ(spec.sink, headphones);
  EXPECT_FALSE(spec.mute);
  capture->stop();

  // An application capture passes the mute argument on as given; the first test covers the value
  // true.
  capture->start(std::vector<pid_t>{300}, false, 0);
  EXPECT_FALSE(sim.captures().back().spec.mute);
}

// The processes and applications left out go to the server as they are; it leaves
// out their streams, also those of processes that start later, and records every
// other stream on the device. An application capture has no exclusions.
TEST_F(TapCaptureTest, SystemAudioButSomeProcessesLeavesOutOnlyTheirStreams) {
  sim.putProcess({301, "com.chat", "Chat", true, true, {speakers}});
  // 399 does not exist yet. It is excluded by number ahead of time and appears only after the
  // capture has started.
  capture->start(std::nullopt, true, 0, {301, 399}, {"com.chat"});
  const SoundServer::CaptureSpec spec = sim.captures()[0].spec;
  EXPECT_FALSE(spec.pids);
  EXPECT_EQ(spec.sink, speakers);
  EXPECT_EQ(spec.exceptPids, (std::vector<pid_t>{301, 399}));
  EXPECT_EQ(spec.exceptApps, (std::vector<std::string>{"com.chat"}));
  EXPECT_FALSE(spec.mute);
  sim.putProcess({302, "com.radio", "Radio", true, true, {speakers}});
  sim.putProcess({399, "com.chat", "Chat", true, true, {speakers}});
  // A new process of the application, by its ID or a sub-identifier; not another
  // application whose ID merely starts alike.
  sim.putProcess({303, "com.chat", "Chat", true, true, {speakers}});
  sim.putProcess({304, "com.chat.voice", "Chat", true, true, {speakers}});
  sim.putProcess({305, "com.chatter", "Chatter", true, true, {speakers}});
  // 301 and 399 are out by number, 303 by its exact application ID and 304 because its ID
  // continues with a dot. 305 stays in, as "com.chatter" goes on without one, and so do the
  // unrelated 300 and 302.
  EXPECT_EQ(sim.recorded(0), (std::vector<pid_t>{300, 302, 305}));
  capture->stop();
  EXPECT_TRUE(sim.recorded(0).empty());

  // Here 301 is both asked for and excluded, by number and by application. The list of processes
  // wins, and the exclusions do not even reach the server.
  capture->start(std::vector<pid_t>{300, 301}, false, 0, {301}, {"com.chat"});
  EXPECT_TRUE(sim.captures()[1].spec.exceptPids.empty());
  EXPECT_TRUE(sim.captures()[1].spec.exceptApps.empty());
  EXPECT_EQ(sim.recorded(1), (std::vector<pid_t>{300, 301}));
}

TEST(TapCaptureFailures, ThrowTheUsersWordsAndLeaveTheCaptureIdle) {
  struct Row {
    const char* name;
    // Breaks one thing in a world that would otherwise work, after the capture is built and before
    // it starts.
    std::function<void(SimulatedSoundServer&, std::uint32_t sink)> arrange;
    std::optional<std::vector<pid_t>> processes;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"no server", [](auto& s, auto) { s.setConnected(false); }, std::nullopt, "no sound server is running"},
      {"no server, app", [](auto& s, auto) { s.setConnected(false); }, std::vector<pid_t>{300},
       "no sound server is running"},
      {"no default sink", [](auto& s, auto) { s.setDefaultSink(std::nullopt); }, std::nullopt,
       "the sound server has no default output device"},
      {"sink gone", [](auto& s, auto sink) { s.removeSink(sink); }, std::vector<pid_t>{300},
       "the output device is gone"},
      {"refused", [](auto& s, auto) { s.failCaptures("the sound server refused the recording: Access denied"); },
       std::vector<pid_t>{300}, "the sound server refused the recording: Access denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server for each row, so one row's damage cannot reach the next.
    SimulatedSoundServer sim;
    const std::uint32_t speakers = sim.addSink("spk", "Speakers");
    sim.putProcess({300, "com.player", "Player", true, true, {speakers}});
    auto capture = std::make_shared<TapCapture>(sim);
    row.arrange(sim, speakers);
    try {
      capture->start(row.processes, true, 0);
      // Does not end the test, so the checks for an idle capture below still run for this row.
      ADD_FAILURE() << "no error";
    } catch (const CaptureError& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
    EXPECT_FALSE(capture->format());
    EXPECT_EQ(sim.runningCaptures(), 0u);
  }
}

TEST_F(TapCaptureTest, ChannelPlanClampsFirstChannelAndPicksThoseChannels) {
  struct Row {
    int deviceChannels;
    int asked;
    int channels;
    int first;
  };
  // At most two channels are recorded, and the first is kept between 0 and device channels minus
  // recorded channels. With six channels, asking for 9 gives 4, so channels 4 and 5 are taken, and
  // asking for -3 gives 0. A mono device leaves only channel 0.
  const std::vector<Row> rows = {{1, 0, 1, 0}, {1, 3, 1, 0}, {2, 1, 2, 0}, {2, -1, 2, 0},
                                 {6, 2, 2, 2}, {6, 9, 2, 4}, {6, -3, 2, 0}, {6, 4, 2, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "device " << row.deviceChannels << " asked " << row.asked);
    // Set while the capture is idle, because each start has to work out its plan from the sink's
    // present format.
    sim.setSinkFormat(speakers, 48000, row.deviceChannels);
    const TapCapture::Format format = capture->start(std::vector<pid_t>{300}, false, row.asked);
    EXPECT_EQ(format.deviceChannels, row.deviceChannels);
    EXPECT_EQ(format.channels, row.channels);
    EXPECT_EQ(format.firstChannel, row.first);

    sim.deliverCycles(1, 3);
    const std::vector<TapCapture::Batch> batches = received->take();
    ASSERT_EQ(batches.size(), 1u);
    std::vector<float> expected;
    // Frames count from 0 in every row, as each start begins a new recording. For {6, 2, 2, 2} the
    // expected values are channels 2 and 3 of frames 0, 1 and 2.
    for (std::uint64_t f = 0; f < 3; ++f)
      for (int c = 0; c < row.channels; ++c) expected.push_back(SimulatedSoundServer::sample(f, row.first + c));
    EXPECT_EQ(floatsOf(batches[0]), expected);
    capture->stop();
  }
}

TEST_F(TapCaptureTest, EventsCarryTheNumberOfTheirCaptureAndStopWithIt) {
  capture->start(std::vector<pid_t>{300}, false, 0);
  sim.emit(Event::Interrupted);
  capture->stop();
  // Sent between two captures, so it must reach nobody; the list below has no Failed entry.
  sim.emit(Event::Failed, "gone");
  capture->start(std::vector<pid_t>{300}, false, 0);
  sim.emit(Event::Resumed);
  std::lock_guard lock(received->mutex);
  // The number is that of the start the event belongs to, which lets a receiver tell a late event
  // of an earlier capture from one of the present capture.
  EXPECT_EQ(received->events, (std::vector<std::pair<Event, std::uint64_t>>{{Event::Interrupted, 1},
                                                                             {Event::Resumed, 2}}));
  EXPECT_EQ(capture->starts(), 2u);
}

TEST_F(TapCaptureTest, CaptureReleasedDuringACycleEndsCleanly) {
  capture->start(std::vector<pid_t>{300}, false, 0);
  // The first batch holds the sound server's thread until the test has let go of the
  // capture, so the running cycle is its last owner.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  // Shared because the callback is stored in a std::function, which needs a copyable callable, and
  // a plain future cannot be copied.
  std::shared_future<void> released = release->get_future().share();
  // Replaced before any cycle is delivered, so no other thread is reading the callback yet.
  capture->onAudio = [received = received, entered, released](TapCapture::Batch batch, std::size_t) {
    std::size_t count = 0;
    {
      std::lock_guard lock(received->mutex);
      received->batches.push_back(std::move(batch));
      count = received->batches.size();
    }
    // Only the first batch signals and waits; a second set_value on the same promise would throw.
    // The wait is outside the lock, so Received stays usable meanwhile.
    if (count == 1) {
      entered->set_value();
      released.wait();
    }
  };
  std::thread clock([this] { sim.deliverCycles(3, 16); });
  entered->get_future().wait();
  // The order matters: wait until the callback is running, drop the test's reference, then let the
  // callback go on. Released earlier, the cycle could finish while the test still owned the
  // capture, and the case would not be exercised.
  capture.reset();
  release->set_value();
  clock.join();

  // The capture ended itself on the sound server's thread; later cycles found it gone.
  EXPECT_EQ(received->take().size(), 1u);
  EXPECT_EQ(sim.runningCaptures(), 0u);
}

}  // namespace
}  // namespace tandel
