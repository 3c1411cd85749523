// Audio and broadcast fan-out through the real server over loopback: chunks of 480
// stereo float frames handed to broadcastAudio (as the capture does) and read by
// WebSocket pages on their own threads; and a "started"-sized JSON broadcast read by
// every page. Each message carries its send time, so a page measures the time from
// the server call to its own receipt.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/RunLoop.h"
#include "server/LocalServer.h"
#include "support/FreeLoopbackPort.h"
#include "support/PageClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using tandel::ClientID;

constexpr std::size_t kFrames = 480;
constexpr std::size_t kChunkBytes = kFrames * 2 * sizeof(float);
constexpr const char* kOrigin = "https://host.example";

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The main thread of the benchmark: the library's loop, run on a thread of its own.
class MainLoopThread {
 public:
  MainLoopThread() : thread_([this] { loop.run(); }) {}
  ~MainLoopThread() {
    loop.quit();
    thread_.join();
  }
  // Runs `task` on the loop and waits for it.
  void sync(const std::function<void()>& task) {
    std::promise<void> done;
    loop.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  tandel::RunLoop loop;

 private:
  std::thread thread_;
};

// One page: the shared page client, noting each message's latency as it reads.
class Page {
 public:
  explicit Page(std::uint16_t port) : client_(port, options()) {}
  ~Page() {
    if (reader_.joinable()) reader_.join();  // ends when the server has gone
  }

  void sendText(const std::string& text) { client_.sendText(text); }
  // From here on the page only reads, on a thread of its own, with blocking reads.
  void startReading() {
    reader_ = std::thread([this] { client_.readUntilClosed(); });
  }

  std::int64_t received() const { return received_.load(std::memory_order_acquire); }
  std::vector<std::int64_t> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  tandel::test::PageOptions options() {
    tandel::test::PageOptions o;
    o.origin = kOrigin;
    o.readAll = false;
    o.onBinary = [this](std::span<const std::uint8_t> bytes, Clock::time_point) {
      std::int64_t sent = 0;
      if (bytes.size() >= sizeof sent) std::memcpy(&sent, bytes.data(), sizeof sent);
      note(sent);
    };
    o.onText = [this](std::string_view text, Clock::time_point) {
      auto at = text.rfind("\"t\":");
      note(at == std::string_view::npos ? 0 : std::strtoll(text.data() + at + 4, nullptr, 10));
    };
    return o;
  }
  void note(std::int64_t sent) {
    std::int64_t arrived = nowNs();
    {
      std::lock_guard lock(mutex_);
      latencies_.push_back(arrived - sent);
    }
    received_.fetch_add(1, std::memory_order_release);
  }

  std::atomic<std::int64_t> received_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_;
  tandel::test::PageClient client_;
  std::thread reader_;  // last: it ends first
};

// A started server with `pages` connected pages, each one's identity known.
struct Rig {
  explicit Rig(int pages) {
    std::uint16_t port = tandel::test::freeLoopbackPort();
    server = std::make_shared<tandel::LocalServer>(
        main.loop, [](std::string_view origin) { return origin == kOrigin; }, port);
    server->onListenStatus = [this](std::optional<std::string> status) {
      if (!status && !listeningSeen) {
        listeningSeen = true;
        listening.set_value();
      }
    };
    server->onMessage = [this](ClientID id, boost::json::object message) {
      ids[message["n"].as_int64()] = id;
    };
    ids.assign(pages, 0);
    server->start();
    listening.get_future().wait();
    for (int i = 0; i < pages; ++i) {
      this->pages.push_back(std::make_unique<Page>(port));
      this->pages.back()->sendText(boost::json::serialize(boost::json::object{{"type", "hello"}, {"n", i}}));
    }
    for (;;) {
      bool all = false;
      main.sync([&] { all = std::count(ids.begin(), ids.end(), 0) == 0; });
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& page : this->pages) page->startReading();
  }
  ~Rig() {
    main.sync([this] {
      server->onListenStatus = nullptr;
      server->onMessage = nullptr;
    });
    server.reset();  // closes the pages' sockets; their readers end
    pages.clear();
  }

  MainLoopThread main;
  std::promise<void> listening;
  bool listeningSeen = false;  // main thread
  std::shared_ptr<tandel::LocalServer> server;
  std::vector<ClientID> ids;  // main thread
  std::vector<std::unique_ptr<Page>> pages;
};

void report(benchmark::State& state, std::vector<std::int64_t> latencies, std::int64_t sent, std::int64_t got,
            std::size_t bytesPerMessage) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))] / 1000.0;
  };
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(got * bytesPerMessage), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1024);
  state.counters["lat_med_us"] = at(0.5);
  state.counters["lat_p99_us"] = at(0.99);
  state.counters["skipped"] = static_cast<double>(sent - got);
}

// broadcastAudio to the recipient with `pages` connected (the others get no audio).
// At most `window` chunks are in flight: 1 measures an idle path, 64 a busy one
// that stays under the back-pressure limit.
void BM_AudioFanout(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::int64_t window = state.range(1);
  Rig rig(pages);
  ClientID recipient = 0;
  rig.main.sync([&] { recipient = rig.ids[0]; });
  rig.server->setAudioRecipient(recipient);
  Page& page = *rig.pages[0];
  std::int64_t sent = 0;
  for (auto _ : state) {
    while (sent - page.received() >= window) std::this_thread::yield();
    auto chunk = std::make_shared<std::vector<std::uint8_t>>(kChunkBytes);
    std::int64_t stamp = nowNs();
    std::memcpy(chunk->data(), &stamp, sizeof stamp);
    rig.server->broadcastAudio(std::move(chunk));
    ++sent;
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (page.received() < sent && Clock::now() < deadline) std::this_thread::yield();
  report(state, page.latencies(), sent, page.received(), kChunkBytes);
}
BENCHMARK(BM_AudioFanout)
    ->ArgNames({"pages", "window"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({1, 64})
    ->Args({10, 64})
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A "started"-sized JSON broadcast read by every page; counts are over all pages.
void BM_BroadcastFanout(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::int64_t window = state.range(1);
  Rig rig(pages);
  auto slowest = [&] {
    std::int64_t least = INT64_MAX;
    for (auto& page : rig.pages) least = std::min(least, page->received());
    return least;
  };
  boost::json::object message{{"type", "started"}, {"sampleRate", 48000},   {"channels", 2},
                              {"target", "org.example.player"}, {"name", "Player"}, {"muted", false},
                              {"device", "Built-in Audio Analog Stereo"}, {"deviceChannels", 2},
                              {"firstChannel", 0}, {"exact", true}, {"waiting", false}};
  std::size_t size = boost::json::serialize(message).size() + 25;
  std::int64_t sent = 0;
  for (auto _ : state) {
    while (sent - slowest() >= window) std::this_thread::yield();
    message["t"] = nowNs();
    rig.server->broadcast(message);
    ++sent;
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (slowest() < sent && Clock::now() < deadline) std::this_thread::yield();
  std::vector<std::int64_t> all;
  std::int64_t got = 0;
  for (auto& page : rig.pages) {
    auto l = page->latencies();
    all.insert(all.end(), l.begin(), l.end());
    got += page->received();
  }
  report(state, std::move(all), sent * pages, got, size);
}
BENCHMARK(BM_BroadcastFanout)
    ->ArgNames({"pages", "window"})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Args({1, 64})
    ->Args({10, 64})
    ->Iterations(20000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
