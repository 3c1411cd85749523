// tandel_bench_pipewire_streaming [SECONDS]: on one private PipeWire (with
// WirePlumber and pipewire-pulse), one native player plays a tone; then, one after
// the other for SECONDS each (default 10):
//   - pw-record records that player's stream alone;
//   - the agent (controller and PipeWire backend, its dialog always sharing)
//     streams that player to one WebSocket page over loopback.
// For each it prints the recorder's CPU time per second of audio and the PipeWire
// daemon's in the same window, and the agent's ratios to pw-record. CPU time is the
// sum over a process's threads of the time they ran (schedstat), in ms per s.
#include <sys/types.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "PrivatePipeWire.h"
#include "support/FreeLoopbackPort.h"
#include "support/PageClient.h"

namespace {

using namespace tandel::test;
using namespace std::chrono_literals;

// Nanoseconds the process's threads have run.
std::uint64_t cpuNanoseconds(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ran = 0;
    if (in >> ran) total += ran;
  }
  return total;
}

// Each thread's name and the nanoseconds it has run.
std::map<std::string, std::uint64_t> threadNanoseconds(pid_t pid) {
  std::map<std::string, std::uint64_t> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat"), comm(task.path() / "comm");
    std::uint64_t ran = 0;
    std::string name;
    if (schedstat >> ran && std::getline(comm, name)) threads[name] += ran;
  }
  return threads;
}

struct Figures {
  double recorder = 0;  // ms of CPU per s of audio
  double daemon = 0;
};

// Measures `recorder` and the daemon for `seconds`, after a second of settling.
Figures measure(pid_t recorder, pid_t daemon, double seconds) {
  std::this_thread::sleep_for(1s);
  const std::uint64_t r0 = cpuNanoseconds(recorder), d0 = cpuNanoseconds(daemon);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {double(cpuNanoseconds(recorder) - r0) / 1e6 / elapsed, double(cpuNanoseconds(daemon) - d0) / 1e6 / elapsed};
}

bool eventually(const std::function<bool()>& done, double seconds = 10.0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  PrivatePipeWire pipewire;
  // The tone file lasts 30 seconds: enough for both runs of up to 12 seconds.
  ChildProcess player({"pw-play", "-P", "{ application.name = \"ToneApp\" }", pipewire.toneFile().string()});
  if (!eventually([&] { return !pipewire.streamNodes(player.pid()).empty(); })) {
    std::fprintf(stderr, "the player did not start\n");
    return 1;
  }
  const std::string playerNode = std::to_string(pipewire.streamNodes(player.pid()).front());

  Figures record;
  {
    ChildProcess recorder({"pw-record", "--target", playerNode, "--format", "f32", "--rate", "48000",
                           "--channels", "2", "/dev/null"});
    record = measure(recorder.pid(), pipewire.daemonPid(), seconds);
  }

  Figures agentFigures;
  std::size_t bytes = 0;
  std::map<std::string, double> threadFigures;
  {
    const std::uint16_t port = freeLoopbackPort();
    ChildProcess agent({TANDEL_TEST_AGENT, std::to_string(port)});
    if (!agent.waitFor("ready", 10)) {
      std::fprintf(stderr, "the agent did not start\n");
      return 1;
    }
    std::unique_ptr<PageClient> page;
    eventually([&] {
      try {
        page = std::make_unique<PageClient>(port);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    if (!page) return 1;
    // The player is listed once the agent has its picture of the server.
    const bool listed = eventually([&] {
      const std::size_t after = page->textCount();
      page->send({{"type", "list"}});
      std::this_thread::sleep_for(50ms);
      const auto texts = page->texts();
      for (std::size_t i = after; i < texts.size(); ++i)
        if (texts[i].at("type").as_string() == "apps")
          for (const auto& app : texts[i].at("apps").as_array())
            if (app.at("id").as_string() == "pw-cat:ToneApp") return true;
      return false;
    });
    if (!listed) {
      std::fprintf(stderr, "the agent does not list the player\n");
      return 1;
    }
    page->send({{"type", "start"}, {"target", "pw-cat:ToneApp"}});
    if (!eventually([&] { return page->binaryCount() > 10; })) {
      std::fprintf(stderr, "the page received no audio\n");

      return 1;
    }
    const std::size_t before = page->binaryBytes();
    const auto threadsBefore = threadNanoseconds(agent.pid());
    agentFigures = measure(agent.pid(), pipewire.daemonPid(), seconds);
    bytes = page->binaryBytes() - before;
    for (const auto& [name, ran] : threadNanoseconds(agent.pid())) {
      const auto old = threadsBefore.find(name);
      threadFigures[name] = double(ran - (old == threadsBefore.end() ? 0 : old->second)) / 1e6 / (seconds + 1.0);
    }
  }

  std::printf("PipeWire streaming, %.0f s each, 48 kHz stereo, one native player:\n", seconds);
  std::printf("  pw-record alone         %6.2f ms CPU per s of audio; PipeWire daemon %6.2f ms/s\n", record.recorder,
              record.daemon);
  std::printf("  agent to one page       %6.2f ms CPU per s of audio; PipeWire daemon %6.2f ms/s (%.0f kB/s to the page)\n",
              agentFigures.recorder, agentFigures.daemon, double(bytes) / 1024.0 / (seconds + 1.0));
  std::printf("  agent / pw-record       %6.2fx;                      daemon with agent / with pw-record %.2fx\n",
              agentFigures.recorder / record.recorder, agentFigures.daemon / record.daemon);
  std::printf("  the agent's threads (ms/s):");
  for (const auto& [name, ms] : threadFigures) std::printf(" %s %.2f", name.c_str(), ms);
  std::printf("\n");
  return 0;
}
