/*
 * Plays the part of the audio hardware in memory: property queries, process taps, aggregate
 * devices and IO procs. Setters shape the world and the AudioHardware calls answer from it, each
 * passing first through shouldFail, which logs it and may return an injected error. Sound flows
 * along a chain: a started IO proc names an aggregate, the aggregate names a tap, and the tap's
 * format decides how postCycles lays out the samples it posts to the proc's queue. deliverCycles
 * runs that chain and waits for the blocks, while startTicking runs it from its own thread without
 * waiting. mutex_ guards the world and the records.
 */
#include "audio/support/SimulatedAudioSystem.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstring>

#include "base/SerialQueue.h"

namespace tandel::test {

namespace {

// Copies the object's own memory, so T must be trivially copyable, such as a number or a plain
// struct. Vectors of object IDs go to the overload below, which copies their elements.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& value) {
  std::vector<std::uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::vector<AudioObjectID>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(AudioObjectID));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Tells whether the key is there with a boolean in it, not what the boolean is: false passes as
// well as true.
bool isBool(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_bool();
}

// A missing key and a value that is not a string both give nullopt, so callers test for the two at
// once.
std::optional<std::string> textAt(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Runs when an IO cycle task ends, however it ends.
struct CycleDone {
  // Called without a check, so it must be set. The struct must not be copied either, since each
  // copy would call it again and count one cycle down twice.
  std::function<void()> run;
  ~CycleDone() { run(); }
};

}  // namespace

SimulatedAudioSystem::SimulatedAudioSystem() = default;

// The ticker thread uses this object's members, so it has to be joined before they are destroyed.
SimulatedAudioSystem::~SimulatedAudioSystem() { stopTicking(); }

// Gives each frame and channel a recognizable value: frame 3, channel 1 is 1 + 1 + 300 = 302. No
// value is 0 for channels from 0 up, so silence cannot pass for sound. The frame wraps at 100000,
// which keeps the largest values near ten million, below 2^24, where a float still holds every
// whole number exactly.
float SimulatedAudioSystem::sample(std::uint64_t frame, int channel) {
  return float(1 + channel + 100 * std::int64_t(frame % 100000));
}

// --- The world ------------------------------------------------------------------------

AudioObjectID SimulatedAudioSystem::addProcess(pid_t pid, std::optional<std::string> bundleID, bool playing,
                                               std::vector<AudioObjectID> devices) {
  std::lock_guard lock(mutex_);
  // Processes, devices, taps and aggregates draw from this one counter, so an ID names at most one
  // object and the lookups can try one kind after another.
  const AudioObjectID id = nextObject_++;
  processes_.push_back({id, pid, std::move(bundleID), playing, std::move(devices)});
  return id;
}

// Taps made earlier keep the process in their description and go on delivering, because postCycles
// does not look at processes.
void SimulatedAudioSystem::removeProcess(AudioObjectID process) {
  std::lock_guard lock(mutex_);
  std::erase_if(processes_, [&](const Process& p) { return p.object == process; });
}

void SimulatedAudioSystem::setPlaying(AudioObjectID process, bool playing) {
  std::lock_guard lock(mutex_);
  for (Process& p : processes_)
    if (p.object == process) p.playing = playing;
}

void SimulatedAudioSystem::setProcessDevices(AudioObjectID process, std::vector<AudioObjectID> devices) {
  std::lock_guard lock(mutex_);
  for (Process& p : processes_)
    if (p.object == process) p.devices = devices;
}

void SimulatedAudioSystem::setBundleID(AudioObjectID process, std::optional<std::string> bundleID) {
  std::lock_guard lock(mutex_);
  for (Process& p : processes_)
    if (p.object == process) p.bundleID = bundleID;
}

AudioObjectID SimulatedAudioSystem::addDevice(std::string uid, std::optional<std::string> name,
                                              double nominalRate, int channels) {
  std::lock_guard lock(mutex_);
  const AudioObjectID id = nextObject_++;
  devices_.push_back({id, std::move(uid), std::move(name), nominalRate, channels});
  // The first device becomes the default, and so does the next one added after the default was
  // removed, as 0 stands for none.
  if (defaultOutput_ == 0) defaultOutput_ = id;
  return id;
}

// Processes that list the device keep its ID, and taps and aggregates built on it stay. An
// aggregate whose master device is gone reports a rate of 0 unless a rate was set for aggregates.
void SimulatedAudioSystem::removeDevice(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const Device& d) { return d.object == device; });
  if (defaultOutput_ == device) defaultOutput_ = 0;
}

