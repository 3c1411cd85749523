#pragma once

#include <sys/types.h>

#include <boost/json/array.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandel::test {

// A PipeWire daemon of the test's own, with its session manager (WirePlumber) and
// its PulseAudio service (pipewire-pulse), all three with their own runtime,
// configuration and state folders in a fresh temporary folder. The daemon's own
// configuration makes two null sinks at 48 kHz stereo: "spk" ("Speakers", the
// default) and "hdmi" ("HDMI"). WirePlumber runs without D-Bus: no device
// monitors, no portal. While it exists, this process and its children talk to it
// only (PIPEWIRE_RUNTIME_DIR, PULSE_SERVER); the previous values come back on
// destruction. Every daemon is killed with the test process, however it ends.
class PrivatePipeWire {
 public:
  static constexpr const char* kSpeakers = "spk";
  static constexpr const char* kHdmi = "hdmi";

  PrivatePipeWire();  // starts everything and waits until it answers; throws on failure
  ~PrivatePipeWire();

  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Starts whatever of the three is not running, the daemon first, and waits until
  // the default sink is set and the PulseAudio service answers.
  void start();
  // Ends everything with SIGKILL.
  void kill();
  // Ends the session manager alone with SIGKILL / starts it again.
  void killSessionManager();
  void startSessionManager();

  const std::filesystem::path& folder() const { return folder_; }
  pid_t daemonPid() const { return daemon_; }
  std::filesystem::path runtimeFolder() const { return folder_ / "rt"; }
  std::string pulseAddress() const;  // "unix:<socket>" of pipewire-pulse

  // A 30-second 440 Hz stereo tone at 48 kHz, 16-bit, amplitude 0.25, as a WAV file.
  std::filesystem::path toneFile() const { return folder_ / "tone.wav"; }

  // What WirePlumber keeps between runs: each state file's name and text.
  std::map<std::string, std::string> sessionManagerState() const;
  // The same once WirePlumber has stored all it was told before this call: it is
  // given a mark to store (a volume for a media role no stream has, through its
  // route-settings metadata), which it writes with whatever it learned before and
  // within the second after; the marks are left out. Nothing when the mark was not
  // stored within `seconds`.
  std::optional<std::map<std::string, std::string>> storedSessionManagerState(double seconds = 10) const;

  // Runs a PipeWire or PulseAudio tool against this server; its standard output,
  // or nothing if it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const;
  // pw-dump's objects; none when it keeps failing.
  std::optional<boost::json::array> dump() const;

  // The id of the node of that name, from pw-dump.
  std::optional<std::uint32_t> nodeId(const std::string& name) const;
  // Its serial, which unlike the id is never given to another object.
  std::optional<std::int64_t> nodeSerial(const std::string& name) const;
  // The names of the nodes that a node's output ports are linked to, from pw-dump.
  std::vector<std::string> linkedTo(std::uint32_t node) const;
  // The ids of the playback stream nodes of a process, from pw-dump.
  std::vector<std::uint32_t> streamNodes(pid_t pid) const;

 private:
  void writeConfiguration();
  std::vector<std::string> daemonEnvironment() const;
  bool daemonAnswers() const;
  bool sessionReady() const;
  bool pulseAnswers() const;

  std::filesystem::path folder_;
  pid_t daemon_ = -1;
  pid_t sessionManager_ = -1;
  pid_t pulse_ = -1;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

}  // namespace tandel::test
