#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tandel::test {

// A program the test starts, with its standard input and output on pipes; what it
// writes to standard error goes to the test's. On destruction its input ends; if
// it runs on, it gets SIGTERM, then SIGKILL, and is reaped.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void writeLine(const std::string& line);
  // The next line of its output, waiting up to `seconds`; nothing on time-out or end.
  std::optional<std::string> readLine(double seconds);
  // The next line that starts with `prefix`, skipping others.
  std::optional<std::string> waitFor(const std::string& prefix, double seconds);
  void signal(int sig);
  // Waits up to `seconds` for it to end; its wait status, or nothing.
  std::optional<int> wait(double seconds);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace tandel::test
