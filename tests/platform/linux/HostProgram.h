#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tandel::test {

// The real program, started as a user would, with exactly the environment and the
// arguments given; its standard output and error are collected.
class HostProgram {
 public:
  // A private environment: runtime and settings folders of the test's, the offscreen
  // display, no sound server.
  static std::vector<std::string> privateEnvironment(const std::filesystem::path& runtime,
                                                     const std::filesystem::path& config) {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + config.string(),
                                    "HOME=" + config.string(), "QT_QPA_PLATFORM=offscreen",
                                    "PULSE_SERVER=unix:/nonexistent", "PATH=/usr/bin:/bin"};
    // A sanitized build runs under the suite's sanitizer options (suppressions).
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
  }

  explicit HostProgram(std::vector<std::string> env, std::vector<std::string> args = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TANDEL_HOST_EXECUTABLE;
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~HostProgram() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // Waits for the exit; the status (128 + signal for a signal), or -1 if still
  // running after `timeout`.
  int waitExit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool running() { return waitExit(std::chrono::milliseconds(0)) == -1; }
  // What the program has written so far.
  std::string stdoutText() { return drain(out_, outText_); }
  std::string stderrText() { return drain(err_, errText_); }
  pid_t pid() const { return pid_; }

 private:
  static std::string drain(int fd, std::string& text) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outText_;
  std::string errText_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tandel::test
