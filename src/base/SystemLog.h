#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tandel {

// The system log: one line per event, on standard error and through syslog(3).
// Tests capture the lines instead.
class SystemLog {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static void write(std::string_view line);

  // Replaces where lines go (none: standard error and syslog). Returns the old sink.
  static Sink setSink(Sink sink);
};

}  // namespace tandel
