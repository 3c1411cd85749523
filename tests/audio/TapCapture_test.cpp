#include "audio/TapCapture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <future>
#include <mutex>
#include <thread>

#include "audio/CoreAudioError.h"
#include "audio/support/SimulatedAudioSystem.h"

namespace tandel {
namespace {

using test::SimulatedAudioSystem;
using Call = SimulatedAudioSystem::Call;
using TapFormat = SimulatedAudioSystem::TapFormat;

// Chunks as they arrive on the capture queue.
struct Received {
  std::mutex mutex;
  std::vector<TapCapture::Chunk> chunks;

  std::vector<TapCapture::Chunk> take() {
    std::lock_guard lock(mutex);
    return std::move(chunks);
  }
};

std::vector<float> floatsOf(const TapCapture::Chunk& chunk) {
  std::vector<float> values(chunk.size() / sizeof(float));
  std::memcpy(values.data(), chunk.data(), values.size() * sizeof(float));
  return values;
}

bool isUpperUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !(std::isdigit((unsigned char)text[i]) || (text[i] >= 'A' && text[i] <= 'F')))
      return false;
  }
  return true;
}

class TapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speakers = sim.addDevice("spk-uid", "Speakers", 48000, 2);
    player = sim.addProcess(300, "com.player", true, {speakers});
    received = std::make_shared<Received>();
    capture = std::make_shared<TapCapture>(sim);
    capture->onAudio = [received = received](TapCapture::Chunk chunk) {
      std::lock_guard lock(received->mutex);
      received->chunks.push_back(std::move(chunk));
    };
  }

  // What exists in the audio system: taps, aggregate devices, IO registrations.
  std::array<std::size_t, 3> existing() const {
    return {sim.taps().size(), sim.aggregates().size(), sim.ioProcs().size()};
  }

  SimulatedAudioSystem sim;
  AudioObjectID speakers = 0;
  AudioObjectID player = 0;
  std::shared_ptr<Received> received;
  std::shared_ptr<TapCapture> capture;
};

TEST_F(TapCaptureTest, StartBuildsTapAndPrivateDeviceAndDeliversChunks) {
  const TapCapture::Format format = capture->startInternal(std::vector<AudioObjectID>{player}, true, 0);
  EXPECT_EQ(format, (TapCapture::Format{48000, 2, "Speakers", 2, 0, true, speakers}));
  ASSERT_TRUE(capture->format());
  EXPECT_EQ(*capture->format(), format);

  ASSERT_EQ(sim.taps().size(), 1u);
  const TapDescription tap = sim.taps()[0].description;
  EXPECT_EQ(tap.processes, std::vector<AudioObjectID>{player});
  EXPECT_FALSE(tap.excludesProcesses);
  EXPECT_EQ(tap.deviceUID, "spk-uid");
  EXPECT_EQ(tap.stream, 0);
  EXPECT_EQ(tap.name, "Tandel capture");
  EXPECT_TRUE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, audio::kTapMutedWhenTapped);
  EXPECT_TRUE(isUpperUUID(tap.uuid)) << tap.uuid;

  ASSERT_EQ(sim.aggregates().size(), 1u);
  const boost::json::object device = sim.aggregates()[0].description;
  EXPECT_EQ(device.size(), 8u);
  EXPECT_EQ(device.at("name"), "Tandel Capture");
  const std::string uid(device.at("uid").as_string());
  EXPECT_EQ(uid.substr(0, 7), "tandel-");
  EXPECT_TRUE(isUpperUUID(uid.substr(7))) << uid;
  EXPECT_NE(uid.substr(7), tap.uuid);
  EXPECT_EQ(device.at("master"), "spk-uid");
  EXPECT_EQ(device.at("private"), true);
  EXPECT_EQ(device.at("stacked"), false);
  EXPECT_EQ(device.at("tapautostart"), true);
  EXPECT_EQ(device.at("subdevices"), (boost::json::array{boost::json::object{{"uid", "spk-uid"}}}));
  EXPECT_EQ(device.at("taps"),
            (boost::json::array{boost::json::object{{"drift", false}, {"uid", sim.taps()[0].uid}}}));

  ASSERT_EQ(sim.ioProcs().size(), 1u);
  EXPECT_EQ(sim.ioProcs()[0].queueName, "tandel.capture");
  EXPECT_TRUE(sim.ioProcs()[0].running);
  EXPECT_EQ(sim.ioProcs()[0].device, capture->aggregateID());

  sim.deliverCycles(2, 64);
  const std::vector<TapCapture::Chunk> chunks = received->take();
  ASSERT_EQ(chunks.size(), 2u);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    const std::vector<float> values = floatsOf(chunks[k]);
    ASSERT_EQ(values.size(), 128u);
    for (std::uint64_t f = 0; f < 64; ++f)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(values[f * 2 + c], SimulatedAudioSystem::sample(k * 64 + f, c)) << k << " " << f << " " << c;
  }

  // A second start gets fresh identities.
  capture->stop();
  EXPECT_FALSE(sim.hasCaptureObjects());
  capture->startInternal(std::vector<AudioObjectID>{player}, true, 0);
  EXPECT_NE(sim.taps()[0].description.uuid, tap.uuid);
  EXPECT_NE(std::string(sim.aggregates()[0].description.at("uid").as_string()), uid);
}

