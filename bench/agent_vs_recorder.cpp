// agent_vs_recorder: the built tandel-host program, driven from outside as a user
// drives it, beside the sound server's own recorder on the same stream.
//
// In a private runtime folder (and a private network namespace where one can be
// made) it starts a sound server (PulseAudio, or PipeWire with WirePlumber and
// pipewire-pulse) with a 48 kHz null sink, a virtual display with a tray, a tone
// player and the program. One WebSocket page greets it, asks to capture the player,
// the consent dialog is answered with a real key press, and the page reads the
// audio. Then, one after another in the same run, recorders alone on the same
// stream write it to /dev/null. For each, the CPU time (utime+stime of the whole
// process, and the run time of its threads) per second of audio, and the sound
// server's own CPU over the same seconds. Also the program's wake-ups while
// nothing is captured, and the time from "list" sent to "apps" received. With
// --idle-processes N the measurements are repeated with N more idle processes on
// the machine. With --baseline-program PATH another build of the program is
// measured in the same run, in turn with the first (the port is fixed: one runs at a
// time), and the ratio of the program to it printed beside each figure.
//
// It asserts nothing; it prints figures. Exit status 0 measured, 1 failed, 77 a
// tool is missing.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/PageClient.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://bench.tandel.test";
constexpr unsigned short kPort = 47800;
constexpr const char* kPlayerName = "Bench Tone";
constexpr const char* kSinkName = "bench_speakers";
constexpr double kRate = 48000;
constexpr double kBytesPerSecond = kRate * 2 * sizeof(float);
constexpr double kWarmUpSeconds = 2;

// A failure that ends the run with a message; Missing ends it as skipped.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Missing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string server = "pulse";
  std::string program = TANDEL_HOST_PROGRAM;
  std::string baseline;  // another build measured beside it; empty: none
  std::string player = TANDEL_TEST_PLAYER;
  double seconds = 10;
  double idleSeconds = 10;
  int idleProcesses = 1000;
  int listRequests = 200;
  int deviceChanges = 5;
  bool changeByMove = false;
  int playerLatencyMs = 500;
  bool keep = false;
  // The graph quanta forced on PipeWire, in frames; 0 is the graph's own.
  std::vector<int> quanta = {0, 1024, 256, 128};
  // Each quantum's programs and recorder measured this many times in turn.
  int rounds = 3;
};

void usage() {
  std::cerr << "usage: agent_vs_recorder [--server pulse|pipewire] [--program PATH] [--baseline-program PATH]\n"
               "                         [--player PATH]\n"
               "                         [--seconds S] [--idle-seconds S] [--idle-processes N]\n"
               "                         [--list-requests N] [--quanta own,1024,256,128|none] [--rounds N]\n"
               "                         [--device-changes N] [--change unload|move]\n"
               "                         [--player-latency-ms MS] [--keep]\n";
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        throw Failure(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--server") o.server = value();
    else if (arg == "--program") o.program = value();
    else if (arg == "--baseline-program") o.baseline = value();
    else if (arg == "--player") o.player = value();
    else if (arg == "--seconds") o.seconds = std::atof(value().c_str());
    else if (arg == "--idle-seconds") o.idleSeconds = std::atof(value().c_str());
    else if (arg == "--idle-processes") o.idleProcesses = std::atoi(value().c_str());
    else if (arg == "--list-requests") o.listRequests = std::atoi(value().c_str());
    else if (arg == "--quanta") {
      o.quanta.clear();
      std::istringstream list(value());
      for (std::string q; std::getline(list, q, ',');) {
        if (q == "none") continue;
        const int frames = q == "own" ? 0 : std::atoi(q.c_str());
        if (frames < 0 || frames > 8192 || (frames == 0 && q != "own"))
          throw Failure("--quanta takes own, none or frames from 1 to 8192");
        o.quanta.push_back(frames);
      }
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value().c_str());
      if (o.rounds < 1) throw Failure("--rounds takes a count of 1 or more");
    } else if (arg == "--device-changes") o.deviceChanges = std::atoi(value().c_str());
    else if (arg == "--player-latency-ms") o.playerLatencyMs = std::atoi(value().c_str());
    else if (arg == "--change") {
      const std::string how = value();
      if (how != "unload" && how != "move") throw Failure("--change is unload or move");
      o.changeByMove = how == "move";
    } else if (arg == "--keep") o.keep = true;
    else {
      usage();
      throw Failure("unknown option " + arg);
    }
  }
  if (o.server != "pulse" && o.server != "pipewire") throw Failure("--server is pulse or pipewire");
  if (o.seconds <= 0 || o.idleSeconds <= 0) throw Failure("--seconds and --idle-seconds must be above 0");
  if (o.idleProcesses < 0 || o.idleProcesses > 10000) throw Failure("--idle-processes is 0 to 10000");
  if (o.listRequests < 0) throw Failure("--list-requests must not be negative");
  if (o.deviceChanges < 0) throw Failure("--device-changes must not be negative");
  if (o.playerLatencyMs < 10) throw Failure("--player-latency-ms is 10 or more");
  return o;
}

// ---------------------------------------------------------------------------
// Child processes. Each runs in a process group of its own and is killed when
// the harness ends (PR_SET_PDEATHSIG); the table lets a signal handler kill the
// groups at once.

constexpr int kMaxChildren = 16384;
pid_t gChildren[kMaxChildren];
std::atomic<int> gChildCount{0};

void killAllChildren(int sig) {
  for (int i = gChildCount.load() - 1; i >= 0; --i)
    if (gChildren[i] > 0) kill(-gChildren[i], sig);
}

void onTerminationSignal(int sig) {
  killAllChildren(SIGKILL);
  _exit(128 + sig);
}

std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool haveTool(const std::string& tool) { return !resolveProgram(tool).empty(); }

// Starts argv with standard output and error appended to `log` (nothing: /dev/null)
// and standard input from `in` (< 0: /dev/null); `out` (>= 0) replaces standard
// output, and `fd3` (>= 0) is passed as descriptor 3.
pid_t spawnChild(const std::vector<std::string>& argv, const std::string& log = {}, int out = -1, int fd3 = -1,
                 int in = -1) {
  if (gChildCount.load() >= kMaxChildren) throw Failure("too many child processes");
  const std::string program = resolveProgram(argv.at(0));
  if (program.empty()) throw Missing(argv[0] + " is not installed (scripts/install-deps installs it)");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int logFd = log.empty() ? -1 : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int errFd = logFd >= 0 ? logFd : null;
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (fd3 >= 0) dup2(fd3, 3);
    dup2(in >= 0 ? in : null, STDIN_FILENO);
    dup2(out >= 0 ? out : errFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  if (null >= 0) close(null);
  if (logFd >= 0) close(logFd);
  if (pid < 0) throw Failure("cannot start " + argv[0] + ": " + std::strerror(errno));
  setpgid(pid, pid);
  gChildren[gChildCount.fetch_add(1)] = pid;
  return pid;
}

void forgetChild(pid_t pid) {
  for (int i = 0; i < gChildCount.load(); ++i)
    if (gChildren[i] == pid) gChildren[i] = 0;
}

bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM to the child's group, SIGKILL after `grace` seconds; reaped either way.
void stopChild(pid_t pid, double grace = 2) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const auto end = Clock::now() + std::chrono::duration<double>(grace);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);  // anything left in its group
  forgetChild(pid);
}

void stopAllChildren() {
  for (int i = gChildCount.load() - 1; i >= 0; --i)
    if (gChildren[i] > 0) kill(-gChildren[i], SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(3);
  for (int i = gChildCount.load() - 1; i >= 0; --i) {
    const pid_t pid = gChildren[i];
    if (pid <= 0) continue;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    gChildren[i] = 0;
  }
}

// Runs a command to its end (at most `timeout` seconds) and returns its standard
// output, or nothing when it failed or took too long.
std::optional<std::string> runCommand(const std::vector<std::string>& argv, double timeout = 10) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = -1;
  try {
    pid = spawnChild(argv, {}, pipeFds[1]);
  } catch (...) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw;
  }
  close(pipeFds[1]);
  std::string text;
  const auto end = Clock::now() + std::chrono::duration<double>(timeout);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char buffer[8192];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, std::size_t(n));
  }
  close(pipeFds[0]);
  if (timedOut) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  forgetChild(pid);
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool waitUntil(double seconds, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const fs::path& path, std::size_t lines) {
  std::istringstream in(readFile(path));
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    kept.push_back(line);
    if (kept.size() > lines) kept.pop_front();
  }
  std::string text;
  for (const auto& l : kept) text += l + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// What /proc says of a process.

