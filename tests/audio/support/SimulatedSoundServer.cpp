/*
 * Keeps a mutable picture of sinks and client processes and plays computed samples into the
 * captures opened on it. Each change edits the picture under the mutex and publishes an immutable
 * copy, which state() hands out. Change notices, cycles and events run one after another on the
 * simulation's own thread with the mutex released, and the calling thread waits for them. A
 * capture lives as an entry in the running table, while its record stays for good, so a record's
 * index remains valid after the capture has ended.
 */
#include "audio/support/SimulatedSoundServer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "audio/AudioApps.h"
#include "audio/CaptureError.h"

namespace tandel::test {

// Handle whose destruction ends the capture. It refers to the server without owning it, so the
// server must outlive every handle.
class SimulatedSoundServer::SimulatedCapture : public SoundServer::Capture {
 public:
  SimulatedCapture(SimulatedSoundServer& server, std::size_t record) : server_(server), record_(record) {}
  ~SimulatedCapture() override { server_.end(record_); }

 private:
  SimulatedSoundServer& server_;
  std::size_t record_;
};

SimulatedSoundServer::SimulatedSoundServer() {
  world_.connected = true;
  // Publishing here means state() has a picture to return before the first change.
  publish();
}

// Members go in reverse order of declaration: the thread first, while the mutex and the tables its
// tasks use still exist.
SimulatedSoundServer::~SimulatedSoundServer() = default;

float SimulatedSoundServer::sample(std::uint64_t frame, int channel) {
  // Frame 3, channel 1 gives 302. The modulo keeps values near 10 million, below 2^24, where a
  // float still holds every integer; the sequence therefore repeats after 100000 frames.
  return float(1 + channel + 100 * std::int64_t(frame % 100000));
}

void SimulatedSoundServer::publish() { published_ = std::make_shared<const State>(world_); }

void SimulatedSoundServer::publish(std::unique_lock<std::mutex>& lock) {
  // Compared before publishing replaces the old picture; a change that alters nothing, such as
  // removing an unknown pid, notifies nobody.
  const bool changed = !(*published_ == world_);
  publish();
  // The mutex is not recursive, so a change handler that calls state() would deadlock if it were
  // still held.
  lock.unlock();
  // As a real server's: on its own thread, without the lock.
  if (changed) thread_.sync([this] { pictureChanged(); });
}

void SimulatedSoundServer::setConnected(bool connected) {
  std::unique_lock lock(mutex_);
  world_.connected = connected;
  publish(lock);
}

std::uint32_t SimulatedSoundServer::addSink(std::string name, std::string description, std::uint32_t rate,
                                            int channels) {
  std::unique_lock lock(mutex_);
  const std::uint32_t id = nextSink_++;
  world_.sinks.push_back({id, std::move(name), std::move(description), rate, channels});
  // Applies whenever no default is set, so also to the next sink added after the default was
  // removed.
  if (!world_.defaultSink) world_.defaultSink = id;
  publish(lock);
  return id;
}

void SimulatedSoundServer::removeSink(std::uint32_t sink) {
  std::unique_lock lock(mutex_);
  std::erase_if(world_.sinks, [&](const Sink& s) { return s.id == sink; });
  // No other sink takes over as default. Running captures of the removed sink stay in the table
  // and still get cycles.
  if (world_.defaultSink == sink) world_.defaultSink.reset();
  publish(lock);
}

void SimulatedSoundServer::setDefaultSink(std::optional<std::uint32_t> sink) {
  std::unique_lock lock(mutex_);
  world_.defaultSink = sink;
  publish(lock);
}

// Captures already running keep the channel count they started with; only later ones see the new
// format.
void SimulatedSoundServer::setSinkFormat(std::uint32_t sink, std::uint32_t rate, int channels) {
  std::unique_lock lock(mutex_);
  for (Sink& s : world_.sinks)
    if (s.id == sink) {
      s.rate = rate;
      s.channels = channels;
    }
  publish(lock);
}

void SimulatedSoundServer::putProcess(Process process) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(world_.processes.begin(), world_.processes.end(),
                         [&](const Process& p) { return p.pid == process.pid; });
  if (it != world_.processes.end())
    *it = std::move(process);
  else
    world_.processes.push_back(std::move(process));
  publish(lock);
}

void SimulatedSoundServer::removeProcess(pid_t pid) {
  std::unique_lock lock(mutex_);
  std::erase_if(world_.processes, [&](const Process& p) { return p.pid == pid; });
  publish(lock);
}

void SimulatedSoundServer::setPlaying(pid_t pid, bool playing) {
  std::unique_lock lock(mutex_);
  for (Process& p : world_.processes)
    if (p.pid == pid) p.isPlaying = playing;
  publish(lock);
}

void SimulatedSoundServer::setSinks(pid_t pid, std::vector<std::uint32_t> sinks) {
  std::unique_lock lock(mutex_);
  for (Process& p : world_.processes)
    if (p.pid == pid) p.sinks = sinks;
  publish(lock);
}

void SimulatedSoundServer::failCaptures(std::string reason, int times) {
  std::lock_guard lock(mutex_);
  // A new call replaces the earlier reason and count instead of adding to them.
  failure_ = std::move(reason);
  failuresLeft_ = times;
}

