#pragma once

#include <unistd.h>

#include "base/RunningApplications.h"
#include "platform/linux/InstanceRegistry.h"

namespace tandel {

// Running applications on Linux: this process and the running copies of the
// program, from the instance registry (none when it could not be set up).
class LinuxRunningApplications : public RunningApplications {
 public:
  explicit LinuxRunningApplications(const InstanceRegistry* registry) : registry_(registry) {}

  RunningApplication current() override {
    if (registry_) return registry_->self();
    RunningApplication self;
    self.pid = ::getpid();
    return self;
  }
  std::vector<RunningApplication> withBundleIdentifier(const std::string& id) override {
    return registry_ ? registry_->copies(id) : std::vector<RunningApplication>{};
  }

 private:
  const InstanceRegistry* registry_;
};

}  // namespace tandel