TEST_F(TapCaptureTest, StopUndoesInOrderAndKeepsOnAudio) {
  capture->startInternal(std::vector<AudioObjectID>{player}, false, 0);
  const AudioObjectID aggregate = capture->aggregateID();
  const AudioObjectID tap = capture->tapID();
  sim.clearCalls();
  capture->stop();

  std::vector<std::pair<Call, AudioObjectID>> calls;
  for (const auto& record : sim.calls()) calls.emplace_back(record.call, record.object);
  EXPECT_EQ(calls, (std::vector<std::pair<Call, AudioObjectID>>{{Call::deviceStop, aggregate},
                                                                {Call::destroyIOProcID, aggregate},
                                                                {Call::destroyAggregateDevice, aggregate},
                                                                {Call::destroyProcessTap, tap}}));
  EXPECT_FALSE(sim.hasCaptureObjects());
  EXPECT_EQ(capture->tapID(), 0u);
  EXPECT_EQ(capture->aggregateID(), 0u);
  EXPECT_FALSE(capture->ioProcID());
  EXPECT_FALSE(capture->format());
  EXPECT_TRUE(capture->onAudio);

  // Idle: no audio call, however often.
  sim.clearCalls();
  capture->stop();
  capture->stop();
  EXPECT_TRUE(sim.calls().empty());
  EXPECT_TRUE(capture->onAudio);
}

TEST_F(TapCaptureTest, StopIgnoresFailingUndoCalls) {
  capture->startInternal(std::vector<AudioObjectID>{player}, false, 0);
  sim.injectFailure({Call::deviceStop, 1});
  sim.injectFailure({Call::destroyIOProcID, 2});
  sim.injectFailure({Call::destroyAggregateDevice, 3});
  capture->stop();
  EXPECT_EQ(sim.callCount(Call::destroyProcessTap), 1u);
  EXPECT_EQ(capture->tapID(), 0u);
  EXPECT_EQ(capture->aggregateID(), 0u);
  EXPECT_FALSE(capture->ioProcID());
}

struct FailureRow {
  const char* name;
  bool systemAudio;
  std::optional<SimulatedAudioSystem::Failure> failure;  // none: a 16-bit tap
  std::string message;
  OSStatus status;
  std::array<std::size_t, 3> leftBehind;  // taps, aggregate devices, registrations
};

const std::string kInt16Description =
    "AudioStreamBasicDescription(mSampleRate: 44100.0, mFormatID: 1819304813, mFormatFlags: 12, "
    "mBytesPerPacket: 4, mFramesPerPacket: 1, mBytesPerFrame: 4, mChannelsPerFrame: 2, "
    "mBitsPerChannel: 16, mReserved: 0)";

TEST_F(TapCaptureTest, EachFailedStepThrowsItsTextAndStopLeavesNothing) {
  const std::vector<FailureRow> rows = {
      {"default output", true, SimulatedAudioSystem::Failure{Call::getPropertyData, 11, audio::kDefaultOutputDevice},
       "Reading property dOut", 11, {0, 0, 0}},
      {"device uid", false, SimulatedAudioSystem::Failure{Call::getStringProperty, 12, audio::kDeviceUID},
       "Reading uid ", 12, {0, 0, 0}},
      {"device uid, system", true, SimulatedAudioSystem::Failure{Call::getStringProperty, 13, audio::kDeviceUID},
       "Reading uid ", 13, {0, 0, 0}},
      {"tap", false, SimulatedAudioSystem::Failure{Call::createProcessTap, 14}, "Creating the process tap", 14,
       {0, 0, 0}},
      {"tap uid", false, SimulatedAudioSystem::Failure{Call::getStringProperty, 15, audio::kTapUID}, "Reading tuid",
       15, {1, 0, 0}},
      {"tap format", false, SimulatedAudioSystem::Failure{Call::getPropertyData, -16, audio::kTapFormat},
       "Reading property tfmt", -16, {1, 0, 0}},
      {"aggregate", false, SimulatedAudioSystem::Failure{Call::createAggregateDevice, 17},
       "Creating the capture device", 17, {1, 0, 0}},
      {"16-bit tap", false, std::nullopt, "Unexpected tap format " + kInt16Description, -1, {1, 1, 0}},
      {"callback", true, SimulatedAudioSystem::Failure{Call::createIOProcID, 18}, "Creating the audio callback", 18,
       {1, 1, 0}},
      {"start", false, SimulatedAudioSystem::Failure{Call::deviceStart, 19}, "Starting capture", 19, {1, 1, 1}},
  };
  sim.setNominalRate(speakers, 44100);
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim.clearFailures();
    sim.setTapFormat(row.failure ? TapFormat::float32Interleaved : TapFormat::int16Interleaved);
    if (row.failure) sim.injectFailure(*row.failure);

    std::optional<std::vector<AudioObjectID>> processes;
    if (!row.systemAudio) processes = std::vector<AudioObjectID>{player};
    try {
      capture->startInternal(processes, true, 0);
      ADD_FAILURE() << "no error";
    } catch (const CoreAudioError& e) {
      EXPECT_EQ(e.message(), row.message);
      EXPECT_EQ(e.status(), row.status);
    }
    EXPECT_FALSE(capture->format());
    EXPECT_EQ(existing(), row.leftBehind);

    capture->stop();
    EXPECT_FALSE(sim.hasCaptureObjects());
  }
}