// The ID is stored unchecked, so a test can also name a device that does not exist, or pass 0 for
// no default.
void SimulatedAudioSystem::setDefaultOutputDevice(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  defaultOutput_ = device;
}

void SimulatedAudioSystem::setDeviceName(AudioObjectID device, std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  for (Device& d : devices_)
    if (d.object == device) d.name = name;
}

// Aggregates follow this at once, since their rate is read from the master device on each query.
// Existing taps do not: their format was fixed when they were created.
void SimulatedAudioSystem::setNominalRate(AudioObjectID device, double rate) {
  std::lock_guard lock(mutex_);
  for (Device& d : devices_)
    if (d.object == device) d.nominalRate = rate;
}

void SimulatedAudioSystem::setChannels(AudioObjectID device, int channels) {
  std::lock_guard lock(mutex_);
  for (Device& d : devices_)
    if (d.object == device) d.channels = channels;
}

// Applies to taps created from now on. A running tap keeps its layout, and so do the cycles
// delivered from it.
void SimulatedAudioSystem::setTapFormat(TapFormat format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

// Overrides the rate that every aggregate reports, for instance to make it differ from the tap's.
// nullopt goes back to the master device's rate.
void SimulatedAudioSystem::setAggregateNominalRate(std::optional<double> rate) {
  std::lock_guard lock(mutex_);
  aggregateRate_ = rate;
}

// Puts this many extra buffers ahead of the tap's own in every cycle, so a reader has to find the
// tap's data and cannot just take buffer 0. Negative counts become 0.
void SimulatedAudioSystem::setLeadingInputBuffers(int count) {
  std::lock_guard lock(mutex_);
  leadingBuffers_ = std::max(count, 0);
}

// Replaces the answer for one object, selector and scope, even if no such object exists. With
// reportedSize the size query can disagree with the data: 4 bytes stored and 12 reported make
// getPropertyDataSize say 12 while getPropertyData still yields only 4.
void SimulatedAudioSystem::setRawProperty(AudioObjectID object, PropertyAddress address,
                                          std::vector<std::uint8_t> bytes,
                                          std::optional<std::uint32_t> reportedSize) {
  std::lock_guard lock(mutex_);
  rawProperties_[RawKey{object, address.selector, address.scope}] = {std::move(bytes), reportedSize};
}

// A stored nullopt is an answer too: getStringProperty then succeeds without a string, unlike
// having no entry, where the object itself is asked. Scope plays no part here.
void SimulatedAudioSystem::setRawString(AudioObjectID object, std::uint32_t selector,
                                        std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  rawStrings_[{object, selector}] = std::move(value);
}

// Failures are kept in the order they were added, and the first one that matches a call is used.
void SimulatedAudioSystem::injectFailure(Failure failure) {
  std::lock_guard lock(mutex_);
  failures_.push_back(failure);
}

void SimulatedAudioSystem::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// --- The IO clock ---------------------------------------------------------------------

void SimulatedAudioSystem::postCycles(int cycles, std::uint32_t frames, const std::shared_ptr<Pending>& pending) {
  // Posts the given number of cycles to each running IO proc whose chain to a tap is intact; with
  // a link missing the proc gets nothing and no error is raised. Called with mutex_ held, since it
  // walks the registrations and moves their frame counters.
  for (auto& [id, reg] : registrations_) {
    if (!reg.info.running) continue;
    auto aggregate = aggregates_.find(reg.info.device);
    if (aggregate == aggregates_.end()) continue;
    auto tap = taps_.find(aggregate->second.tap);
    if (tap == taps_.end()) continue;
    const AudioStreamBasicDescription& format = tap->second.format;
    const int channels = int(format.mChannelsPerFrame);
    const bool nonInterleaved = (format.mFormatFlags & audio::kFormatFlagIsNonInterleaved) != 0;
    const bool isFloat = (format.mFormatFlags & audio::kFormatFlagIsFloat) != 0;

    for (int k = 0; k < cycles; ++k) {
      // The counter belongs to the registration and goes on from call to call. Two cycles of 480
      // frames start at 0 and 480, and a later call continues at 960.
      const std::uint64_t start = reg.nextFrame;
      reg.nextFrame += frames;
      // Shared so that the posted task can keep the sample bytes alive; the buffers given to the
      // block only point into them.
      auto storage = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
      std::vector<std::uint32_t> bufferChannels;

      // The extra buffers are stereo float whatever the tap's format is, and hold one constant
      // value, so their samples are easy to tell apart from the counted ones.
      for (int b = 0; b < leadingBuffers_; ++b) {
        std::vector<float> values(std::size_t(frames) * 2, kLeadingSample);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        storage->push_back(std::move(bytes));
        bufferChannels.push_back(2);
      }
      if (!isFloat) {
        // Integers need a smaller pattern than sample(): frame 301, channel 1 is 301 % 300 * 100 +
        // 1 = 101. The highest frame value is 29900, which leaves room for the channel number
        // below the limit of 32767.
        std::vector<std::int16_t> values(std::size_t(frames) * channels);
        for (std::uint32_t f = 0; f < frames; ++f)
          for (int c = 0; c < channels; ++c)
            values[std::size_t(f) * channels + c] = std::int16_t((start + f) % 300 * 100 + c);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(std::int16_t));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        storage->push_back(std::move(bytes));
        bufferChannels.push_back(std::uint32_t(channels));
      } else if (nonInterleaved) {
        // One mono buffer per channel, so a stereo tap gives two buffers of frames * 4 bytes here,
        // where the interleaved layout below gives one of frames * 8.
        for (int c = 0; c < channels; ++c) {
          std::vector<float> values(frames);
          for (std::uint32_t f = 0; f < frames; ++f) values[f] = sample(start + f, c);
          std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
          std::memcpy(bytes.data(), values.data(), bytes.size());
          storage->push_back(std::move(bytes));
          bufferChannels.push_back(1);
        }
      } else {
        std::vector<float> values(std::size_t(frames) * channels);
        for (std::uint32_t f = 0; f < frames; ++f)
          for (int c = 0; c < channels; ++c) values[std::size_t(f) * channels + c] = sample(start + f, c);
        std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        storage->push_back(std::move(bytes));
        bufferChannels.push_back(std::uint32_t(channels));
      }

      // Built only when storage is complete. The pointers stay good after that, since nothing
      // changes the inner vectors any more.
      std::vector<AudioBuffer> buffers;
      for (std::size_t i = 0; i < storage->size(); ++i)
        buffers.push_back({bufferChannels[i], std::uint32_t((*storage)[i].size()), (*storage)[i].data()});

      {
        // Counted before the task is posted, because the task may run and count itself down on
        // another thread right away.
        std::lock_guard lock(pending->mutex);
        ++pending->count;
      }
      // The task owns copies of all it needs, including the block. A cycle already posted
      // therefore still runs after its IO proc has been stopped or destroyed, so the receiver must
      // be ready for one arriving late.
      reg.queue->post([block = reg.block, storage, buffers = std::move(buffers), pending] {
        // Made before the block is called, so its destructor counts the cycle down even if the
        // block throws. Otherwise deliverCycles would sit out its whole time limit.
        CycleDone done{[&pending] {
          std::lock_guard lock(pending->mutex);
          --pending->count;
          pending->done.notify_all();
        }};
        block(AudioBufferList(buffers));
      });
    }
  }
}

