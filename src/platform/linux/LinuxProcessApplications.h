#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "base/ProcessApplications.h"
#include "platform/linux/DesktopApplications.h"

namespace tandel {

// The desktop application of a process, as the sound server backends name the
// application of their clients' processes when DesktopApplications knows it: its
// desktop application ID. A process it does not know has none here, though the
// backends then list it under an ID of the sound server's facts (the stream's
// application id, or its binary and name), which no pid alone can give.
//
// Keeps its own DesktopApplications, for the main thread: the sound server's thread
// has another, and DesktopApplications is not thread-safe.
class LinuxProcessApplications : public ProcessApplications {
 public:
  LinuxProcessApplications() = default;
  explicit LinuxProcessApplications(DesktopApplications::Options options) : desktop_(std::move(options)) {}

  std::optional<std::string> applicationOf(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    auto identity = desktop_.identify(pid);
    if (!identity) return std::nullopt;
    return std::move(identity->applicationID);
  }

 private:
  DesktopApplications desktop_;
};

}  // namespace tandel