TEST_F(TapCaptureTest, ProcessesWithoutOutputDeviceAreNotPlaying) {
  const AudioObjectID quiet = sim.addProcess(301, "com.quiet", false);
  const AudioObjectID unreadable = sim.addProcess(302, "com.odd", true, {speakers});
  sim.injectFailure({Call::getPropertyDataSize, 5, audio::kProcessDevices, unreadable});

  EXPECT_THROW(capture->startInternal(std::vector<AudioObjectID>{quiet, unreadable}, false, 0),
               TapCapture::NotPlayingError);
  EXPECT_THROW(capture->startInternal(std::vector<AudioObjectID>{}, true, 0), TapCapture::NotPlayingError);
  EXPECT_FALSE(sim.hasCaptureObjects());
  EXPECT_EQ(sim.callCount(Call::createProcessTap), 0u);
  capture->stop();
  EXPECT_FALSE(sim.hasCaptureObjects());
}

TEST_F(TapCaptureTest, OutputDeviceIsTheFirstOfTheFirstProcessThatHasOne) {
  const AudioObjectID headphones = sim.addDevice("hp-uid", "Headphones", 48000, 2);
  const AudioObjectID quiet = sim.addProcess(301, "com.quiet", false);
  const AudioObjectID unreadable = sim.addProcess(302, "com.odd", true, {speakers});
  const AudioObjectID later = sim.addProcess(303, "com.later", true, {headphones, speakers});
  sim.injectFailure({Call::getPropertyData, 5, audio::kProcessDevices, unreadable});

  EXPECT_EQ(TapCapture::outputDevice(sim, {quiet, unreadable, later, player}), headphones);
  EXPECT_EQ(TapCapture::outputDevice(sim, {quiet}), std::nullopt);
  EXPECT_EQ(TapCapture::outputDevice(sim, {}), std::nullopt);

  const TapCapture::Format format =
      capture->startInternal(std::vector<AudioObjectID>{quiet, unreadable, later}, false, 0);
  EXPECT_EQ(format.deviceID, headphones);
  EXPECT_EQ(format.deviceName, "Headphones");
  EXPECT_EQ(sim.taps()[0].description.deviceUID, "hp-uid");
  EXPECT_EQ(sim.taps()[0].description.processes, (std::vector<AudioObjectID>{quiet, unreadable, later}));
  EXPECT_EQ(sim.aggregates()[0].description.at("master"), "hp-uid");
}

TEST_F(TapCaptureTest, SystemAudioTapsEveryProcessOnTheDefaultDevice) {
  const AudioObjectID headphones = sim.addDevice("hp-uid", "Headphones", 44100, 2);
  sim.setDefaultOutputDevice(headphones);
  const TapCapture::Format format = capture->startInternal(std::nullopt, true, 0);
  EXPECT_EQ(format, (TapCapture::Format{44100, 2, "Headphones", 2, 0, true, headphones}));
  const TapDescription tap = sim.taps()[0].description;
  EXPECT_TRUE(tap.excludesProcesses);
  EXPECT_TRUE(tap.processes.empty());
  EXPECT_EQ(tap.deviceUID, "hp-uid");
}

