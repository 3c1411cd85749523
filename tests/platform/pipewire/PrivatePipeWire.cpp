/*
 * Runs a PipeWire daemon, WirePlumber and pipewire-pulse out of one temporary folder and answers
 * questions about them by running command-line tools. The constructor writes the configuration and
 * the tone, points this process's environment at the folder and only then calls start(), because
 * the readiness checks run tools that find the server through that environment. start() brings the
 * three up one after the other, polling each until it answers. The lookups of nodes, links and
 * streams each take a fresh dump() and search its JSON, so two calls may see different moments. A
 * process id of -1 marks a daemon that is not running, which is what lets kill() and start()
 * alternate.
 */
#include "PrivatePipeWire.h"

#include "PrivateSoundServer.h"  // runCommand
#include "Spawn.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tandel::test {

namespace {

// mkdtemp replaces the X's in the string itself, so the pattern must be writable, and after the
// call it holds the real folder name.
std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandel-pw-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Two drivers as in the stock configuration, and the two sinks. The sinks follow
// the dummy driver; "spk" ranks higher, so the session manager makes it the default.
constexpr const char* kDaemonConfiguration = R"(
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver
               priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = spk node.description = "Speakers"
               media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000
               priority.session = 2000 object.linger = true monitor.channel-volumes = true } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = hdmi node.description = "HDMI"
               media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000
               priority.session = 1000 object.linger = true monitor.channel-volumes = true } }
]
)";

// WirePlumber 0.4 reads Lua fragments in name order and enables what is enabled at
// its 90-enable-all.lua: these come before it. Without D-Bus, the device monitors
// and the portal would make it quit.
constexpr const char* kMainFragment = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
constexpr const char* kBluetoothFragment = "bluez_monitor.enabled = false\n";