// Posts the cycles and returns once all their blocks have run, or after ten seconds without
// reporting that some are still open. With no running IO proc the count is 0 and it returns at
// once.
void SimulatedAudioSystem::deliverCycles(int cycles, std::uint32_t frames) {
  auto pending = std::make_shared<Pending>();
  {
    // Released before the wait below. A block that calls back into this object needs mutex_, and
    // would otherwise be stuck until the wait gave up.
    std::lock_guard lock(mutex_);
    postCycles(cycles, frames, pending);
  }
  std::unique_lock lock(pending->mutex);
  pending->done.wait_for(lock, std::chrono::seconds(10), [&] { return pending->count == 0; });
}

void SimulatedAudioSystem::startTicking(std::chrono::milliseconds period, std::uint32_t frames) {
  // Ends an earlier ticker first, since assigning to a std::thread that is still joinable
  // terminates the program.
  stopTicking();
  {
    std::lock_guard lock(tickMutex_);
    ticking_ = true;
  }
  ticker_ = std::thread([this, period, frames] {
    std::unique_lock tickLock(tickMutex_);
    // wait_for returns false when the period runs out with ticking still on, which is a tick, and
    // true once ticking_ is cleared, which ends the loop. The thread holds tickMutex_ except while
    // waiting, so the lock order is tickMutex_, then mutex_.
    while (!tickWake_.wait_for(tickLock, period, [this] { return !ticking_; })) {
      std::lock_guard lock(mutex_);
      // Nobody waits on this Pending; the posted tasks keep it alive by themselves. Slow blocks
      // therefore do not hold up the clock, and cycles queue up behind them.
      postCycles(1, frames, std::make_shared<Pending>());
    }
  });
}