std::vector<float> SimulatedSoundServer::nextCycle(Running& run, std::size_t frames) {
  const std::size_t channels = std::size_t(run.channels);
  std::vector<float> samples(frames * channels);
  // Samples are interleaved: with 2 channels and nextFrame 480, samples[2] is frame 481 of channel
  // 0, which is 48101.
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] = sample(run.nextFrame + f, int(c));
  run.nextFrame += frames;
  return samples;
}

void SimulatedSoundServer::deliverCycles(int cycles, std::size_t frames) {
  thread_.sync([&] {
    for (int i = 0; i < cycles; ++i) {
      // Handlers run without the lock, as the real server's never hold ours.
      std::vector<std::pair<CycleHandler, std::vector<float>>> due;
      {
        std::lock_guard lock(mutex_);
        // Handlers are copied because an entry may be erased by another thread once the lock is
        // released. The table is read anew for each cycle, so a capture started between two cycles
        // joins the next.
        for (auto& [record, run] : running_) due.emplace_back(run.onCycle, nextCycle(run, frames));
      }
      for (auto& [handler, samples] : due) handler(samples.data(), frames);
    }
  });
}

void SimulatedSoundServer::emit(CaptureEvent event, const std::string& reason) {
  thread_.sync([&] {
    std::vector<EventHandler> due;
    {
      std::lock_guard lock(mutex_);
      for (auto& [record, run] : running_) due.push_back(run.onEvent);
    }
    // The event handler may be empty.
    for (auto& handler : due)
      if (handler) handler(event, reason);
  });
}

std::vector<SimulatedSoundServer::CaptureRecord> SimulatedSoundServer::captures() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t SimulatedSoundServer::runningCaptures() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// Worked out from the current picture at each call, not stored when the capture starts.
std::vector<pid_t> SimulatedSoundServer::recorded(std::size_t record) const {
  std::lock_guard lock(mutex_);
  if (running_.count(record) == 0) return {};
  const CaptureSpec& spec = records_[record].spec;
  const auto among = [](const auto& values, auto value) {
    return std::find(values.begin(), values.end(), value) != values.end();
  };
  const auto excludedApp = [&](const Process& p) {
    return std::any_of(spec.exceptApps.begin(), spec.exceptApps.end(),
                       [&](const std::string& id) { return AudioApps::belongsTo(p.bundleID, id); });
  };
  std::vector<pid_t> out;
  for (const Process& p : world_.processes)
    if (among(p.sinks, spec.sink) &&
        (spec.pids ? among(*spec.pids, p.pid) : !among(spec.exceptPids, p.pid) && !excludedApp(p)))
      out.push_back(p.pid);
  return out;
}

std::shared_ptr<const SoundServer::State> SimulatedSoundServer::state() const {
  std::lock_guard lock(mutex_);
  return published_;
}

std::unique_ptr<SoundServer::Capture> SimulatedSoundServer::capture(const CaptureSpec& spec, CycleHandler onCycle,
                                                                    EventHandler onEvent) {
  std::lock_guard lock(mutex_);
  // Injected failures come before the other checks and are used up even while disconnected. A
  // failed attempt leaves no record.
  if (failuresLeft_ > 0 && failure_) {
    --failuresLeft_;
    throw CaptureError(*failure_);
  }
  if (!world_.connected) throw CaptureError("no sound server is running");
  const Sink* sink = world_.sink(spec.sink);
  if (sink == nullptr) throw CaptureError("the output device is gone");
  records_.push_back({spec, true});
  const std::size_t record = records_.size() - 1;
  running_[record] = Running{std::move(onCycle), std::move(onEvent), sink->channels, 0};
  return std::make_unique<SimulatedCapture>(*this, record);
}

void SimulatedSoundServer::endCapturesWithACycle(bool on) {
  std::lock_guard lock(mutex_);
  cycleOnEnd_ = on;
}

void SimulatedSoundServer::end(std::size_t record) {
  bool lastCycle = false;
  {
    std::lock_guard lock(mutex_);
    lastCycle = cycleOnEnd_ && running_.count(record) > 0;
  }
  // On the simulation's thread the extra cycle is skipped, since sync would wait for the very task
  // that is running.
  if (lastCycle && !thread_.isCurrent()) {
    thread_.sync([&] {
      std::optional<std::pair<CycleHandler, std::vector<float>>> due;
      {
        std::lock_guard lock(mutex_);
        // Looked up again because the lock was released in between.
        auto found = running_.find(record);
        if (found == running_.end()) return;
        due.emplace(found->second.onCycle, nextCycle(found->second, 480));
      }
      due->first(due->second.data(), 480);
    });
  }
  {
    std::lock_guard lock(mutex_);
    // Erased after the last cycle, which needs the entry, and before the final wait, so that tasks
    // queued later no longer find it.
    running_.erase(record);
    records_[record].running = false;
  }
  // A cycle already taken from the table may still be running: wait for it, so that
  // no handler runs once the capture has ended.
  if (!thread_.isCurrent()) thread_.sync([] {});
}

}  // namespace tandel::test
