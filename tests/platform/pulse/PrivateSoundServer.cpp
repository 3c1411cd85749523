/*
 * Launches a PulseAudio daemon in a temporary folder, points this process's environment at it, and
 * puts everything back at the end. The constructor saves and sets the client variables before
 * start(), which spawns the daemon, polls until it answers and then primes its sinks. The queries
 * run pactl as a child process and parse its short listings, so each call sees the daemon's state
 * at that moment. pid_ carries the lifecycle: above zero there is a daemon still to be reaped,
 * otherwise start() may launch one. kill() leaves folder and environment alone, so a later start()
 * serves the same address.
 */
#include "PrivateSoundServer.h"

#include "Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tandel::test {

namespace {

std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandel-pa-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

// argv needs at least the program name, which is looked up in PATH. The output is read to its end
// before the child is reaped: waiting first could block for good once the child had filled the
// pipe. Output of a command that fails is dropped.
std::optional<std::string> runCommand(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held its own write end open, the read loop below would never see the end of
  // the output.
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

PrivateSoundServer::PrivateSoundServer() : folder_(makeFolder()) {
  for (const char* dir : {"rt", "state", "home", "config"})
    std::filesystem::create_directories(folder_ / dir);
  chmod((folder_ / "rt").c_str(), 0700);
  // Keeps client libraries from launching a daemon of their own while this one is down, as between
  // kill() and start().
  std::ofstream(folder_ / "client.conf") << "autospawn = no\n";

  const std::map<std::string, std::string> environment = {
      {"PULSE_SERVER", address()},
      {"PULSE_COOKIE", (folder_ / "cookie").string()},
      {"PULSE_CLIENTCONFIG", (folder_ / "client.conf").string()},
      {"PULSE_RUNTIME_PATH", (folder_ / "rt").string()},
  };
  for (const auto& [name, value] : environment) {
    const char* old = std::getenv(name.c_str());
    // An unset variable is stored as nothing, not as an empty string, so that the destructor
    // unsets it again. The old value is copied before setenv, which may invalidate the pointer
    // from getenv.
    savedEnvironment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  start();
}

PrivateSoundServer::~PrivateSoundServer() {
  stopPrimers();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the daemon about 2 seconds (100 times 20 ms) to end after SIGTERM.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Zero means it still runs. If the loop has already reaped it, this returns -1 and no signal
    // goes to a process id that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::string PrivateSoundServer::address() const { return "unix:" + (folder_ / "native").string(); }

void PrivateSoundServer::start() {
  if (pid_ > 0) return;
  const std::string sinkArgs = " rate=48000 channels=2 format=float32le";
  const std::vector<std::string> argv = {
      "pulseaudio",
      "-n",  // no default script: only the modules below
      "--daemonize=no",
      "--use-pid-file=no",
      "--exit-idle-time=-1",
      "--disallow-exit",
      "--realtime=no",
      "--high-priority=no",
      "--disable-shm=yes",
      "--log-target=file:" + (folder_ / "daemon.log").string(),
      "-L", std::string("module-null-sink sink_name=") + kSinkA + sinkArgs + " sink_properties=device.description=" + kSinkADescription,
      "-L", std::string("module-null-sink sink_name=") + kSinkB + sinkArgs + " sink_properties=device.description=" + kSinkBDescription,
      "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (folder_ / "native").string(),
  };

  // The daemon keeps everything of its own in the folder; as root it runs as a
  // per-user daemon that only warns.
  std::map<std::string, std::string> environment;
  // Going through a map makes the settings below replace inherited ones instead of adding second
  // entries. Splitting at the first '=' keeps values that contain one themselves.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  environment["HOME"] = (folder_ / "home").string();
  environment["XDG_RUNTIME_DIR"] = (folder_ / "rt").string();
  environment["PULSE_RUNTIME_PATH"] = (folder_ / "rt").string();
  environment["PULSE_STATE_PATH"] = (folder_ / "state").string();
  environment["XDG_CONFIG_HOME"] = (folder_ / "config").string();
  // PULSE_SERVER is there because the constructor set it for clients; it names the very socket
  // this daemon has yet to create.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER"}) environment.erase(name);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  const pid_t pid = spawn(argv, -1, -1, -1, entries);
  if (pid < 0) throw std::runtime_error("cannot start pulseaudio");
  pid_ = pid;
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped it, so the id must be forgotten: running() turns false and nothing
      // signals it later.
      pid_ = -1;
      throw std::runtime_error("pulseaudio exited at start; see " + (folder_ / "daemon.log").string());
    }
    if (answers()) {
      primeSinks();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("pulseaudio did not answer within 5 seconds");
}

// A fresh null sink renders two seconds ahead, its longest latency, so a new
// monitor stream would hear its first samples only that much later. A recorder
// asking for 10 ms on each monitor, followed by a suspend and resume, keeps the
// test sinks at 10 ms from the start.
void PrivateSoundServer::primeSinks() {
  for (const char* sink : {kSinkA, kSinkB}) {
    const pid_t pid = spawn({"parec", "--server=" + address(), "--latency-msec=10", "--raw",
                             "--client-name=tandel test primer", "--device=" + std::string(sink) + ".monitor"});
    if (pid > 0) primers_.push_back(pid);
  }
  // Each connected recorder shows as one source output, so with both started this waits for two
  // lines. A failed pactl counts as none. After 250 tries it goes on regardless.
  for (int i = 0; i < 250; ++i) {
    std::istringstream lines(pactl({"list", "short", "source-outputs"}).value_or(""));
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) ++count;
    if (count >= primers_.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must come after the wait above, so that the sinks resume with the recorders' 10 ms request in
  // place.
  for (const char* sink : {kSinkA, kSinkB}) {
    pactl({"suspend-sink", sink, "1"});
    pactl({"suspend-sink", sink, "0"});
  }
}

void PrivateSoundServer::stopPrimers() {
  for (pid_t pid : primers_) {
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // Without this, a restart would expect four source outputs, two of them from dead recorders, and
  // wait out all its tries.
  primers_.clear();
}

void PrivateSoundServer::kill() {
  stopPrimers();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  std::error_code ignored;
  // SIGKILL gives the daemon no chance to remove its socket file, so it is removed here before the
  // path is used again.
  std::filesystem::remove(folder_ / "native", ignored);
}

// The plain connect is a cheap first test that spares launching pactl while nobody listens. pactl
// info then shows that the daemon answers requests, not just that the socket accepts.
bool PrivateSoundServer::answers() const {
  const std::string path = (folder_ / "native").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok && pactl({"info"}).has_value();
}

std::optional<std::string> PrivateSoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl", "--server=" + address()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// A line beginning "7 1" becomes result[7] = 1; lines that do not begin with two numbers are
// skipped. The map is empty both without streams and when pactl fails.
std::map<std::uint32_t, std::uint32_t> PrivateSoundServer::sinkInputs() const {
  std::map<std::uint32_t, std::uint32_t> result;
  std::istringstream lines(pactl({"list", "short", "sink-inputs"}).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint32_t index = 0, sink = 0;
    if (fields >> index >> sink) result[index] = sink;
  }
  return result;
}

std::map<std::uint32_t, std::string> PrivateSoundServer::sinks() const {
  std::map<std::uint32_t, std::string> result;
  std::istringstream lines(pactl({"list", "short", "sinks"}).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint32_t index = 0;
    std::string name;
    if (fields >> index >> name) result[index] = name;
  }
  return result;
}

// Lists the sinks anew on each call; nothing means either no such name or a failed pactl.
std::optional<std::uint32_t> PrivateSoundServer::sinkIndex(const std::string& name) const {
  for (const auto& [index, n] : sinks())
    if (n == name) return index;
  return std::nullopt;
}

}  // namespace tandel::test