// Clears the flag under the lock, so the ticker cannot miss the change between checking it and
// going to sleep. After the join no more cycles are posted, though some may still be in a queue.
// Harmless when nothing ticks.
void SimulatedAudioSystem::stopTicking() {
  {
    std::lock_guard lock(tickMutex_);
    ticking_ = false;
  }
  // Wakes the ticker at once, so stopping does not take up to a whole period.
  tickWake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// --- Records --------------------------------------------------------------------------

std::vector<SimulatedAudioSystem::Process> SimulatedAudioSystem::processList() const {
  std::lock_guard lock(mutex_);
  return processes_;
}

std::vector<SimulatedAudioSystem::Device> SimulatedAudioSystem::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<SimulatedAudioSystem::Tap> SimulatedAudioSystem::taps() const {
  std::lock_guard lock(mutex_);
  std::vector<Tap> out;
  for (const auto& [id, tap] : taps_) out.push_back(tap);
  return out;
}

std::vector<SimulatedAudioSystem::Aggregate> SimulatedAudioSystem::aggregates() const {
  std::lock_guard lock(mutex_);
  std::vector<Aggregate> out;
  for (const auto& [id, aggregate] : aggregates_) out.push_back(aggregate);
  return out;
}

std::vector<SimulatedAudioSystem::IOProc> SimulatedAudioSystem::ioProcs() const {
  std::lock_guard lock(mutex_);
  std::vector<IOProc> out;
  for (const auto& [id, reg] : registrations_) out.push_back(reg.info);
  return out;
}

// Stays true until everything a capture creates has been taken down. The three kinds are removed
// separately: destroying an aggregate leaves its IO procs registered and its tap in place.
bool SimulatedAudioSystem::hasCaptureObjects() const {
  std::lock_guard lock(mutex_);
  return !taps_.empty() || !aggregates_.empty() || !registrations_.empty();
}

std::vector<SimulatedAudioSystem::CallRecord> SimulatedAudioSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts calls that were made to fail as well, because they are logged before the failure is
// decided.
std::size_t SimulatedAudioSystem::callCount(Call call) const {
  std::lock_guard lock(mutex_);
  return std::size_t(std::count_if(calls_.begin(), calls_.end(), [&](const CallRecord& r) { return r.call == call; }));
}

void SimulatedAudioSystem::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// --- Lookups (mutex_ held) ------------------------------------------------------------

bool SimulatedAudioSystem::shouldFail(Call call, AudioObjectID object, std::uint32_t selector, OSStatus& status) {
  // Logged first, so calls() shows every attempt. Callers then return before touching anything,
  // and a failed call leaves the world unchanged.
  calls_.push_back({call, object, selector});
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    // A selector or object of 0 in the failure matches any. Calls that create a tap or an
    // aggregate pass 0 for both, so a failure aimed at a particular object never matches them.
    if (it->call != call || (it->selector != 0 && it->selector != selector) ||
        (it->object != 0 && it->object != object))
      continue;
    status = it->status;
    // A positive count is used up: with times = 2 the next two matching calls fail and the third
    // gets through. A count of 0 is never lowered, so that failure lasts until clearFailures.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return true;
  }
  return false;
}

