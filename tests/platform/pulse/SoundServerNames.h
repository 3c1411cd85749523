/*
 * Answers a lookup by pid with the name the sound hardware gives for that process, while the other
 * queries come back empty.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/RunningApplications.h"
#include "platform/pulse/PulseAudioHardware.h"

namespace tandel::test {

// Running applications with no desktop applications: a process is named by its
// sound-server client.
class SoundServerNames : public RunningApplications {
 public:
  explicit SoundServerNames(PulseAudioHardware& hardware) : hardware_(hardware) {}
  RunningApplication current() override { return {}; }
  std::vector<RunningApplication> withBundleIdentifier(const std::string&) override { return {}; }
  std::vector<RunningApplication> all() override { return {}; }
  std::optional<RunningApplication> withPid(pid_t pid) override {
    const std::optional<std::string> name = hardware_.applicationName(pid);
    // A pid without a name there yields no application at all, not one with an empty name.
    if (!name) return std::nullopt;
    RunningApplication app;
    app.pid = pid;
    app.localizedName = name;
    app.activationPolicy = 1;
    return app;
  }

 private:
  // Held by reference, so the hardware object must outlive this one.
  PulseAudioHardware& hardware_;
};

}  // namespace tandel::test
