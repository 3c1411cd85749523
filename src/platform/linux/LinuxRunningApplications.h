#pragma once

#include <functional>

#include "base/RunningApplications.h"
#include "platform/linux/InstanceRegistry.h"

namespace tandel {

// Running applications on Linux: running copies of the program from the instance
// registry, desktop applications from a discovery function (none until one is given).
class LinuxRunningApplications : public RunningApplications {
 public:
  struct Desktop {
    std::function<std::vector<RunningApplication>()> all;
    std::function<std::optional<RunningApplication>(pid_t)> withPid;
  };

  LinuxRunningApplications(const InstanceRegistry& registry, Desktop desktop = {})
      : registry_(registry), desktop_(std::move(desktop)) {}

  RunningApplication current() override { return registry_.self(); }
  std::vector<RunningApplication> withBundleIdentifier(const std::string& id) override {
    return registry_.copies(id);
  }
  std::vector<RunningApplication> all() override { return desktop_.all ? desktop_.all() : std::vector<RunningApplication>{}; }
  std::optional<RunningApplication> withPid(pid_t pid) override {
    return desktop_.withPid ? desktop_.withPid(pid) : std::nullopt;
  }

 private:
  const InstanceRegistry& registry_;
  Desktop desktop_;
};

}  // namespace tandel
