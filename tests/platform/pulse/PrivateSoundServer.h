#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tandel::test {

// A PulseAudio daemon of the test's own: its own runtime, state and home directory
// in a fresh temporary folder, two null sinks "tandel_test_a" and "tandel_test_b"
// (48 kHz, stereo, 32-bit float, described as "TestSinkA" and "TestSinkB"), the native protocol on a socket in that folder,
// and no module that would touch a user's session. While it exists, this process
// and its children talk to it only (PULSE_SERVER, PULSE_COOKIE, PULSE_CLIENTCONFIG
// point into the folder); the previous values come back on destruction. Runs as
// root too (the daemon only warns).
class PrivateSoundServer {
 public:
  static constexpr const char* kSinkA = "tandel_test_a";
  static constexpr const char* kSinkB = "tandel_test_b";
  static constexpr const char* kSinkADescription = "TestSinkA";
  static constexpr const char* kSinkBDescription = "TestSinkB";

  PrivateSoundServer();  // starts the daemon and waits until it answers; throws on failure
  ~PrivateSoundServer();

  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // Starts the daemon again (after kill()) on the same socket.
  void start();
  // Ends the daemon with SIGKILL and waits for it.
  void kill();
  bool running() const { return pid_ > 0; }

  const std::filesystem::path& folder() const { return folder_; }
  std::string address() const;  // "unix:<socket>"

  // Runs pactl with `args` against this daemon; its standard output, or nothing if
  // it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

  // From `pactl list short ...`: sink inputs as (index, sink index), sinks as (index, name).
  std::map<std::uint32_t, std::uint32_t> sinkInputs() const;
  std::map<std::uint32_t, std::string> sinks() const;
  std::optional<std::uint32_t> sinkIndex(const std::string& name) const;

 private:
  bool answers() const;
  void primeSinks();
  void stopPrimers();

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::vector<pid_t> primers_;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

// Runs `argv` and returns its standard output, or nothing if it did not exit with 0.
std::optional<std::string> runCommand(const std::vector<std::string>& argv);

}  // namespace tandel::test