TEST_F(TapCaptureTest, MuteOnlyAnApplicationThatAskedForIt) {
  struct Row {
    bool systemAudio;
    bool muteApp;
    int muteBehavior;
  };
  for (const Row row : {Row{false, true, audio::kTapMutedWhenTapped}, Row{false, false, audio::kTapUnmuted},
                        Row{true, true, audio::kTapUnmuted}, Row{true, false, audio::kTapUnmuted}}) {
    SCOPED_TRACE(testing::Message() << row.systemAudio << row.muteApp);
    std::optional<std::vector<AudioObjectID>> processes;
    if (!row.systemAudio) processes = std::vector<AudioObjectID>{player};
    capture->startInternal(processes, row.muteApp, 0);
    EXPECT_EQ(sim.taps()[0].description.muteBehavior, row.muteBehavior);
    capture->stop();
  }
}

TEST_F(TapCaptureTest, DeviceNameFallsBackOnlyWhenUnreadable) {
  sim.injectFailure({Call::getStringProperty, 9, audio::kObjectName, 0, 1});
  EXPECT_EQ(capture->startInternal(std::vector<AudioObjectID>{player}, false, 0).deviceName, "output device");
  capture->stop();
  sim.setDeviceName(speakers, std::nullopt);
  EXPECT_EQ(capture->startInternal(std::vector<AudioObjectID>{player}, false, 0).deviceName, "");
}

TEST_F(TapCaptureTest, SampleRateFallsBackToTheTapsRate) {
  sim.setNominalRate(speakers, 44100);  // the tap's own rate
  struct Row {
    const char* name;
    std::optional<double> aggregateRate;
    bool unreadable;
    double expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Row& row : {Row{"readable", 96000.0, false, 96000}, Row{"unreadable", 96000.0, true, 44100},
                         Row{"zero", 0.0, false, 44100}, Row{"negative", -1.0, false, 44100},
                         Row{"nan", nan, false, 44100}}) {
    SCOPED_TRACE(row.name);
    sim.clearFailures();
    sim.setAggregateNominalRate(row.aggregateRate);
    if (row.unreadable) sim.injectFailure({Call::getPropertyData, 7, audio::kNominalSampleRate});
    EXPECT_EQ(capture->startInternal(std::vector<AudioObjectID>{player}, false, 0).sampleRate, row.expected);
    capture->stop();
  }
}

TEST_F(TapCaptureTest, ChannelPlanClampsFirstChannelAndReachesTheCallback) {
  struct Row {
    int tapChannels;
    int asked;
    int channels;
    int first;
  };
  const std::vector<Row> rows = {{1, 0, 1, 0},  {1, 3, 1, 0},  {2, 1, 2, 0},  {2, -1, 2, 0},
                                 {6, 2, 2, 2},  {6, 9, 2, 4},  {6, -3, 2, 0}, {6, 4, 2, 4}};
  for (TapFormat form : {TapFormat::float32Interleaved, TapFormat::float32NonInterleaved}) {
    sim.setTapFormat(form);
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << "form " << int(form) << " tap " << row.tapChannels << " asked "
                                      << row.asked);
      sim.setChannels(speakers, row.tapChannels);
      const TapCapture::Format format = capture->startInternal(std::vector<AudioObjectID>{player}, false, row.asked);
      EXPECT_EQ(format.deviceChannels, row.tapChannels);
      EXPECT_EQ(format.channels, row.channels);
      EXPECT_EQ(format.firstChannel, row.first);

      sim.deliverCycles(1, 3);
      const std::vector<TapCapture::Chunk> chunks = received->take();
      ASSERT_EQ(chunks.size(), 1u);
      std::vector<float> expected;
      for (std::uint64_t f = 0; f < 3; ++f)
        for (int c = 0; c < row.channels; ++c) expected.push_back(SimulatedAudioSystem::sample(f, row.first + c));
      EXPECT_EQ(floatsOf(chunks[0]), expected);
      capture->stop();
    }
  }
}

TEST_F(TapCaptureTest, CaptureReleasedDuringACallbackEndsCleanly) {
  capture->startInternal(std::vector<AudioObjectID>{player}, false, 0);
  // The first chunk holds the capture queue until the test has let go of the capture,
  // so the running callback is its last owner.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  capture->onAudio = [received = received, entered, released](TapCapture::Chunk chunk) {
    std::size_t count = 0;
    {
      std::lock_guard lock(received->mutex);
      received->chunks.push_back(std::move(chunk));
      count = received->chunks.size();
    }
    if (count == 1) {
      entered->set_value();
      released.wait();
    }
  };
  std::thread clock([this] { sim.deliverCycles(3, 16); });
  entered->get_future().wait();
  capture.reset();
  release->set_value();
  clock.join();

  // The capture stopped itself on the capture queue; the later cycles found it gone.
  EXPECT_EQ(received->take().size(), 1u);
  EXPECT_FALSE(sim.hasCaptureObjects());
}

}  // namespace
}  // namespace tandel
