#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandel {

// What the platform knows of one running application.
struct RunningApplication {
  pid_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  bool terminated = false;
  // When it started, as an ordering key (lower is earlier); absent when unknown.
  std::optional<std::int64_t> launchTime;
};

// The running applications seam: this process and the running copies of a bundle.
class RunningApplications {
 public:
  virtual ~RunningApplications() = default;

  // This process's own record.
  virtual RunningApplication current() = 0;
  // The running copies registered under a bundle identifier, this one included.
  virtual std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) = 0;
};

}  // namespace tandel