// The pointer goes into devices_, so it is good only while mutex_ is held and no device is added
// or removed.
const SimulatedAudioSystem::Device* SimulatedAudioSystem::findDevice(AudioObjectID object) const {
  for (const Device& d : devices_)
    if (d.object == object) return &d;
  return nullptr;
}

const SimulatedAudioSystem::Device* SimulatedAudioSystem::deviceWithUID(const std::string& uid) const {
  for (const Device& d : devices_)
    if (d.uid == uid) return &d;
  return nullptr;
}

// Returns 0 if there is none, which createAggregateDevice relies on to refuse a UID that is
// already taken.
AudioObjectID SimulatedAudioSystem::aggregateWithUID(const std::string& uid) const {
  for (const auto& [id, a] : aggregates_)
    if (textAt(a.description, "uid") == uid) return id;
  return 0;
}

AudioObjectID SimulatedAudioSystem::tapWithUID(const std::string& uid) const {
  for (const auto& [id, t] : taps_)
    if (t.uid == uid) return id;
  return 0;
}

// Describes the tap in the layout chosen by setTapFormat, with the device's rate and channel count
// at this moment. A negative channel count is taken as 0.
AudioStreamBasicDescription SimulatedAudioSystem::tapFormatFor(const Device& device) const {
  AudioStreamBasicDescription d;
  const std::uint32_t channels = std::uint32_t(std::max(device.channels, 0));
  d.mSampleRate = device.nominalRate;
  d.mFormatID = audio::kFormatLinearPCM;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = channels;
  constexpr std::uint32_t kPacked = 1u << 3;
  constexpr std::uint32_t kSignedInteger = 1u << 2;
  switch (tapFormat_) {
    case TapFormat::float32Interleaved:
      d.mFormatFlags = audio::kFormatFlagIsFloat | kPacked;
      // Interleaved frames hold all channels, so stereo takes 8 bytes a frame here and 4 with
      // 16-bit integers. Without interleaving the sizes describe one channel's buffer and stay at
      // 4 for any channel count.
      d.mBytesPerFrame = d.mBytesPerPacket = 4 * channels;
      d.mBitsPerChannel = 32;
      break;
    case TapFormat::float32NonInterleaved:
      d.mFormatFlags = audio::kFormatFlagIsFloat | kPacked | audio::kFormatFlagIsNonInterleaved;
      d.mBytesPerFrame = d.mBytesPerPacket = 4;
      d.mBitsPerChannel = 32;
      break;
    case TapFormat::int16Interleaved:
      d.mFormatFlags = kSignedInteger | kPacked;
      d.mBytesPerFrame = d.mBytesPerPacket = 2 * channels;
      d.mBitsPerChannel = 16;
      break;
  }
  return d;
}

