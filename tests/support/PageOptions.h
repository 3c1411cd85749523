#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tandel::test {

// How a PageClient connects and reads.
struct PageOptions {
  using Clock = std::chrono::steady_clock;

  std::string origin = "http://pages.test";
  // The socket's receive buffer in bytes, set before it connects (0: the system's).
  // A small one stalls the server's writes quickly.
  int receiveBuffer = 0;
  // How long to retry connecting, for a program that is still starting (0: once).
  double connectSeconds = 0;
  // On its own thread: read every message as it comes (false: only in read()).
  bool readAll = true;
  // When set, every text (or binary) message is handed over here on the client's
  // thread as it arrives, instead of being kept; binary ones are still counted.
  std::function<void(std::string_view text, Clock::time_point at)> onText;
  std::function<void(std::span<const std::uint8_t> bytes, Clock::time_point at)> onBinary;
};

}  // namespace tandel::test