// Writes a 44-byte WAV header and then the samples. 30 seconds are 1,440,000 frames of 4 bytes, so
// dataBytes is 5,760,000. The integers go out in the host's byte order, which matches the
// little-endian WAV format on a little-endian machine.
void writeTone(const std::filesystem::path& path) {
  const std::uint32_t rate = 48000, frames = rate * 30;
  const std::uint16_t channels = 2, bits = 16;
  const std::uint32_t dataBytes = frames * channels * (bits / 8);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * (bits / 8));
  u16(channels * (bits / 8));
  u16(bits);
  out.write("data", 4);
  u32(dataBytes);
  std::vector<std::int16_t> samples(std::size_t(frames) * channels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The peak is 0.25 * 32767 = 8191.75, rounded to 8192. 440 Hz over 30 seconds is 13,200 whole
    // cycles, so the file ends where a new cycle would begin. Both channels get the same value.
    const auto v = std::int16_t(std::lround(0.25 * 32767 * std::sin(2 * M_PI * 440.0 * i / rate)));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// Tells whether something is listening on the socket. Looking for the file would not be enough,
// since a socket file can outlive a killed process; connecting to such a file is refused.
bool connects(const std::filesystem::path& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Signals the child and reaps it, so that no zombie is left. It gets 100 looks 20 ms apart, about
// 2 seconds, before SIGKILL and a blocking wait. The id is taken by reference and set to -1, so a
// second call does nothing and start() knows to launch again.
void end(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // If the loop has already reaped the child, this call returns -1 rather than 0 and SIGKILL is
  // skipped. 0 means that it is still running.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

// Polls ready() up to 500 times with 20 ms between, so about 10 seconds plus the time ready()
// itself takes. A child that dies early is noticed at the next look instead of at the timeout. It
// is reaped by that look, hence the -1: its id must not be signalled later. On a timeout the id
// stays, as the process is still there.
template <typename Ready>
void waitUntil(pid_t& pid, const std::string& what, const std::filesystem::path& log, Ready ready) {
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      throw std::runtime_error(what + " exited at start; see " + log.string());
    }
    if (ready()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error(what + " was not ready within 10 seconds; see " + log.string());
}

// A failed command, text that is not valid JSON and JSON that is not an array all give nothing, so
// dump() can treat them alike and try again.
std::optional<boost::json::array> parseDump(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(*text, error);
  if (error || !value.is_array()) return std::nullopt;
  return value.as_array();
}

// The value must be a JSON object; callers check that first. The result points into the dump it
// came from and is valid only as long as that array lives.
const boost::json::object* propsOf(const boost::json::value& object) {
  const auto* info = object.as_object().if_contains("info");
  if (!info || !info->is_object()) return nullptr;
  const auto* props = info->as_object().if_contains("props");
  return props && props->is_object() ? &props->as_object() : nullptr;
}

// Properties can appear in the dump as strings or as integers, and both come back as text: a
// client.id of 42 gives "42", which streamNodes() can use as a map key. A missing property gives
// the same empty string as an empty one.
std::string stringProp(const boost::json::object* props, const char* key) {
  if (!props) return {};
  const auto* v = props->if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  return {};
}

}  // namespace

PrivatePipeWire::PrivatePipeWire() : folder_(makeFolder()) {
  for (const char* dir : {"rt", "state", "config/pipewire", "config/wireplumber/main.lua.d",
                          "config/wireplumber/bluetooth.lua.d"})
    std::filesystem::create_directories(folder_ / dir);
  // create_directories leaves the mode to the umask; the folder that holds the sockets is to be
  // open to its owner alone.
  chmod((folder_ / "rt").c_str(), 0700);
  writeConfiguration();
  writeTone(toneFile());

  const std::map<std::string, std::string> environment = {
      {"PIPEWIRE_RUNTIME_DIR", runtimeFolder().string()},
      {"PULSE_SERVER", pulseAddress()},
  };
  for (const auto& [name, value] : environment) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // empty optional records that the variable was not set, so the destructor unsets it instead of
    // setting it to an empty string.
    savedEnvironment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
  // This variable can direct PipeWire clients to a different daemon, so it is removed for as long
  // as the object exists.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  savedEnvironment_["PIPEWIRE_REMOTE"] = remote ? std::optional<std::string>(remote) : std::nullopt;
  unsetenv("PIPEWIRE_REMOTE");
  start();
}

// Stops the clients of the daemon before the daemon itself, then puts the environment back. The
// folder goes last, once the processes that write to it have ended.
PrivatePipeWire::~PrivatePipeWire() {
  end(pulse_, SIGTERM);
  end(sessionManager_, SIGTERM);
  end(daemon_, SIGTERM);
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  // With an error code, remove_all reports a failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// The daemon is given pipewire.conf by path in start(). WirePlumber finds its fragments through
// XDG_CONFIG_HOME, which daemonEnvironment() sets to the config folder.
void PrivatePipeWire::writeConfiguration() {
  std::ofstream(folder_ / "pipewire.conf") << kDaemonConfiguration;
  std::ofstream(folder_ / "config/wireplumber/main.lua.d/60-tandel-test.lua") << kMainFragment;
  std::ofstream(folder_ / "config/wireplumber/bluetooth.lua.d/60-tandel-test.lua") << kBluetoothFragment;
}

std::string PrivatePipeWire::pulseAddress() const { return "unix:" + (runtimeFolder() / "pulse/native").string(); }

// Builds the daemons' environment from a copy of this process's own. Going through a map leaves
// one entry for each name, so the values below replace inherited ones rather than standing beside
// them.
std::vector<std::string> PrivatePipeWire::daemonEnvironment() const {
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Splits at the first equals sign, because a value may contain more: A=b=c is the name A with
    // the value b=c.
    const auto equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  environment["HOME"] = folder_.string();
  environment["XDG_RUNTIME_DIR"] = runtimeFolder().string();
  environment["PIPEWIRE_RUNTIME_DIR"] = runtimeFolder().string();
  environment["XDG_CONFIG_HOME"] = (folder_ / "config").string();
  environment["XDG_STATE_HOME"] = (folder_ / "state").string();
  // PULSE_SERVER was set by the constructor for clients of this server, so the daemons do not
  // inherit it. Without the bus address and the display they are not led to the user's desktop
  // session.
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER", "PIPEWIRE_REMOTE"})
    environment.erase(name);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

void PrivatePipeWire::start() {
  const auto environment = daemonEnvironment();
  auto launch = [&](pid_t& pid, const std::vector<std::string>& argv, const std::string& logName) {
    const std::filesystem::path log = folder_ / logName;
    // Append mode keeps the output of earlier runs when a daemon is started again after kill().
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid = spawn(argv, -1, fd, fd, environment);
    if (fd >= 0) close(fd);
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    return log;
  };
  // The order matters: the session manager and the PulseAudio service are both clients of the
  // daemon, so its socket has to accept connections before they start. Each step is skipped for a
  // process that already has an id.
  if (daemon_ <= 0) {
    const auto log = launch(daemon_, {"pipewire", "-c", (folder_ / "pipewire.conf").string()}, "pipewire.log");
    waitUntil(daemon_, "pipewire", log, [&] { return daemonAnswers(); });
  }
  if (sessionManager_ <= 0) startSessionManager();
  if (pulse_ <= 0) {
    const auto log = launch(pulse_, {"pipewire-pulse"}, "pipewire-pulse.log");
    waitUntil(pulse_, "pipewire-pulse", log, [&] { return pulseAnswers(); });
  }
}

// Can be called alone after killSessionManager(), with the daemon still running. It returns once
// the default sink is set, not merely once the process exists.
void PrivatePipeWire::startSessionManager() {
  if (sessionManager_ > 0) return;
  const std::filesystem::path log = folder_ / "wireplumber.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  sessionManager_ = spawn({"wireplumber"}, -1, fd, fd, daemonEnvironment());
  if (fd >= 0) close(fd);
  if (sessionManager_ < 0) throw std::runtime_error("cannot start wireplumber");
  waitUntil(sessionManager_, "wireplumber", log, [&] { return sessionReady(); });
}

// The temporary folder stays, with its configuration and whatever WirePlumber stored, so a later
// start() resumes from that state.
void PrivatePipeWire::kill() {
  end(pulse_, SIGKILL);
  end(sessionManager_, SIGKILL);
  end(daemon_, SIGKILL);
  std::error_code ignored;
  // After SIGKILL the daemon cannot tidy up its socket and lock file, so they are removed here. A
  // file that is already gone is no error.
  std::filesystem::remove(runtimeFolder() / "pipewire-0", ignored);
  std::filesystem::remove(runtimeFolder() / "pipewire-0.lock", ignored);
}

void PrivatePipeWire::killSessionManager() { end(sessionManager_, SIGKILL); }

bool PrivatePipeWire::daemonAnswers() const { return connects(runtimeFolder() / "pipewire-0"); }

// Ready means that the default sink in the metadata is "spk". The search includes the quotation
// marks, so a longer name that merely contains spk does not match.
bool PrivatePipeWire::sessionReady() const {
  const auto text = run({"pw-metadata", "-n", "default", "0", "default.audio.sink"});
  return text && text->find(std::string("\"") + kSpeakers + "\"") != std::string::npos;
}

// Tries the socket first, which is cheap, and runs pactl only when that connects. pactl then shows
// that the service answers requests and does not just listen.
bool PrivatePipeWire::pulseAnswers() const {
  return connects(runtimeFolder() / "pulse/native") && run({"pactl", "--server=" + pulseAddress(), "info"});
}

std::optional<std::string> PrivatePipeWire::run(const std::vector<std::string>& argv) const {
  return runCommand(argv);  // the environment points at this server
}

std::optional<boost::json::array> PrivatePipeWire::dump() const {
  // pw-dump can fail while objects come and go under it; a second look is whole.
  for (int tries = 0;; ++tries) {
    auto objects = parseDump(run({"pw-dump"}));
    // tries runs from 0 to 10: at most 11 attempts with 10 pauses of 50 ms, and the last result is
    // returned even if it is empty.
    if (objects || tries == 10) return objects;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Before WirePlumber has made its folder, opening it sets the error code and the loop has no
// entries, so the result is an empty map.
std::map<std::string, std::string> PrivatePipeWire::sessionManagerState() const {
  std::map<std::string, std::string> state;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "state/wireplumber", error)) {
    // Each file is written as a temporary one beside it (name.XXXXXX), then renamed.
    if (entry.path().filename().string().find('.') != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    state[entry.path().filename().string()] = text.str();
  }
  return state;
}

std::optional<std::map<std::string, std::string>> PrivatePipeWire::storedSessionManagerState(double seconds) const {
  // The counter gives each call in this process a new role, so a mark stored by an earlier call
  // cannot be taken for this one.
  static int marks = 0;
  const std::string role = "TandelMark" + std::to_string(++marks);
  if (!run({"pw-metadata", "-n", "route-settings", "0", "restore.stream.Output/Audio.media.role:" + role,
            "{ \"volume\": 0.5 }", "Spa:String:JSON"}))
    return std::nullopt;
  // The part after the role number keeps marks apart: "TandelMark1:volume" is not found in a line
  // for TandelMark12.
  const std::string stored = "media.role:" + role + ":volume";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The mark is looked for in the same copy that is returned, so the caller gets the text that
    // held it and not a later reading.
    auto state = sessionManagerState();
    const bool marked = std::any_of(state.begin(), state.end(), [&](const auto& file) {
      return file.second.find(stored) != std::string::npos;
    });
    if (marked) {
      // Drops the lines of all marks, earlier calls' included, so that two results can be
      // compared. Lines are put back with a newline each, so a last line that had none gains one.
      for (auto& [file, text] : state) {
        std::istringstream in(text);
        std::string kept;
        for (std::string line; std::getline(in, line);)
          if (line.find("media.role:TandelMark") == std::string::npos) kept += line + "\n";
        text = kept;
      }
      return state;
    }
    // The deadline is checked after looking, so even a limit of 0 seconds reads the files once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::uint32_t> PrivatePipeWire::nodeId(const std::string& name) const {
  const auto objects = dump();
  if (!objects) return std::nullopt;
  for (const auto& object : *objects) {
    if (!object.is_object() || stringProp(propsOf(object), "node.name") != name) continue;
    // The name alone does not decide: the object must also be a node by its type. If several nodes
    // share the name, the first in the dump is taken.
    if (std::string(object.at("type").as_string()).find("Node") == std::string::npos) continue;
    return std::uint32_t(object.at("id").as_int64());
  }
  return std::nullopt;
}

std::optional<std::int64_t> PrivatePipeWire::nodeSerial(const std::string& name) const {
  const auto objects = dump();
  if (!objects) return std::nullopt;
  for (const auto& object : *objects) {
    if (!object.is_object() || stringProp(propsOf(object), "node.name") != name) continue;
    if (std::string(object.at("type").as_string()).find("Node") == std::string::npos) continue;
    // The match on a non-empty name has shown that the properties exist, so the pointer is used
    // without a check; name must therefore not be empty.
    const auto* serial = propsOf(object)->if_contains("object.serial");
    if (serial && serial->is_int64()) return serial->as_int64();
  }
  return std::nullopt;
}

std::vector<std::string> PrivatePipeWire::linkedTo(std::uint32_t node) const {
  std::vector<std::string> names;
  const auto objects = dump();
  if (!objects) return names;
  // Names are collected in a pass of their own, because a link may come before its nodes in the
  // dump.
  std::map<std::int64_t, std::string> nodeNames;
  for (const auto& object : *objects)
    if (object.is_object() && std::string(object.at("type").as_string()).find(":Node") != std::string::npos)
      nodeNames[object.at("id").as_int64()] = stringProp(propsOf(object), "node.name");
  for (const auto& object : *objects) {
    if (!object.is_object() || std::string(object.at("type").as_string()).find(":Link") == std::string::npos) continue;
    const auto* info = object.as_object().if_contains("info");
    if (!info || !info->is_object()) continue;
    const auto& i = info->as_object();
    if (!i.contains("output-node-id") || i.at("output-node-id").as_int64() != std::int64_t(node)) continue;
    const std::string name = nodeNames[i.at("input-node-id").as_int64()];
    // Links join ports, not nodes, so a stereo stream playing to spk has one link for each
    // channel. The name is still listed once.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Goes from process to client to stream. With a client 52 whose process id is 4711, the map holds
// "52" -> "4711", and a stream whose client.id is 52 belongs to process 4711. An unknown client
// gives an empty string, which equals no process id.
std::vector<std::uint32_t> PrivatePipeWire::streamNodes(pid_t pid) const {
  std::vector<std::uint32_t> nodes;
  const auto objects = dump();
  if (!objects) return nodes;
  std::map<std::string, std::string> clientPids;  // client id -> pid
  for (const auto& object : *objects)
    if (object.is_object() && std::string(object.at("type").as_string()).find(":Client") != std::string::npos)
      clientPids[std::to_string(object.at("id").as_int64())] = stringProp(propsOf(object), "application.process.id");
  for (const auto& object : *objects) {
    if (!object.is_object()) continue;
    const auto* props = propsOf(object);
    if (stringProp(props, "media.class") != "Stream/Output/Audio") continue;
    if (clientPids[stringProp(props, "client.id")] == std::to_string(pid))
      nodes.push_back(std::uint32_t(object.at("id").as_int64()));
  }
  return nodes;
}

}  // namespace tandel::test