// Works out the bytes of a property that is not overridden. True means bytes is filled; isArray
// then tells getPropertyData whether a shorter answer is allowed. False leaves the reason in
// status: unknown property if the object exists, bad object if nothing has that ID.
bool SimulatedAudioSystem::valueOf(AudioObjectID object, const PropertyAddress& address,
                                   std::vector<std::uint8_t>& bytes, bool& isArray, OSStatus& status) const {
  const std::uint32_t selector = address.selector;
  isArray = false;
  // Set ahead for all the early returns below; only the end of the function, where no object
  // matched, changes it.
  status = kUnknownProperty;
  if (object == audio::kSystemObject) {
    if (selector == audio::kProcessObjectList) {
      std::vector<AudioObjectID> ids;
      for (const Process& p : processes_) ids.push_back(p.object);
      bytes = bytesOf(ids);
      isArray = true;
      return true;
    }
    if (selector == audio::kDefaultOutputDevice) {
      bytes = bytesOf(defaultOutput_);
      return true;
    }
    return false;
  }
  for (const Process& p : processes_) {
    if (p.object != object) continue;
    if (selector == audio::kProcessPID) {
      bytes = bytesOf(std::int32_t(p.pid));
      return true;
    }
    if (selector == audio::kProcessIsRunningOutput) {
      bytes = bytesOf(std::uint32_t(p.playing ? 1 : 0));
      return true;
    }
    if (selector == audio::kProcessDevices) {
      // The process's devices are outputs, so the input scope gets an empty list, which is a
      // success and not an error.
      bytes = bytesOf(address.scope == audio::kScopeInput ? std::vector<AudioObjectID>{} : p.devices);
      isArray = true;
      return true;
    }
    return false;
  }
  if (const Device* d = findDevice(object)) {
    if (selector == audio::kNominalSampleRate) {
      bytes = bytesOf(d->nominalRate);
      return true;
    }
    return false;
  }
  if (auto a = aggregates_.find(object); a != aggregates_.end()) {
    if (selector == audio::kNominalSampleRate) {
      const Device* master = findDevice(a->second.masterDevice);
      // A rate set for aggregates comes first, then the master device's present rate, then 0 if
      // that device has been removed.
      bytes = bytesOf(aggregateRate_.value_or(master ? master->nominalRate : 0.0));
      return true;
    }
    return false;
  }
  if (auto t = taps_.find(object); t != taps_.end()) {
    if (selector == audio::kTapFormat) {
      bytes = bytesOf(t->second.format);
      return true;
    }
    return false;
  }
  status = kBadObject;
  return false;
}

// --- AudioHardware --------------------------------------------------------------------

OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                                   std::uint32_t& size) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::getPropertyDataSize, object, address.selector, status)) return status;
  // Looked up before the object itself, so raw bytes can hide a real property or stand for one
  // that does not exist.
  if (auto raw = rawProperties_.find(RawKey{object, address.selector, address.scope}); raw != rawProperties_.end()) {
    size = raw->second.reportedSize.value_or(std::uint32_t(raw->second.bytes.size()));
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  bool isArray = false;
  if (!valueOf(object, address, bytes, isArray, status)) return status;
  size = std::uint32_t(bytes.size());
  return 0;
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const PropertyAddress& address,
                                               std::uint32_t& size, void* data) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::getPropertyData, object, address.selector, status)) return status;
  if (auto raw = rawProperties_.find(RawKey{object, address.selector, address.scope}); raw != rawProperties_.end()) {
    // Never copies more than the caller has room for, and reports the amount copied. Raw data that
    // is too short for its type thus arrives as a short read with a success status.
    const std::uint32_t n = std::min<std::uint32_t>(size, std::uint32_t(raw->second.bytes.size()));
    if (n > 0) std::memcpy(data, raw->second.bytes.data(), n);
    size = n;
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  bool isArray = false;
  if (!valueOf(object, address, bytes, isArray, status)) return status;
  // A single value must fit whole, or the call fails and leaves size as it was. Lists may be cut
  // short instead.
  if (!isArray && size < bytes.size()) return kBadPropertySize;
  std::uint32_t n = std::min<std::uint32_t>(size, std::uint32_t(bytes.size()));
  // Cuts a list at a whole ID: with four-byte IDs, three of them make 12 bytes, and room for 10 is
  // lowered to 8, which gives two.
  if (isArray) n -= n % sizeof(AudioObjectID);
  if (n > 0) std::memcpy(data, bytes.data(), n);
  size = n;
  return 0;
}

