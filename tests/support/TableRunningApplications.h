#pragma once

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
};

}  // namespace tandel::test