struct Cpu {
  double statMs = 0;  // utime + stime of the whole process
  double runMs = 0;   // run time of its threads that are alive now
};

Cpu readCpu(pid_t pid) {
  Cpu cpu;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw Failure("process " + std::to_string(pid) + " is gone");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (fields >> field) f.push_back(field);
  if (f.size() < 13) throw Failure("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Fields 14 and 15 of the line; f[0] is field 3.
  cpu.statMs = double(std::stoll(f[11]) + std::stoll(f[12])) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) cpu.runMs += ns / 1e6;
  }
  return cpu;
}

// Context switches per thread: name and voluntary + involuntary count.
std::map<std::string, long> readSwitches(pid_t pid) {
  std::map<std::string, long> byThread;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream status(readFile(task.path() / "status"));
    std::string line, name;
    long switches = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      else if (line.find("ctxt_switches:") != std::string::npos) switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    byThread[name + " (" + task.path().filename().string() + ")"] = switches;
  }
  return byThread;
}

// Each thread's run time (ns) and context switches, by thread id.
struct ThreadUse {
  std::string name;
  double runNs = 0;
  long switches = 0;
};

std::map<pid_t, ThreadUse> readThreads(pid_t pid) {
  std::map<pid_t, ThreadUse> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadUse use;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, use.name);
    std::ifstream sched(task.path() / "schedstat");
    double waitNs = 0;
    sched >> use.runNs >> waitNs >> use.switches;
    threads[pid_t(std::stol(task.path().filename().string()))] = use;
  }
  return threads;
}

// The data segments a TCP socket has received. On loopback, below 64 KiB a write
// and TCP_NODELAY, each write of the sender is one segment: this counts the
// sender's writes. Linux's tcp_info goes on past the fields that glibc's declares.
long dataSegmentsIn(int fd) {
  struct {
    tcp_info known;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    std::uint32_t segsOut, segsIn, notSentBytes, minRtt, dataSegsIn, dataSegsOut;
  } info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(decltype(info), dataSegsOut))
    return 0;
  return long(info.dataSegsIn);
}

