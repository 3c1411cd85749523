/*
 * Runs a program with its standard input and output on pipes, while its error output goes to this
 * process's own. Output is read in lines against a deadline, with waitFor() built on readLine()
 * and both sharing the bytes in pending_. wait() reaps the program and keeps its status for
 * signal() and the destructor.
 */
#include "ChildProcess.h"

#include "Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tandel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, in[0], out[1], STDERR_FILENO);
  // The child's ends must be closed here: while this process held the write end of the output
  // pipe, reading would never reach the end of the output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Asks more firmly in steps: end of input and 1 second, SIGTERM and 2 seconds, then SIGKILL.
ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);  // end of input: the players quit
  if (pid_ > 0 && !wait(1.0)) {
    ::kill(pid_, SIGTERM);
    if (!wait(2.0)) {
      ::kill(pid_, SIGKILL);
      wait(5.0);
    }
  }
  if (out_ >= 0) close(out_);
}

void ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
    // The program is gone; its end shows in wait().
  }
}

std::optional<std::string> ChildProcess::readLine(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (poll(&fd, 1, int(left.count())) <= 0) continue;
    char buffer[1024];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    // At the end of the output, an unfinished last line stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, std::size_t(n));
  }
}

// Lines without the prefix are discarded, and all reads share one deadline.
std::optional<std::string> ChildProcess::waitFor(const std::string& prefix, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    std::optional<std::string> line = readLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

// Once the status is known the process has been reaped and its id may be reused, so nothing is
// sent.
void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Returns the raw status from waitpid. A child can be reaped once, so later calls answer from
// status_.
std::optional<int> ChildProcess::wait(double seconds) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tandel::test