// Success with an empty optional means that the property exists but has no text, as for a process
// without a bundle ID. A selector that does not belong to the kind of object gives the unknown
// property error.
OSStatus SimulatedAudioSystem::getStringProperty(AudioObjectID object, const PropertyAddress& address,
                                                 std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  const std::uint32_t selector = address.selector;
  if (shouldFail(Call::getStringProperty, object, selector, status)) return status;
  if (auto raw = rawStrings_.find({object, selector}); raw != rawStrings_.end()) {
    value = raw->second;
    return 0;
  }
  for (const Process& p : processes_) {
    if (p.object != object) continue;
    if (selector != audio::kProcessBundleID) return kUnknownProperty;
    value = p.bundleID;
    return 0;
  }
  if (const Device* d = findDevice(object)) {
    if (selector == audio::kDeviceUID) value = d->uid;
    else if (selector == audio::kObjectName) value = d->name;
    else return kUnknownProperty;
    return 0;
  }
  if (auto a = aggregates_.find(object); a != aggregates_.end()) {
    if (selector == audio::kDeviceUID) value = textAt(a->second.description, "uid");
    else if (selector == audio::kObjectName) value = textAt(a->second.description, "name");
    else return kUnknownProperty;
    return 0;
  }
  if (auto t = taps_.find(object); t != taps_.end()) {
    if (selector != audio::kTapUID) return kUnknownProperty;
    value = t->second.uid;
    return 0;
  }
  return object == audio::kSystemObject ? kUnknownProperty : kBadObject;
}

OSStatus SimulatedAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::createProcessTap, 0, 0, status)) return status;
  const Device* device = deviceWithUID(description.deviceUID);
  if (!device) return kBadDevice;
  // Every process must exist at this moment, and one unknown ID refuses the whole tap. An empty
  // list passes.
  for (AudioObjectID process : description.processes)
    if (std::none_of(processes_.begin(), processes_.end(), [&](const Process& p) { return p.object == process; }))
      return kBadObject;
  const AudioObjectID id = nextObject_++;
  Tap tap;
  tap.object = id;
  tap.description = description;
  // Without a UUID in the description the tap gets a UID made from its ID, such as "sim-tap-7",
  // which differs for every tap.
  tap.uid = description.uuid.empty() ? "sim-tap-" + std::to_string(id) : description.uuid;
  tap.device = device->object;
  // Fixed here for the life of the tap; postCycles and the format property both read this copy, so
  // they agree even if the device changes later.
  tap.format = tapFormatFor(*device);
  taps_.emplace(id, std::move(tap));
  tapID = id;
  return 0;
}

