#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "PrivateSoundServer.h"
#include "audio/SoundServer.h"
#include "platform/pulse/PulseSoundServer.h"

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

// What a capture delivered: every cycle's size, all samples in order, the threads
// that delivered, and the events reported.
class Recording {
 public:
  void cycle(const float* samples, std::size_t frames, int channels) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    threads_.insert(name);
    frames_.push_back(frames);
    samples_.insert(samples_.end(), samples, samples + frames * std::size_t(channels));
  }
  void event(SoundServer::CaptureEvent event, const std::string& reason) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, reason);
  }

  std::size_t samples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::set<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::size_t> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::pair<SoundServer::CaptureEvent, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool saw(SoundServer::CaptureEvent event) const {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.first == event; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    frames_.clear();
  }
  // The samples from the `from`th on that have arrived.
  std::vector<float> since(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return std::vector<float>(samples_.begin() + std::ptrdiff_t(std::min(from, samples_.size())), samples_.end());
  }
  // Waits until `count` more samples have arrived, then returns those `count`.
  std::vector<float> next(std::size_t count, double seconds = 10.0) {
    const std::size_t start = samples();
    if (!eventually([&] { return samples() >= start + count; }, seconds)) return {};
    std::lock_guard lock(mutex_);
    return std::vector<float>(samples_.begin() + std::ptrdiff_t(start),
                              samples_.begin() + std::ptrdiff_t(start + count));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> frames_;
  std::vector<float> samples_;
  std::set<std::string> threads_;
  std::vector<std::pair<SoundServer::CaptureEvent, std::string>> events_;
};

// A private sound server, the backend on it, and players. Desktop identities are
// made up by the test: a process that has an argument `desktop` names is of that
// application. Every question is counted.
class PulseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<PrivateSoundServer>();
    PulseSoundServer::Options options;
    options.identify = [this](pid_t pid, const std::string&) -> std::optional<DesktopIdentity> {
      std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
      std::lock_guard lock(identityMutex);
      ++identifyCalls[pid];
      for (std::string argument; std::getline(file, argument, '\0');)
        if (const auto it = desktop.find(argument); it != desktop.end()) return it->second;
      return std::nullopt;
    };
    sound = std::make_unique<PulseSoundServer>(std::move(options));
    ASSERT_TRUE(eventually([&] { return sound->state()->connected; }));
  }
  void TearDown() override {
    captures.clear();
    players.clear();
    sound.reset();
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

  std::optional<SoundServer::Process> process(pid_t pid) const {
    // The state is held: a newer one may replace it while the loop reads it.
    const auto state = sound->state();
    for (const SoundServer::Process& p : state->processes)
      if (p.pid == pid) return p;
    return std::nullopt;
  }
  // Waits until the process is listed with a sink (and playing when asked).
  std::optional<SoundServer::Process> awaitProcess(pid_t pid, bool playing = true) const {
    std::optional<SoundServer::Process> found;
    eventually([&] {
      found = process(pid);
      return found && !found->sinks.empty() && (!playing || found->isPlaying);
    });
    return found;
  }
  std::uint32_t sinkID(const std::string& name) const {
    const auto state = sound->state();
    for (const SoundServer::Sink& sink : state->sinks)
      if (sink.name == name) return sink.id;
    ADD_FAILURE() << "no sink " << name;
    return 0;
  }

  // Starts a capture whose cycles and events go to the returned recording.
  std::shared_ptr<Recording> record(const SoundServer::CaptureSpec& spec) {
    auto recording = std::make_shared<Recording>();
    captures.push_back(sound->capture(
        spec, [recording](const float* samples, std::size_t frames) { recording->cycle(samples, frames, 2); },
        [recording](SoundServer::CaptureEvent event, const std::string& reason) { recording->event(event, reason); }));
    return recording;
  }
  SoundServer::CaptureSpec ofPids(std::vector<pid_t> pids, const std::string& sink, bool mute = false) const {
    return SoundServer::CaptureSpec{std::move(pids), sinkID(sink), mute, {}, {}};
  }
  SoundServer::CaptureSpec ofSink(const std::string& sink) const {
    return SoundServer::CaptureSpec{std::nullopt, sinkID(sink), false, {}, {}};
  }
  SoundServer::CaptureSpec ofSinkBut(std::vector<pid_t> exceptPids, const std::string& sink) const {
    return SoundServer::CaptureSpec{std::nullopt, sinkID(sink), false, std::move(exceptPids), {}};
  }

  std::unique_ptr<PrivateSoundServer> server;
  std::unique_ptr<PulseSoundServer> sound;
  std::mutex identityMutex;
  std::map<std::string, DesktopIdentity> desktop;
  std::map<pid_t, int> identifyCalls;
  std::vector<std::unique_ptr<ChildProcess>> players;
  std::vector<std::unique_ptr<SoundServer::Capture>> captures;
};

}  // namespace tandel::test
