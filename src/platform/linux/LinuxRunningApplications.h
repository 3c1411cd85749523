#pragma once

#include <unistd.h>

#include <functional>

#include "base/RunningApplications.h"
#include "platform/linux/InstanceRegistry.h"

namespace tandel {

// Running applications on Linux: running copies of the program from the instance
// registry (none when it could not be set up), desktop applications from a discovery
// function (none until one is given).
class LinuxRunningApplications : public RunningApplications {
 public:
  struct Desktop {
    std::function<std::vector<RunningApplication>()> all;
    std::function<std::optional<RunningApplication>(pid_t)> withPid;
  };

  explicit LinuxRunningApplications(const InstanceRegistry* registry, Desktop desktop = {})
      : registry_(registry), desktop_(std::move(desktop)) {}

  RunningApplication current() override {
    if (registry_) return registry_->self();
    RunningApplication self;
    self.pid = ::getpid();
    return self;
  }
  std::vector<RunningApplication> withBundleIdentifier(const std::string& id) override {
    return registry_ ? registry_->copies(id) : std::vector<RunningApplication>{};
  }
  std::vector<RunningApplication> all() override { return desktop_.all ? desktop_.all() : std::vector<RunningApplication>{}; }
  std::optional<RunningApplication> withPid(pid_t pid) override {
    return desktop_.withPid ? desktop_.withPid(pid) : std::nullopt;
  }

 private:
  const InstanceRegistry* registry_;
  Desktop desktop_;
};

}  // namespace tandel