// An aggregate that uses the tap keeps its ID, and its IO procs get no more cycles because
// postCycles no longer finds the tap.
OSStatus SimulatedAudioSystem::destroyProcessTap(AudioObjectID tapID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::destroyProcessTap, tapID, 0, status)) return status;
  return taps_.erase(tapID) ? 0 : kBadObject;
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const boost::json::object& description,
                                                     AudioObjectID& deviceID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::createAggregateDevice, 0, 0, status)) return status;

  // The description must be complete and name existing objects.
  const std::optional<std::string> uid = textAt(description, "uid");
  // Everything is checked before anything is stored, so a refused description leaves no trace
  // except the logged call. The status tells what was wrong: illegal operation for a missing or
  // mistyped entry or a UID in use, bad device or bad object for a name that leads nowhere.
  const std::optional<std::string> master = textAt(description, "master");
  if (!textAt(description, "name") || !uid || uid->empty() || aggregateWithUID(*uid) != 0 || !master ||
      !isBool(description, "private") || !isBool(description, "stacked") || !isBool(description, "tapautostart"))
    return kIllegalOperation;
  const Device* masterDevice = deviceWithUID(*master);
  if (!masterDevice) return kBadDevice;
  const boost::json::value* subdevices = description.if_contains("subdevices");
  const boost::json::value* tapList = description.if_contains("taps");
  if (!subdevices || !subdevices->is_array() || !tapList || !tapList->is_array()) return kIllegalOperation;
  for (const boost::json::value& sub : subdevices->get_array()) {
    const std::optional<std::string> subUID = sub.is_object() ? textAt(sub.get_object(), "uid") : std::nullopt;
    if (!subUID || !deviceWithUID(*subUID)) return kBadDevice;
  }
  // Ends up as the tap of the last entry, and that one supplies the sound. With an empty list it
  // stays 0 and the aggregate is still created.
  AudioObjectID tap = 0;
  for (const boost::json::value& entry : tapList->get_array()) {
    if (!entry.is_object() || !isBool(entry.get_object(), "drift")) return kIllegalOperation;
    const std::optional<std::string> tapUID = textAt(entry.get_object(), "uid");
    tap = tapUID ? tapWithUID(*tapUID) : 0;
    if (tap == 0) return kBadObject;
  }

  const AudioObjectID id = nextObject_++;
  aggregates_.emplace(id, Aggregate{id, description, masterDevice->object, tap});
  deviceID = id;
  return 0;
}

// IO procs registered on the aggregate remain, without sound, and can still be stopped and
// destroyed, since those calls compare only the stored device ID.
OSStatus SimulatedAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::destroyAggregateDevice, deviceID, 0, status)) return status;
  return aggregates_.erase(deviceID) ? 0 : kBadObject;
}

OSStatus SimulatedAudioSystem::createIOProcID(AudioObjectID device, SerialQueue& queue, IOBlock block,
                                              IOProcID& procID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::createIOProcID, device, 0, status)) return status;
  // A plain device is accepted too, but only an aggregate leads to a tap, so an IO proc on a plain
  // device never gets a cycle.
  if (!aggregates_.count(device) && !findDevice(device)) return kBadObject;
  if (!block) return kIllegalOperation;
  const IOProcID id = nextProc_++;
  Registration reg;
  reg.info = {id, device, queue.name(), false};
  // Kept as a bare pointer, so the queue must outlive the registration, or at least any cycle
  // posted while it runs.
  reg.queue = &queue;
  reg.block = std::move(block);
  registrations_.emplace(id, std::move(reg));
  procID = id;
  return 0;
}

OSStatus SimulatedAudioSystem::destroyIOProcID(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::destroyIOProcID, device, 0, status)) return status;
  auto it = registrations_.find(procID);
  // The proc must have been registered on this very device; the right proc ID with another device
  // is refused like an unknown one. Starting and stopping apply the same test.
  if (it == registrations_.end() || it->second.info.device != device) return kBadObject;
  registrations_.erase(it);
  return 0;
}

OSStatus SimulatedAudioSystem::deviceStart(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::deviceStart, device, 0, status)) return status;
  auto it = registrations_.find(procID);
  if (it == registrations_.end() || it->second.info.device != device) return kBadObject;
  it->second.info.running = true;
  // Each start counts frames from 0 again, so the first sample after a restart is sample(0,
  // channel), whatever was delivered before.
  it->second.nextFrame = 0;
  return 0;
}

OSStatus SimulatedAudioSystem::deviceStop(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mutex_);
  OSStatus status = 0;
  if (shouldFail(Call::deviceStop, device, 0, status)) return status;
  auto it = registrations_.find(procID);
  if (it == registrations_.end() || it->second.info.device != device) return kBadObject;
  // Keeps the registration, so the proc can be started again. Cycles already posted to the queue
  // still run.
  it->second.info.running = false;
  return 0;
}

}  // namespace tandel::test
