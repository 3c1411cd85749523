// Holds one muted capture of a process's playback on a sink until its
// standard input ends, for tests that kill it: prints "started" once it delivers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "audio/CaptureError.h"
#include "platform/pipewire/PipeWireSoundServer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " PID SINK\n";
    return 2;
  }
  tandel::PipeWireSoundServer server;
  for (int i = 0; i < 500 && !server.state()->connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tandel::SoundServer::CaptureSpec spec;
  spec.pids = std::vector<pid_t>{pid_t(std::atoi(argv[1]))};
  bool found = false;
  for (const auto& sink : server.state()->sinks)
    if (sink.name == argv[2]) {
      spec.sink = sink.id;
      found = true;
    }
  if (!found) {
    std::cerr << "no sink " << argv[2] << "\n";
    return 1;
  }
  spec.mute = true;
  try {
    auto capture = server.capture(spec, [](const float*, std::size_t) {}, {});
    std::cout << "started" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const tandel::CaptureError& e) {
    std::cerr << "capture failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