long readWrittenBytes(pid_t pid) {
  std::istringstream io(readFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// A loopback TCP connection whose reading end a thread of this process drains, to
// give a recorder the kind of output the program has: a socket to a local reader.
// The writer sends at once (TCP_NODELAY), as the program's page sockets do.
class TcpReader {
 public:
  TcpReader() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    writer_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener >= 0 && writer_ >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        connect(writer_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      reader_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (listener >= 0) close(listener);
    if (reader_ < 0) {
      if (writer_ >= 0) close(writer_);
      throw Failure(std::string("cannot connect over loopback: ") + std::strerror(error));
    }
    const int one = 1;
    setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      for (ssize_t got; (got = read(reader_, buffer.data(), buffer.size())) > 0;)
        bytes_.fetch_add(got, std::memory_order_relaxed);
    });
  }
  ~TcpReader() {
    if (writer_ >= 0) close(writer_);
    shutdown(reader_, SHUT_RDWR);  // ends the drain even while the writer lives
    thread_.join();
    close(reader_);
  }
  TcpReader(const TcpReader&) = delete;
  TcpReader& operator=(const TcpReader&) = delete;

  // The writing end, for the caller to give away and close.
  int takeWriter() { return std::exchange(writer_, -1); }
  // What arrived so far (send(2) does not count in /proc/PID/io's wchar).
  long bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // The writer's writes so far.
  long writes() const { return dataSegmentsIn(reader_); }

 private:
  int writer_ = -1;
  int reader_ = -1;
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

// When a block of audio arrived and its level (RMS of its float samples).
struct Level {
  Clock::time_point at;
  double rms = 0;
};

template <typename Buffers>
double rmsOf(const Buffers& buffers) {
  const std::string bytes = beast::buffers_to_string(buffers);
  const std::size_t n = bytes.size() / sizeof(float);
  if (n == 0) return 0;
  std::vector<float> samples(n);
  std::memcpy(samples.data(), bytes.data(), n * sizeof(float));
  double sum = 0;
  for (float x : samples) sum += double(x) * x;
  return std::sqrt(sum / double(n));
}

// A recorder writing to a pipe that a thread of this process reads, noting when
// each 10 ms block arrived and its level.
class TimedReader {
 public:
  TimedReader() {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw Failure("pipe failed");
    thread_ = std::thread([this] {
      std::vector<char> block(480 * 2 * sizeof(float));
      std::size_t filled = 0;
      for (ssize_t got; (got = read(fds_[0], block.data() + filled, block.size() - filled)) > 0;) {
        filled += std::size_t(got);
        if (filled < block.size()) continue;
        filled = 0;
        const Level level{Clock::now(), rmsOf(asio::buffer(block))};
        std::lock_guard lock(mutex_);
        levels_.push_back(level);
      }
    });
  }
  ~TimedReader() {
    if (fds_[1] >= 0) close(fds_[1]);
    thread_.join();
    close(fds_[0]);
  }
  TimedReader(const TimedReader&) = delete;
  TimedReader& operator=(const TimedReader&) = delete;

  // The writing end, for the caller to give away and close; the reader ends when
  // every writer has gone.
  int takeWriter() { return std::exchange(fds_[1], -1); }
  std::vector<Level> levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Level> levels_;
};

// ---------------------------------------------------------------------------
// The host page: the shared page client, which reads every message on a thread of
// its own; text messages wait for the main thread, audio frames are counted, and
// while asked their arrivals and levels noted here.

class Page {
 public:
  struct Message {
    json::object body;
    Clock::time_point at;
  };

  Page(unsigned short port, double connectSeconds) {
    tandel::test::PageOptions options;
    options.origin = kOrigin;
    options.connectSeconds = connectSeconds;
    options.onBinary = [this](std::span<const std::uint8_t> bytes, Clock::time_point at) { noteAudio(bytes, at); };
    try {
      client_ = std::make_unique<tandel::test::PageClient>(port, std::move(options));
    } catch (const std::runtime_error& e) {
      throw Failure(std::string(e.what()) + " (the program)");
    }
  }

  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void send(const std::string& text) { client_->sendText(text); }

  // The next text message of `type`, skipping others; an "error" message fails.
  Message waitFor(const std::string& type, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      const auto m = client_->nextText(std::max(left, 0.0));
      if (!m) {
        if (client_->closed())
          throw Failure("the program closed the page's connection while it waited for \"" + type + "\"");
        throw Failure("no \"" + type + "\" message reached the page within " + std::to_string(int(seconds)) + " s");
      }
      const auto* t = m->body.if_contains("type");
      const std::string got = t && t->is_string() ? std::string(t->as_string()) : "";
      if (got == type) return {m->body, m->at};
      if (got == "error") throw Failure("the program answered the page: " + json::serialize(m->body));
    }
  }

  // With quick acknowledgement the page acknowledges every segment at once, as
  // browsers do not: a reply the program sends in two writes then is not held
  // back by its socket waiting for the acknowledgement of the first.
  void setQuickAck(bool on) { client_->setQuickAck(on); }

  Clock::time_point lastSentAt() { return client_->lastSentAt(); }
  long audioBytes() const { return long(client_->binaryBytes()); }
  // The program's writes to this page so far.
  long writes() { return dataSegmentsIn(client_->socket().native_handle()); }
  // While on, the arrival of every audio message (one 10 ms cycle each).
  void recordArrivals(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    if (on) arrivals_.clear();
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

  // From now on, the arrival time and level of every audio frame (what clears it).
  void startTrace() {
    std::lock_guard lock(mutex_);
    trace_.clear();
    tracing_ = true;
  }
  std::vector<Level> stopTrace() {
    std::lock_guard lock(mutex_);
    tracing_ = false;
    return std::move(trace_);
  }

 private:
  // On the client's thread.
  void noteAudio(std::span<const std::uint8_t> bytes, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    if (recording_) arrivals_.push_back(at);
    if (tracing_) trace_.push_back({at, rmsOf(asio::buffer(bytes.data(), bytes.size()))});
  }

  std::mutex mutex_;
  bool recording_ = false;
  std::vector<Clock::time_point> arrivals_;
  bool tracing_ = false;
  std::vector<Level> trace_;
  std::unique_ptr<tandel::test::PageClient> client_;  // last: its thread ends first
};

// ---------------------------------------------------------------------------
// The run: private folder, sound server, display, player, program.

struct Process {
  std::string label;
  pid_t pid;
};

class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {}

  ~Bench() {
    page_.reset();
    stopAllChildren();
    if (playerInput_ >= 0) close(playerInput_);
    std::error_code ignored;
    if (!work_.empty() && !o_.keep) fs::remove_all(work_, ignored);
  }

  void checkTools() {
    std::vector<std::string> tools = {"Xvfb", "trayer", "xdotool", "pactl", "parec"};
    if (o_.server == "pulse") tools.push_back("pulseaudio");
    else tools.insert(tools.end(), {"pipewire", "wireplumber", "pipewire-pulse", "pw-record", "pw-dump"});
    for (const auto& t : tools)
      if (!haveTool(t)) throw Missing(t + " is not installed (scripts/install-deps installs it)");
    if (access(o_.program.c_str(), X_OK) != 0) throw Failure("no program at " + o_.program + " (--program PATH)");
    if (!o_.baseline.empty() && access(o_.baseline.c_str(), X_OK) != 0)
      throw Failure("no program at " + o_.baseline + " (--baseline-program PATH)");
    if (access(o_.player.c_str(), X_OK) != 0) throw Failure("no tone player at " + o_.player + " (--player PATH)");
  }

  void makeFolder() {
    std::string pattern = (fs::temp_directory_path() / "tandel-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw Failure("cannot make a folder in /tmp");
    work_ = pattern;
    for (const char* d : {"home", "config", "run", "state", "data", "cache"}) fs::create_directories(work_ / d);
    chmod((work_ / "run").c_str(), 0700);
    // Everything started from here on sees only the private folders.
    const std::map<std::string, fs::path> folders = {
        {"HOME", work_ / "home"},         {"XDG_CONFIG_HOME", work_ / "config"}, {"XDG_RUNTIME_DIR", work_ / "run"},
        {"XDG_STATE_HOME", work_ / "state"}, {"XDG_DATA_HOME", work_ / "data"},  {"XDG_CACHE_HOME", work_ / "cache"},
    };
    for (const auto& [name, path] : folders) setenv(name.c_str(), path.c_str(), 1);
    // Clients find the sound server where a desktop has it, in the runtime folder.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
                             "PULSE_RUNTIME_PATH", "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "PULSE_SINK", "PULSE_SOURCE"})
      unsetenv(name);
    // No session bus: services that want one do without it.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (work_ / "no-bus").string()).c_str(), 1);
  }

  void startSoundServer() {
    fs::create_directories(work_ / "run" / "pulse");
    if (o_.server == "pulse") startPulseAudio();
    else startPipeWire();
    // On PipeWire the sink can be listed before the session manager takes a default.
    if (!waitUntil(10, [&] { return runCommand({"pactl", "set-default-sink", kSinkName}, 2).has_value(); }))
      throw Failure("pactl set-default-sink " + std::string(kSinkName) + " failed");
    const auto info = runCommand({"pactl", "info"}).value_or("");
    auto field = [&](const std::string& key) {
      const auto at = info.find(key);
      return at == std::string::npos ? std::string() : info.substr(at + key.size(), info.find('\n', at) - at - key.size());
    };
    serverName_ = field("Server Name: ") + " " + field("Server Version: ");
  }

  void startPulseAudio() {
    const std::string log = (work_ / "pulseaudio.log").string();
    const pid_t pid = spawnChild(
        {"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1", "--disallow-exit",
         "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-target=file:" + log, "-L",
         std::string("module-null-sink sink_name=") + kSinkName +
             " rate=48000 channels=2 format=float32le sink_properties=device.description=Bench_Speakers",
         "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (work_ / "run" / "pulse" / "native").string()},
        log);
    servers_.push_back({"pulseaudio", pid});
    if (!waitUntil(10, [&] { return exited(pid) || runCommand({"pactl", "info"}, 2).has_value(); }) ||
        !runCommand({"pactl", "info"}, 2))
      throw Failure("PulseAudio did not start:\n" + tail(log, 20));
  }

  // PipeWire with a null sink of its own configuration, WirePlumber without its
  // D-Bus parts, and pipewire-pulse, all in the private runtime folder.
  void startPipeWire() {
    const fs::path config = work_ / "config";
    fs::create_directories(config / "pipewire" / "pipewire.conf.d");
    fs::create_directories(config / "wireplumber" / "main.lua.d");
    std::ofstream(config / "pipewire" / "pipewire.conf.d" / "bench-sink.conf")
        << "context.properties = { default.clock.rate = 48000 }\n"
           "context.objects = [\n"
           "  { factory = adapter\n"
           "    args = {\n"
           "      factory.name = support.null-audio-sink\n"
           "      node.name = \""
        << kSinkName
        << "\"\n"
           "      node.description = \"Bench Speakers\"\n"
           "      media.class = \"Audio/Sink\"\n"
           "      audio.rate = 48000\n"
           "      audio.position = [ FL FR ]\n"
           "      object.linger = true\n"
           "    }\n"
           "  }\n"
           "]\n";
    std::ofstream(config / "wireplumber" / "wireplumber.conf")
        << "context.properties = { log.level = 2  wireplumber.script-engine = lua-scripting }\n"
           "context.spa-libs = {\n"
           "  audio.convert.* = audioconvert/libspa-audioconvert\n"
           "  support.* = support/libspa-support\n"
           "}\n"
           "context.modules = [\n"
           "  { name = libpipewire-module-protocol-native }\n"
           "  { name = libpipewire-module-client-node }\n"
           "  { name = libpipewire-module-client-device }\n"
           "  { name = libpipewire-module-adapter }\n"
           "  { name = libpipewire-module-metadata }\n"
           "  { name = libpipewire-module-session-manager }\n"
           "]\n"
           "wireplumber.components = [\n"
           "  { name = libwireplumber-module-lua-scripting, type = module }\n"
           "  { name = main.lua, type = config/lua }\n"
           "  { name = policy.lua, type = config/lua }\n"
           "]\n";
    std::ofstream(config / "wireplumber" / "main.lua.d" / "60-bench.lua")
        << "default_access.properties[\"enable-flatpak-portal\"] = false\n"
           "alsa_monitor.enabled = false\n"
           "v4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n";

    const std::string pwLog = (work_ / "pipewire.log").string();
    const pid_t pw = spawnChild({"pipewire"}, pwLog);
    servers_.push_back({"pipewire", pw});
    if (!waitUntil(10, [&] { return exited(pw) || fs::exists(work_ / "run" / "pipewire-0"); }) ||
        !fs::exists(work_ / "run" / "pipewire-0"))
      throw Failure("PipeWire did not start:\n" + tail(pwLog, 20));
    const std::string wpLog = (work_ / "wireplumber.log").string();
    servers_.push_back({"wireplumber", spawnChild({"wireplumber"}, wpLog)});
    const std::string ppLog = (work_ / "pipewire-pulse.log").string();
    const pid_t pp = spawnChild({"pipewire-pulse"}, ppLog);
    servers_.push_back({"pipewire-pulse", pp});
    const bool up = waitUntil(10, [&] {
      const auto sinks = runCommand({"pactl", "list", "short", "sinks"}, 2);
      return sinks && sinks->find(kSinkName) != std::string::npos;
    });
    if (!up)
      throw Failure("pipewire-pulse does not show the sink:\n" + tail(ppLog, 10) + tail(wpLog, 10) + tail(pwLog, 10));
    for (const auto& s : servers_)
      if (exited(s.pid)) throw Failure(s.label + " exited at start; see its log in " + work_.string());
  }

  void startDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
    spawnChild({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
               (work_ / "xvfb.log").string(), -1, fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (number.find('\n') == std::string::npos && Clock::now() < end) {
      if (poll(&p, 1, 200) <= 0) continue;
      char c[16];
      const ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) break;
      number.append(c, std::size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) throw Failure("Xvfb did not start:\n" + tail(work_ / "xvfb.log", 10));
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);

    spawnChild({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                "--SetDockType", "true", "--transparent", "false", "--tint", "0xe0e0e0"},
               (work_ / "trayer.log").string());
    if (!waitUntil(10, [] { return runCommand({"xdotool", "search", "--onlyvisible", "--class", "trayer"}, 2).has_value(); }))
      throw Failure("trayer did not map its window");
  }

  void startPlayer() {
    const fs::path log = work_ / "player.log";
    // The player plays until its standard input ends: the harness holds the pipe.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Failure("pipe failed");
    player_ = spawnChild({o_.player, "--name", kPlayerName, "--freq", "440", "--latency-ms",
                          std::to_string(o_.playerLatencyMs)},
                         log.string(), -1, -1, fds[0]);
    close(fds[0]);
    playerInput_ = fds[1];
    std::string streams;
    const bool ready = waitUntil(10, [&] {
      std::istringstream lines(readFile(log));
      std::string line;
      while (std::getline(lines, line))
        if (line.rfind("streams ", 0) == 0) streams = line;
      return !streams.empty() || exited(player_);
    });
    if (!ready || streams.empty()) throw Failure("the tone player did not start:\n" + tail(log, 10));
    sinkInput_ = std::stoul(streams.substr(8));
  }

  // The programs measured: the program, and the baseline when there is one.
  struct Program {
    std::string label;  // also its process's key in a window's figures
    std::string path;
  };

  const std::string& label() const { return programs_[current_].label; }
  fs::path programLog() const { return work_ / (label() + ".log"); }
  // Before a program's figures when there are two programs.
  std::string who(std::size_t i) const { return programs_.size() > 1 ? programs_[i].label + ": " : ""; }

  // Program `i` running with its page connected, the other one stopped.
  void use(std::size_t i) {
    if (i == current_ && agent_ > 0) return;
    if (agent_ > 0) {
      page_.reset();
      stopChild(agent_);
      agent_ = -1;
      approved_ = false;
    }
    current_ = i;
    startProgram();
  }

  // Each program once, the running one first.
  std::vector<std::size_t> inTurn() const {
    std::vector<std::size_t> order{current_};
    for (std::size_t i = 0; i < programs_.size(); ++i)
      if (i != current_) order.push_back(i);
    return order;
  }

  void startProgram() {
    std::ofstream(work_ / "config" / "com.tandel.host.json") << "{\"AllowedOrigins\": [\"" << kOrigin << "\"]}\n";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    agent_ = spawnChild({programs_[current_].path}, programLog().string());
    try {
      page_ = std::make_unique<Page>(kPort, 25);
    } catch (const Failure& e) {
      throw Failure(std::string(e.what()) + "\n" + tail(programLog(), 20));
    }
    page_->send(R"({"type":"hello"})");
    page_->waitFor("apps", 10);
    // The player's application, once the program lists it.
    if (!waitUntil(10, [&] { return listsPlayer(); }))
      throw Failure(std::string("the program does not list \"") + kPlayerName + "\"");
  }

  // Whether the program's "apps" holds the player's application; notes its id.
  bool listsPlayer() {
    page_->send(R"({"type":"list"})");
    const auto apps = page_->waitFor("apps", 5);
    for (const auto& a : apps.body.at("apps").as_array()) {
      const auto& app = a.as_object();
      if (app.at("name").as_string() == kPlayerName) {
        target_ = std::string(app.at("id").as_string());
        return true;
      }
    }
    return false;
  }

  // Whether the player's stream plays to the other sink, as the server reports it.
  bool playerOnOtherSink() const {
    const auto sinks = runCommand({"pactl", "list", "short", "sinks"}, 2);
    const auto inputs = runCommand({"pactl", "list", "short", "sink-inputs"}, 2);
    if (!sinks || !inputs) return false;
    std::string other;
    std::istringstream sinkLines(*sinks);
    for (std::string line; std::getline(sinkLines, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name && name == kOtherSink) other = index;
    }
    std::istringstream inputLines(*inputs);
    for (std::string line; std::getline(inputLines, line);) {
      std::istringstream fields(line);
      std::string index, sink;
      if (fields >> index >> sink && index == std::to_string(sinkInput_)) return !other.empty() && sink == other;
    }
    return false;
  }

  // ---- capture by the program

  std::optional<std::string> dialogWindow() {
    const auto ids = runCommand(
        {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(agent_), "--name", "Tandel Host"}, 3);
    if (!ids) return std::nullopt;
    std::istringstream lines(*ids);
    std::string id;
    while (std::getline(lines, id)) {
      const auto shell = runCommand({"xdotool", "getwindowgeometry", "--shell", id}, 3).value_or("");
      const auto width = shell.find("WIDTH="), height = shell.find("HEIGHT=");
      if (width == std::string::npos || height == std::string::npos) continue;
      // The tray icon's window carries the program's name too; the dialog is larger.
      if (std::atoi(shell.c_str() + width + 6) > 64 || std::atoi(shell.c_str() + height + 7) > 64) return id;
    }
    return std::nullopt;
  }

  // Returns the first "started" of a running capture.
  Page::Message startCapture() {
    page_->send(json::serialize(json::object{{"type", "start"}, {"target", target_}}));
    if (!approved_) {
      std::optional<std::string> dialog;
      if (!waitUntil(10, [&] { return (dialog = dialogWindow()).has_value(); }))
        throw Failure("the consent dialog did not appear\n" + tail(programLog(), 20));
      const auto focus = runCommand({"xdotool", "getwindowfocus"}, 3).value_or("");
      if (focus.substr(0, focus.find('\n')) != *dialog) runCommand({"xdotool", "windowfocus", "--sync", *dialog}, 3);
      // The dialog takes no answer in its first second on screen, and a key pressed
      // in it before then starts that wait anew: Return goes once the wait is over,
      // and once more after a longer pause while the dialog stays open.
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        if (!dialogWindow()) break;
        if (!runCommand({"xdotool", "key", "Return"}, 3)) throw Failure("xdotool key Return failed");
        answered = waitUntil(2, [&] { return !dialogWindow(); });
      }
      approved_ = true;
    }
    const auto end = Clock::now() + std::chrono::seconds(15);
    for (;;) {
      const auto started = page_->waitFor("started", 15);
      const auto* waiting = started.body.if_contains("waiting");
      if (waiting && waiting->is_bool() && !waiting->as_bool()) return started;
      if (Clock::now() > end) throw Failure("the capture kept waiting for the player's output");
    }
  }

  void stopCapture() {
    page_->send(R"({"type":"stop"})");
    page_->waitFor("stopped", 10);
  }

  // ---- a device change under a capture

  static constexpr const char* kOtherSink = "bench_headphones";
  static constexpr double kAudible = 0.05;  // RMS; the tone's is 0.35

  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  static std::string deviceOf(const Page::Message& started) {
    const auto* device = started.body.if_contains("device");
    return device && device->is_string() ? std::string(device->as_string()) : "";
  }

  // The description the program shows for the bench's sink.
  std::string speakers() const { return o_.server == "pulse" ? "Bench_Speakers" : "Bench Speakers"; }

  // The next "started" for `device` (or, with `other`, for any other device).
  Page::Message startedOn(const std::string& device, double seconds, bool other = false) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      if (left <= 0) throw Failure("no \"started\" for " + device + " within " + fixed(seconds, 0) + " s");
      Page::Message started = page_->waitFor("started", left);
      if ((deviceOf(started) == device) != other) return started;
    }
  }

  struct Change {
    double gapMs = 0;        // the longest time between the page's frames, at the change
    double spacingMs = 0;    // the same before the change
    double startedMs = 0;    // from the change to "started" for the new device
    double firstFrameMs = 0; // from the change to the new capture's first frame at the page
    double pageToneMs = 0;   // from the change to the new capture's first frame with the tone
    double floorMs = 0;      // from the change to the tone on the new device, as parec records it
    bool heard = false;      // the page heard the tone again within a second of "started"
  };

  // The player plays on a second sink and the program captures it there; that sink
  // is unloaded (headphones unplugged) and the server moves the player to the
  // default sink, or (--change move) the player is moved there. Beside it, parec records the default sink's monitor: when the
  // tone arrives there is the earliest a capture can have it again.
  Change measureDeviceChange() {
    const auto module = runCommand({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + kOtherSink,
                                    "rate=48000", "channels=2", "format=float32le",
                                    "sink_properties=device.description=Bench_Headphones"});
    if (!module) throw Failure("pactl load-module module-null-sink failed");
    const std::string moduleIndex = module->substr(0, module->find('\n'));
    // The move is asked again until the player's stream is seen there: pipewire-pulse
    // may drop a move whose pactl leaves at once. Then the program must list the
    // player again, since the stream, moved, is idle for a moment and a player with
    // no desktop entry is listed only while it plays.
    if (!waitUntil(10, [&] {
          runCommand({"pactl", "move-sink-input", std::to_string(sinkInput_), kOtherSink}, 2);
          return waitUntil(1, [&] { return playerOnOtherSink(); });
        }))
      throw Failure(std::string("cannot move the player to ") + kOtherSink);
    if (!waitUntil(10, [&] { return listsPlayer(); }))
      throw Failure(std::string("the program does not list \"") + kPlayerName + "\" after its move");
    if (deviceOf(startCapture()) == speakers()) startedOn(speakers(), 5, true);

    TimedReader floor;
    const int out = floor.takeWriter();
    pid_t parec = -1;
    try {
      parec = spawnChild({"parec", "-d", std::string(kSinkName) + ".monitor", "--format=float32le", "--rate=48000",
                          "--channels=2", "--latency-msec=10"},
                         (work_ / "recorder.log").string(), out);
    } catch (...) {
      close(out);
      throw;
    }
    close(out);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    page_->startTrace();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto changed = Clock::now();
    if (o_.changeByMove) {
      if (!runCommand({"pactl", "move-sink-input", std::to_string(sinkInput_), kSinkName}))
        throw Failure("pactl move-sink-input failed");
    } else if (!runCommand({"pactl", "unload-module", moduleIndex})) {
      throw Failure("pactl unload-module failed");
    }
    const Page::Message started = startedOn(speakers(), 5);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<Level> trace = page_->stopTrace();
    const std::vector<Level> recorded = floor.levels();
    stopChild(parec);
    stopCapture();
    if (o_.changeByMove && !runCommand({"pactl", "unload-module", moduleIndex}))
      throw Failure("pactl unload-module failed");

    Change c;
    c.startedMs = ms(started.at - changed);
    std::optional<Clock::time_point> last;
    bool framed = false, heard = false;
    for (const Level& l : trace) {
      if (last) {
        double& longest = l.at > changed ? c.gapMs : c.spacingMs;
        longest = std::max(longest, ms(l.at - *last));
      }
      last = l.at;
      // The new capture's frames follow its "started" on the page's connection.
      if (l.at <= started.at) continue;
      if (!framed) c.firstFrameMs = ms(l.at - changed);
      framed = true;
      if (!heard && l.rms >= kAudible) c.pageToneMs = ms(l.at - changed);
      heard = heard || l.rms >= kAudible;
    }
    c.heard = heard;
    const auto tone = std::find_if(recorded.begin(), recorded.end(),
                                   [&](const Level& l) { return l.at > changed && l.rms >= kAudible; });
    if (tone == recorded.end()) throw Failure("parec did not hear the tone on " + std::string(kSinkName));
    c.floorMs = ms(tone->at - changed);
    return c;
  }

  void printDeviceChanges(const std::string& who, std::vector<Change> changes) const {
    auto figure = [&](const char* label, double Change::*field) {
      std::vector<double> v;
      for (const auto& c : changes)
        if (c.heard || field != &Change::pageToneMs) v.push_back(c.*field);
      std::sort(v.begin(), v.end());
      if (v.empty()) {
        std::cout << "    " << pad(label, 58) << "none\n";
        return;
      }
      std::cout << "    " << pad(label, 58) << "median " << pad(fixed(percentile(v, 0.5), 1) + " ms,", 11) << "max "
                << fixed(v.back(), 1) << " ms\n";
    };
    std::cout << "  " << who << "device change, " << changes.size()
              << (o_.changeByMove ? " times: the captured player is moved from a second sink to the default sink\n"
                                  : " times: the captured player's sink is unloaded, the server moves the player to "
                                    "the default sink\n");
    figure("the page's audio: longest time between frames at it", &Change::gapMs);
    figure("  (the same in the 0.3 s before it)", &Change::spacingMs);
    figure("\"started\" for the new device, after the change", &Change::startedMs);
    figure("the new capture's first frame at the page, after it", &Change::firstFrameMs);
    figure("its first frame with the tone, after it", &Change::pageToneMs);
    figure("parec on the new device's monitor: the tone, after it", &Change::floorMs);
    const auto silent = std::count_if(changes.begin(), changes.end(), [](const Change& c) { return !c.heard; });
    if (silent > 0)
      std::cout << "    the page did not hear the tone again within a second after \"started\", " << silent << " of "
                << changes.size() << " times\n";
  }

  // ---- measurement

  struct Window {
    double seconds = 0;
    std::map<std::string, Cpu> cpu;        // by process label
    std::map<std::string, long> switches;  // context switches of its threads, by process label
    double audioSeconds = 0;
    long processesOnMachine = 0;           // at the start and at the end
    long processesOnMachineAtEnd = 0;
    // The first process's threads that ran in the window: name ("main" for the
    // process's first thread), run time and wake-ups (schedstat's timeslices).
    std::vector<ThreadUse> threads;
  };

  static long switchesSince(const std::map<std::string, long>& before, pid_t pid) {
    long total = 0;
    for (const auto& [thread, count] : readSwitches(pid)) {
      const auto was = before.find(thread);
      total += count - (was == before.end() ? 0 : was->second);
    }
    return total;
  }

  Window measure(const std::vector<Process>& processes, double seconds, const std::function<double()>& audioSeconds) {
    std::map<std::string, Cpu> before;
    std::map<std::string, std::map<std::string, long>> switchesBefore;
    for (const auto& p : processes) {
      before[p.label] = readCpu(p.pid);
      switchesBefore[p.label] = readSwitches(p.pid);
    }
    const std::map<pid_t, ThreadUse> threadsBefore = readThreads(processes.front().pid);
    Window w;
    w.processesOnMachine = processCount();
    const double audio0 = audioSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (const auto& p : processes) {
      const Cpu after = readCpu(p.pid);
      w.cpu[p.label] = {after.statMs - before[p.label].statMs, after.runMs - before[p.label].runMs};
      w.switches[p.label] = switchesSince(switchesBefore[p.label], p.pid);
    }
    for (const auto& [tid, now] : readThreads(processes.front().pid)) {
      const auto was = threadsBefore.find(tid);
      ThreadUse used = now;
      if (tid == processes.front().pid) used.name = "main";
      if (was != threadsBefore.end()) {
        used.runNs -= was->second.runNs;
        used.switches -= was->second.switches;
      }
      if (used.switches > 0) w.threads.push_back(used);
    }
    w.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    w.audioSeconds = audioSeconds() - audio0;
    w.processesOnMachineAtEnd = processCount();
    return w;
  }

  std::vector<Process> withServers(Process p) const {
    std::vector<Process> all = {p};
    all.insert(all.end(), servers_.begin(), servers_.end());
    return all;
  }

  // How long each 10 ms cycle took to reach the page beyond the cycle that took
  // least: the sink's clock and this one are both CLOCK_MONOTONIC, so this is the
  // delay that batching (and the graph's quantum, and wake-up latency) adds.
  struct Delay {
    double meanMs = 0, p99Ms = 0, maxMs = 0;
  };

  static Delay cycleDelay(const std::vector<Clock::time_point>& arrivals) {
    if (arrivals.size() < 2) return {};
    std::vector<double> behind;
    for (std::size_t k = 0; k < arrivals.size(); ++k)
      behind.push_back(std::chrono::duration<double, std::milli>(arrivals[k] - arrivals[0]).count() - 10.0 * double(k));
    const double least = *std::min_element(behind.begin(), behind.end());
    Delay d;
    for (double& b : behind) {
      b -= least;
      d.meanMs += b / double(behind.size());
    }
    std::sort(behind.begin(), behind.end());
    d.p99Ms = behind[std::min(behind.size() - 1, std::size_t(0.99 * double(behind.size())))];
    d.maxMs = behind.back();
    return d;
  }

  struct Row {
    std::string label;
    std::string process;  // its key in window.cpu
    Window window;
    double writesPerSecond = 0;  // to the page or the TCP reader
    Delay delay;                 // of the cycles to the page
  };

  Row measureAgent() {
    startCapture();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const long writes = page_->writes();
    page_->recordArrivals(true);
    Row row{label() + ", one page reading", label(),
            measure(withServers({label(), agent_}), o_.seconds,
                    [&] { return double(page_->audioBytes()) / kBytesPerSecond; }),
            0,
            {}};
    page_->recordArrivals(false);
    row.writesPerSecond = double(page_->writes() - writes) / row.window.seconds;
    row.delay = cycleDelay(page_->arrivals());
    stopCapture();
    return row;
  }

  struct Recorder {
    std::string label;
    std::vector<std::string> argv;
    // Writes to a loopback TCP socket that a reader drains, as the program writes
    // to its page, instead of to /dev/null.
    bool toTcpReader = false;
  };

  std::vector<Recorder> recorders() const {
    const std::string format[] = {"--format=float32le", "--rate=48000", "--channels=2", "--raw"};
    std::vector<std::string> parec = {"parec", "--monitor-stream=" + std::to_string(sinkInput_)};
    parec.insert(parec.end(), std::begin(format), std::end(format));
    std::vector<std::string> parec10 = parec;
    parec10.push_back("--latency-msec=10");
    // The program's own recordings ask for 30 ms fragments (three 10 ms chunks each).
    std::vector<std::string> parec30 = parec;
    parec30.push_back("--latency-msec=30");
    if (o_.server == "pulse")
      return {{"parec --latency-msec=10", parec10},
              {"parec --latency-msec=30", parec30},
              {"parec 30 ms, to TCP reader", parec30, true},
              {"parec, default latency", parec}};
    const std::vector<std::string> pw = {"pw-record", "--target", playerSerial_, "--format", "f32",
                                         "--rate", "48000", "--channels", "2"};
    std::vector<std::string> pw10 = pw;
    pw10.insert(pw10.end(), {"--latency", "10ms", "-"});
    std::vector<std::string> pwDefault = pw;
    pwDefault.push_back("-");
    return {{"pw-record --latency 10ms", pw10},
            {"pw-record, default latency", pwDefault},
            {"pw-record, to TCP reader", pwDefault, true},
            {"parec --latency-msec=10", parec10}};
  }

  Row measureRecorder(const Recorder& r) {
    std::optional<TcpReader> reader;
    int out = -1;
    if (r.toTcpReader) {
      reader.emplace();
      out = reader->takeWriter();
    } else {
      out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const std::string log = (work_ / "recorder.log").string();
    pid_t pid = -1;
    try {
      pid = spawnChild(r.argv, log, out);
    } catch (...) {
      close(out);
      throw;
    }
    close(out);
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    if (exited(pid)) {
      forgetChild(pid);
      throw Failure(r.label + " ended at once:\n" + tail(log, 10));
    }
    const long writes = reader ? reader->writes() : 0;
    Row row{r.label, r.label, measure(withServers({r.label, pid}), o_.seconds,
                             [&] { return double(reader ? reader->bytes() : readWrittenBytes(pid)) / kBytesPerSecond; }),
            0,
            {}};
    if (reader) row.writesPerSecond = double(reader->writes() - writes) / row.window.seconds;
    stopChild(pid);
    return row;
  }

  // ---- the graph's quantum (PipeWire)

  // Forces the graph's quantum through the "settings" metadata while it lives, and
  // puts back what was set before, also when a measurement fails.
  class ForcedQuantum {
   public:
    ForcedQuantum() {
      const auto shown = runCommand({"pw-metadata", "-n", "settings", "0", "clock.force-quantum"}, 5).value_or("");
      const auto at = shown.find("value:'");
      if (at != std::string::npos) before_ = shown.substr(at + 7, shown.find('\'', at + 7) - at - 7);
      if (before_.empty()) before_ = "0";
    }
    ~ForcedQuantum() { runCommand({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", before_}, 5); }
    ForcedQuantum(const ForcedQuantum&) = delete;
    ForcedQuantum& operator=(const ForcedQuantum&) = delete;

    // 0: the graph's own choice.
    void set(int frames) {
      if (!runCommand({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)}, 5))
        throw Failure("pw-metadata could not set clock.force-quantum to " + std::to_string(frames));
      // The graph takes it at its next cycle; the streams settle into it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }

   private:
    std::string before_;
  };

  struct QuantumRows {
    std::string quantum;
    // The round whose program-to-recorder ratio is the median of the rounds'.
    Row agent, recorder;
    std::optional<Row> baseline;
    std::optional<Row> baselineRecorder;  // the recorder of the baseline's median round
    std::vector<double> ratios, baselineRatios;  // each round's, in order
    std::vector<double> toBaseline;              // each round's program to baseline
  };

  static double runPerSecond(const Row& row) {
    return row.window.cpu.at(row.process).runMs / row.window.seconds;
  }

  // The round of the median ratio (the lower middle one of an even count).
  static std::size_t medianRound(const std::vector<double>& ratios) {
    std::vector<std::size_t> order(ratios.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });
    return order[(order.size() - 1) / 2];
  }

  // Each quantum's programs and the recorder in turn, --rounds times, so that the
  // machine's other load falls on all of them alike; the rows printed are those of
  // the median round.
  std::vector<QuantumRows> measureQuanta() {
    const auto all = recorders();
    const Recorder toTcp = *std::find_if(all.begin(), all.end(), [](const Recorder& r) { return r.toTcpReader; });
    std::vector<QuantumRows> rows;
    ForcedQuantum forced;
    for (const int frames : o_.quanta) {
      forced.set(frames);
      QuantumRows row;
      row.quantum = frames == 0 ? "own" : std::to_string(frames);
      std::vector<Row> agents, baselines, recorders;
      for (int round = 0; round < o_.rounds; ++round) {
        for (const std::size_t i : inTurn()) {
          use(i);
          (i == 0 ? agents : baselines).push_back(measureAgent());
        }
        recorders.push_back(measureRecorder(toTcp));
        row.ratios.push_back(runPerSecond(agents.back()) / runPerSecond(recorders.back()));
        if (!baselines.empty()) {
          row.baselineRatios.push_back(runPerSecond(baselines.back()) / runPerSecond(recorders.back()));
          row.toBaseline.push_back(runPerSecond(agents.back()) / runPerSecond(baselines.back()));
        }
      }
      const std::size_t m = medianRound(row.ratios);
      row.agent = agents[m];
      row.recorder = recorders[m];
      if (!baselines.empty()) {
        const std::size_t b = medianRound(row.baselineRatios);
        row.baseline = baselines[b];
        row.baselineRecorder = recorders[b];
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void printQuanta(const std::vector<QuantumRows>& rows) const {
    std::cout << "\nThe graph's quantum forced through the \"settings\" metadata (clock.force-quantum), "
                 "tandel-host beside pw-record into a TCP reader:\n"
                 "  quantum  CPU ms/s run (utime+stime)            ratio          writes/s to the page or reader   "
                 "a cycle's delay to the page, ms\n"
                 "           tandel-host    pw-record to TCP      run (u+s)      tandel-host  pw-record            "
                 "mean   p99    max\n";
    for (const auto& r : rows) {
      auto line = [&](const std::string& first, const Row& agent, const Row& recorder) {
        const Cpu& p = recorder.window.cpu.at(recorder.process);
        const double ps = recorder.window.seconds;
        const Cpu& a = agent.window.cpu.at(agent.process);
        const double as = agent.window.seconds;
        std::cout << "  " << pad(first, 9) << pad(fixed(a.runMs / as) + " (" + fixed(a.statMs / as) + ")", 15)
                  << pad(fixed(p.runMs / ps) + " (" + fixed(p.statMs / ps) + ")", 22)
                  << pad(ratio(a.runMs / as, p.runMs / ps) + " (" + ratio(a.statMs / as, p.statMs / ps) + ")", 15)
                  << pad(fixed(agent.writesPerSecond, 1), 13) << pad(fixed(recorder.writesPerSecond, 1), 21)
                  << pad(fixed(agent.delay.meanMs, 1), 7) << pad(fixed(agent.delay.p99Ms, 1), 7)
                  << fixed(agent.delay.maxMs, 1) << "\n";
      };
      // Where the process's time went: each thread's CPU ms/s and wake-ups/s.
      auto threads = [](const Row& row, const std::string& whose) {
        std::cout << "  " << pad("", 9) << whose << " by thread, ms/s (wake-ups/s):";
        for (const ThreadUse& t : row.window.threads)
          std::cout << " " << t.name << " " << fixed(t.runNs / 1e6 / row.window.seconds) << " ("
                    << fixed(double(t.switches) / row.window.seconds, 1) << ")";
        std::cout << "\n";
      };
      // Each round's ratio of run time, the median one's row printed above them.
      auto rounds = [](const std::string& what, const std::vector<double>& ratios) {
        if (ratios.size() < 2) return;
        std::cout << "  " << pad("", 9) << what << ", each round:";
        for (double x : ratios) std::cout << " " << fixed(x);
        std::cout << "\n";
      };
      line(r.quantum, r.agent, r.recorder);
      threads(r.agent, "tandel-host");
      threads(r.recorder, "pw-record");
      rounds("tandel-host / pw-record", r.ratios);
      if (!r.baseline) continue;
      // The baseline on the next line, and the program's CPU to the baseline's.
      line("baseline", *r.baseline, *r.baselineRecorder);
      threads(*r.baseline, "baseline");
      rounds("baseline / pw-record", r.baselineRatios);
      std::vector<double> sorted = r.toBaseline;
      std::sort(sorted.begin(), sorted.end());
      std::cout << "  " << pad("", 9) << "tandel-host / baseline: run, median of the rounds "
                << fixed(sorted[(sorted.size() - 1) / 2]);
      if (sorted.size() > 1) {
        std::cout << ", each round:";
        for (double x : r.toBaseline) std::cout << " " << fixed(x);
      }
      std::cout << "\n";
    }
    for (const auto& r : rows)
      if (r.quantum == "256")
        std::cout << "  delay a cycle gains on its way to the page at quantum 256: mean " << fixed(r.agent.delay.meanMs, 1)
                  << " ms, p99 " << fixed(r.agent.delay.p99Ms, 1) << " ms, max " << fixed(r.agent.delay.maxMs, 1)
                  << " ms\n";
  }

  // The node serial of the player's stream, the target pw-record takes.
  void findPlayerNode() {
    if (o_.server != "pipewire") return;
    const bool found = waitUntil(10, [&] {
      const auto dump = runCommand({"pw-dump"}, 5);
      if (!dump) return false;
      beast::error_code ec;
      const json::value all = json::parse(*dump, ec);
      if (ec || !all.is_array()) return false;
      for (const auto& object : all.as_array()) {
        const auto* info = object.as_object().if_contains("info");
        const auto* props = info && info->is_object() ? info->as_object().if_contains("props") : nullptr;
        if (!props || !props->is_object()) continue;
        const auto& p = props->as_object();
        const auto* cls = p.if_contains("media.class");
        const auto* pid = p.if_contains("application.process.id");
        const auto* serial = p.if_contains("object.serial");
        if (!cls || !pid || !serial || json::serialize(*cls) != "\"Stream/Output/Audio\"") continue;
        const std::string pidText = pid->is_string() ? std::string(pid->as_string()) : json::serialize(*pid);
        if (pidText != std::to_string(player_)) continue;
        playerSerial_ = serial->is_string() ? std::string(serial->as_string()) : json::serialize(*serial);
        return true;
      }
      return false;
    });
    if (!found) throw Failure("pw-dump does not show the player's stream");
  }

  struct Idle {
    double seconds = 0;
    Cpu cpu;
    std::map<std::string, long> switches;
  };

  Idle measureIdle() {
    const auto before = readSwitches(agent_);
    Idle idle;
    const Window w = measure({{label(), agent_}}, o_.idleSeconds, [] { return 0.0; });
    idle.seconds = w.seconds;
    idle.cpu = w.cpu.at(label());
    for (const auto& [thread, count] : readSwitches(agent_)) {
      const auto was = before.find(thread);
      idle.switches[thread] = count - (was == before.end() ? 0 : was->second);
    }
    return idle;
  }

  struct ListCost {
    std::vector<double> ms;       // to "apps", per request, sorted
    std::vector<double> helloMs;  // to the "hello" reply before it, sorted
    Cpu cpu;                 // of the program over all requests
    long processesOnMachine = 0;
  };

  ListCost measureList(bool quickAck) {
    page_->setQuickAck(quickAck);
    ListCost cost;
    cost.processesOnMachine = processCount();
    const Cpu before = readCpu(agent_);
    for (int i = 0; i < o_.listRequests; ++i) {
      page_->send(R"({"type":"list"})");
      const auto hello = page_->waitFor("hello", 5);
      const auto apps = page_->waitFor("apps", 5);
      const auto sent = page_->lastSentAt();
      cost.helloMs.push_back(std::chrono::duration<double, std::milli>(hello.at - sent).count());
      cost.ms.push_back(std::chrono::duration<double, std::milli>(apps.at - sent).count());
    }
    std::sort(cost.helloMs.begin(), cost.helloMs.end());
    const Cpu after = readCpu(agent_);
    cost.cpu = {after.statMs - before.statMs, after.runMs - before.runMs};
    std::sort(cost.ms.begin(), cost.ms.end());
    page_->setQuickAck(false);
    return cost;
  }

  void startIdleProcesses(int count) {
    for (int i = 0; i < count; ++i) spawnChild({"sleep", "infinity"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  // ---- report

  static std::string fixed(double v, int decimals = 2) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
  }

  // Below one tick of utime+stime in the window there is nothing to divide by.
  static std::string ratio(double a, double b) { return b > 0 ? fixed(a / b) : "n/a"; }

  static std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
  }

  double serverMs(const Window& w, bool run) const {
    double total = 0;
    for (const auto& s : servers_) total += run ? w.cpu.at(s.label).runMs : w.cpu.at(s.label).statMs;
    return total;
  }

  void printStreaming(const std::vector<Row>& rows) const {
    std::cout << "  CPU ms per second of audio          process                        sound server (" << serverLabels()
              << ")\n"
                 "                                      utime+stime  run    switches/s  utime+stime  run    audio s      "
                 "processes on the machine\n";
    for (const auto& r : rows) {
      const auto& w = r.window;
      const Cpu& c = w.cpu.at(r.process);
      std::cout << "  " << pad(r.label, 36) << pad(fixed(c.statMs / w.seconds), 13) << pad(fixed(c.runMs / w.seconds), 7)
                << pad(fixed(double(w.switches.at(r.process)) / w.seconds, 0), 12) << pad(fixed(serverMs(w, false) / w.seconds), 13) << pad(fixed(serverMs(w, true) / w.seconds), 7)
                << pad(fixed(w.audioSeconds, 1) + " of " + fixed(w.seconds, 1), 13) << w.processesOnMachine << "-"
                << w.processesOnMachineAtEnd << "\n";
      if (servers_.size() > 1) {
        std::cout << "  " << pad("", 36) << pad("", 32) << "(";
        for (std::size_t i = 0; i < servers_.size(); ++i)
          std::cout << (i ? ", " : "") << servers_[i].label << " " << fixed(w.cpu.at(servers_[i].label).runMs / w.seconds);
        std::cout << ")\n";
      }
    }
    const auto& agent = rows.front();
    const Cpu& a = agent.window.cpu.at(agent.process);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto& r = rows[i];
      const Cpu& c = r.window.cpu.at(r.process);
      const double ws = agent.window.seconds, rs = r.window.seconds;
      std::cout << "  tandel-host / " << pad(r.label + ":", 30) << "process " << ratio(a.statMs / ws, c.statMs / rs)
                << " (run " << ratio(a.runMs / ws, c.runMs / rs) << ")   sound server "
                << ratio(serverMs(agent.window, false) / ws, serverMs(r.window, false) / rs) << " (run "
                << ratio(serverMs(agent.window, true) / ws, serverMs(r.window, true) / rs) << ")\n";
    }
  }

  std::string serverLabels() const {
    std::string text;
    for (const auto& s : servers_) text += (text.empty() ? "" : " + ") + s.label;
    return text;
  }

  static void printIdle(const std::string& who, const Idle& idle) {
    long total = 0;
    for (const auto& [thread, n] : idle.switches) total += n;
    std::cout << "  " << who << "idle, nothing captured, one page connected, " << fixed(idle.seconds, 1) << " s: "
              << fixed(double(total) / idle.seconds) << " context switches/s, CPU " << fixed(idle.cpu.runMs / idle.seconds, 3)
              << " ms/s\n";
    for (const auto& [thread, n] : idle.switches)
      if (n > 0) std::cout << "    " << pad(thread, 34) << fixed(double(n) / idle.seconds) << "/s\n";
  }

  static double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = std::size_t(std::ceil(p * double(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
  }

  static void printList(const std::string& who, const ListCost& cost, const ListCost& quick) {
    if (cost.ms.empty()) return;
    const double n = double(cost.ms.size());
    std::cout << "  " << who << "\"list\" sent to \"apps\" received, " << cost.ms.size() << " requests, " << cost.processesOnMachine
              << " processes on the machine: median "
              << fixed(percentile(cost.ms, 0.5), 3) << " ms, p99 " << fixed(percentile(cost.ms, 0.99), 3) << " ms, max "
              << fixed(cost.ms.back(), 3) << " ms; program CPU " << fixed(cost.cpu.runMs / n, 3) << " ms per request\n"
              << "    (the \"hello\" reply before it: median " << fixed(percentile(cost.helloMs, 0.5), 3) << " ms, p99 "
              << fixed(percentile(cost.helloMs, 0.99), 3) << " ms)\n"
              << "    the page acknowledging every segment at once (TCP_QUICKACK): median "
              << fixed(percentile(quick.ms, 0.5), 3) << " ms, p99 " << fixed(percentile(quick.ms, 0.99), 3) << " ms, max "
              << fixed(quick.ms.back(), 3) << " ms; program CPU " << fixed(quick.cpu.runMs / n, 3) << " ms per request\n";
  }

  struct Figures {
    std::vector<Row> rows;  // each program's, then the recorders'
    std::vector<Idle> idle;  // by program
    std::vector<ListCost> list;
    std::vector<ListCost> listQuickAck;
  };

  Figures measureAll(bool allRecorders) {
    Figures f;
    const std::size_t n = programs_.size();
    f.rows.resize(n);
    f.idle.resize(n);
    f.list.resize(n);
    f.listQuickAck.resize(n);
    // Each program's figures while it runs, so that the two are taken alike: the
    // capture, then idle with the capture stopped, then the list.
    for (const std::size_t i : inTurn()) {
      use(i);
      f.rows[i] = measureAgent();
      f.idle[i] = measureIdle();
      if (o_.listRequests > 0) {
        f.list[i] = measureList(false);
        f.listQuickAck[i] = measureList(true);
      }
    }
    auto list = recorders();
    if (!allRecorders) list.resize(1);
    for (const auto& r : list) f.rows.push_back(measureRecorder(r));
    return f;
  }

  void printFigures(const Figures& f) const {
    printStreaming(f.rows);
    for (std::size_t i = 0; i < programs_.size(); ++i) printIdle(who(i), f.idle[i]);
    for (std::size_t i = 0; i < programs_.size(); ++i) printList(who(i), f.list[i], f.listQuickAck[i]);
    if (programs_.size() < 2) return;
    // The program to the baseline.
    const Idle &a = f.idle[0], &b = f.idle[1];
    auto switches = [](const Idle& idle) {
      long total = 0;
      for (const auto& [thread, n] : idle.switches) total += n;
      return double(total) / idle.seconds;
    };
    std::cout << "  tandel-host / baseline, idle: context switches/s " << ratio(switches(a), switches(b)) << ", CPU "
              << ratio(a.cpu.runMs / a.seconds, b.cpu.runMs / b.seconds) << "\n";
    if (!f.list[0].ms.empty()) {
      const double n = double(f.list[0].ms.size());
      std::cout << "  tandel-host / baseline, \"list\": median " << ratio(percentile(f.list[0].ms, 0.5), percentile(f.list[1].ms, 0.5))
                << ", p99 " << ratio(percentile(f.list[0].ms, 0.99), percentile(f.list[1].ms, 0.99))
                << ", program CPU per request " << ratio(f.list[0].cpu.runMs / n, f.list[1].cpu.runMs / n)
                << "; TCP_QUICKACK median "
                << ratio(percentile(f.listQuickAck[0].ms, 0.5), percentile(f.listQuickAck[1].ms, 0.5)) << "\n";
    }
  }

  static double change(double with, double without) { return without > 0 ? (with / without - 1) * 100 : 0; }

  int run() {
    checkTools();
    makeFolder();
    startSoundServer();
    startDisplay();
    startPlayer();
    findPlayerNode();
    programs_ = {{"tandel-host", o_.program}};
    if (!o_.baseline.empty()) programs_.push_back({"baseline", o_.baseline});
    use(0);

    std::cout << "tandel-host: " << o_.program << "\n";
    if (!o_.baseline.empty())
      std::cout << "baseline: " << o_.baseline << " (measured in turn with tandel-host, one running at a time)\n";
    std::cout << "sound server: " << serverName_ << "; one 48 kHz stereo float tone \"" << kPlayerName
              << "\" on a null sink; " << fixed(o_.seconds, 1) << " s a measurement after " << fixed(kWarmUpSeconds, 0)
              << " s of warm-up\n"
              << "CPU: utime+stime of /proc/PID/stat (10 ms ticks) and the run time of the live threads "
                 "(/proc/PID/task/*/schedstat)\n\n";

    const Figures base = measureAll(true);
    std::cout << "Without more processes:\n";
    printFigures(base);
    if (o_.server == "pipewire" && !o_.quanta.empty()) printQuanta(measureQuanta());
    std::cout.flush();
    if (o_.deviceChanges > 0) {
      std::vector<std::vector<Change>> changes(programs_.size());
      for (const std::size_t i : inTurn()) {
        use(i);
        for (int k = 0; k < o_.deviceChanges; ++k) changes[i].push_back(measureDeviceChange());
      }
      for (std::size_t i = 0; i < programs_.size(); ++i) printDeviceChanges(who(i), changes[i]);
      std::cout.flush();
    }

    if (o_.idleProcesses > 0) {
      startIdleProcesses(o_.idleProcesses);
      const Figures more = measureAll(false);
      std::cout << "\nWith " << o_.idleProcesses << " more idle processes:\n";
      printFigures(more);
      for (std::size_t i = 0; i < programs_.size(); ++i) {
        const auto& a0 = base.rows[i].window;
        const auto& a1 = more.rows[i].window;
        const std::string& process = base.rows[i].process;
        const double cpu0 = a0.cpu.at(process).runMs / a0.seconds, cpu1 = a1.cpu.at(process).runMs / a1.seconds;
        std::cout << "  " << process << " streaming CPU with " << o_.idleProcesses << " more processes: " << fixed(cpu1)
                  << " against " << fixed(cpu0) << " ms/s (" << (cpu1 >= cpu0 ? "+" : "") << fixed(change(cpu1, cpu0), 1)
                  << " %)\n";
        if (!base.list[i].ms.empty()) {
          const double m0 = percentile(base.list[i].ms, 0.5), m1 = percentile(more.list[i].ms, 0.5);
          const double q0 = percentile(base.listQuickAck[i].ms, 0.5), q1 = percentile(more.listQuickAck[i].ms, 0.5);
          std::cout << "  " << who(i) << "\"list\" median with " << o_.idleProcesses << " more processes: " << fixed(m1, 3)
                    << " against " << fixed(m0, 3) << " ms (TCP_QUICKACK: " << fixed(q1, 3) << " against " << fixed(q0, 3)
                    << " ms)\n";
        }
      }
    }
    return 0;
  }

  static long processCount() {
    long n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const auto name = e.path().filename().string();
      if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) ++n;
    }
    return n;
  }

  const fs::path& work() const { return work_; }

 private:
  Options o_;
  fs::path work_;
  std::string serverName_;
  std::vector<Process> servers_;
  pid_t player_ = -1;
  int playerInput_ = -1;
  std::vector<Program> programs_;
  std::size_t current_ = 0;  // the program running
  pid_t agent_ = -1;         // its process
  unsigned long sinkInput_ = 0;
  std::string playerSerial_;
  std::string target_;
  bool approved_ = false;
  std::unique_ptr<Page> page_;
};

// The program listens on a fixed port: a private network namespace keeps it (and
// the virtual display's abstract socket) apart from everything else on the machine.
void enterNetworkNamespace(char** argv) {
  if (std::getenv("TANDEL_BENCH_IN_NAMESPACE") == nullptr && haveTool("unshare") &&
      runCommand({"unshare", "-rn", "true"}, 5)) {
    setenv("TANDEL_BENCH_IN_NAMESPACE", "1", 1);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), self.data()};
    for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    throw Failure(std::string("cannot run unshare: ") + std::strerror(errno));
  }
  if (std::getenv("TANDEL_BENCH_IN_NAMESPACE") != nullptr) {
    if (!runCommand({"ip", "link", "set", "lo", "up"})) throw Failure("cannot bring up loopback in the namespace");
    return;
  }
  // No namespace: the port must be free.
  asio::io_context io;
  tcp::acceptor probe(io);
  beast::error_code ec;
  probe.open(tcp::v4(), ec);
  if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v4::loopback(), kPort), ec);
  if (ec) throw Missing("port 47800 is in use and no private network namespace is available");
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onTerminationSignal);
  signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parseOptions(argc, argv);
    enterNetworkNamespace(argv);
    Bench bench(options);
    try {
      return bench.run();
    } catch (const Failure& e) {
      std::cerr << "agent_vs_recorder: " << e.what() << "\n";
      if (!bench.work().empty()) std::cerr << "logs: " << bench.work().string() << " (kept with --keep)\n";
      return 1;
    }
  } catch (const Missing& e) {
    std::cerr << "agent_vs_recorder: skipped: " << e.what() << "\n";
    return 77;
  } catch (const std::exception& e) {
    std::cerr << "agent_vs_recorder: " << e.what() << "\n";
    return 1;
  }
}
