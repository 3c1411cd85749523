#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PrivateSoundServer.h"
#include "SoundServerNames.h"
#include "audio/AudioApps.h"
#include "audio/TapCapture.h"
#include "base/RunningApplications.h"
#include "platform/pulse/PulseAudioHardware.h"

namespace tandel::test {

// Polls `done` every 10 ms for up to `seconds`.
inline bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What a capture delivered: every chunk's size and all samples, in order.
class ChunkCollector {
 public:
  void add(const TapCapture::Chunk& chunk) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    threads_.insert(name);
    sizes_.push_back(chunk.size());
    const float* first = reinterpret_cast<const float*>(chunk.data());
    samples_.insert(samples_.end(), first, first + chunk.size() / sizeof(float));
  }
  std::size_t samples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> all() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The names of the threads that delivered.
  std::set<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    sizes_.clear();
  }
  // Waits until `count` more samples have arrived, then returns the newest `count`.
  std::vector<float> next(std::size_t count, double seconds = 10.0) {
    const std::size_t start = samples();
    if (!eventually([&] { return samples() >= start + count; }, seconds)) return {};
    std::lock_guard lock(mutex_);
    return std::vector<float>(samples_.begin() + std::ptrdiff_t(start),
                              samples_.begin() + std::ptrdiff_t(start + count));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> sizes_;
  std::vector<float> samples_;
  std::set<std::string> threads_;
};

// A private sound server, the agent's audio hardware on it, and players.
class PulseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PrivateSoundServer>();
    hardware = std::make_unique<PulseAudioHardware>();
    ASSERT_TRUE(eventually([&] { return hardware->connected(); }));
    running = std::make_unique<SoundServerNames>(*hardware);
  }
  void TearDown() override {
    captures.clear();
    players.clear();
    running.reset();
    hardware.reset();
    server.reset();
  }

  // Starts the tone player; waits until it is connected (and its streams ready
  // unless it waits).
  ChildProcess& play(std::vector<std::string> args) {
    std::vector<std::string> argv = {TANDEL_TEST_PLAYER};
    argv.insert(argv.end(), args.begin(), args.end());
    players.push_back(std::make_unique<ChildProcess>(argv));
    ChildProcess& player = *players.back();
    const bool waits = std::find(args.begin(), args.end(), "--wait") != args.end();
    EXPECT_TRUE(player.waitFor(waits ? "connected" : "streams", 5.0)) << "the player did not start";
    return player;
  }

  // A capture engine on the hardware whose chunks go to `chunks`.
  struct Capture {
    std::shared_ptr<TapCapture> tap;
    std::shared_ptr<ChunkCollector> chunks;
  };
  Capture newCapture() {
    Capture capture{std::make_shared<TapCapture>(*hardware), std::make_shared<ChunkCollector>()};
    capture.tap->onAudio = [chunks = capture.chunks](TapCapture::Chunk chunk) { chunks->add(chunk); };
    captures.push_back(capture.tap);
    return capture;
  }

  std::vector<AudioApp> list() { return AudioApps::list(*hardware, *running); }
  std::optional<AudioApp> listed(const std::string& bundleID) {
    for (const AudioApp& app : list())
      if (app.bundleID == bundleID) return app;
    return std::nullopt;
  }
  // Waits until the application is listed (playing when asked).
  std::optional<AudioApp> awaitListed(const std::string& bundleID, bool playing = true) {
    std::optional<AudioApp> app;
    eventually([&] {
      app = listed(bundleID);
      return app && (!playing || app->isPlaying);
    });
    return app;
  }

  std::unique_ptr<PrivateSoundServer> server;
  std::unique_ptr<PulseAudioHardware> hardware;
  std::unique_ptr<RunningApplications> running;
  std::vector<std::unique_ptr<ChildProcess>> players;
  std::vector<std::shared_ptr<TapCapture>> captures;
};

}  // namespace tandel::test
