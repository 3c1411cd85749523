// Capturing a 48 kHz stereo tone player on a private PulseAudio daemon.
//
// CaptureCpu: the agent's audio hardware and capture engine in this process
// record the player's stream for some seconds; the process's CPU time per second
// of audio is set beside parec recording the same stream to /dev/null in the same
// run (the floor: the least any client of the sound server spends), and the time
// from a delivery of the server to the return of the IO block it completed.
//
// DeliveryToPage: the whole agent (controller, page server, capture) in this
// process and a WebSocket page over loopback; the time from a delivery of the
// server to the chunk's arrival at the page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PrivateSoundServer.h"
#include "SoundServerNames.h"
#include "app/ConsentDialog.h"
#include "app/HelperController.h"
#include "audio/AudioApps.h"
#include "audio/TapCapture.h"
#include "base/RunLoop.h"
#include "platform/pulse/PulseAudioHardware.h"
#include "support/MemorySettingsStore.h"
#include "support/FreeLoopbackPort.h"

extern char** environ;

namespace {

using namespace tandel;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr double kSeconds = 5;
constexpr double kRate = 48000;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

std::vector<AudioObjectID> playerObjects(PulseAudioHardware& hardware, pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::vector<AudioObjectID> objects;
    for (const auto& p : AudioApps::processes(hardware))
      if (p.pid == pid && p.isPlaying) objects.push_back(p.object);
    if (!objects.empty() && TapCapture::outputDevice(hardware, objects)) return objects;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// CPU seconds that parec spends recording the player's stream for `seconds`.
double parecCpuSeconds(const test::PrivateSoundServer& server, std::uint32_t input, double seconds) {
  const std::vector<std::string> argv = {"parec",
                                         "--server=" + server.address(),
                                         "--device=" + std::string(test::PrivateSoundServer::kSinkA) + ".monitor",
                                         "--monitor-stream=" + std::to_string(input),
                                         "--format=float32le",
                                         "--rate=48000",
                                         "--channels=2",
                                         "--latency-msec=10",
                                         "--raw"};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureCpu(benchmark::State& state) {
  const bool mute = state.range(0) != 0;
  test::PrivateSoundServer server;
  test::ChildProcess player({TANDEL_TEST_PLAYER, "--name", "Tone", "--freq", "997"});
  if (!player.waitFor("streams", 5.0)) return state.SkipWithError("the player did not start");

  std::mutex mutex;
  std::vector<double> latencies;
  PulseAudioHardware::Options options;
  options.latencyProbe = [&](double seconds) {
    std::lock_guard lock(mutex);
    latencies.push_back(seconds);
  };
  PulseAudioHardware hardware(options);
  const std::vector<AudioObjectID> objects = playerObjects(hardware, player.pid());
  if (objects.empty()) return state.SkipWithError("the player is not seen");
  const std::uint32_t input = server.sinkInputs().begin()->first;

  std::atomic<std::size_t> frames{0};
  std::condition_variable enough;
  double agentCpu = 0, audioSeconds = 0, parecCpu = 0;
  for (auto _ : state) {
    auto capture = std::make_shared<TapCapture>(hardware);
    const std::size_t target = std::size_t(kSeconds * kRate);
    capture->onAudio = [&](TapCapture::Chunk chunk) {
      if ((frames += chunk.size() / 8) >= target) enough.notify_one();
    };
    capture->startInternal(objects, mute, 0);
    // Settle, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mutex);
      latencies.clear();
    }
    frames = 0;
    const double cpu0 = processCpuSeconds();
    {
      std::unique_lock lock(mutex);
      enough.wait_for(lock, std::chrono::duration<double>(kSeconds * 3), [&] { return frames >= target; });
    }
    agentCpu = processCpuSeconds() - cpu0;
    audioSeconds = double(frames) / kRate;
    capture->stop();
    // The floor, on the same stream (unmuted: back on its own sink now).
    parecCpu = parecCpuSeconds(server, input, kSeconds);
  }
  std::vector<double> copy;
  {
    std::lock_guard lock(mutex);
    copy = latencies;
  }
  state.counters["agent_cpu_ms_per_audio_s"] = 1000 * agentCpu / audioSeconds;
  state.counters["parec_cpu_ms_per_audio_s"] = 1000 * parecCpu / kSeconds;
  state.counters["agent_over_parec"] = (agentCpu / audioSeconds) / (parecCpu / kSeconds);
  state.counters["delivery_to_onAudio_p50_us"] = 1e6 * percentile(copy, 0.5);
  state.counters["delivery_to_onAudio_p99_us"] = 1e6 * percentile(copy, 0.99);
}
BENCHMARK(BM_CaptureCpu)->ArgName("muted")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- through the page server --------------------------------------------------------

class SharingDialog : public ConsentDialog {
 public:
  Response run(const std::string&, const std::string&, const std::function<void()>& shown) override {
    shown();
    return Response::Share;
  }
  void abort() override {}
};

void BM_DeliveryToPage(benchmark::State& state) {
  test::PrivateSoundServer server;
  test::ChildProcess player({TANDEL_TEST_PLAYER, "--name", "Tone", "--id", "org.example.tone", "--freq", "997"});
  if (!player.waitFor("streams", 5.0)) return state.SkipWithError("the player did not start");
  auto settings = std::make_shared<test::MemorySettingsStore>();
  settings->set("AllowedOrigins", boost::json::array{"http://pages.test"});
  SettingsStore::setStandard(settings);
  const std::uint16_t port = test::freeLoopbackPort();

  // Delivery times of the cycles, in order, from the probe.
  std::mutex mutex;
  std::deque<Clock::time_point> deliveries;

  // The agent's main thread.
  std::promise<RunLoop*> loopReady;
  std::thread agent([&] {
    RunLoop loop;
    PulseAudioHardware::Options options;
    options.latencyProbe = [&](double seconds) {
      const auto delivered = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      std::lock_guard lock(mutex);
      deliveries.push_back(delivered);
    };
    PulseAudioHardware hardware(options);
    test::SoundServerNames running(hardware);
    SharingDialog dialog;
    auto controller = HelperController::create(loop, hardware, running, dialog, port);
    loopReady.set_value(&loop);
    loop.run();
    controller.reset();
  });
  RunLoop* loop = loopReady.get_future().get();

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  for (int i = 0; i < 200; ++i) {
    try {
      ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(beast::http::field::origin, "http://pages.test"); }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);

  // Until the player is listed.
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    ws.write(asio::buffer(std::string(R"({"type":"list"})")));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const std::string text = beast::buffers_to_string(buffer.data());
      if (text.find("\"apps\"") == std::string::npos) continue;
      listed = text.find("org.example.tone") != std::string::npos;
      break;
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ws.write(asio::buffer(std::string(R"({"type":"start","target":"org.example.tone"})")));

  std::vector<double> latencies;
  std::size_t chunks = 0;
  bool started = false;
  for (auto _ : state) {
    const std::size_t wanted = std::size_t(kSeconds * 100);
    while (chunks < wanted + 30) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto arrived = Clock::now();
      if (ws.got_text()) {
        started = started || beast::buffers_to_string(buffer.data()).find("\"started\"") != std::string::npos;
        continue;
      }
      // The probe notes a delivery just after the chunk left for the page.
      Clock::time_point delivered;
      for (int spin = 0;; ++spin) {
        std::lock_guard lock(mutex);
        if (!deliveries.empty()) {
          delivered = deliveries.front();
          deliveries.pop_front();
          break;
        }
        if (spin > 100000) return state.SkipWithError("a chunk without a delivery");
      }
      // The first cycles settle the capture in.
      if (++chunks > 30) latencies.push_back(std::chrono::duration<double>(arrived - delivered).count());
    }
  }
  loop->quit();
  agent.join();
  SettingsStore::setStandard(nullptr);
  if (!started) state.SkipWithError("no \"started\" came");
  state.counters["chunks"] = double(latencies.size());
  state.counters["delivery_to_page_p50_us"] = 1e6 * percentile(latencies, 0.5);
  state.counters["delivery_to_page_p99_us"] = 1e6 * percentile(latencies, 0.99);
}
BENCHMARK(BM_DeliveryToPage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
