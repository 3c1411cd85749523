#pragma once

#include <algorithm>

#include "base/RunningApplications.h"

namespace tandel::test {

// Running applications from a table that the test fills.
class TableRunningApplications : public RunningApplications {
 public:
  RunningApplication self;
  std::vector<RunningApplication> apps;

  RunningApplication current() override { return self; }
  std::vector<RunningApplication> withBundleIdentifier(const std::string& id) override {
    std::vector<RunningApplication> out;
    for (const auto& a : apps)
      if (a.bundleIdentifier && *a.bundleIdentifier == id) out.push_back(a);
    return out;
  }
  std::vector<RunningApplication> all() override { return apps; }
  std::optional<RunningApplication> withPid(pid_t pid) override {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
    if (it == apps.end()) return std::nullopt;
    return *it;
  }
};

}  // namespace tandel::test
