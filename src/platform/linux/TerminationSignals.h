#pragma once

#include <functional>

namespace tandel {

// SIGTERM, SIGINT and SIGHUP as an orderly quit. block() must run first in main(),
// before any thread exists, so that every thread inherits the mask and the signals
// reach only the watcher thread.
class TerminationSignals {
 public:
  static void block();
  // Starts a thread that waits for one of the signals and calls `onSignal` with it
  // (on that thread; hop to the main thread from there).
  static void watch(std::function<void(int signal)> onSignal);
};

}  // namespace tandel
